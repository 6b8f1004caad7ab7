/*
 * Implements rigid transforms as a rotation plus a translation, with the exponential and logarithm
 * maps between them and six-component tangent vectors. Tangents hold the translation part first
 * and the rotation part last, and exp, log, hat, vee and Adj all rely on that order. Composition
 * and inversion are handed to the util type through toUtil and converted back.
 */
#include "calibcore/lie/se3.hpp"

#include <cmath>

#include "calibcore/utils/sophus_utils.hpp"

namespace calibcore {

namespace {

// The inverse of the SO(3) left Jacobian, I - Phi/2 + k Phi^2 with
// k = (1 - (theta/2) cot(theta/2)) / theta^2: the cotangent form stays exact up
// to a half turn, where log puts every angle.
template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> leftJacobianInverse(const Eigen::Matrix<Scalar, 3, 1> &omega) {
  using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;
  const Matrix3 hat = SO3<Scalar>::hat(omega);
  const Scalar theta2 = omega.squaredNorm();
  Scalar k;
  // Near zero the closed form would subtract nearly equal numbers and divide by almost nothing, so
  // two series terms replace it.
  if (theta2 < Scalar(1e-8)) {
    k = Scalar(1) / Scalar(12) + theta2 / Scalar(720);
  } else {
    const Scalar theta = std::sqrt(theta2);
    const Scalar half = theta / Scalar(2);
    // At a half turn the cotangent is zero and k is simply 1 / pi^2. The sine would vanish at a
    // full turn, so omega should come from log, which stays within pi.
    k = (Scalar(1) - half * std::cos(half) / std::sin(half)) / theta2;
  }
  return Matrix3::Identity() - Scalar(0.5) * hat + k * hat * hat;
}

}  // namespace

// The bottom row of m is not read. The rotation block becomes a normalised quaternion, so small
// rounding errors in its scale do not persist.
template <typename Scalar>
SE3<Scalar>::SE3(const Matrix4 &m)
    : so3_(Matrix3(m.template topLeftCorner<3, 3>())),
      translation_(m.template topRightCorner<3, 1>()) {}

template <typename Scalar>
SE3<Scalar>::SE3(const util::SE3<Scalar, Scalar> &t) : so3_(t.rotation), translation_(t.translation) {}

// The util constructor takes the translation before the rotation, the reverse of the member order
// used here.
template <typename Scalar>
util::SE3<Scalar, Scalar> SE3<Scalar>::toUtil() const {
  return util::SE3<Scalar, Scalar>(translation_, so3_.unitQuaternion());
}

// The left Jacobian couples the two parts: the translation of the result equals the head of xi
// only when the rotation does not affect it, as for a zero omega.
template <typename Scalar>
SE3<Scalar> SE3<Scalar>::exp(const Tangent &xi) {
  const Point omega = xi.template tail<3>();
  return SE3(SO3<Scalar>::exp(omega), leftJacobian<Scalar>(omega) * xi.template head<3>());
}

// Undoes exp, so the rotation has to be taken first because its angle determines the matrix
// applied to the translation.
template <typename Scalar>
typename SE3<Scalar>::Tangent SE3<Scalar>::log() const {
  const Point omega = so3_.log();
  Tangent xi;
  xi.template head<3>() = leftJacobianInverse<Scalar>(omega) * translation_;
  xi.template tail<3>() = omega;
  return xi;
}

template <typename Scalar>
typename SE3<Scalar>::Matrix4 SE3<Scalar>::hat(const Tangent &xi) {
  Matrix4 m = Matrix4::Zero();
  m.template topLeftCorner<3, 3>() = SO3<Scalar>::hat(xi.template tail<3>());
  m.template topRightCorner<3, 1>() = xi.template head<3>();
  return m;
}

template <typename Scalar>
typename SE3<Scalar>::Tangent SE3<Scalar>::vee(const Matrix4 &m) {
  Tangent xi;
  xi.template head<3>() = m.template topRightCorner<3, 1>();
  xi.template tail<3>() = SO3<Scalar>::vee(m.template topLeftCorner<3, 3>());
  return xi;
}

template <typename Scalar>
SE3<Scalar> SE3<Scalar>::inverse() const {
  return SE3(toUtil().inverse());
}

template <typename Scalar>
SE3<Scalar> SE3<Scalar>::operator*(const SE3 &other) const {
  // The engine's composition; the constructor normalises the product.
  return SE3(toUtil() * other.toUtil());
}

template <typename Scalar>
SE3<Scalar> &SE3<Scalar>::operator*=(const SE3 &other) {
  *this = *this * other;
  return *this;
}

template <typename Scalar>
typename SE3<Scalar>::Point SE3<Scalar>::operator*(const Point &p) const {
  return so3_ * p + translation_;
}

template <typename Scalar>
typename SE3<Scalar>::Matrix4 SE3<Scalar>::matrix() const {
  Matrix4 m = Matrix4::Identity();
  m.template topLeftCorner<3, 3>() = so3_.matrix();
  m.template topRightCorner<3, 1>() = translation_;
  return m;
}

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 4> SE3<Scalar>::matrix3x4() const {
  Eigen::Matrix<Scalar, 3, 4> m;
  m.template leftCols<3>() = so3_.matrix();
  m.col(3) = translation_;
  return m;
}

// Maps tangents between frames. The hat(t) R block sits at the top right because translation comes
// first; swapping the tangent order would move it to the bottom left.
template <typename Scalar>
typename SE3<Scalar>::Matrix6 SE3<Scalar>::Adj() const {
  const Matrix3 r = so3_.matrix();
  Matrix6 adj;
  adj.template topLeftCorner<3, 3>() = r;
  adj.template topRightCorner<3, 3>() = SO3<Scalar>::hat(translation_) * r;
  adj.template bottomLeftCorner<3, 3>().setZero();
  adj.template bottomRightCorner<3, 3>() = r;
  return adj;
}

// The member definitions live in this source file, so other scalar types need their own
// instantiation here.
template class SE3<float>;
template class SE3<double>;

}  // namespace calibcore
