/*
 * Checks the form of splitAndConvert that appends to the caller's vector. A recording converter
 * shows which pieces arrive, untrimmed and in order, and a throwing one shows what a failure
 * leaves behind.
 */
#include "util/value_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(SplitAndConvert, PiecesAndFailures) {
  std::vector<std::string> calls;
  const auto record = [&calls](const std::string &piece) {
    calls.push_back(piece);
    return piece;
  };
  std::vector<std::string> strings;
  util::splitAndConvert("", strings, ',', record);
  EXPECT_TRUE(calls.empty());
  util::splitAndConvert(" a ;;b;", strings, ';', record);
  EXPECT_EQ(calls, (std::vector<std::string>{" a ", "", "b"}));
  EXPECT_EQ(strings, calls);

  std::vector<int32_t> numbers{9};
  const auto toInt = [](const std::string &piece) -> int32_t {
    if (piece.empty()) throw std::invalid_argument("empty");
    return std::stoi(piece);
  };
  EXPECT_THROW(util::splitAndConvert("1,2,,3", numbers, ',', toInt), std::invalid_argument);
  // No rollback: 1 and 2 were appended after the existing 9 before the empty piece threw, and 3
  // was never reached.
  EXPECT_EQ(numbers, (std::vector<int32_t>{9, 1, 2}));
}

}  // namespace
