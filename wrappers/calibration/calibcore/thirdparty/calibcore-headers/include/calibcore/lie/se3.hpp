// Rigid transforms of the calibration tool: the group SE(3) as a rotation
// (calibcore::SO3) and a translation. T_a_b maps b coordinates into a
// coordinates, p_a = R p_b + t, and T_a_b * T_b_c = T_a_c.
//
// Tangent vectors (increments, twists) hold the translation part first and
// the rotation part second: (upsilon, omega). exp(upsilon, omega) is the
// rotation exp(omega) with translation V(omega) upsilon, V being the left
// Jacobian of SO(3); Adj acts on tangent vectors in the same order.
//
// Defined for float and double (explicit instantiations in se3.cpp).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "calibcore/lie/so3.hpp"
#include "util/se3.hpp"

namespace calibcore {

template <typename Scalar>
class SE3 {
 public:
  static constexpr int DoF = 6;
  using Quaternion = Eigen::Quaternion<Scalar>;
  using Tangent = Eigen::Matrix<Scalar, 6, 1>;
  using Point = Eigen::Matrix<Scalar, 3, 1>;
  using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;
  using Matrix4 = Eigen::Matrix<Scalar, 4, 4>;
  using Matrix6 = Eigen::Matrix<Scalar, 6, 6>;

  // The identity.
  SE3() = default;
  SE3(const SO3<Scalar> &rotation, const Point &translation)
      : so3_(rotation), translation_(translation) {}
  // Normalises q (see SO3).
  SE3(const Quaternion &q, const Point &translation) : so3_(q), translation_(translation) {}
  SE3(const Matrix3 &rotation, const Point &translation)
      : so3_(rotation), translation_(translation) {}
  // From [R t; 0 0 0 1]; the bottom row is not read.
  explicit SE3(const Matrix4 &m);
  // From and to the engine's transform type (same convention, same storage).
  explicit SE3(const util::SE3<Scalar, Scalar> &t);
  util::SE3<Scalar, Scalar> toUtil() const;

  static SE3 exp(const Tangent &xi);
  Tangent log() const;

  // The 4 x 4 matrix [hat(omega) upsilon; 0 0 0 0] and its inverse.
  static Matrix4 hat(const Tangent &xi);
  static Tangent vee(const Matrix4 &m);

  SE3 inverse() const;
  SE3 operator*(const SE3 &other) const;
  SE3 &operator*=(const SE3 &other);
  // Maps a point: R p + t.
  Point operator*(const Point &p) const;

  // [R t; 0 0 0 1].
  Matrix4 matrix() const;
  Eigen::Matrix<Scalar, 3, 4> matrix3x4() const;
  // [R, hat(t) R; 0, R]: exp(Adj() xi) = T exp(xi) T^-1.
  Matrix6 Adj() const;

  const SO3<Scalar> &so3() const { return so3_; }
  SO3<Scalar> &so3() { return so3_; }
  const Point &translation() const { return translation_; }
  Point &translation() { return translation_; }
  Matrix3 rotationMatrix() const { return so3_.matrix(); }
  const Quaternion &unitQuaternion() const { return so3_.unitQuaternion(); }
  void setQuaternion(const Quaternion &q) { so3_.setQuaternion(q); }

  template <typename Other>
  SE3<Other> cast() const {
    return SE3<Other>(so3_.template cast<Other>(), translation_.template cast<Other>());
  }

 private:
  SO3<Scalar> so3_;
  Point translation_ = Point::Zero();
};

using SE3d = SE3<double>;
using SE3f = SE3<float>;

extern template class SE3<float>;
extern template class SE3<double>;

}  // namespace calibcore
