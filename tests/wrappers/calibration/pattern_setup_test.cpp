#include <cstdio>
#include <fstream>
#include <string>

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
  EXPECT_EQ(patternSpecToJson("checkerboard-9x6", 0.025f),
            "{\n  \"kind\": \"checkerboard\",\n  \"targetCols\": 9,\n  \"targetRows\": 6,\n"
            "  \"rowSpacingMeters\": 0.025,\n  \"colSpacingMeters\": 0.025\n}");
  EXPECT_EQ(patternSpecToJson("circlegrid-4x11", 0.04f),
            "{\n  \"kind\": \"circlegrid\",\n  \"cols\": 4,\n  \"rows\": 11,\n"
            "  \"pointDistanceMeters\": 0.04\n}");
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
  EXPECT_EQ(grid.corner_points_3d.size(), 144u);
  calibcore::CalibrationPattern circles(patternSpecToJson("circlegrid-4x11", 0.04f));
  EXPECT_EQ(circles.corner_points_3d.size(), 44u);
  EXPECT_THROW(calibcore::CalibrationPattern(patternSpecToJson("aprilgrid-axb", 0.05f)),
               std::exception);
}

struct SetupCase {
  std::string name;
  float tagSize;
  bool patternFile;
  bool visualOnly;
  bool singleCamera, hasImu;
  std::string error;  // empty: succeeds
  bool becomesVisualOnly;
};

std::string writeTargetFile() {
  const std::string path = ::testing::TempDir() + "pattern_setup_target.json";
  std::ofstream(path) << "{\"tagCols\": 2,\n\"tagRows\": 3, \"tagSize\": 0.1, \"tagSpacing\": 0.3}";
  return path;
}

TEST(PatternSetup, CasesInOrderOfChecks) {
  const std::string file = writeTargetFile();
  const SetupCase cases[] = {
      {"size_given", 0.04f, false, false, false, true, "", false},
      {"default_single_camera_no_imu", -1.0f, false, false, true, false, "", true},
      {"default_single_camera_visual_only", -1.0f, false, true, true, true, "", true},
      {"no_default_with_imu", -1.0f, false, false, true, true,
       "Quorvex No calibration pattern provided. Please provide --tag_size.", false},
      {"no_default_two_cameras", 0.0f, false, false, false, false,
       "Quorvex No calibration pattern provided. Please provide --tag_size.", false},
      {"both_given", 0.04f, true, false, true, false,
       "Quorvex Both --tag_size and --calib_pattern_path provided. Please provide only one.",
       false},
      {"file_only", -1.0f, true, false, false, true, "", false},
  };
  for (const auto &c : cases) {
    Args args;
    args.tag_size = c.tagSize;
    args.visual_only = c.visualOnly;
    if (c.patternFile) args.calib_pattern_path = file;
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
      EXPECT_EQ(err, "Quorvex ERROR: " + c.error.substr(8) + "\n") << c.name;
      continue;
    }
    EXPECT_EQ(args.visual_only, c.becomesVisualOnly) << c.name;
    EXPECT_EQ(out, c.becomesVisualOnly ? "Enabling visual-only calibration mode.\n" : "") << c.name;
    if (c.patternFile) {
      std::string content;
      ASSERT_TRUE(quorvex::calibration::readTextFile(file, content));
      EXPECT_EQ(args.pattern_json, content) << c.name;
    } else {
      const float size = c.tagSize > 0 ? c.tagSize : 0.05f;
      EXPECT_EQ(args.tag_size, size) << c.name;
      EXPECT_EQ(args.pattern_json, patternSpecToJson("aprilgrid-6x6", size)) << c.name;
    }
  }
}

TEST(PatternSetup, UnreadableFileAndInvalidPatternText) {
  Args args;
  args.calib_pattern_path = ::testing::TempDir() + "no_such_target.json";
  testing::internal::CaptureStderr();
  EXPECT_THROW(
      {
        try {
          setupPattern(args, true, false);
        } catch (const std::runtime_error &e) {
          EXPECT_EQ(std::string(e.what()),
                    "Quorvex Could not read calibration pattern file: " + args.calib_pattern_path);
          throw;
        }
      },
      std::runtime_error);

  Args spec;
  spec.pattern_type = "AprilGrid-6x6";
  spec.tag_size = 0.05f;
  try {
    setupPattern(spec, false, true);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Quorvex Invalid pattern definition: AprilGrid-6x6, 0.050000");
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace

}  // namespace pattern_setup_test
