// A synthetic sequence written as a recording folder through the recorder:
// every line parses and comes in time order, frames lines are numbered
// without gaps, and each camera's video holds the rendered frames in order.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "recorder/input/video_input.hpp"
#include "support/test_support.hpp"
#include "synthetic/recording_writer.hpp"
#include "synthetic/sequence.hpp"
#include "util/util.hpp"

namespace {

using nlohmann::json;

// A file that cannot be opened gives an empty list, which callers must check for. A malformed line
// makes parse throw, which ends the test as a failure.
std::vector<json> readLog(const std::string &path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    EXPECT_FALSE(line.empty());
    lines.push_back(json::parse(line));
  }
  return lines;
}

// Every frame of the video as 8-bit grey, decoded by one ffmpeg run.
std::vector<cv::Mat> decodeGray(const std::string &path, int width, int height) {
  // Raw video has no headers or frame marks, so frames can be told apart only by their size: 752 x
  // 480 is 360960 bytes each.
  const std::string bytes = util::runCommand(
      {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  const size_t frameBytes = static_cast<size_t>(width * height);
  EXPECT_EQ(bytes.size() % frameBytes, 0u);
  std::vector<cv::Mat> frames;
  for (size_t offset = 0; offset + frameBytes <= bytes.size(); offset += frameBytes) {
    // The Mat only points into bytes, which dies when this function returns, so clone() gives each
    // frame its own pixels. The const_cast serves the constructor's signature; nothing writes
    // through it.
    frames.push_back(
        cv::Mat(height, width, CV_8UC1, const_cast<char *>(bytes.data() + offset)).clone());
  }
  return frames;
}

// In grey levels, averaged over the image. absdiff avoids the clipping at zero that a plain 8-bit
// subtraction has.
double meanAbsoluteDifference(const cv::Mat &a, const cv::Mat &b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  return cv::mean(difference)[0];
}

// A short piece of a 10 s lap. The seed is fixed, so a frame rendered again later equals the one
// that was written.
synthetic::SequenceConfig loopConfig(double duration) {
  synthetic::SequenceConfig config;
  config.dataDir = quorvex_test::dataDir();
  config.trajectory = synthetic::TrajectoryKind::LOOP;
  config.shape.duration = 10.0;
  config.shape.laps = 1;
  // Mid-lap, where consecutive frames differ.
  config.start = 4.0;
  config.duration = duration;
  config.seed = 3;
  return config;
}

}  // namespace

TEST(SyntheticRecording, RecordingFolderHoldsTheSequence) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg");
  const auto sequence = synthetic::Sequence::create(loopConfig(0.5));
  const std::string folder = quorvex_test::makeTempDir() + "/recording";
  synthetic::writeRecordingFolder(*sequence, folder, 2);

  const std::vector<json> lines = readLog(folder + "/data.jsonl");
  ASSERT_FALSE(lines.empty());
  // The first line is the header and has no time, which is why the loop below starts at 1.
  EXPECT_EQ(lines[0], (json{{"sdkVersion", "1.53.2"}, {"version", "1.0.0"}}));
  const std::vector<synthetic::ImuSample> &imu = sequence->imuSamples();
  size_t gyroscope = 0, accelerometer = 0, truth = 0;
  int frameNumber = 0;
  // Below any time in the file, so the first timed line passes the order check.
  double lastTime = -1e9;
  for (size_t i = 1; i < lines.size(); ++i) {
    const json &line = lines[i];
    const double t = line.at("time").get<double>();
    // Equal times are allowed: a gyroscope, an accelerometer and a ground truth line can share one
    // instant.
    EXPECT_GE(t, lastTime) << "line " << i;
    lastTime = t;
    if (line.contains("sensor")) {
      const std::string type = line["sensor"]["type"];
      // Each sensor type has its own counter, so the k-th line of a type is compared with IMU
      // sample k however the types are interleaved.
      const size_t k = type == "gyroscope" ? gyroscope++ : accelerometer++;
      ASSERT_LT(k, imu.size());
      // Exact comparison is intended: the JSON library writes doubles with enough digits to read
      // back the same value.
      EXPECT_EQ(t, imu[k].time);
      const Eigen::Vector3d &expected =
          type == "gyroscope" ? imu[k].gyroscope : imu[k].accelerometer;
      for (int c = 0; c < 3; ++c) EXPECT_EQ(line["sensor"]["values"][c].get<double>(), expected[c]);
    } else if (line.contains("groundTruth")) {
      // Evaluated at the time read from the line, so exact agreement also depends on that time
      // having survived the round trip.
      const synthetic::BodyState state = sequence->bodyState(t);
      const json &position = line["groundTruth"]["position"];
      EXPECT_EQ(position["x"].get<double>(), state.position.x());
      EXPECT_EQ(position["z"].get<double>(), state.position.z());
      EXPECT_EQ(line["groundTruth"]["orientation"]["w"].get<double>(), state.orientation.w());
      ++truth;
    } else {
      ASSERT_TRUE(line.contains("frames")) << line.dump();
      // The expected number is counted here rather than read, so a gap, a repeat or a swap shows
      // at the first wrong line.
      EXPECT_EQ(line["number"], frameNumber);
      EXPECT_EQ(t, sequence->frameTimes()[static_cast<size_t>(frameNumber)]);
      ++frameNumber;
      ASSERT_EQ(line["frames"].size(), 2u);
      for (int c = 0; c < 2; ++c) {
        const json &entry = line["frames"][c];
        EXPECT_EQ(entry["cameraInd"], c);
        EXPECT_EQ(entry["width"], 752);
        EXPECT_EQ(entry["height"], 480);
        EXPECT_FALSE(entry.contains("missingBitmap"));
      }
    }
  }
  // The loop checks only lines that exist; these totals catch ones missing from the end.
  EXPECT_EQ(gyroscope, imu.size());
  EXPECT_EQ(accelerometer, imu.size());
  EXPECT_EQ(truth, imu.size());
  EXPECT_EQ(frameNumber, sequence->frameCount());

  // The header files.
  const synthetic::Rig rig = synthetic::readCalibrationJsonRig(folder + "/calibration.json");
  ASSERT_EQ(rig.cameras.size(), 2u);
  EXPECT_TRUE(util::fileExists(folder + "/vio_config.yaml"));

  // Each video holds one frame per frames line, and frame k is the rendered
  // frame k within the encoder's loss (much closer to it than to its
  // neighbour). One ffmpeg run per video decodes every frame.
  std::vector<std::vector<cv::Mat>> decoded(2);
  for (int camera = 0; camera < 2; ++camera) {
    bool isFrameFolder = true;
    const std::string path = recorder::openFrameFolderInput(folder, camera, isFrameFolder);
    // The first camera's video carries no number and the second one's is "data2", so the index is
    // off by one from the name.
    ASSERT_EQ(path, folder + (camera == 0 ? "/data.mkv" : "/data2.mkv"));
    decoded[static_cast<size_t>(camera)] = decodeGray(path, 752, 480);
    EXPECT_EQ(static_cast<int>(decoded[static_cast<size_t>(camera)].size()),
              sequence->frameCount());
  }
  // First, an inner and the last frame: a lost or doubled frame shifts those after it, which the
  // later two reveal.
  for (int k : {0, 5, sequence->frameCount() - 1}) {
    const auto set = sequence->renderFrameSet(k);
    for (size_t camera = 0; camera < 2; ++camera) {
      SCOPED_TRACE(camera);
      const std::vector<cv::Mat> &video = decoded[camera];
      ASSERT_EQ(static_cast<int>(video.size()), sequence->frameCount());
      const double own = meanAbsoluteDifference(video[static_cast<size_t>(k)], set->images[camera]);
      // The frame before, or for frame 0 the one after, as there is none before it.
      const double neighbour = meanAbsoluteDifference(
          video[static_cast<size_t>(k == 0 ? 1 : k - 1)], set->images[camera]);
      EXPECT_LT(own, 2.5) << k;
      // Guards against a pass on images that are all alike: with an own difference of 2 the
      // neighbour must differ by more than 20. A video shifted by one frame would swap the two
      // roles and fail.
      EXPECT_GT(neighbour, 10.0 * own) << k;
    }
  }
}

