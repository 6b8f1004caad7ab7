/*
 * Checks how messages are formatted, raised as exceptions and written to stderr. The raising
 * helpers are run through errorText, which turns an exception into its text so that whole
 * sentences can be compared.
 */
#include "util/logging.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

// Catches std::runtime_error alone; another exception type escapes and fails the test.
std::string errorText(const std::function<void()> &raise) {
  try {
    raise();
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  // A text no case expects, so a call that fails to raise shows up as a mismatch.
  return "(nothing raised)";
}

TEST(Logging, ErrorTextHasPrefixAndIsWholeWhateverItsLength) {
  EXPECT_EQ(errorText([] { util::throwError("bad value %d for %s", 7, "x"); }),
            "Quorvex error: bad value 7 for x");
  // A long folder name must not cut the sentence that follows it.
  const std::string path = "/tmp/" + std::string(595, 'd');
  const std::string message =
      "the folder " + path + " holds files already: choose an empty or a new folder";
  const char *const format = "the folder %s holds files already: choose an empty or a new folder";
  EXPECT_EQ(errorText([&] { util::throwError(format, path.c_str()); }),
            "Quorvex error: " + message);
  EXPECT_EQ(errorText([&] { util::throwUnboundedError(format, path.c_str()); }),
            "Quorvex error: " + message);
  EXPECT_EQ(util::formatMessage(format, path.c_str()), message);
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
  // Capturing has to start before the first message, or that line would be missing from the
  // comparison. The info message must leave no trace in it.
  testing::internal::CaptureStderr();
  util::logWarn("dropping %d frames", 3);
  util::logError("lost %s", "tracking");
  util::logInfo("hidden at verbosity 0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: dropping 3 frames\nQuorvex ERROR: lost tracking\n");
}

TEST(Logging, FormatStringIsUnbounded) {
  const std::string longText(1000, 'b');
  // 1000 letters plus the exclamation mark.
  EXPECT_EQ(util::formatString("%s!", longText.c_str()).size(), 1001u);
}

}  // namespace
