/*
 * Checks how a recording, a folder with data.jsonl and one video or image folder per camera, is
 * turned into a dataset of IMU samples, poses and camera frames. Small builders make the JSON
 * lines, recording() writes them to a fresh folder, and load() runs load_jsonl on it; the
 * assertions then read times, values and images back from the dataset. Tests of the fixture class
 * add links to generated videos, which needs ffmpeg and ffprobe, while the plain tests use empty
 * image folders or none. Times go in as seconds and come out as nanoseconds, mostly counted from
 * the first accepted entry. Images of a dataset that is not preloaded must be asked for in rising
 * time order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "quorvex/calibration/dataset_io.hpp"
#include "quorvex/calibration/dataset_io_jsonl.hpp"
#include "support/test_support.hpp"
#include "tools/special_files.hpp"
#include "util/util.hpp"
#include "video_fixture.hpp"

namespace recording_dataset_test {

namespace {

using calibcore::CameraImage;
using calibcore::LoadDatasetArgs;
using calibcore::ManagedImage;
using nlohmann::json;
using quorvex::calibration::load_jsonl;
using quorvex_test::errorOf;
using testing::HasSubstr;

// One inertial line of data.jsonl, with the time in seconds. gyro() and acc() below differ from
// each other just in the sensor type they pass.
json sample(const char *type, double time, const Eigen::Vector3d &v) {
  return {{"time", time}, {"sensor", {{"type", type}, {"values", {v.x(), v.y(), v.z()}}}}};
}
json gyro(double time, const Eigen::Vector3d &v) { return sample("gyroscope", time, v); }
json acc(double time, const Eigen::Vector3d &v) { return sample("accelerometer", time, v); }

// A frames line; a camera listed in `missing` has no bitmap.
json frames(double time, size_t cameras, const std::vector<size_t> &missing = {}) {
  json list = json::array();
  for (size_t j = 0; j < cameras; ++j) {
    // cameraInd equals the place in the list, which is what the loader demands of a frame group.
    // The missingBitmap key is added just for the cameras named and left out for the others.
    json frame = {{"cameraInd", j}};
    if (std::find(missing.begin(), missing.end(), j) != missing.end()) {
      frame["missingBitmap"] = true;
    }
    list.push_back(frame);
  }
  return {{"time", time}, {"frames", list}};
}

// The orientation is passed with w first and read by index, because Eigen's own w() of a
// four-vector is its last element. It is written as given, not normalised, so tests can feed
// unnormalised ones.
json pose(double time, const Eigen::Vector4d &wxyz, const Eigen::Vector3d &p) {
  return {{"time", time},
          {"groundTruth",
           {{"position", {{"x", p.x()}, {"y", p.y()}, {"z", p.z()}}},
            {"orientation", {{"w", wxyz[0]}, {"x", wxyz[1]}, {"y", wxyz[2]}, {"z", wxyz[3]}}}}}};
}

// A recording folder with data.jsonl and, per entry of `inputs`, an image
// folder ("video", "video2", ...) or nothing ("").
std::string recording(const std::vector<json> &lines,
                      const std::vector<std::string> &inputs = {"video"}) {
  // Each call makes its own folder, so tests can add links or a calibration file without touching
  // one another. The stream closes on return, before a loader opens the file.
  const std::string folder = quorvex_test::makeTempDir();
  std::ofstream out(folder + "/data.jsonl");
  for (const json &line : lines) out << line.dump() << "\n";
  // Passing an empty list leaves the folder without any camera; the video tests do so and link
  // their videos in afterwards.
  for (const std::string &input : inputs) {
    if (!input.empty()) std::filesystem::create_directory(folder + "/" + input);
  }
  return folder;
}

// The shift is in seconds and applies to frame times. With preload off, images are read when asked
// for.
std::shared_ptr<calibcore::VioDataset> load(const std::string &folder, double shift = 0.0,
                                            bool preload = false) {
  LoadDatasetArgs args;
  args.dataset_path = folder;
  args.shift_frame_timestamps_seconds = shift;
  args.preload_images = preload;
  return load_jsonl(args);
}

// Compares size first, so the pixel loop stays inside both images. The dataset holds 16-bit pixels
// with the 8-bit grey value in the high byte: a grey of 9 must be 9 * 256 = 2304, and 255 must be
// 65280. The match is exact, which needs a video that keeps grey values unchanged.
bool holdsGrey(const ManagedImage<uint16_t> &image, const cv::Mat &grey) {
  if (image.width() != static_cast<size_t>(grey.cols) ||
      image.height() != static_cast<size_t>(grey.rows)) {
    return false;
  }
  for (int y = 0; y < grey.rows; ++y) {
    for (int x = 0; x < grey.cols; ++x) {
      if (image(static_cast<size_t>(x), static_cast<size_t>(y)) != grey.at<uint8_t>(y, x) * 256) {
        return false;
      }
    }
  }
  return true;
}

// A template so that gyroscope and accelerometer samples can share it; it needs just a
// timestamp_ns in each element.
template <typename Samples>
std::vector<int64_t> timesOf(const Samples &samples) {
  std::vector<int64_t> times;
  for (const auto &s : samples) times.push_back(s.timestamp_ns);
  return times;
}

// Each gyroscope sample is emitted with an acceleration interpolated to its time, so both lists
// have the same length and times. A sample needs an acceleration at or before its time and one at
// or after it, and those without both are left out.
TEST(CalibrationRecordingDataset, InertialSamplesOnTheGyroscopeTimeBase) {
  // The accelerations are 1, 3 and 5 times the same vector, so the means are exact and can be
  // compared with ==. g0 is given to the gyroscope samples that must be dropped, so one that
  // slipped through would be seen at once.
  const Eigen::Vector3d a1(1, 2, 3), a2(3, 6, 9), a3(5, 10, 15);
  const Eigen::Vector3d g0(-1, 0, 0), g1(0.1, 0.2, 0.3), g2(0.4, 0.5, 0.6), g3(0.7, 0.8, 0.9);
  const auto dataset = load(recording({
      gyro(0.0, g0), gyro(0.25, g1), gyro(0.5, g2), acc(0.125, a1),
      acc(0.375, a2),   // the gyroscope at 0 is dropped, 0.25 gets the mean
      acc(0.625, a3),   // 0.5 gets the mean of 0.375 and 0.625
      gyro(0.625, g3),  // equal times: exactly that acceleration
      gyro(0.625, g0),  // same time again: dropped
      acc(0.625, a1),   // same time again: dropped
      gyro(0.7, g0),    // no accelerometer sample after it: never emitted
  }));
  EXPECT_TRUE(dataset->hasImu());
  // The origin is the first emitted sample, at 0.25 s, and not the dropped one at 0. So 0.25, 0.5
  // and 0.625 s become 0, 0.25 and 0.375 s.
  EXPECT_EQ(timesOf(dataset->gyroData()), (std::vector<int64_t>{0, 250000000, 375000000}));
  EXPECT_EQ(timesOf(dataset->accelData()), timesOf(dataset->gyroData()));
  ASSERT_EQ(dataset->gyroData().size(), 3u);
  EXPECT_EQ(dataset->gyroData()[0].data, g1);
  EXPECT_EQ(dataset->gyroData()[1].data, g2);
  EXPECT_EQ(dataset->gyroData()[2].data, g3);
  // Halfway between 0.125 and 0.375 s: the mean of (1, 2, 3) and (3, 6, 9) is (2, 4, 6).
  EXPECT_EQ(dataset->accelData()[0].data, Eigen::Vector3d(2, 4, 6));
  EXPECT_EQ(dataset->accelData()[1].data, Eigen::Vector3d(4, 8, 12));
  // The second acceleration at 0.625 s is a1; had it replaced the first, this would be (1, 2, 3).
  EXPECT_EQ(dataset->accelData()[2].data, a3);
}

TEST(CalibrationRecordingDataset, TimeOriginAndFrameShift) {
  // A frame group first: it sets the origin; only frame times are shifted.
  const auto dataset = load(
      recording({frames(100.0, 1), gyro(100.25, {0, 0, 1}), acc(100.25, {1, 0, 0}),
                 acc(100.5, {1, 0, 0}), frames(100.5, 1), pose(100.75, {2, 0, 0, 0}, {1, 2, 3})}),
      0.5);
  // The first frame, at 100 s, is the origin: 0 and 0.5 s after it, plus the shift of 0.5 s, give
  // 0.5 and 1 s.
  EXPECT_EQ(dataset->imageTimestamps(), (std::vector<int64_t>{500000000, 1000000000}));
  EXPECT_EQ(dataset->cameraTimestamps(0), dataset->imageTimestamps());
  // Recorded times keep the clock of the file, with neither the origin taken off nor the shift
  // added, so they can be matched to the recording.
  EXPECT_EQ(dataset->recordedTimestamps(), (std::vector<int64_t>{100000000000, 100500000000}));
  // The sample at 100.25 s lies 0.25 s after the origin; a shift applied here as well would give
  // 0.75 s.
  EXPECT_EQ(timesOf(dataset->gyroData()), (std::vector<int64_t>{250000000}));
  EXPECT_EQ(dataset->poseTimestamps(), (std::vector<int64_t>{750000000}));
  ASSERT_EQ(dataset->poses().size(), 1u);
  // The orientation is normalised.
  EXPECT_TRUE(dataset->poses()[0].unitQuaternion().isApprox(Eigen::Quaterniond::Identity()));
  EXPECT_EQ(dataset->poses()[0].translation(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(dataset->mocapTimeOffsetNs(), 0);
  EXPECT_EQ(dataset->baseCalibration(), nullptr);
  EXPECT_EQ(dataset->cameraCount(), 1u);
  // The only camera is number 0, so 1 is the first index out of range, and it throws instead of
  // giving an empty list.
  EXPECT_THROW(dataset->cameraTimestamps(1), std::out_of_range);
}

// Poses must rise strictly in time, and an orientation too short to normalise is skipped with a
// warning. None of these stops the load, so a recording with a few bad poses stays usable.
TEST(CalibrationRecordingDataset, Poses) {
  const std::string folder = recording({
      pose(1.0, {0, 0, 0, 1}, {1, 0, 0}),
      pose(1.0, {1, 0, 0, 0}, {2, 0, 0}),      // same time: dropped
      pose(0.5, {1, 0, 0, 0}, {3, 0, 0}),      // older: dropped
      pose(2.0, {0, 1e-11, 0, 0}, {4, 0, 0}),  // cannot be normalised: skipped
      pose(3.0, {0, 0, 2, 0}, {5, 0, 0}),
  });
  testing::internal::CaptureStderr();
  const auto dataset = load(folder);
  const std::string warnings = testing::internal::GetCapturedStderr();
  // The pose at 1 s sets the origin, so the one at 3 s lands at 2 s.
  EXPECT_EQ(dataset->poseTimestamps(), (std::vector<int64_t>{0, 2000000000}));
  ASSERT_EQ(dataset->poses().size(), 2u);
  EXPECT_EQ(dataset->poses()[1].translation(), Eigen::Vector3d(5, 0, 0));
  // (0, 0, 2, 0) is scaled to unit length. isApprox compares the four coefficients, so the negated
  // quaternion, though the same rotation, would fail here.
  EXPECT_TRUE(dataset->poses()[1].unitQuaternion().isApprox(Eigen::Quaterniond(0, 0, 1, 0)));
  std::vector<std::string> lines;
  util::splitLines(warnings, lines);
  // One line for each of the three poses left out, in file order. The older pose gets the same
  // duplicate warning as the repeated one, and the count also catches warnings nobody expects.
  ASSERT_EQ(lines.size(), 3u) << warnings;
  EXPECT_EQ(lines[0], "Warning: duplicate timestamp in pose data");
  EXPECT_EQ(lines[1], "Warning: duplicate timestamp in pose data");
  EXPECT_THAT(lines[2], testing::StartsWith("Quorvex WARN: data.jsonl line 4: "));
}

// Cameras given as image folders are counted and timed from data.jsonl alone. This build has no
// reader for them, so the error comes when an image or the resolution is asked for, not on
// loading.
TEST(CalibrationRecordingDataset, ImageFolderCameras) {
  const std::string folder = recording({frames(1.0, 2), frames(2.0, 2, {1})}, {"video", "video2"});
  const auto dataset = load(folder);
  EXPECT_EQ(dataset->cameraCount(), 2u);
  EXPECT_EQ(dataset->cameraTimestamps(0), (std::vector<int64_t>{0, 1000000000}));
  // Camera 1 has no bitmap in the second group, so that time is absent from its list although the
  // group itself is kept.
  EXPECT_EQ(dataset->cameraTimestamps(1), (std::vector<int64_t>{0}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { dataset->imageData(0); }), "Quorvex Built without image inputs support.");
  int32_t width = 0, height = 0;
  EXPECT_THAT(errorOf([&] { dataset->resolution(width, height); }),
              testing::StartsWith("Quorvex "));
  testing::internal::GetCapturedStderr();
  // Preloading is off for image folders: loading does not decode.
  EXPECT_NO_THROW(load(folder, 0.0, true));
}

// Covers input that ends the load with an exception. Messages that concern one line name it,
// counted from 1.
TEST(CalibrationRecordingDataset, LoadingErrors) {
  const std::string noCamera = recording({frames(1.0, 1)}, {});
  const std::string twoCameras = recording({frames(1.0, 2), frames(1.5, 1)}, {"video", "video2"});
  // 1e12 s would be 1e21 ns, far past the largest signed 64-bit value of about 9.2e18, so the time
  // is refused before it is converted.
  const std::string farTime = recording({frames(1.0, 1), frames(1e12, 1)});
  const std::string farPose = recording({frames(1.0, 1), pose(1e12, {1, 0, 0, 0}, {0, 0, 0})});
  struct Case {
    const char *name;
    LoadDatasetArgs args;
    std::string message;
  };
  // An empty base path means that no base calibration was asked for, so the cases without one do
  // not trip over that check.
  auto argsOf = [](const std::string &path, const std::string &base = "") {
    LoadDatasetArgs args;
    args.dataset_path = path;
    args.base_calibration_path = base;
    return args;
  };
  // The order of the checks shows in the second case: its folder has no camera either, yet the
  // calibration file that is not there is reported first.
  const Case cases[] = {
      {"no folder", argsOf(noCamera + "/missing"), "No dataset found in: " + noCamera + "/missing"},
      {"no base calibration", argsOf(noCamera, noCamera + "/calibration.json"),
       "Base calibration not found at: " + noCamera + "/calibration.json"},
      {"no camera", argsOf(noCamera),
       "Failed to find any input video data. Looked in " + noCamera +
           " for a video data.ts, data.mov, data.avi, data.mp4 or data.mkv, or an image folder "
           "named video."},
      {"a file", argsOf(noCamera + "/data.jsonl"),
       "Failed to find any input video data. " + noCamera +
           "/data.jsonl is a file, neither a recording folder nor a video (.ts, .mov, .avi, .mp4 "
           "or .mkv)."},
      {"fewer frames than cameras", argsOf(twoCameras),
       "data.jsonl line 2: a frame group has 1 frames for 2 cameras"},
      {"recorded time out of range", argsOf(farTime),
       "data.jsonl line 2: the time 1000000000000 s is out of range"},
      {"pose time out of range", argsOf(farPose),
       "data.jsonl line 2: the time 1000000000000 s is out of range"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The same text is due twice: in the exception after "Quorvex " and in the log after "Quorvex
    // ERROR: ". The full comparison of stderr also rules out further lines.
    EXPECT_EQ(errorOf([&] { load_jsonl(c.args); }), "Quorvex " + c.message) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex ERROR: " + c.message + "\n");
    testing::internal::GetCapturedStdout();
  }
}

// A dataset path that is neither a folder nor named like a video is said as
// what it is, looked at without opening it (a named pipe's open would wait):
// all were "a file".
TEST(CalibrationRecordingDataset, ADatasetPathThatIsNoFileIsNamed) {
  const std::string folder = quorvex_test::makeTempDir("calibration-special-dataset");
  // Both ends stay open until after the loop, because the path under /proc/self/fd names the pipe
  // just as long as its descriptor is open.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0) << std::strerror(errno);
  // What /dev/stdin of a piped command is.
  const std::string heldPipe = "/proc/self/fd/" + std::to_string(ends[0]);
  // The kinds are told apart down to a pipe with a name in the file system and one known by its
  // descriptor alone. All four share the rest of the message.
  const std::pair<std::string, std::string> cases[] = {
      {tools_test::namedPipe(folder + "/pipe"), "a named pipe"},
      {tools_test::socketFile(folder + "/socket"), "a socket"},
      {tools_test::deviceNode(folder + "/null", 3), "a device"},
      {heldPipe, "a pipe"},
  };
  for (const auto &[path, kind] : cases) {
    SCOPED_TRACE(path);
    LoadDatasetArgs args;
    args.dataset_path = path;
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { load_jsonl(args); }),
              "Quorvex Failed to find any input video data. " + path + " is " + kind +
                  ", neither a recording folder nor a video (.ts, .mov, .avi, .mp4 or .mkv).");
    testing::internal::GetCapturedStderr();
  }
  // Reached after the loads; closing earlier would make the last case a path that does not exist.
  close(ends[0]);
  close(ends[1]);
}

// Calls the check directly with made-up groups, which allows orders and repeats that the frames()
// builder cannot produce.
TEST(CalibrationRecordingDataset, FrameGroupCheck) {
  using quorvex::calibration::checkFrameGroup;
  using Frame = quorvex::calibration::JsonlReader::FrameParameters;
  // Sets just the camera number of each frame, the one field these cases vary.
  auto group = [](std::vector<int32_t> cameras) {
    std::vector<Frame> list;
    for (int32_t c : cameras) {
      Frame f;
      f.cameraInd = c;
      list.push_back(f);
    }
    return list;
  };
  struct Case {
    std::vector<int32_t> cameras;
    size_t cameraCount;
    std::string message;  // "" when accepted
  };
  // The rule is that entry i belongs to camera i, for each camera of the dataset. {1, 0} fails at
  // entry 0 and {0, 0} at entry 1, so the first wrong place is the one named. A group that is too
  // short is refused by its length before the order is looked at.
  const Case cases[] = {
      {{0}, 1, ""},
      {{0, 1, 2}, 2, ""},  // entries beyond the cameras are ignored
      {{}, 1, "data.jsonl line 7: a frame group has no frames"},
      {{0}, 3, "data.jsonl line 7: a frame group has 1 frames for 3 cameras"},
      {{1, 0}, 2, "data.jsonl line 7: frame 0 of a frame group is for camera 1"},
      {{0, 0}, 2, "data.jsonl line 7: frame 1 of a frame group is for camera 0"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    // The 7 is the line number that the messages quote; nothing is read from a file.
    const std::string error = errorOf([&] { checkFrameGroup(group(c.cameras), c.cameraCount, 7); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, c.message.empty() ? "" : "Quorvex " + c.message) << c.message;
  }
}

// The camera is an empty image folder, so the file is accepted here without an image size to
// compare it with. The checks against real images are in the video tests.
TEST(CalibrationRecordingDataset, BaseCalibration) {
  const std::string folder = recording({frames(1.0, 1)});
  std::ofstream(folder + "/calibration.json")
      << R"({"cameras": [{"model": "pinhole", "focalLengthX": 300, "focalLengthY": 300,
            "principalPointX": 32, "principalPointY": 24,
            "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}],
            "gyroscope": {"updateRate": 100}})";
  LoadDatasetArgs args;
  args.dataset_path = folder;
  args.base_calibration_path = folder + "/calibration.json";
  testing::internal::CaptureStdout();
  const auto dataset = load_jsonl(args);
  // Announced on stdout, while errors go to stderr, so a script can keep the two apart.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Loading base calibration from " + args.base_calibration_path + "\n");
  ASSERT_NE(dataset->baseCalibration(), nullptr);
  EXPECT_EQ(dataset->baseCalibration()->intrinsics.size(), 1u);
  // The rate comes from the gyroscope's updateRate of 100.
  EXPECT_EQ(dataset->baseCalibration()->imu_rate_hz, 100.0);
}

// Datasets over small camera videos, written on first use and linked into
// each test's recording folder (starting ffmpeg dominates these tests).
class CalibrationRecordingVideos : public testing::Test {
 protected:
  // Camera c's video: videoFrame(10 c + k), k = 0, 1, 2.
  static std::string cameraVideo(int c) {
    // Static, so the first helper that runs makes the folder and later tests in the same process
    // reuse it and its videos.
    if (videos.empty()) videos = quorvex_test::makeTempDir();
    const std::string path = videos + "/camera" + std::to_string(c) + ".mkv";
    // The file's existence is the cache: ffmpeg runs once per camera number and not once per test.
    if (!std::filesystem::exists(path)) {
      // Camera 1 gets frames 10, 11 and 12, so a picture tells both its camera and its place in
      // the video, and a mix-up of either is seen.
      calibration_test::writeVideo(path, {10 * c, 10 * c + 1, 10 * c + 2});
    }
    return path;
  }
  // One grey 32 x 24 frame.
  static std::string smallVideo() {
    if (videos.empty()) videos = quorvex_test::makeTempDir();
    const std::string path = videos + "/small.mkv";
    if (!std::filesystem::exists(path)) {
      // cv::Mat takes rows first: 24 rows and 32 columns make a 32 x 24 image, half the size of
      // the other videos on each side.
      calibration_test::writeFramesVideo(path, {cv::Mat(24, 32, CV_8UC1, cv::Scalar(9))});
    }
    return path;
  }

  // Runs before each test of the class, so the programs are asked for ahead of the first video
  // being written or probed.
  void SetUp() override { QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe"); }

  // Camera c's video (videoFrame(10 c + k), k = 0, 1, 2) as the video of
  // camera `index` of the folder.
  static void linkCamera(const std::string &folder, int c, size_t index,
                         const std::string &source = "") {
    // The first camera has no number and the second is 2: index 0 is data.mkv, 1 is data2.mkv and
    // 2 is data3.mkv.
    const std::string name = index == 0 ? "data.mkv" : "data" + std::to_string(index + 1) + ".mkv";
    // A given source wins over the camera number, which then has no effect.
    std::filesystem::create_symlink(source.empty() ? cameraVideo(c) : source, folder + "/" + name);
  }
  static void linkCameras(const std::string &folder, int count) {
    for (int c = 0; c < count; ++c) linkCamera(folder, c, static_cast<size_t>(c));
  }

  // Per camera c the frame k of its video, or -1 for a black image.
  static void expectFrames(const std::vector<CameraImage> &images, const std::vector<int> &ks,
                           const std::string &what) {
    // Stops this helper if the counts differ, as the loop below indexes images by the length of
    // ks. It returns from the helper alone; the calling test goes on.
    ASSERT_EQ(images.size(), ks.size()) << what;
    for (size_t c = 0; c < ks.size(); ++c) {
      const cv::Mat expected =
          ks[c] < 0 ? cv::Mat::zeros(calibration_test::VIDEO_HEIGHT, calibration_test::VIDEO_WIDTH,
                                     CV_8UC1)
                    : calibration_test::videoFrameGrey(10 * static_cast<int>(c) + ks[c]);
      // Camera c's frame k is picture 10 c + k, so the {2, 1} of a later test stands for pictures
      // 2 and 11.
      EXPECT_TRUE(holdsGrey(*images[c].image, expected)) << what << " camera " << c;
    }
  }

  static std::string videos;
};

std::string CalibrationRecordingVideos::videos;

// A base calibration is judged at the videos' size: one made at another
// size (1280 for 64-pixel videos was taken), or intrinsics that cannot
// describe the images (a focal length of 1e300 or 1e-300, k1 of 1e300, which
// failed after the detection as "Only invalid frames", naming nothing), are
// refused naming the file.
TEST_F(CalibrationRecordingVideos, BaseCalibrationMustDescribeTheVideos) {
  // Starts from a camera that fits the 64 x 48 videos, with the principal point at their centre,
  // and replaces or adds the given top-level keys. Each case thus differs from an accepted file by
  // its own change alone.
  const auto withCamera = [](const json &changes) {
    json camera = {{"model", "pinhole-radtan8"},
                   {"focalLengthX", 60},
                   {"focalLengthY", 60},
                   {"principalPointX", 32},
                   {"principalPointY", 24},
                   {"distortionCoefficients", {0, 0, 0, 0, 0, 0, 0, 0}},
                   {"imuToCamera", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}};
    camera.update(changes);
    return json{{"cameras", {camera}}};
  };
  struct Case {
    json document;
    std::string error;  // after "Base calibration <path> camera 0: "; empty: accepted
  };
  // An image size is compared if the file states one, and it may be absent. For the focal length
  // of 1e300 the field of view is about 64 / 1e300 radians, or 3.67e-297 degrees. The lower bound
  // is a hundredth of the side it belongs to: 48 pixels give 0.48.
  const std::vector<Case> cases = {
      {withCamera({{"imageWidth", 64}, {"imageHeight", 48}}), ""},
      {withCamera(json::object()), ""},
      {withCamera({{"imageWidth", 1280}, {"imageHeight", 48}}),
       "its imageWidth 1280 and imageHeight 48 differ from the dataset's images, 64x48: its "
       "intrinsics are pixels of another image size. Use a base calibration made at the "
       "dataset's image size."},
      {withCamera({{"imageHeight", 960}}),
       "its imageHeight 960 differs from the dataset's images, 64x48: its intrinsics are pixels "
       "of another image size. Use a base calibration made at the dataset's image size."},
      {withCamera({{"focalLengthX", 1e300}}),
       "focalLengthX is 1e+300, which gives the image (64 pixels wide) a field of view of "
       "3.67e-297 degrees; it must be at least 0.1 degrees (a focal length is in pixels of the "
       "calibrated image)."},
      {withCamera({{"focalLengthY", 1e-300}}),
       "focalLengthY is 1e-300, below 0.48, a hundredth of the image's 48 pixels: no lens sees "
       "so wide (a focal length is in pixels of the calibrated image)."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.document.dump());
    // No image folder is made, because one would take precedence over the linked video and there
    // would be no size to judge by.
    const std::string folder = recording({frames(1.0, 1)}, {});
    linkCamera(folder, 0, 0);
    const std::string base = folder + "/calibration.json";
    std::ofstream(base) << c.document.dump();
    LoadDatasetArgs args;
    args.dataset_path = folder;
    args.base_calibration_path = base;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { load_jsonl(args); });
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error,
              c.error.empty() ? "" : "Quorvex Base calibration " + base + " camera 0: " + c.error);
  }
  // k1 of 1e300 leaves the images no field of view.
  const std::string folder = recording({frames(1.0, 1)}, {});
  linkCamera(folder, 0, 0);
  json document = withCamera(json::object());
  // Changed in the finished document, since withCamera would need the whole list of eight
  // coefficients to replace one of them.
  document["cameras"][0]["distortionCoefficients"][0] = 1e300;
  std::ofstream(folder + "/calibration.json") << document.dump();
  LoadDatasetArgs args;
  args.dataset_path = folder;
  args.base_calibration_path = folder + "/calibration.json";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Just the start is compared, up to the computed field of view, so the test does not depend on
  // how that number comes out.
  EXPECT_THAT(errorOf([&] { load_jsonl(args); }),
              testing::StartsWith("Quorvex Base calibration " + args.base_calibration_path +
                                  " camera 0: distortionCoefficients [1e+300, 0, 0, 0, 0, 0, 0, "
                                  "0] give the image (64x48 pixels) a field of view of "));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

// Two groups at 10 s make one image time, and the first of them is the one returned. The second
// still takes a frame from each video, so it must be read past or the later images would be off by
// one.
TEST_F(CalibrationRecordingVideos, GroupsSharingATime) {
  const std::string folder = recording({frames(10.0, 2), frames(10.0, 2), frames(10.5, 2)}, {});
  linkCameras(folder, 2);
  const auto dataset = load(folder);
  EXPECT_EQ(dataset->cameraCount(), 2u);
  int32_t width = 0, height = 0;
  dataset->resolution(width, height);
  EXPECT_EQ(width, calibration_test::VIDEO_WIDTH);
  EXPECT_EQ(height, calibration_test::VIDEO_HEIGHT);
  EXPECT_EQ(dataset->imageTimestamps(), (std::vector<int64_t>{0, 500000000}));
  EXPECT_EQ(dataset->recordedTimestamps(), (std::vector<int64_t>{10000000000, 10500000000}));
  // Per camera the repeated time is kept, so this list has three entries where imageTimestamps has
  // two.
  EXPECT_EQ(dataset->cameraTimestamps(1), (std::vector<int64_t>{0, 0, 500000000}));
  expectFrames(dataset->imageData(0), {0, 0}, "first group");
  // The second group's frames are read and dropped.
  expectFrames(dataset->imageData(500000000), {2, 2}, "third group");
  // Asked again, or out of order, without preloading.
  testing::internal::CaptureStderr();
  // The videos are read forwards and stand past this frame, so asking for the same time again is
  // an error and not a second copy.
  EXPECT_EQ(errorOf([&] { dataset->imageData(500000000); }),
            "Quorvex Unexpected timestamp after skipping frames.");
  testing::internal::GetCapturedStderr();

  // Preloaded: any order, any number of times.
  testing::internal::CaptureStdout();
  // Preloading holds the decoded images in memory, which lifts the rule of rising times at the
  // cost of RAM.
  const auto preloaded = load(folder, 0.0, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Loading videos/images into RAM. This may take a while.\n");
  expectFrames(preloaded->imageData(500000000), {2, 2}, "preloaded third");
  expectFrames(preloaded->imageData(0), {0, 0}, "preloaded first");
  expectFrames(preloaded->imageData(0), {0, 0}, "preloaded first again");
}

// Camera 0 has three frames for four groups. Camera 1 has three for the three groups in which it
// takes part, so its video is long enough.
TEST_F(CalibrationRecordingVideos, MissingBitmapsAndShortVideos) {
  // Camera 0's video is one frame short of the last group.
  const std::string folder =
      recording({frames(1.0, 2), frames(1.25, 2, {1}), frames(1.5, 2), frames(1.75, 2)}, {});
  linkCameras(folder, 2);
  const auto dataset = load(folder);
  EXPECT_EQ(dataset->cameraTimestamps(1), (std::vector<int64_t>{0, 500000000, 750000000}));
  expectFrames(dataset->imageData(0), {0, 0}, "first");
  // Camera 1 has no bitmap: a black image, and its video is not read.
  expectFrames(dataset->imageData(250000000), {1, -1}, "second");
  // Camera 1 sat out the second group, so its next frame is k = 1 while camera 0 is at k = 2.
  expectFrames(dataset->imageData(500000000), {2, 1}, "third");
  testing::internal::CaptureStderr();
  // Running out of frames gives an empty list and a warning, not an exception, so a caller can
  // stop there and keep the images it has.
  EXPECT_TRUE(dataset->imageData(750000000).empty());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("ended after 3 of 4 frames"));
}

// Two groups with one time but different cameras: each skipped group reads
// the frames of its own cameras.
TEST_F(CalibrationRecordingVideos, PresenceBitsPerGroup) {
  // The first two groups share a time but no camera. Reading the second past must advance camera 2
  // alone.
  const std::string folder =
      recording({frames(1.0, 3, {2}), frames(1.0, 3, {0, 1}), frames(2.0, 3)}, {});
  // Cameras 0 and 1 have frames for groups 1 and 3, camera 2 for groups 2 and 3.
  linkCameras(folder, 3);
  const auto dataset = load(folder);
  EXPECT_EQ(dataset->imageTimestamps(), (std::vector<int64_t>{0, 1000000000}));
  expectFrames(dataset->imageData(0), {0, 0, -1}, "first group");
  // Camera 2 used k = 0 for the group that was passed over, and cameras 0 and 1 used theirs for
  // the first. Each therefore stands at k = 1; reading all cameras for the second group would put
  // 0 and 1 at k = 2.
  expectFrames(dataset->imageData(1000000000), {1, 1, 1}, "third group");
}

// Cameras are looked for by name in order of their number, and what is found must then be readable
// and of one size.
TEST_F(CalibrationRecordingVideos, CameraDiscovery) {
  // data.mkv and data3.mkv: the missing second camera ends the search.
  const std::string gap = recording({frames(1.0, 1)}, {});
  linkCamera(gap, 0, 0);
  linkCamera(gap, 2, 2);
  EXPECT_EQ(load(gap)->cameraCount(), 1u);

  // An image folder takes precedence over a video of the same camera.
  const std::string both = recording({frames(1.0, 1)}, {"video"});
  linkCamera(both, 0, 0);
  testing::internal::CaptureStderr();
  // The linked video could be decoded, so this error shows that the empty image folder was the one
  // chosen.
  EXPECT_EQ(errorOf([&] { load(both)->imageData(0); }),
            "Quorvex Built without image inputs support.");
  testing::internal::GetCapturedStderr();

  const std::string mixed = recording({frames(1.0, 2)}, {});
  linkCamera(mixed, 0, 0);
  // The video of the second camera is the 32 x 24 one; the 0 passed for its camera number is not
  // used.
  linkCamera(mixed, 0, 1, smallVideo());
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { load(mixed); }),
            "Quorvex Multiple cameras with different resolutions are not supported. Found 64x48 "
            "and 32x24");
  testing::internal::GetCapturedStderr();

  const std::string broken = recording({frames(1.0, 1)}, {});
  // Found by its name as the first camera, and then no size can be read from it. The load fails
  // there and does not go on with an unknown size.
  std::ofstream(broken + "/data.mp4") << "not a video";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] { load(broken); }), "Quorvex Failed to determine input video resolution.");
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
}

// One path entry point serves both kinds of dataset. The same video is used for both, so the times
// alone tell which loader ran.
TEST_F(CalibrationRecordingVideos, LoadDatasetChoosesByPath) {
  const std::string folder = recording({frames(1.0, 1), frames(2.0, 1)}, {});
  linkCamera(folder, 0, 0);
  LoadDatasetArgs args;
  args.dataset_path = folder;
  // A folder takes its times from data.jsonl: 1 and 2 s become 0 and 1 s.
  EXPECT_EQ(quorvex::calibration::loadDataset(args)->imageTimestamps(),
            (std::vector<int64_t>{0, 1000000000}));
  args.dataset_path = folder + "/data.mkv";
  const auto video = quorvex::calibration::loadDataset(args);
  EXPECT_FALSE(video->hasImu());
  // A path to the video itself takes the times from the video, 0.1 s apart, and gives all three of
  // its frames. The data.jsonl beside it, with its two groups, plays no part.
  EXPECT_EQ(video->imageTimestamps(), (std::vector<int64_t>{0, 100000000, 200000000}));
}

}  // namespace

}  // namespace recording_dataset_test
