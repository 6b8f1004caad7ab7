// The quaternion crossings between the factor-graph map and its neighbours.
// The map stores x, y, z, w quaternions rotating the IMU (body) into the
// world; the odometry output stores w, x, y, z quaternions rotating the world
// into the IMU; pose samples store w, x, y, z quaternions rotating the IMU
// into the world (all zero: no orientation).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace aft {

// Map orientation to odometry output orientation: conjugated, w first.
inline Eigen::Vector4d toOutputOrientation(const Eigen::Quaterniond &bodyToWorld) {
  return {bodyToWorld.w(), -bodyToWorld.x(), -bodyToWorld.y(), -bodyToWorld.z()};
}

// Pose-sample orientation to map orientation: the same rotation, w last.
inline Eigen::Quaterniond fromSampleOrientation(const Eigen::Vector4d &wxyz) {
  return Eigen::Quaterniond(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
}

}  // namespace aft
