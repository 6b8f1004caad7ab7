/*
 * Composes, inverts and converts rigid transforms held as a translation and a quaternion.
 * Composition, inversion and point transformation share rotate(), which applies the quaternion
 * straight to a vector without building a matrix. None of them touches the quaternion's length, so
 * rounding drift in a long chain of products stays until the caller normalises. The last two
 * functions work on plain double matrices instead.
 */
#include "util/se3.hpp"

#include <cmath>

namespace util {

namespace {

// R(q) in its unit form; for other quaternions it is what rotating a vector
// by q gives, which is what composition uses.
template <typename Q>
Eigen::Matrix<Q, 3, 3> quaternionMatrix(const Eigen::Quaternion<Q> &q) {
  const Q x = q.x(), y = q.y(), z = q.z(), w = q.w();
  Eigen::Matrix<Q, 3, 3> r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  return r;
}

// v + w u + qv x u with u = 2 (qv x v): equals R(q) v for any quaternion.
template <typename T, typename Q>
Eigen::Matrix<T, 3, 1> rotate(const Eigen::Quaternion<Q> &q, const Eigen::Matrix<T, 3, 1> &v) {
  const Eigen::Matrix<T, 3, 1> qv = q.vec().template cast<T>();
  const Eigen::Matrix<T, 3, 1> u = 2 * qv.cross(v);
  return v + static_cast<T>(q.w()) * u + qv.cross(u);
}

// The test is also false for a NaN norm, so such a quaternion comes back unchanged, as a zero one
// does.
template <typename Q>
Eigen::Quaternion<Q> normalizedIfNonZero(const Eigen::Quaternion<Q> &q) {
  const Q norm2 = q.squaredNorm();
  if (norm2 > 0) return Eigen::Quaternion<Q>(q.coeffs() / std::sqrt(norm2));
  return q;
}

template <typename T, typename Q>
SE3d widen(const SE3<T, Q> &a) {
  return SE3d(a.translation.template cast<double>(), a.rotation.template cast<double>());
}

}  // namespace

template <typename T, typename Q>
SE3<T, Q> SE3<T, Q>::operator*(const SE3 &b) const {
  return SE3(translation + rotate(rotation, b.translation), rotation * b.rotation);
}

template <typename T, typename Q>
SE3d SE3<T, Q>::composeFloat(const SE3f &b) const {
  // Both operands are widened before the product, so the sums and products themselves run in
  // double; widening a float result would keep its rounding.
  return widen(*this) * widen(b);
}

template <typename T, typename Q>
SE3<T, Q> SE3<T, Q>::inverse() const {
  const Quaternion conjugate = rotation.conjugate();
  // Solving p_b = R p_a + t for p_a gives Rᵀ p_b − Rᵀ t, hence the translation is rotated by the
  // conjugate and negated.
  return SE3(-rotate(conjugate, translation), conjugate);
}

template <typename T, typename Q>
typename SE3<T, Q>::Vector3 SE3<T, Q>::transformPoint(const Vector3 &point) const {
  return rotate(rotation, point) + translation;
}

template <typename T, typename Q>
SE3<T, Q> SE3<T, Q>::normalized() const {
  return SE3(translation, normalizedIfNonZero(rotation));
}

template <typename T, typename Q>
typename SE3<T, Q>::Rotation SE3<T, Q>::rotationMatrix() const {
  return quaternionMatrix(rotation);
}

template <typename T, typename Q>
Eigen::Matrix4d SE3<T, Q>::matrix() const {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // Normalising first matters because the matrix formula assumes unit length: z = w = 1 would give
  // a top-left entry of 1 − 2 = −1, while the normalised z = w = 0.7071 gives 0, a quarter turn
  // about z.
  m.template topLeftCorner<3, 3>() =
      quaternionMatrix(normalizedIfNonZero(rotation)).template cast<double>();
  m.template topRightCorner<3, 1>() = translation.template cast<double>();
  return m;
}

template <typename T, typename Q>
SE3<T, Q> SE3<T, Q>::fromMatrix(const Eigen::Matrix4d &m) {
  // Eigen's conversion: trace method, else the largest diagonal entry (ties
  // keep the lower axis); no orthogonalisation.
  const Eigen::Quaterniond q(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
  // Normalised in double and only then narrowed to Q, so a float result carries just the final
  // rounding.
  return SE3(m.topRightCorner<3, 1>().cast<T>(), normalizedIfNonZero(q).template cast<Q>());
}

template struct SE3<double, double>;
template struct SE3<float, float>;

Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &transform) {
  const Eigen::Matrix3d rt = transform.topLeftCorner<3, 3>().transpose();
  Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
  inverse.topLeftCorner<3, 3>() = rt;
  inverse.topRightCorner<3, 1>() = -rt * transform.topRightCorner<3, 1>();
  return inverse;
}

Eigen::Matrix3d yawOnlyRotation(const Eigen::Matrix3d &r) {
  // For a pure turn by θ about z the arguments are 2 sin θ and 2 cos θ, so the result is θ itself.
  // A half turn about x, diag(1, −1, −1), makes both zero and yields the identity.
  const double yaw = std::atan2(r(1, 0) - r(0, 1), r(0, 0) + r(1, 1));
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

}  // namespace util
