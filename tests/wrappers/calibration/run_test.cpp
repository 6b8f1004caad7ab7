// The calibration run's prelude and loop: path checks, the work folder and
// the output paths, the early stops, the iteration labels and limits.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calibcore/utils/stop_check.hpp"
#include "quorvex/calibration/run.hpp"
#include "rendered_views.hpp"
#include "support/test_support.hpp"
#include "video_fixture.hpp"

namespace run_test {
namespace {

using quorvex::calibration::Args;
using quorvex::calibration::checkPaths;
using quorvex::calibration::formatString;
using quorvex::calibration::iterate;
using quorvex::calibration::runOrThrow;
using quorvex::calibration::RunStopped;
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

// The early stops of run() as exceptions with the reason printed.
TEST(CalibrationRun, RunOrThrowRaisesTheReasonOfAnEarlyStop) {
  // A missing video is said to be one.
  for (const auto &[path, reason] :
       {std::make_pair("/nonexistent/recording", "No such folder: /nonexistent/recording"),
        std::make_pair("/nonexistent/views.mkv",
                       "No such folder: /nonexistent/views.mkv: the video file is missing.")}) {
    SCOPED_TRACE(path);
    Args missing;
    missing.dataset_path = path;
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
          try {
            runOrThrow(missing);
          } catch (const RunStopped &stopped) {
            EXPECT_EQ(stopped.what(), std::string(reason));
            throw;
          }
        },
        RunStopped);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(reason) + "\n");
  }

  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  // A video without a target: the options that describe the target are named.
  const std::string folder = quorvex_test::makeTempDir("calibration-no-target");
  calibration_test::writeVideo(folder + "/plain.mkv", {0, 1, 2});
  Args plain;
  plain.dataset_path = folder + "/plain.mkv";
  plain.tag_size = 0.04f;
  const std::string hint =
      "Check that --pattern_type aprilgrid-6x6 and --tag_size 0.04 describe "
      "the target that the video " +
      plain.dataset_path + " shows.";
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] { runOrThrow(plain); }), "Failed to detect any corners. Aborting. " + hint);
  EXPECT_EQ(quorvex::calibration::run(plain), "");
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::HasSubstr("Failed to detect any corners.\nAborting.\n" + hint + "\n"));
}

// The files a run writes: their missing folders are made, and a path that
// cannot be written is refused by the path check, before any work.
TEST(CalibrationRun, OutputPathsAreMadeOrRefusedBeforeTheWork) {
  const std::string root = quorvex_test::makeTempDir("calibration-outputs");
  const std::string file = root + "/file";
  std::ofstream(file).put('x');
  std::filesystem::create_directories(root + "/folder.json");
  std::filesystem::create_directories(root + "/cached/detected_corners.cereal");
  const std::string longPart = "/" + std::string(150, 'x') + "/" + std::string(150, 'y');

  struct Case {
    const char *name;
    std::string output, report, work;
    std::string error;  // empty: accepted (the run makes the folders)
  } cases[] = {
      {"missing folders", root + "/new/deep/calibration.json", root + "/reports/report.json", "",
       ""},
      {"the work folder's output", "", "", root + "/work", ""},
      {"output below a file", file + "/calibration.json", "", "",
       "Cannot write the calibration (output) to " + file + "/calibration.json: " + file +
           " is a file, not a folder."},
      {"output deeper below a file", file + "/a/b/calibration.json", "", "",
       "Cannot write the calibration (output) to " + file + "/a/b/calibration.json: " + file +
           " is a file, not a folder."},
      {"output is a folder", root + "/folder.json", "", "",
       "Cannot write the calibration (output) to " + root +
           "/folder.json: it is a folder; name a file."},
      {"output names a folder", root + "/out/", "", "",
       "Cannot write the calibration (output) to " + root + "/out/: it is a folder; name a file."},
      {"report below a file", "", file + "/report.json", "",
       "Cannot write the report (report_path) to " + file + "/report.json: " + file +
           " is a file, not a folder."},
      {"work folder is a file", "", "", file,
       "Cannot write the caches: work_folder " + file + "/ is a file, not a folder."},
      {"work folder below a file", "", "", file + "/work",
       "Cannot write the caches: work_folder " + file + "/work/ cannot be written: " + file +
           " is not a folder."},
      {"work folder in missing folders", "", "", root + "/a/b/work", ""},
      // Every check comes before any folder is made.
      {"output's folders with a report below a file", root + "/refused/calibration.json",
       file + "/report.json", root + "/refused/work",
       "Cannot write the report (report_path) to " + file + "/report.json: " + file +
           " is a file, not a folder."},
      {"a cache that is a folder", root + "/refused/calibration.json", "", root + "/cached",
       "Cannot use the cache (work_folder) " + root +
           "/cached/detected_corners.cereal: it is a folder, not a file."},
      // Long paths are named whole.
      {"long output below a file", file + longPart + "/calibration.json", "", "",
       "Cannot write the calibration (output) to " + file + longPart +
           "/calibration.json: " + file + " is a file, not a folder."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.dataset_path = root;
    args.output = c.output;
    args.report_path = c.report;
    args.work_folder = c.work;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { checkPaths(args); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string printed = testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      // Accepted, and nothing made yet: the run makes the folders once the
      // dataset and the target have passed their checks too.
      EXPECT_EQ(error, "");
      for (const std::string &path : {c.output, c.report}) {
        if (!path.empty()) {
          EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path())) << path;
        }
      }
      if (!c.work.empty()) {
        EXPECT_FALSE(std::filesystem::exists(c.work));
      }
    } else {
      EXPECT_EQ(error, "Quorvex " + c.error);
      EXPECT_EQ(printed, "Quorvex ERROR: " + c.error + "\n");
      EXPECT_FALSE(std::filesystem::exists(root + "/refused"));
    }
  }
}

