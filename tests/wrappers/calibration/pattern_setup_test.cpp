/*
 * Checks how a target described on the command line or in a file becomes the JSON that the
 * calibration target reader takes, and which targets are refused. Short specs such as
 * aprilgrid-6x6 are expanded by patternSpecToJson, setupPattern picks between a size, a file and a
 * default and leaves the result in Args::pattern_json, and checkPatternFitsImages then judges that
 * JSON against an image size. Errors are compared word for word, so a reworded message has to be
 * changed here too. Calls that may log run between a capture of stderr and its release, which
 * keeps expected errors out of the test output.
 */
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "quorvex/calibration/pattern_setup.hpp"

namespace pattern_setup_test {

namespace {

using quorvex::calibration::Args;
using quorvex::calibration::patternSpecToJson;
using quorvex::calibration::setupPattern;

TEST(PatternSpec, Expansions) {
  EXPECT_EQ(patternSpecToJson("aprilgrid-6x6", 0.05f),
            "{\n  \"kind\": \"aprilgrid\",\n  \"tagCols\": 6,\n  \"tagRows\": 6,\n"
            "  \"tagSize\": 0.05,\n  \"tagSpacing\": 0.3\n}");
  // The one size given fills both spacings, so a spec can describe square fields but not oblong
  // ones; that takes a target file.
  EXPECT_EQ(patternSpecToJson("checkerboard-9x6", 0.025f),
            "{\n  \"kind\": \"checkerboard\",\n  \"targetCols\": 9,\n  \"targetRows\": 6,\n"
            "  \"rowSpacingMeters\": 0.025,\n  \"colSpacingMeters\": 0.025\n}");
  EXPECT_EQ(patternSpecToJson("circlegrid-4x11", 0.04f),
            "{\n  \"kind\": \"circlegrid\",\n  \"cols\": 4,\n  \"rows\": 11,\n"
            "  \"pointDistanceMeters\": 0.04\n}");
  // The grid numbers are parsed and written anew, not copied: 06 becomes 6, which matters because
  // JSON does not allow a leading zero.
  EXPECT_EQ(patternSpecToJson("aprilgrid-06x6", 0.05f), patternSpecToJson("aprilgrid-6x6", 0.05f));
  // Grid sizes that are not whole numbers never reach the target reader, and
  // text around the grid is no grid of its first two numbers.
  for (const char *bad : {"aprilgrid6x6",
                          "AprilGrid-6x6",
                          "aprilgrid-6",
                          "hexgrid-6x6",
                          "",
                          "-6x6",
                          "aprilgrid-axb",
                          "aprilgrid-1.5x6",
                          "checkerboard-6x-5",
                          "circlegrid-4x1e1",
                          "aprilgrid-6x1234567890",
                          "aprilgrid-6x6x6",
                          "aprilgrid-6x6x2",
                          "aprilgrid-6xx6",
                          "aprilgrid-6x6 ",
                          "aprilgrid- 6x6",
                          "aprilgrid-6x6-",
                          "checkerboard-9x6mm",
                          "aprilgrid-x6",
                          "aprilgrid-6x"})
    EXPECT_EQ(patternSpecToJson(bad, 0.05f), "") << bad;
  // Every expansion is a definition the target reader takes.
  calibcore::CalibrationPattern grid(patternSpecToJson("aprilgrid-6x6", 0.05f));
  // Four corners for each tag: 6 x 6 x 4 = 144.
  EXPECT_EQ(grid.corner_points_3d.size(), 144u);
  calibcore::CalibrationPattern circles(patternSpecToJson("circlegrid-4x11", 0.04f));
  // One point for each circle: 4 x 11 = 44.
  EXPECT_EQ(circles.corner_points_3d.size(), 44u);
  // A rejected spec gives an empty text, and the reader throws on it, so a caller that misses the
  // empty result still does not get a target.
  EXPECT_THROW(calibcore::CalibrationPattern(patternSpecToJson("aprilgrid-axb", 0.05f)),
               std::exception);
}

// One call of setupPattern: the first fields are its input, error and becomesVisualOnly what it
// must leave behind. When error is set, becomesVisualOnly is not looked at.
struct SetupCase {
  std::string name;
  std::optional<float> tagSize;  // empty: not given
  bool patternFile;
  bool visualOnly;
  bool singleCamera, hasImu;
  std::string error;  // empty: succeeds
  // The value of args.visual_only after the call; it also decides whether the message on stdout is
  // expected.
  bool becomesVisualOnly;
};

// Writes a small target and returns its path. The stream is a temporary, closed at the end of its
// statement, so the content is on disk before a test reads it. The line break inside the JSON
// shows up any reformatting, as the text must arrive unchanged.
std::string writeTargetFile() {
  const std::string path = ::testing::TempDir() + "pattern_setup_target.json";
  std::ofstream(path) << "{\"tagCols\": 2,\n\"tagRows\": 3, \"tagSize\": 0.1, \"tagSpacing\": 0.3}";
  return path;
}

TEST(PatternSetup, CasesInOrderOfChecks) {
  const std::string file = writeTargetFile();
  // The default size is taken for a single camera when there is no IMU or when visual-only mode
  // was asked for. With an IMU in use, or with two cameras, a size or a file must be given. Giving
  // both is an error even where the default would have applied.
  const SetupCase cases[] = {
      {"size_given", 0.04f, false, false, false, true, "", false},
      {"default_single_camera_no_imu", std::nullopt, false, false, true, false, "", true},
      {"default_single_camera_visual_only", std::nullopt, false, true, true, true, "", true},
      {"no_default_with_imu", std::nullopt, false, false, true, true,
       "Quorvex No calibration pattern provided. Please provide --tag_size.", false},
      {"no_default_two_cameras", std::nullopt, false, false, false, false,
       "Quorvex No calibration pattern provided. Please provide --tag_size.", false},
      {"both_given", 0.04f, true, false, true, false,
       "Quorvex Both --tag_size and --calib_pattern_path provided. Please provide only one.",
       false},
      {"file_only", std::nullopt, true, false, false, true, "", false},
  };
  for (const auto &c : cases) {
    Args args;
    args.tag_size = c.tagSize;
    args.visual_only = c.visualOnly;
    if (c.patternFile) args.calib_pattern_path = file;
    // Both captures start before the call and end after the catch, so they are released whether
    // setupPattern throws or returns. GoogleTest allows one capture per stream at a time, so one
    // left open would break the next round.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string error;
    try {
      setupPattern(args, c.singleCamera, c.hasImu);
    } catch (const std::runtime_error &e) {
      error = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, c.error) << c.name;
    if (!c.error.empty()) {
      // The exception reads "Quorvex <text>" and the log line "Quorvex ERROR: <text>". substr(8)
      // cuts the seven letters of the prefix and its space, so one expected string serves both.
      EXPECT_EQ(err, "Quorvex ERROR: " + c.error.substr(8) + "\n") << c.name;
      // After an error nothing is asserted about args.
      continue;
    }
    EXPECT_EQ(args.visual_only, c.becomesVisualOnly) << c.name;
    // The message is due even when visual_only was already set by the caller, as in
    // default_single_camera_visual_only: it follows from taking the default size, not from a
    // change of the flag.
    EXPECT_EQ(out, c.becomesVisualOnly ? "Enabling visual-only calibration mode.\n" : "") << c.name;
    if (c.patternFile) {
      std::string content;
      // An assertion that ends the test, since comparing against a file that could not be read
      // would say nothing about setupPattern.
      ASSERT_TRUE(quorvex::calibration::readTextFile(file, content));
      EXPECT_EQ(args.pattern_json, content) << c.name;
    } else {
      const float size = c.tagSize.value_or(0.05f);
      // The default of 0.05 is written back into args, so later readers of tag_size see the size
      // in use and not an empty value.
      EXPECT_EQ(args.tag_size, size) << c.name;
      // No case sets pattern_type, so this also pins aprilgrid-6x6 as the type used when none is
      // given.
      EXPECT_EQ(args.pattern_json, patternSpecToJson("aprilgrid-6x6", size)) << c.name;
    }
  }
}

TEST(PatternSetup, UnreadableFileAndInvalidPatternText) {
  Args args;
  args.calib_pattern_path = ::testing::TempDir() + "no_such_target.json";
  testing::internal::CaptureStderr();
  // The inner try checks the message, the outer macro that an exception came at all. Without the
  // macro a call that returned normally would pass unnoticed.
  EXPECT_THROW(
      {
        try {
          setupPattern(args, true, false);
        } catch (const std::runtime_error &e) {
          EXPECT_EQ(std::string(e.what()),
                    "Quorvex Could not read calibration pattern file: " + args.calib_pattern_path);
          // Thrown on so that EXPECT_THROW still sees it; swallowed here, it would count as no
          // exception.
          throw;
        }
      },
      std::runtime_error);

  // The type is matched by case, so AprilGrid-6x6 expands to an empty text and setupPattern
  // reports it. The size in the message has six decimals: 0.05f prints as 0.050000.
  Args spec;
  spec.pattern_type = "AprilGrid-6x6";
  spec.tag_size = 0.05f;
  try {
    setupPattern(spec, false, true);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Quorvex Invalid pattern definition: AprilGrid-6x6, 0.050000");
  }
  // Ends the capture begun at the top of the test, which spans both failing calls.
  testing::internal::GetCapturedStderr();
}

// A target no image of the dataset could show is refused before the run
// (aprilgrid-46341x46341 crashed in the target's constructor, 2000x2000 grew
// past 2.5 GB, 65536x1 ran for minutes, 100000x100000 raised bad_alloc),
// naming the option, the image size and the bound: a line across a 640 x 480
// image (800 pixels corner to corner) holds 80 tags of 10 pixels or 266
// squares of 3, and the whole of a checkerboard must be in view.
TEST(PatternSetup, TargetsNoImageCanShowAreRefused) {
  // Builds the expected message for a grid too long for the image. The limit is passed in by hand
  // and not computed, so the cases check the arithmetic of the code under test instead of
  // repeating it.
  const auto across = [](const std::string &type, const std::string &grid, const char *unit,
                         int pixels, int most) {
    const std::string kind = type.rfind("aprilgrid", 0) == 0      ? "an AprilGrid"
                             : type.rfind("checkerboard", 0) == 0 ? "a checkerboard"
                                                                  : "a circle grid";
    return "Quorvex Invalid --pattern_type " + type + ": " + kind + " of " + grid + " " + unit +
           "s, which no image of the dataset (640x480 pixels) can show: at the " +
           std::to_string(pixels) + " pixels the detector needs per " + unit +
           ", a line across the image holds at most " + std::to_string(most) + ".";
  };
  // Builds the expected message for a grid below the detector's least; one number serves both
  // sides, as in 3 x 3 inner corners.
  const auto small = [](const std::string &type, const std::string &detector, int least,
                        const char *what) {
    return "Quorvex Invalid --pattern_type " + type + ": its target is too small: the " + detector +
           " detector needs at least " + std::to_string(least) + " x " + std::to_string(least) +
           " " + what + ".";
  };
  struct Case {
    std::string type;
    int width, height;
    std::string error;  // empty: accepted
  };
  // Each refusal is reached by passing the checks before it. A 25 x 24 AprilGrid fits the line
  // limit of 80 but has 600 tags. A 199 x 199 checkerboard has 200 squares a side, under 266, but
  // 40000 in all, over 640 x 480 / 9 = 34133. At two pixels a circle grid may have 800 / 2 = 400
  // points in a line, so 401 is the first refused. 46341 squared is 2147488281, just past the
  // largest signed 32-bit integer, so a product of the sides must not be formed in that type.
  const std::vector<Case> cases = {
      {"aprilgrid-6x6", 640, 480, ""},
      {"aprilgrid-80x7", 640, 480, ""},
      {"aprilgrid-81x1", 640, 480, across("aprilgrid-81x1", "81 x 1", "tag", 10, 80)},
      {"aprilgrid-46341x46341", 640, 480,
       across("aprilgrid-46341x46341", "46341 x 46341", "tag", 10, 80)},
      {"aprilgrid-65536x1", 640, 480, across("aprilgrid-65536x1", "65536 x 1", "tag", 10, 80)},
      {"aprilgrid-2000x2000", 640, 480,
       across("aprilgrid-2000x2000", "2000 x 2000", "tag", 10, 80)},
      {"aprilgrid-999999999x999999999", 640, 480,
       across("aprilgrid-999999999x999999999", "999999999 x 999999999", "tag", 10, 80)},
      // The 36h11 family has 587 ids.
      {"aprilgrid-25x24", 640, 480,
       "Quorvex Invalid --pattern_type aprilgrid-25x24: an AprilGrid of 25 x 24 tags, 600 in all, "
       "more than the 587 ids of its tag family: the tags beyond them can never be found."},
      {"checkerboard-9x6", 640, 480, ""},
      // Squares: one more than the inner corners on each side.
      {"checkerboard-100000x100000", 640, 480,
       across("checkerboard-100000x100000", "100001 x 100001", "square", 3, 266)},
      {"checkerboard-199x199", 640, 480,
       "Quorvex Invalid --pattern_type checkerboard-199x199: a checkerboard of 200 x 200 squares, "
       "which no image of the dataset (640x480 pixels) can show: the detector needs the whole "
       "checkerboard in view, 3 x 3 pixels per square, and the image holds at most 34133."},
      {"circlegrid-4x11", 640, 480, ""},
      {"circlegrid-401x2", 640, 480, across("circlegrid-401x2", "401 x 2", "point", 2, 400)},
      // A size not known is no bound.
      {"aprilgrid-2000x2000", -1, -1, ""},
      // Below the least each detector searches for, at any image size:
      // OpenCV's checkerboard finder raises an error, its circle grid
      // finder crashes on 1 x 1.
      {"checkerboard-2x2", 640, 480, small("checkerboard-2x2", "checkerboard", 3, "inner corners")},
      {"checkerboard-8x1", -1, -1, small("checkerboard-8x1", "checkerboard", 3, "inner corners")},
      {"checkerboard-3x3", 640, 480, ""},
      {"circlegrid-1x1", 640, 480, small("circlegrid-1x1", "circle grid", 2, "circles")},
      {"circlegrid-1x11", -1, -1, small("circlegrid-1x11", "circle grid", 2, "circles")},
      {"circlegrid-2x2", 640, 480, ""},
      {"aprilgrid-1x1", 640, 480, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type + " at " + std::to_string(c.width) + "x" + std::to_string(c.height));
    Args args;
    args.pattern_type = c.type;
    // The check reads the grid from pattern_json, while the message quotes pattern_type, so both
    // are set here as setupPattern would leave them.
    args.pattern_json = patternSpecToJson(c.type, 0.04f);
    testing::internal::CaptureStderr();
    std::string error;
    try {
      quorvex::calibration::checkPatternFitsImages(args, c.width, c.height);
    } catch (const std::runtime_error &e) {
      error = e.what();
    }
    testing::internal::GetCapturedStderr();
    // An accepted target leaves error empty, so this one comparison covers acceptance and refusal.
    EXPECT_EQ(error, c.error);
  }
  // A target file is named as one.
  Args file;
  file.calib_pattern_path = "/targets/big.json";
  // Without a kind the JSON is read as an AprilGrid. The JSON is set directly and the path serves
  // just for the message, so no such file has to exist.
  file.pattern_json = R"({"tagCols": 2000, "tagRows": 3, "tagSize": 0.1, "tagSpacing": 0.3})";
  testing::internal::CaptureStderr();
  try {
    // A 64 x 48 image is 80 pixels corner to corner, which at 10 pixels a tag gives the 8 in the
    // message.
    quorvex::calibration::checkPatternFitsImages(file, 64, 48);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(),
                 "Quorvex Invalid target file /targets/big.json: an AprilGrid of 2000 x 3 tags, "
                 "which no image of the dataset (64x48 pixels) can show: at the 10 pixels the "
                 "detector needs per tag, a line across the image holds at most 8.");
  }
  testing::internal::GetCapturedStderr();
  // So is a target file below its detector's least.
  file.calib_pattern_path = "/targets/small.json";
  // Five rows are enough; two columns alone put it below the least of 3 x 3.
  file.pattern_json = R"({"kind": "checkerboard", "targetCols": 2, "targetRows": 5,
                          "rowSpacingMeters": 0.1, "colSpacingMeters": 0.1})";
  testing::internal::CaptureStderr();
  try {
    quorvex::calibration::checkPatternFitsImages(file, 640, 480);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(),
                 "Quorvex Invalid target file /targets/small.json: its target is too small: the "
                 "checkerboard detector needs at least 3 x 3 inner corners.");
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace

}  // namespace pattern_setup_test
