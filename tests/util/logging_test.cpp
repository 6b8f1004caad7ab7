#include "util/logging.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Logging, ErrorTextHasPrefixAndIsCutTo256Characters) {
  try {
    util::throwError("bad value %d for %s", 7, "x");
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Quorvex error: bad value 7 for x");
  }
  const std::string longText(400, 'a');
  try {
    util::throwError("%s", longText.c_str());
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "Quorvex error: " + std::string(255, 'a'));
  }
}

TEST(Logging, InternalCheckNamesTheLine) {
  try {
    QUORVEX_ASSERT(1 + 1 == 3);
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
  EXPECT_NO_THROW(QUORVEX_ASSERT(true));
}

TEST(Logging, WarningAndErrorLines) {
  testing::internal::CaptureStderr();
  util::logWarn("dropping %d frames", 3);
  util::logError("lost %s", "tracking");
  util::logInfo("hidden at verbosity 0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: dropping 3 frames\nQuorvex ERROR: lost tracking\n");
}

TEST(Logging, FormatStringIsUnbounded) {
  const std::string longText(1000, 'b');
  EXPECT_EQ(util::formatString("%s!", longText.c_str()).size(), 1001u);
}

}  // namespace