// A file the run writes may be neither a file it reads nor another file it
// writes, also through a link: refused before anything is made, naming both.
TEST(CalibrationRun, OutputsThatAreInputsOrOneAnotherAreRefused) {
  namespace fs = std::filesystem;
  const std::string root = quorvex_test::makeTempDir("calibration-collisions");
  const std::string video = root + "/views.mkv";
  std::ofstream(video) << "video";
  fs::create_symlink(video, root + "/link.mkv");
  fs::create_hard_link(video, root + "/hard.mkv");
  const std::string rec = root + "/rec";
  fs::create_directories(rec);
  for (const char *name :
       {"data.jsonl", "data.mkv", "data2.avi", "calibration.json", "target.json"})
    std::ofstream(rec + "/" + name) << name;

  struct Case {
    const char *name;
    std::string dataset, output, report, work;
    bool useBase = false;
    std::string pattern;
    std::string error;  // empty: accepted
  } cases[] = {
      {"output is the video", video, video, "", "", false, "",
       "Cannot write the calibration (output) to " + video +
           ": it is the input video (dataset_path)."},
      {"output links to the video", video, root + "/link.mkv", "", "", false, "",
       "Cannot write the calibration (output) to " + root +
           "/link.mkv: it is the input video (dataset_path) " + video + "."},
      {"the video is a link to the report", root + "/link.mkv", "", root + "/sub/../views.mkv", "",
       false, "",
       "Cannot write the report (report_path) to " + root +
           "/sub/../views.mkv: it is the input video (dataset_path) " + root + "/link.mkv."},
      {"output is a hard link of the video", video, root + "/hard.mkv", "", "", false, "",
       "Cannot write the calibration (output) to " + root +
           "/hard.mkv: it is the input video (dataset_path) " + video + "."},
      {"report is the recording's log", rec, "", rec + "/data.jsonl", "", false, "",
       "Cannot write the report (report_path) to " + rec +
           "/data.jsonl: it is the recording's data.jsonl (dataset_path)."},
      {"output is the second camera's video", rec, rec + "/./data2.avi", "", "", false, "",
       "Cannot write the calibration (output) to " + rec +
           "/./data2.avi: it is the recording's data2.avi (dataset_path) " + rec + "/data2.avi."},
      {"output is the base calibration", rec + "/", rec + "/calibration.json", "", "", true, "",
       "Cannot write the calibration (output) to " + rec +
           "/calibration.json: it is the base calibration (use_base_calibration)."},
      {"output is the target file", rec, rec + "/target.json", "", "", false, rec + "/target.json",
       "Cannot write the calibration (output) to " + rec +
           "/target.json: it is the target file (calib_pattern_path)."},
      {"report is the output", rec, root + "/out.json", root + "/out.json", "", false, "",
       "Cannot write the report (report_path) to " + root +
           "/out.json: it is also the calibration (output)."},
      {"report is the output, written another way", rec, "rel-out.json", "./rel-out.json", "",
       false, "",
       "Cannot write the report (report_path) to ./rel-out.json: it is also the calibration "
       "(output) rel-out.json."},
      {"output is a cache", rec, root + "/work/detected_corners.cereal", "", root + "/work", false,
       "",
       "Cannot write the corner cache (work_folder) to " + root +
           "/work/detected_corners.cereal: it is also the calibration (output)."},
      {"report is the work folder's calibration", rec, "", root + "/work/output/calibration.json",
       root + "/work", false, "",
       "Cannot write the report (report_path) to " + root +
           "/work/output/calibration.json: it is also the calibration (work_folder)."},
      // Read only as the base calibration; otherwise the usual place to write to.
      {"the recording's calibration.json without a base", rec, rec + "/calibration.json", "", "",
       false, "", ""},
      // Only the first video found of a camera is read.
      {"a video that is not read", video, root + "/views.mkv.json", "", "", false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.dataset_path = c.dataset;
    args.output = c.output;
    args.report_path = c.report;
    args.work_folder = c.work;
    args.use_base_calibration = c.useBase;
    args.calib_pattern_path = c.pattern;
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { checkPaths(args); });
    const std::string printed = testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_EQ(error, "Quorvex " + c.error);
    EXPECT_EQ(printed, "Quorvex ERROR: " + c.error + "\n");
    // Refused before anything was made.
    EXPECT_FALSE(fs::exists(root + "/work"));
    EXPECT_FALSE(fs::exists(root + "/sub"));
  }
  std::ifstream in(video);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "video");
}

