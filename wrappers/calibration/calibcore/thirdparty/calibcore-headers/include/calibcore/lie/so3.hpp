// Rotations of the calibration tool: the group SO(3) as a unit quaternion
// (stored x, y, z, w; Hamilton product) with its exponential and logarithm.
//
// Tangent vectors are rotation vectors (axis times angle, radians). exp and
// log take a series near the identity; log returns the shortest arc, so its
// result has norm <= pi and stays accurate near a half turn. Products and
// inverses are normalised again, so repeated updates keep a unit quaternion.
//
// Defined for float and double (explicit instantiations in so3.cpp).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace calibcore {

template <typename Scalar>
class SO3 {
 public:
  static constexpr int DoF = 3;
  using Quaternion = Eigen::Quaternion<Scalar>;
  using Tangent = Eigen::Matrix<Scalar, 3, 1>;
  using Point = Eigen::Matrix<Scalar, 3, 1>;
  using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;

  // The identity.
  SO3() = default;
  // Normalises q; a quaternion of zero length is a tool error.
  explicit SO3(const Quaternion &q);
  // The rotation nearest to the quaternion of m; m is expected to be a
  // rotation matrix.
  explicit SO3(const Matrix3 &m);

  static SO3 exp(const Tangent &omega);
  Tangent log() const;

  // hat(v) w = v x w: rows (0, -v_z, v_y), (v_z, 0, -v_x), (-v_y, v_x, 0).
  static Matrix3 hat(const Tangent &v);
  // The inverse of hat: (m21, m02, m10).
  static Tangent vee(const Matrix3 &m);

  SO3 inverse() const;
  SO3 operator*(const SO3 &other) const;
  SO3 &operator*=(const SO3 &other);
  // Rotates a point.
  Point operator*(const Point &p) const;

  Matrix3 matrix() const;
  // The adjoint on rotation vectors: the rotation matrix.
  Matrix3 Adj() const { return matrix(); }

  const Quaternion &unitQuaternion() const { return q_; }
  // Normalises like the constructor.
  void setQuaternion(const Quaternion &q);
  // Stores q as given, unnormalised: for values read back exactly as they
  // were stored (the calibration cache files).
  void setQuaternionAsStored(const Quaternion &q) { q_ = q; }

  template <typename Other>
  SO3<Other> cast() const {
    return SO3<Other>(q_.template cast<Other>());
  }

 private:
  Quaternion q_ = Quaternion::Identity();
};

using SO3d = SO3<double>;
using SO3f = SO3<float>;

extern template class SO3<float>;
extern template class SO3<double>;

}  // namespace calibcore
