#include "calibcore/lie/so3.hpp"

#include <cmath>

#include "calibcore/utils/error.hpp"
#include "util/quaternion_algebra.hpp"

namespace calibcore {

namespace {

// Below this squared vector-part norm log takes its series: 2 atan(n / w) / n
// = (2 / w) (1 - n^2 / (3 w^2) + ...), exact to rounding there.
template <typename Scalar>
constexpr Scalar logSeriesLimit();
template <>
constexpr double logSeriesLimit<double>() {
  return 1e-10;
}
template <>
constexpr float logSeriesLimit<float>() {
  return 1e-5f;
}

template <typename Scalar>
Eigen::Quaternion<Scalar> normalizedOrError(const Eigen::Quaternion<Scalar> &q) {
  const Scalar norm2 = q.squaredNorm();
  // A NaN passes (and stays NaN): only a plainly degenerate value is refused.
  if (norm2 == Scalar(0)) raiseError("A rotation quaternion must not have zero length.");
  return Eigen::Quaternion<Scalar>(q.coeffs() / std::sqrt(norm2));
}

}  // namespace

template <typename Scalar>
SO3<Scalar>::SO3(const Quaternion &q) : q_(normalizedOrError(q)) {}

template <typename Scalar>
SO3<Scalar>::SO3(const Matrix3 &m) : q_(normalizedOrError(Quaternion(m))) {}

template <typename Scalar>
void SO3<Scalar>::setQuaternion(const Quaternion &q) {
  q_ = normalizedOrError(q);
}

template <typename Scalar>
SO3<Scalar> SO3<Scalar>::exp(const Tangent &omega) {
  SO3 result;
  result.q_.coeffs() = util::quaternionExp<Scalar>(omega);
  return result;
}

template <typename Scalar>
typename SO3<Scalar>::Tangent SO3<Scalar>::log() const {
  const Tangent v = q_.vec();
  const Scalar w = q_.w();
  const Scalar n2 = v.squaredNorm();
  Scalar factor;
  if (n2 < logSeriesLimit<Scalar>()) {
    // Near the identity w is close to +-1.
    factor = Scalar(2) / w - Scalar(2) / Scalar(3) * n2 / (w * w * w);
  } else {
    // q and -q are the same rotation; taking |w| gives the shortest arc, and
    // atan2 stays accurate near a half turn where w vanishes.
    const Scalar n = std::sqrt(n2);
    const Scalar sign = w < Scalar(0) ? Scalar(-1) : Scalar(1);
    factor = sign * Scalar(2) * std::atan2(n, sign * w) / n;
  }
  return factor * v;
}

template <typename Scalar>
typename SO3<Scalar>::Matrix3 SO3<Scalar>::hat(const Tangent &v) {
  Matrix3 m;
  m << Scalar(0), -v.z(), v.y(),  //
      v.z(), Scalar(0), -v.x(),   //
      -v.y(), v.x(), Scalar(0);
  return m;
}

template <typename Scalar>
typename SO3<Scalar>::Tangent SO3<Scalar>::vee(const Matrix3 &m) {
  return Tangent(m(2, 1), m(0, 2), m(1, 0));
}

template <typename Scalar>
SO3<Scalar> SO3<Scalar>::inverse() const {
  SO3 result;
  result.q_ = q_.conjugate().normalized();
  return result;
}

template <typename Scalar>
SO3<Scalar> SO3<Scalar>::operator*(const SO3 &other) const {
  SO3 result;
  result.q_ = (q_ * other.q_).normalized();
  return result;
}

template <typename Scalar>
SO3<Scalar> &SO3<Scalar>::operator*=(const SO3 &other) {
  q_ = (q_ * other.q_).normalized();
  return *this;
}

template <typename Scalar>
typename SO3<Scalar>::Point SO3<Scalar>::operator*(const Point &p) const {
  return util::quaternionRotateVector<Scalar>(q_.coeffs(), p);
}

template <typename Scalar>
typename SO3<Scalar>::Matrix3 SO3<Scalar>::matrix() const {
  return q_.toRotationMatrix();
}

template class SO3<float>;
template class SO3<double>;

}  // namespace calibcore