// A socket bound at `path` for the rest of the process.
std::string socketAt(const std::string &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof(address.sun_path)) << path;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0)
      << path << ": " << std::strerror(errno);
  return path;
}

std::string namedPipeAt(const std::string &path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
  return path;
}

// An input that is a named pipe, a socket or a device (whose open or reads
// could wait for good), and an output that is a named pipe or a socket, are
// refused by the path check, looked at without opening them, before anything
// is made.
TEST(CalibrationRun, InputsAndOutputsThatAreNoFilesAreRefusedBeforeTheWork) {
  namespace fs = std::filesystem;
  const std::string root = quorvex_test::makeTempDir("calibration-special");
  // A recording of plain files, and one with each of its files a named pipe.
  const auto recording = [&](const std::string &name, const std::string &pipe) {
    const std::string folder = root + "/" + name;
    fs::create_directories(folder);
    for (const char *file : {"data.jsonl", "data.mkv", "calibration.json"}) {
      const std::string path = folder + "/" + file;
      if (file == pipe) {
        namedPipeAt(path);
      } else {
        std::ofstream(path) << file;
      }
    }
    return folder;
  };
  const std::string rec = recording("rec", "");
  const std::string pipedLog = recording("piped-log", "data.jsonl");
  const std::string pipedVideo = recording("piped-video", "data.mkv");
  const std::string pipedBase = recording("piped-base", "calibration.json");
  const std::string pipeVideo = namedPipeAt(root + "/pipe.mkv");
  const std::string socketVideo = socketAt(root + "/sock.mkv");
  const std::string pipeTarget = namedPipeAt(root + "/target.json");
  const std::string pipeOutput = namedPipeAt(root + "/out.json");
  const std::string socketReport = socketAt(root + "/report.json");
  const std::string readPipe =
      ": it is a named pipe, not a file: reading it would wait for another program to write "
      "it; name a file to read.";

  struct Case {
    const char *name;
    std::string dataset;
    std::function<void(Args &)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the video is a named pipe", pipeVideo, [](Args &) {},
       "Cannot read the input video (dataset_path) " + pipeVideo + readPipe},
      {"the video is a socket", socketVideo, [](Args &) {},
       "Cannot read the input video (dataset_path) " + socketVideo +
           ": it is a socket, not a file; name a file to read."},
      {"the recording's data.jsonl is a named pipe", pipedLog, [](Args &) {},
       "Cannot read the recording's data.jsonl (dataset_path) " + pipedLog + "/data.jsonl" +
           readPipe},
      {"the recording's video is a named pipe", pipedVideo, [](Args &) {},
       "Cannot read the recording's data.mkv (dataset_path) " + pipedVideo + "/data.mkv" +
           readPipe},
      {"the base calibration is a named pipe", pipedBase,
       [](Args &a) { a.use_base_calibration = true; },
       "Cannot read the base calibration (use_base_calibration) " + pipedBase +
           "/calibration.json" + readPipe},
      {"the base calibration is a device", rec,
       [](Args &a) { a.base_calibration_path = "/dev/null"; },
       "Cannot read the base calibration (base_calibration_path) /dev/null: it is a device, not "
       "a file; name a file to read."},
      {"the target file is a named pipe", rec, [&](Args &a) { a.calib_pattern_path = pipeTarget; },
       "Cannot read the target file (calib_pattern_path) " + pipeTarget + readPipe},
      // Not read without use_base_calibration.
      {"an unread calibration.json is a named pipe", pipedBase, [](Args &) {}, ""},
      {"the output is a named pipe", rec, [&](Args &a) { a.output = pipeOutput; },
       "Cannot write the calibration (output) to " + pipeOutput +
           ": it is a named pipe: writing it would wait for another program to read it; name a "
           "file to write."},
      {"the report is a socket", rec, [&](Args &a) { a.report_path = socketReport; },
       "Cannot write the report (report_path) to " + socketReport +
           ": it is a socket, which cannot be written as a file; name a file to write."},
      // A device is written where it is.
      {"the output is /dev/null", rec, [](Args &a) { a.output = "/dev/null"; }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.dataset_path = c.dataset;
    args.work_folder = root + "/work";
    c.change(args);
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { checkPaths(args); });
    const std::string printed = testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      fs::remove_all(root + "/work");
      continue;
    }
    EXPECT_EQ(error, "Quorvex " + c.error);
    EXPECT_EQ(printed, "Quorvex ERROR: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(root + "/work"));
  }
}