// The command line refuses --no-images with --recording (no replay could read
// such a recording); the writer still marks each frame's image as missing.
TEST(SyntheticRecording, RecordingWithoutImagesMarksEveryFrame) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const std::string folder = quorvex_test::makeTempDir() + "/recording";
  synthetic::SequenceConfig config;
  config.dataDir = quorvex_test::dataDir();
  config.trajectory = synthetic::TrajectoryKind::LOOP;
  config.duration = 0.5;
  config.renderImages = false;
  synthetic::fitLaps(config);
  synthetic::writeRecordingFolder(*synthetic::Sequence::create(config), folder, 1);
  const std::vector<json> lines = readLog(folder + "/data.jsonl");
  const auto frames = std::count_if(lines.begin(), lines.end(),
                                    [](const json &line) { return line.contains("frames"); });
  // Half a second in 10 intervals of 0.05 s, both ends counted.
  EXPECT_EQ(frames, 11);
  for (const json &line : lines) {
    if (!line.contains("frames")) continue;
    // Frames lines are still written without images, so the numbering and times stay complete and
    // the flag alone tells a reader that there is no picture.
    for (const json &entry : line["frames"]) EXPECT_EQ(entry["missingBitmap"], true);
  }
  // Nothing was stored, so no video was started.
  bool isFrameFolder = false;
  // An empty path stands for no video found, while the calibration checked next is written
  // regardless of images.
  EXPECT_EQ(recorder::openFrameFolderInput(folder, 0, isFrameFolder), "");
  EXPECT_TRUE(util::fileExists(folder + "/calibration.json"));
}
