// A note added to an error on its way to the caller: the library's own kinds
// carry it in their text, any other kind is left as it is (a registered
// noter may carry it) and the note is said on standard error.
#include "util/error_note.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "util/save_failure.hpp"

namespace error_note_test {
namespace {

const std::string NOTE = "The run failed, so mapSavePath /m.map keeps its earlier file.";

std::string textOf(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return e.what();
  }
}

struct ApplicationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(ErrorNote, TheLibrarysKindsCarryItAndKeepTheirKind) {
  const auto runtime = util::noteError(
      std::make_exception_ptr(std::runtime_error("Quorvex error: the input ended")), NOTE);
  EXPECT_EQ(textOf(runtime), "Quorvex error: the input ended. " + NOTE);
  EXPECT_THROW(std::rethrow_exception(runtime), std::runtime_error);

  const auto value = util::noteError(
      std::make_exception_ptr(std::invalid_argument("Quorvex error: bad value.")), NOTE);
  EXPECT_EQ(textOf(value), "Quorvex error: bad value. " + NOTE);
  EXPECT_THROW(std::rethrow_exception(value), std::invalid_argument);

  const util::SaveFailure failure("Quorvex error: saving the map to /m.map failed: full",
                                  {{"saving the map", "/m.map", "full"}});
  try {
    std::rethrow_exception(util::noteError(std::make_exception_ptr(failure), NOTE));
  } catch (const util::SaveFailure &e) {
    EXPECT_EQ(std::string(e.what()), std::string(failure.what()) + ". " + NOTE);
    ASSERT_EQ(e.files().size(), 1u);
    EXPECT_EQ(e.files()[0].path, "/m.map");
  }
}

TEST(ErrorNote, AnotherKindStaysAsItIsAndTheNoteIsSaid) {
  const auto original = std::make_exception_ptr(ApplicationError("boom"));
  testing::internal::CaptureStderr();
  const auto noted = util::noteError(original, NOTE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex WARN: " + NOTE + "\n");
  EXPECT_EQ(noted, original);
  EXPECT_THROW(std::rethrow_exception(noted), ApplicationError);

  // Nothing to say, or nothing to say it of.
  EXPECT_EQ(util::noteError(original, ""), original);
  EXPECT_EQ(util::noteError(nullptr, NOTE), nullptr);
}

}  // namespace
}  // namespace error_note_test
