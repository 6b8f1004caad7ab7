// Pose samples handed from the inputs through the odometry to the SLAM side.
//
// slam::PoseSampleMaybeWgs is a global or external pose as given by the
// caller, possibly in WGS84 coordinates; slam::PoseSample is the same pose in
// the local frame. Orientations are quaternions (w, x, y, z) that rotate IMU
// coordinates into the world frame (the conjugate of the filter's convention);
// all four components zero means the sample carries no orientation. Plain
// copyable records.
#pragma once

#include <cstdint>

#include <Eigen/Core>

#include "quorvex/types.hpp"

namespace slam {

struct PoseSampleMaybeWgs {
  // Seconds.
  double time = 0;
  // Local frame; used when hasWgs is false.
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  double orientationVariance = 0;
  // 0 for a GNSS fix, any other value for an external pose.
  int32_t kind = 0;
  bool hasWgs = false;
  quorvex::WgsCoordinates wgs;
};

struct PoseSample {
  double time = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  double orientationVariance = 0;
  int32_t kind = 0;
};

}  // namespace slam
