// The key-frame trajectory of a final map: body poses recovered from the
// primary cameras' poses and the calibration's IMU-to-camera transform.
#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tools/common/key_frame_poses.hpp"

namespace {

// Checks two functions against known answers: one that turns a map's key frames into timed body
// poses, and one that reads the IMU-to-camera transform from a calibration file. For the first,
// body poses are chosen, converted to the camera poses a map would store, and must come back
// unchanged. For the second, small calibration texts are written to a temporary folder and read
// back, or must be refused with a message. The frame set class exists only to carry a primary
// frame, so its overrides do no image work.
class PlainFrameSet : public quorvex::mapping::FrameSet {
 public:
  std::shared_ptr<quorvex::mapping::Frame> getAlignedDepthFrame(
      std::shared_ptr<quorvex::mapping::Frame>) override {
    return nullptr;
  }
  std::shared_ptr<quorvex::mapping::Frame> getUndistortedFrame(
      std::shared_ptr<quorvex::mapping::Frame> frame) override {
    return frame;
  }
};

Eigen::Isometry3d pose(double angle, const Eigen::Vector3d &axis, const Eigen::Vector3d &t) {
  Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
  // AngleAxisd needs a unit axis, and callers pass any length: {1, -1, 0.5} has length 1.5 and
  // would otherwise not give a rotation.
  p.linear() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
  p.translation() = t;
  return p;
}

// A key frame whose primary camera sits where `body` carries it.
std::shared_ptr<quorvex::mapping::KeyFrame> keyFrame(int64_t id, double time,
                                                     const Eigen::Isometry3d &body,
                                                     const Eigen::Isometry3d &imuToCamera) {
  // World from camera is world from body times body from camera, hence the inverse. Recovering the
  // body takes camera * imuToCamera, which cancels it.
  const Eigen::Isometry3d camera = body * imuToCamera.inverse();
  const Eigen::Quaterniond q(camera.linear());
  auto frame = std::make_shared<quorvex::mapping::Frame>();
  frame->cameraPose.pose.time = time;
  frame->cameraPose.pose.position = {camera.translation().x(), camera.translation().y(),
                                     camera.translation().z()};
  // The order here is x, y, z, w, while Eigen's four-number constructor takes w first.
  frame->cameraPose.pose.orientation = {q.x(), q.y(), q.z(), q.w()};
  auto set = std::make_shared<PlainFrameSet>();
  set->primaryFrame = frame;
  auto k = std::make_shared<quorvex::mapping::KeyFrame>();
  k->id = id;
  k->frameSet = set;
  return k;
}

TEST(KeyFramePoses, BodyPosesInTimeOrder) {
  // A 2 rad turn with an offset of about 5 cm, so leaving the transform out or inverting it misses
  // the 1e-9 bounds below.
  const Eigen::Isometry3d imuToCamera = pose(2.0, {1, -1, 0.5}, {0.05, -0.02, 0.01});
  const Eigen::Isometry3d first = pose(0.3, {0, 0, 1}, {1, 2, 3});
  const Eigen::Isometry3d second = pose(-1.2, {0.2, 1, 0}, {-4, 0.5, 1});
  quorvex::mapping::Map map;
  // Ids out of time order; a key frame without a primary frame is skipped.
  map.keyFrames[1] = keyFrame(1, 2.0, second, imuToCamera);
  map.keyFrames[2] = keyFrame(2, 1.0, first, imuToCamera);
  map.keyFrames[3] = std::make_shared<quorvex::mapping::KeyFrame>();
  const tools::PoseList poses = tools::keyFramePoses(map, imuToCamera);
  ASSERT_EQ(poses.size(), 2u);
  // Key 1 holds time 2.0 and key 2 time 1.0, so poses listed by key would fail here.
  EXPECT_EQ(poses[0].time, 1.0);
  EXPECT_EQ(poses[1].time, 2.0);
  for (int i = 0; i < 2; ++i) {
    const Eigen::Isometry3d &truth = i == 0 ? first : second;
    EXPECT_LT((poses[i].position - truth.translation()).norm(), 1e-9);
    EXPECT_LT(poses[i].orientation.angularDistance(Eigen::Quaterniond(truth.linear())), 1e-9);
  }
}

TEST(KeyFramePoses, ImuToCameraOfACalibrationFile) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-key-frames");
  // Each call overwrites the same file, so a text must be read before the next is written. The
  // temporary stream closes, and so flushes, before the path is returned.
  const auto write = [&](const std::string &text) {
    const std::string path = dir + "/calibration.json";
    std::ofstream(path) << text;
    return path;
  };
  const Eigen::Isometry3d t =
      tools::readImuToCamera(write(R"({"cameras": [{"imuToCamera": [[0, -1, 0, 0.1],
          [1, 0, 0, 0.2], [0, 0, 1, 0.3], [0, 0, 0, 1]]}]})"));
  EXPECT_LT((t.translation() - Eigen::Vector3d(0.1, 0.2, 0.3)).norm(), 1e-12);
  // The first column is (0, 1, 0), so X turns to Y; a matrix read transposed would give -Y.
  EXPECT_LT((t.linear() * Eigen::Vector3d::UnitX() - Eigen::Vector3d::UnitY()).norm(), 1e-12);

  for (const char *bad : {"not json", "{}", R"({"cameras": []})",
                          R"({"cameras": [{"imuToCamera": [[1, 0, 0, 0]]}]})",
                          R"({"cameras": [{"imuToCamera": [[1, 0, 0, 0], [0, 1, 0, 0],
                              [0, 0, 1, 0], [0, 0, 0, "x"]]}]})"}) {
    const std::string error = quorvex_test::errorOf([&] { tools::readImuToCamera(write(bad)); });
    EXPECT_NE(error.find("Quorvex error: "), std::string::npos) << bad;
    EXPECT_NE(error.find("imuToCamera"), std::string::npos) << bad;
  }
  // The later of two transforms would be taken without a word.
  const std::string twice = write(
      "{\"cameras\": [{\"imuToCamera\": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, "
      "1]],\n\"imuToCamera\": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]}");
  EXPECT_EQ(quorvex_test::errorOf([&] { tools::readImuToCamera(twice); }),
            "Quorvex error: " + twice +
                " gives `cameras[0].imuToCamera` twice, on lines 1 and 2: keep one.");
  EXPECT_NE(quorvex_test::errorOf([&] { tools::readImuToCamera(dir + "/missing.json"); })
                .find("Quorvex error: Cannot read"),
            std::string::npos);
}

}  // namespace