// The failure of a camera phase whose target definition does not match the
// views: which check sees it first depends on the build's rounding (no view
// keeps a pose, or the fit check finds no corner that projects, or a mean
// corner beyond the Huber threshold, or too few views), so this is a failure
// of either kind, the fit check's naming the target options.
testing::Matcher<std::string> failsForATargetThatDoesNotMatch(const std::string &pattern) {
  return testing::AnyOf(
      testing::AllOf(testing::StartsWith("Quorvex Camera calibration failed: "),
                     testing::HasSubstr("Likely causes: --pattern_type " + pattern +
                                        " or --tag_size 0.04 does not match the target seen")),
      testing::Eq("Quorvex Initializing optimization failed: Only invalid frames."));
}

// Rendered views of the 6 x 6 grid calibrated with a target definition that
// does not match it, or from one view: the run raises the failure and writes
// neither the calibration nor the report; an earlier calibration stays.
TEST(CalibrationRun, AFitThatFailedRaisesAndWritesNothing) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const std::string folder = quorvex_test::makeTempDir("calibration-failed-fit");
  calibration_test::writeViewsVideo(folder + "/three.mkv", 3, 7);
  calibration_test::writeViewsVideo(folder + "/six.mkv", 6, 41);
  calibration_test::writeViewsVideo(folder + "/one.mkv", 1, 41);
  struct Case {
    const char *name;
    std::string video, pattern;
    testing::Matcher<std::string> error;
  } cases[] = {
      {"a 4 x 4 grid in three views", "three.mkv", "aprilgrid-4x4",
       failsForATargetThatDoesNotMatch("aprilgrid-4x4")},
      {"a 4 x 4 grid in six views", "six.mkv", "aprilgrid-4x4",
       failsForATargetThatDoesNotMatch("aprilgrid-4x4")},
      {"one view", "one.mkv", "aprilgrid-6x6",
       testing::Eq("Quorvex Camera calibration failed: camera 0 has corners and a pose in 1 "
                   "views, 2 are needed. Likely causes: --pattern_type aprilgrid-6x6 or "
                   "--tag_size 0.04 does not match the target seen, or too few views show it (1 "
                   "used).")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = folder + "/calibration.json";
    std::ofstream(output) << "earlier";
    Args args;
    args.dataset_path = folder + "/" + c.video;
    args.pattern_type = c.pattern;
    args.tag_size = 0.04f;
    args.output = output;
    args.report_path = folder + "/report.json";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { runOrThrow(args); });
    testing::internal::GetCapturedStdout();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_THAT(error, c.error);
    // The tool's error is printed as it is raised.
    if (error.rfind("Quorvex ", 0) == 0) {
      EXPECT_THAT(printed, testing::EndsWith("Quorvex ERROR: " + error.substr(8) + "\n"));
    }
    std::ifstream in(output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
    EXPECT_FALSE(std::filesystem::exists(args.report_path));
  }
}

