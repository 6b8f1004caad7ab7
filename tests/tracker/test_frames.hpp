// Frame doubles for the geometric checks: a camera model and a fixed
// IMU-to-camera transform.
#pragma once

#include <memory>

#include <Eigen/Geometry>

#include "tracker/camera.hpp"
#include "tracker/frame.hpp"

namespace tracker_test {

class TestFrame : public tracker::Frame {
 public:
  TestFrame(std::shared_ptr<const tracker::Camera> cameraModel, const Eigen::Matrix4d &imuToCam)
      : imuToCamera_(imuToCam) {
    camera = std::move(cameraModel);
  }
  Eigen::Matrix4d imuToCamera() const override { return imuToCamera_; }

 private:
  Eigen::Matrix4d imuToCamera_;
};

// Undistorted pinhole camera of 640 x 480 pixels, focal length 400.
inline std::shared_ptr<const tracker::Camera> makePinhole(double focalLength = 400.0) {
  tracker::Camera::Definition d;
  d.focalLengthX = focalLength;
  d.focalLengthY = focalLength;
  d.principalPointX = 320.0;
  d.principalPointY = 240.0;
  d.model = tracker::CameraModel::PINHOLE;
  return tracker::Camera::create(d, 640, 480);
}

// [R t; 0 0 0 1].
inline Eigen::Matrix4d makeTransform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.block<3, 1>(0, 3) = t;
  return T;
}

}  // namespace tracker_test
