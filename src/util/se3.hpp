// Rigid transforms of the engine. A transform named a-to-b maps coordinates
// of frame a into frame b, p_b = R p_a + t; (b-to-c) * (a-to-b) = a-to-c.
//
// The quaternion is expected to be of unit length, but only normalized(),
// matrix() and fromMatrix() normalise: a caller composing many transforms
// renormalises where it needs to.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

template <typename T, typename Q = T>
struct SE3 {
  using Vector3 = Eigen::Matrix<T, 3, 1>;
  using Quaternion = Eigen::Quaternion<Q>;
  using Rotation = Eigen::Matrix<Q, 3, 3>;

  Vector3 translation = Vector3::Zero();
  // Stored x, y, z, w; Hamilton convention.
  Quaternion rotation = Quaternion::Identity();

  SE3() = default;
  // Stores both unchanged; the quaternion is not normalised.
  SE3(const Vector3 &translation, const Quaternion &rotation)
      : translation(translation), rotation(rotation) {}

  // t_a + R(q_a) t_b and q_a q_b (not normalised).
  SE3 operator*(const SE3 &b) const;
  // this * b with b widened to double precision.
  SE3<double, double> composeFloat(const SE3<float, float> &b) const;
  // Conjugated rotation and -(R(q̄) t): the true inverse for a unit quaternion.
  SE3 inverse() const;
  // R(q) p + t, rotating by the stored quaternion (not normalised).
  Vector3 transformPoint(const Vector3 &point) const;
  // Quaternion divided by its norm (unchanged when it is zero).
  SE3 normalized() const;
  // R(q) of the stored quaternion, not normalised.
  Rotation rotationMatrix() const;
  // [R t; 0 0 0 1] with R of the normalised quaternion.
  Eigen::Matrix4d matrix() const;
  // Translation from column 3, rotation from the top-left block (normalised);
  // row 3 is ignored.
  static SE3 fromMatrix(const Eigen::Matrix4d &m);
};

using SE3d = SE3<double, double>;
using SE3f = SE3<float, float>;

extern template struct SE3<double, double>;
extern template struct SE3<float, float>;

// The rotation about z by atan2(R10 - R01, R00 + R11): the heading part of R.
Eigen::Matrix3d yawOnlyRotation(const Eigen::Matrix3d &rotation);

// [Rᵀ −Rᵀt; 0 0 0 1] of a rigid [R t; 0 0 0 1]: cheaper and exact where a
// general 4x4 inverse is not.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &transform);

}  // namespace util
