// A two-camera frame set for the factor-graph back end's tests: pinhole
// cameras of focal length 400 whose IMU-to-camera transforms do not commute
// (camera 1 turned about two axes and shifted), each frame with a zero
// bitmap so that both count as tracking frames.
#pragma once

#include <memory>

#include <Eigen/Geometry>

#include "tracker/image/frame.hpp"
#include "tracker/test_frames.hpp"

namespace aft_test {

constexpr double RIG_FOCAL = 400.0;

inline Eigen::Matrix3d axisRotation(double angle, const Eigen::Vector3d &axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// IMU to camera: camera 0 looks along the IMU x axis.
inline Eigen::Matrix4d rigExtrinsics(int camera) {
  const Eigen::Matrix3d forward = (Eigen::Matrix3d() << 0, -1, 0, 0, 0, -1, 1, 0, 0).finished();
  if (camera == 0) return tracker_test::makeTransform(forward, {0.02, -0.01, 0.03});
  return tracker_test::makeTransform(axisRotation(0.2, {0, 1, 0.3}) * forward,
                                     {-0.12, 0.01, 0.02});
}

struct AftRig {
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole(RIG_FOCAL);
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::shared_ptr<tracker::FrameSet> frameSet = std::make_shared<tracker::FrameSet>();

  AftRig() {
    config->cameras.resize(2);
    for (std::size_t i = 0; i < 2; ++i) {
      tracker::FrameSetConfig::CameraEntry &entry = config->cameras[i];
      entry.index = i;
      entry.width = 640;
      entry.height = 480;
      entry.imuToCamera = rigExtrinsics(static_cast<int>(i));
    }
    config->trackingCameras = {0, 1};
    frameSet->config = config;
    tracker_test::addBlankFrames(*frameSet, camera);
  }
};

}  // namespace aft_test