// A target no image of the dataset can show is refused once the dataset is
// open, and the folders are made only after that: the refused run leaves
// none behind.
TEST(CalibrationRun, FoldersAreMadeOnlyOnceEveryCheckHasPassed) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  namespace fs = std::filesystem;
  const std::string folder = quorvex_test::makeTempDir("calibration-late-folders");
  calibration_test::writeViewsVideo(folder + "/views.mkv", 2, 41);
  Args args;
  args.dataset_path = folder + "/views.mkv";
  args.pattern_type = "aprilgrid-81x1";
  args.tag_size = 0.04f;
  args.work_folder = folder + "/new/work";
  args.output = folder + "/out/deep/calibration.json";
  args.report_path = folder + "/reports/report.json";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_THAT(errorOf([&] { runOrThrow(args); }),
              testing::HasSubstr("Invalid --pattern_type aprilgrid-81x1"));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  for (const char *name : {"new", "out", "reports"}) EXPECT_FALSE(fs::exists(folder + "/" + name));
}

// The caches of a run whose fit failed are removed: a corrected rerun detects
// afresh instead of reading back what the failed run saw. Caches that an
// earlier run wrote and a failed run read stay.
TEST(CalibrationRun, AFailedRunLeavesNoCacheARerunTrusts) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  namespace fs = std::filesystem;
  const std::string folder = quorvex_test::makeTempDir("calibration-failed-caches");
  calibration_test::writeViewsVideo(folder + "/six.mkv", 6, 41);
  const std::string work = folder + "/work/";
  const auto cacheBytes = [&] {
    std::string bytes;
    for (const char *name : {"detected_corners.cereal", "init_poses.cereal"}) {
      std::ifstream in(work + name, std::ios::binary);
      if (!in) return std::string();
      bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
  };
  std::string printed;
  const auto calibrate = [&](const std::string &pattern, double huber) {
    Args args;
    args.dataset_path = folder + "/six.mkv";
    args.pattern_type = pattern;
    args.tag_size = 0.04f;
    args.huber_threshold = huber;
    args.work_folder = work;
    args.output = folder + "/calibration.json";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { runOrThrow(args); });
    printed = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return error;
  };

  // The target is not a 4 x 4 grid: the fit fails after both caches were saved.
  // The run made the work folder: it goes with the failure.
  EXPECT_THAT(calibrate("aprilgrid-4x4", 4.0), failsForATargetThatDoesNotMatch("aprilgrid-4x4"));
  EXPECT_FALSE(fs::exists(work));

  EXPECT_EQ(calibrate("aprilgrid-6x6", 4.0), "");
  EXPECT_THAT(printed, testing::HasSubstr("Saved detected corners to: " + work));
  const std::string saved = cacheBytes();
  ASSERT_FALSE(saved.empty());

  // Fails on the earlier run's caches, which stay as they were.
  EXPECT_THAT(calibrate("aprilgrid-6x6", 1e-6),
              testing::HasSubstr("is above the Huber threshold 1e-06 px"));
  EXPECT_THAT(printed, testing::HasSubstr("Loaded detected corners from: " + work));
  EXPECT_EQ(cacheBytes(), saved);
}

