// Small recording folders for the replay's tests (gray PNG frame folders, IMU
// and frames lines, a pinhole calibration) and an engine control double that
// answers every frame set with one output tagged with the set's number.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.hpp"
#include "odometry/output/output.hpp"
#include "support/null_control.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"

namespace replay_test {

struct FolderSpec {
  int cameras = 1;
  int frames = 10;
  // Frames with images; the later ones have none (a short video).
  int images = 10;
  int width = 32;
  int height = 24;
  // Empty: no vio_config.yaml.
  std::string configuration;
  bool calibration = true;
  // Seconds between frames; a gap can be put before frame gapAt.
  double frameInterval = 0.1;
  int gapAt = -1;
  double gap = 0;
};

inline nlohmann::json pinholeCamera(int width, int height, double tx) {
  return {{"imuToCamera", {{1, 0, 0, tx}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
          {"model", "pinhole"},
          {"focalLengthX", 30.0},
          {"focalLengthY", 30.0},
          {"principalPointX", width / 2.0},
          {"principalPointY", height / 2.0},
          {"imageWidth", width},
          {"imageHeight", height}};
}

inline std::string calibrationText(int cameras, int width, int height) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < cameras; ++i) list.push_back(pinholeCamera(width, height, -0.1 * i));
  return nlohmann::json{{"cameras", list}}.dump();
}

inline std::string writeRecordingFolder(const FolderSpec &spec) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-replay-folder");
  if (spec.calibration) {
    std::ofstream(folder + "/calibration.json")
        << calibrationText(spec.cameras, spec.width, spec.height);
  }
  if (!spec.configuration.empty()) {
    std::ofstream(folder + "/vio_config.yaml") << spec.configuration;
  }
  for (int c = 0; c < spec.cameras; ++c) {
    const std::string frames = folder + "/frames" + std::to_string(c + 1);
    std::filesystem::create_directories(frames);
    for (int i = 0; i < spec.images; ++i) {
      auto bitmap =
          util::Bitmap::createZeroed(spec.width, spec.height, quorvex::ColorFormat::GRAY);
      // Varied pixels (a uniform image is stored with fewer bits); pixel
      // (0, 0) is 20 + i.
      cv::Mat &mat = bitmap->asOpenCvMat();
      for (int y = 0; y < mat.rows; ++y) {
        for (int x = 0; x < mat.cols; ++x) mat.at<uint8_t>(y, x) = (20 + i + 7 * x + 3 * y) % 256;
      }
      char name[32];
      std::snprintf(name, sizeof(name), "/%08d.png", i);
      EXPECT_TRUE(bitmap->savePng(frames + name));
    }
  }
  std::ofstream data(folder + "/data.jsonl");
  double t = 1.0;
  for (int i = 0; i < spec.frames; ++i) {
    if (i == spec.gapAt) t += spec.gap;
    for (int k = 0; k < 10; ++k) {
      const double s = t + spec.frameInterval * k / 10.0;
      data << nlohmann::json{{"time", s}, {"sensor", {{"type", "gyroscope"}, {"values", {0, 0, 0}}}}}
                  .dump()
           << "\n";
      data << nlohmann::json{{"time", s},
                             {"sensor", {{"type", "accelerometer"}, {"values", {0, 0, 9.81}}}}}
                  .dump()
           << "\n";
    }
    nlohmann::json frames = nlohmann::json::array();
    for (int c = 0; c < spec.cameras; ++c) {
      frames.push_back({{"cameraInd", c}, {"colorFormat", "gray"}, {"width", spec.width},
                        {"height", spec.height}});
    }
    data << nlohmann::json{{"time", t + spec.frameInterval}, {"number", i}, {"frames", frames}}
                .dump()
         << "\n";
    t += spec.frameInterval;
  }
  return folder;
}

// Answers each frame set with an output at its time, tagged with its number.
class EchoControl : public quorvex_test::NullControl {
 public:
  explicit EchoControl(std::function<void(const odometry::Output &)> output)
      : output_(std::move(output)) {}
  void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
    ++frameSets;
    odometry::Output out;
    out.time = frameSet->time;
    out.tag = frameSet->number;
    out.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    output_(out);
  }
  int frameSets = 0;

 private:
  std::function<void(const odometry::Output &)> output_;
};

// Installs EchoControl for every engine built during a test.
class EchoFixture : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = api::InternalAPIImplementation::setControlFactory(
        [](const odometry::Parameters &, const std::function<void(const odometry::Output &)> &cb,
           api::OutputProcessor *) { return std::make_unique<EchoControl>(cb); });
  }
  void TearDown() override { api::InternalAPIImplementation::setControlFactory(previous_); }

 private:
  api::InternalAPIImplementation::ControlFactory previous_;
};

}  // namespace replay_test
