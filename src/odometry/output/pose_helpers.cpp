/*
 * Converts between an IMU pose (p, q) and 4x4 transforms, with or without a sensor's extrinsics.
 * poseMatrixWithExtrinsics and worldToLocalMatrix give opposite directions of the same transform,
 * and poseFromMatrices recovers the pose from the world-to-sensor one. The matrix builders do not
 * normalise q, so it must have unit length for the results to be rigid.
 */
#include "odometry/output/pose_helpers.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "odometry/quaternion_kinematics.hpp"

namespace odometry {

Eigen::Vector3d imuToWorld(const Eigen::Vector4d &q, const Eigen::Vector3d &v) {
  // R(q) maps world into IMU coordinates, so its inverse maps back.
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).conjugate().normalized() * v;
}

Eigen::Matrix4d poseMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  M.topLeftCorner<3, 3>() = quaternionToRotationMatrix(q).transpose();
  M.topRightCorner<3, 1>() = p;
  return M;
}

Eigen::Matrix4d poseMatrixWithExtrinsics(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                         const Eigen::Matrix4d &T) {
  const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
  Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
  // The transpose equals the inverse only while T's rotation block is orthonormal; a scaled T
  // would give a wrong result.
  inverse.topLeftCorner<3, 3>() = R.transpose();
  inverse.topRightCorner<3, 1>() = -R.transpose() * T.topRightCorner<3, 1>();
  return poseMatrix(p, q) * inverse;
}

Eigen::Matrix4d worldToLocalMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                   const Eigen::Matrix4d &T) {
  // Exact comparison with zero. An all-zero q would otherwise give a zero rotation block and
  // collapse each point onto one.
  if (q.isZero(0)) return Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d R = quaternionToRotationMatrix(q);
  Eigen::Matrix4d W = Eigen::Matrix4d::Identity();
  W.topLeftCorner<3, 3>() = R;
  W.topRightCorner<3, 1>() = -R * p;
  return T * W;
}

void poseFromMatrices(const Eigen::Matrix4d &A, const Eigen::Matrix4d &B, Eigen::Vector3d &p,
                      Eigen::Vector4d &q) {
  // With A = B * W, where W is world to IMU, the extrinsics cancel and M = W^-1, the matrix
  // poseMatrix builds.
  const Eigen::Matrix4d M = A.inverse() * B;
  p = M.topRightCorner<3, 1>();
  const Eigen::Matrix3d R = M.topLeftCorner<3, 3>().transpose();
  // q and -q give the same R, so the sign may differ from the quaternion that A was built from.
  const Eigen::Quaterniond quaternion(R);
  q = Eigen::Vector4d(quaternion.w(), quaternion.x(), quaternion.y(), quaternion.z());
}

}  // namespace odometry
