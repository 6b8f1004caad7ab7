// Pose matrices shared by the odometry, the API and SLAM: an IMU pose as a
// 4x4 transform, with and without a sensor's extrinsic transform, and back.
//
// Positions are world coordinates; quaternions are (w, x, y, z) whose
// rotation matrix R(q) maps world coordinates into the IMU frame; 4x4
// transforms are column-major doubles. T is an IMU-to-sensor transform
// (sensor coordinates = T * IMU coordinates), e.g. a camera's imuToCamera.
#pragma once

#include <Eigen/Core>

namespace odometry {

// R(q)^T v: an IMU-frame vector in world axes (q normalised first).
Eigen::Vector3d imuToWorld(const Eigen::Vector4d &q, const Eigen::Vector3d &v);

// [R(q)^T, p; 0 0 0 1]: the IMU-to-world transform.
Eigen::Matrix4d poseMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q);

// poseMatrix(p, q) * T^-1 (T inverted as a rigid transform): the
// sensor-to-world transform.
Eigen::Matrix4d poseMatrixWithExtrinsics(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                         const Eigen::Matrix4d &T);

// T * [R(q), -R(q) p; 0 0 0 1]: the world-to-sensor transform, the inverse of
// poseMatrixWithExtrinsics. The identity when q is all zeros (no pose yet).
Eigen::Matrix4d worldToLocalMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                   const Eigen::Matrix4d &T = Eigen::Matrix4d::Identity());

// The IMU pose (p, q) for which A is the world-to-sensor transform of a
// sensor with extrinsic B: with M = A^-1 B (general inverse), p is M's
// translation and R(q) = (M's rotation)^T (trace-based conversion).
void poseFromMatrices(const Eigen::Matrix4d &A, const Eigen::Matrix4d &B, Eigen::Vector3d &p,
                      Eigen::Vector4d &q);

}  // namespace odometry
