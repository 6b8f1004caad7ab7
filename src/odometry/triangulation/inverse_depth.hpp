// The inverse-depth map f(x, y, z) = (x/z, y/z, 1/z) between camera
// coordinates and inverse-depth coordinates, and its derivatives. The map is
// its own inverse, so the same functions serve both directions.
#pragma once

#include <Eigen/Core>

namespace odometry {

inline Eigen::Vector3d inverseDepth(const Eigen::Vector3d &v) {
  return Eigen::Vector3d(v.x() / v.z(), v.y() / v.z(), 1.0 / v.z());
}

// df/dv at v.
inline Eigen::Matrix3d inverseDepthJacobian(const Eigen::Vector3d &v) {
  const double iz = 1.0 / v.z();
  const double iz2 = iz * iz;
  Eigen::Matrix3d J;
  J << iz, 0, -v.x() * iz2,  //
      0, iz, -v.y() * iz2,   //
      0, 0, -iz2;
  return J;
}

// The change of inverseDepthJacobian(v) along the displacement dv.
inline Eigen::Matrix3d inverseDepthJacobianChange(const Eigen::Vector3d &v,
                                                  const Eigen::Vector3d &dv) {
  const double iz = 1.0 / v.z();
  const double iz2 = iz * iz;
  const double iz3 = iz2 * iz;
  Eigen::Matrix3d dJ;
  dJ << -dv.z() * iz2, 0, -dv.x() * iz2 + 2 * v.x() * dv.z() * iz3,  //
      0, -dv.z() * iz2, -dv.y() * iz2 + 2 * v.y() * dv.z() * iz3,    //
      0, 0, 2 * dv.z() * iz3;
  return dJ;
}

}  // namespace odometry
