/*
 * Checks that numbers are written with the fewest digits that still read back as the same value.
 */
#include "util/number_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace {

TEST(NumberText, ShortestTextThatReadsBack) {
  struct Case {
    double value;
    const char *text;
  };
  const Case cases[] = {
      {1.5, "1.5"},
      {90.0000001, "90.0000001"},
      {1e300, "1e+300"},
      {1e-300, "1e-300"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(util::numberText(c.value), c.text) << c.text;
    // Zero and minus zero compare equal here, so the text comparison alone guards the sign.
    EXPECT_EQ(std::strtod(util::numberText(c.value).c_str(), nullptr), c.value) << c.text;
  }
  // Widened to double first, this would print as 0.10000000149011612.
  EXPECT_EQ(util::numberText(0.1f), "0.1");
  EXPECT_EQ(util::numberText(std::numeric_limits<double>::infinity()), "inf");
}

}  // namespace