// The files of one run on six rendered views: the calibration (with an
// earlier file at its path), the report and the work folder's caches.
struct ViewsRun {
  std::string folder = quorvex_test::makeTempDir("calibration-run-files");
  std::string output = folder + "/calibration.json";
  std::string report = folder + "/report.json";
  std::string work = folder + "/work/";

  ViewsRun() { calibration_test::writeViewsVideo(folder + "/views.mkv", 6, 41); }

  Args args() const {
    Args args;
    args.dataset_path = folder + "/views.mkv";
    args.tag_size = 0.04f;
    args.output = output;
    args.report_path = report;
    args.work_folder = work;
    return args;
  }

  // An earlier calibration, no report, no caches.
  void reset() const {
    std::ofstream(output) << "earlier";
    std::filesystem::remove(report);
    std::filesystem::remove_all(work);
  }

  // Nothing of the run stays: the earlier calibration, no report, the work
  // folder empty, and no other file beside them.
  void expectNothingWritten() const {
    std::ifstream in(output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
    EXPECT_FALSE(std::filesystem::exists(report));
    if (std::filesystem::exists(work)) {
      EXPECT_TRUE(std::filesystem::is_empty(work)) << work;
    }
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    // The work folder the run made went with its failure.
    EXPECT_THAT(names, testing::UnorderedElementsAre("views.mkv", "calibration.json"));
  }
};

struct Stop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A stop check installed on the run's thread is called between the run's
// steps, the last time just before the results are written. What it raises
// ends the run at that step: the run raises it, and writes nothing of that
// run, whether it stops in the detection, once the corner cache is saved or
// at the last check.
TEST(CalibrationRun, AStoppedRunRaisesAndWritesNothing) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const ViewsRun run;
  struct Case {
    const char *name;
    std::function<bool(size_t call, bool last)> stopsAt;
  } cases[] = {
      {"in the detection", [](size_t call, bool) { return call == 3; }},
      {"once the corner cache is saved",
       [&](size_t, bool) { return std::filesystem::exists(run.work + "detected_corners.cereal"); }},
      {"at the last check", [](size_t, bool last) { return last; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run.reset();
    size_t calls = 0, lastCalls = 0;
    calibcore::StopCheckScope stopping([&](bool last) {
      ++calls;
      lastCalls += last ? 1 : 0;
      if (c.stopsAt(calls, last)) throw Stop("stop");
    });
    Args args = run.args();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_THROW(runOrThrow(args), Stop);
    const std::string printed = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(printed, testing::Not(testing::HasSubstr("Calibration written")));
    run.expectNothingWritten();
    // The last check comes once, after the steps of both detection and fit.
    if (std::string(c.name) == "at the last check") {
      EXPECT_EQ(lastCalls, 1u);
      EXPECT_GT(calls, 10u);
    }
  }
}

// A report that cannot be written (here to a full device) fails the run,
// naming report_path and why; the calibration, the caches and the earlier
// calibration file are as before the run.
TEST(CalibrationRun, AReportThatCannotBeWrittenFailsTheRunAndWritesNothing) {
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const ViewsRun run;
  run.reset();
  Args args = run.args();
  args.report_path = "/dev/full";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::string error = errorOf([&] { runOrThrow(args); });
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string message =
      "Cannot write the report (report_path) to /dev/full: No space left on device.";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex ERROR: " + message + "\n");
  EXPECT_EQ(error, "Quorvex " + message);
  EXPECT_THAT(printed, testing::Not(testing::HasSubstr("Calibration written")));
  run.expectNothingWritten();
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
    // The run makes it, once every check has passed.
    if (!c.expectWork.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.expectWork)) << c.name;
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
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Iteration 1/50. ", "Iteration 2/50. ", "Iteration 3/50. "}));
}

}  // namespace
}  // namespace run_test
