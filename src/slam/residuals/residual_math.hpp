// Small fixed-size quaternion arithmetic of the residual bodies, inline so the
// bodies stay free of calls in their inner arithmetic. Quaternions are
// (x, y, z, w); nothing is normalised.
#pragma once

#include <Eigen/Core>

namespace slam {
namespace residual_math {

template <typename T>
using Vector3 = Eigen::Matrix<T, 3, 1>;
template <typename T>
using Vector4 = Eigen::Matrix<T, 4, 1>;
template <typename T>
using Matrix3 = Eigen::Matrix<T, 3, 3>;

template <typename T>
inline Vector4<T> conjugate(const Vector4<T> &q) {
  return Vector4<T>(-q(0), -q(1), -q(2), q(3));
}

// v + w·t + u × t with t = 2·(u × v).
template <typename T>
inline Vector3<T> rotate(const Vector4<T> &q, const Vector3<T> &v) {
  const Vector3<T> u = q.template head<3>();
  const Vector3<T> t = T(2) * u.cross(v);
  return v + q(3) * t + u.cross(t);
}

// The standard form of the rotation matrix, rows (1 − 2y² − 2z², 2xy − 2wz,
// 2xz + 2wy), ...: the matrix of `rotate` for any quaternion.
template <typename T>
inline Matrix3<T> rotationMatrix(const Vector4<T> &q) {
  const T x = q(0), y = q(1), z = q(2), w = q(3);
  Matrix3<T> R;
  R << T(1) - T(2) * (y * y + z * z), T(2) * (x * y - w * z), T(2) * (x * z + w * y),  //
      T(2) * (x * y + w * z), T(1) - T(2) * (x * x + z * z), T(2) * (y * z - w * x),   //
      T(2) * (x * z - w * y), T(2) * (y * z + w * x), T(1) - T(2) * (x * x + y * y);
  return R;
}

// p ⊗ q (Hamilton).
template <typename T>
inline Vector4<T> product(const Vector4<T> &p, const Vector4<T> &q) {
  return Vector4<T>(p(3) * q(0) + p(0) * q(3) + p(1) * q(2) - p(2) * q(1),
                    p(3) * q(1) - p(0) * q(2) + p(1) * q(3) + p(2) * q(0),
                    p(3) * q(2) + p(0) * q(1) - p(1) * q(0) + p(2) * q(3),
                    p(3) * q(3) - p(0) * q(0) - p(1) * q(1) - p(2) * q(2));
}

// The first three rows of L(q) (q ⊗ p = L(q)·p): the derivative of vec(q ⊗ p)
// with respect to p.
template <typename T>
inline Eigen::Matrix<T, 3, 4> leftProductVectorRows(const Vector4<T> &q) {
  const T x = q(0), y = q(1), z = q(2), w = q(3);
  Eigen::Matrix<T, 3, 4> L;
  L << w, -z, y, x,  //
      z, w, -x, y,   //
      -y, x, w, z;
  return L;
}

// The derivative of R(q) with respect to coefficient j (x, y, z, w) from the
// 9 x 4 derivative of util::rotationMatrixQuaternionJacobian.
template <typename T>
inline Eigen::Map<const Matrix3<T>> rotationDerivative(const Eigen::Matrix<T, 9, 4> &D, int j) {
  return Eigen::Map<const Matrix3<T>>(D.col(j).data());
}

}  // namespace residual_math
}  // namespace slam
