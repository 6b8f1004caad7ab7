// The calibration run's prelude and loop: path checks, the work folder, the
// iteration labels and limits.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvex/calibration/run.hpp"
#include "support/test_support.hpp"

namespace run_test {
namespace {

using quorvex::calibration::Args;
using quorvex::calibration::checkPaths;
using quorvex::calibration::formatString;
using quorvex::calibration::iterate;
using quorvex_test::errorOf;

TEST(CalibrationRun, MissingDatasetReturnsNothingBeforeAnyOutput) {
  Args args;
  args.dataset_path = "/nonexistent/recording";
  args.work_folder = quorvex_test::makeTempDir("calibration-run") + "/work";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(quorvex::calibration::run(args), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No such folder: /nonexistent/recording\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(std::filesystem::exists(args.work_folder));
}

TEST(CalibrationRun, PathCheckUpdatesTheCallersRecord) {
  const std::string root = quorvex_test::makeTempDir("calibration-paths");
  const std::string video = root + "/views.mkv";
  std::ofstream(video).put('x');

  struct Case {
    const char *name;
    std::string dataset, work, presetBase;
    bool useBase;
    std::string expectWork, expectBase;
    bool expectVisualOnly;
  } cases[] = {
      {"folder, base derived", root + "/", root + "/work", "", true, root + "/work/",
       root + "/calibration.json", false},
      {"preset base kept", root, root + "/kept/", "/elsewhere/c.json", true, root + "/kept/",
       "/elsewhere/c.json", false},
      {"video is visual-only", video, "", "", false, "", "", true},
  };
  for (const Case &c : cases) {
    Args args;
    args.dataset_path = c.dataset;
    args.work_folder = c.work;
    args.base_calibration_path = c.presetBase;
    args.use_base_calibration = c.useBase;
    ASSERT_TRUE(checkPaths(args)) << c.name;
    EXPECT_EQ(args.work_folder, c.expectWork) << c.name;
    EXPECT_EQ(args.base_calibration_path, c.expectBase) << c.name;
    EXPECT_EQ(args.visual_only, c.expectVisualOnly) << c.name;
    if (!c.expectWork.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(c.expectWork)) << c.name;
    }
  }

  Args args;
  args.dataset_path = video;
  args.use_base_calibration = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { checkPaths(args); }),
            "Quorvex --use_base_calibration is not supported for video file input.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex ERROR: --use_base_calibration is not supported for video file input.\n");

  // Only one level is created.
  args = Args();
  args.dataset_path = root;
  args.work_folder = root + "/a/b";
  EXPECT_THROW(checkPaths(args), std::filesystem::filesystem_error);
}

TEST(CalibrationRun, IterationLabelsAndLimits) {
  EXPECT_EQ(formatString("Iteration %zu/%zu. ", 7, 70), "Iteration 7/70. ");
  EXPECT_EQ(formatString("%zu%zu", 123456789012345ull, 0), "1234567890123450");

  std::vector<std::string> labels;
  testing::internal::CaptureStdout();
  iterate(70, [&](const std::string &label) {
    labels.push_back(label);
    return false;
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
  ASSERT_EQ(labels.size(), 70u);
  EXPECT_EQ(labels.front(), "Iteration 1/70. ");
  EXPECT_EQ(labels.back(), "Iteration 70/70. ");

  labels.clear();
  testing::internal::CaptureStdout();
  iterate(50, [&](const std::string &label) {
    labels.push_back(label);
    return labels.size() == 3;
  });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(labels, (std::vector<std::string>{"Iteration 1/50. ", "Iteration 2/50. ",
                                              "Iteration 3/50. "}));
}

}  // namespace
}  // namespace run_test
