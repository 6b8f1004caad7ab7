/*
 * Implements quaternion products, their matrix forms and the exponential and logarithm maps on
 * plain 4-vectors with the scalar last. quaternionPlus applies a half-angle step through
 * quaternionExp, and quaternionDifferenceLog measures such a step back through quaternionLog, so
 * the factors 2 and ½ in those two must stay matched. The functions keep no state, and the
 * derivatives are computed only when a jacobian pointer is passed.
 */
#include "util/quaternion_algebra.hpp"

#include <cmath>

namespace util {

template <typename T>
Eigen::Matrix<T, 4, 1> quaternionProduct(const Eigen::Matrix<T, 4, 1> &p,
                                         const Eigen::Matrix<T, 4, 1> &q) {
  const T px = p(0), py = p(1), pz = p(2), pw = p(3);
  const T qx = q(0), qy = q(1), qz = q(2), qw = q(3);
  return Eigen::Matrix<T, 4, 1>(
      pw * qx + px * qw + py * qz - pz * qy, pw * qy - px * qz + py * qw + pz * qx,
      pw * qz + px * qy - py * qx + pz * qw, pw * qw - px * qx - py * qy - pz * qz);
}

template <typename T>
Eigen::Matrix<T, 4, 1> quaternionConjugate(const Eigen::Matrix<T, 4, 1> &q) {
  return Eigen::Matrix<T, 4, 1>(-q(0), -q(1), -q(2), q(3));
}

template <typename T>
Eigen::Matrix<T, 3, 1> quaternionRotateVector(const Eigen::Matrix<T, 4, 1> &q,
                                              const Eigen::Matrix<T, 3, 1> &v) {
  // Two cross products replace the two full quaternion products. A quarter turn about z has u =
  // (0, 0, 0.7071) and w = 0.7071; for v = (1, 0, 0), c is (0, 1.4142, 0), and the sum (1, 0, 0) +
  // (0, 1, 0) + (-1, 0, 0) is (0, 1, 0).
  const Eigen::Matrix<T, 3, 1> u = q.template head<3>();
  const Eigen::Matrix<T, 3, 1> c = T(2) * u.cross(v);
  return v + q(3) * c + u.cross(c);
}

template <typename T>
Eigen::Matrix<T, 4, 4> quaternionLeftMultiplicationMatrix(const Eigen::Matrix<T, 4, 1> &q) {
  const T x = q(0), y = q(1), z = q(2), w = q(3);
  Eigen::Matrix<T, 4, 4> L;
  L << w, -z, y, x,  //
      z, w, -x, y,   //
      -y, x, w, z,   //
      -x, -y, -z, w;
  return L;
}

template <typename T>
Eigen::Matrix<T, 4, 4> quaternionRightMultiplicationMatrix(const Eigen::Matrix<T, 4, 1> &q) {
  const T x = q(0), y = q(1), z = q(2), w = q(3);
  Eigen::Matrix<T, 4, 4> R;
  // Differs from L only in the signs of the off-diagonal entries of the upper-left 3 x 3 block:
  // that block holds the cross product, which changes sign when the factors swap.
  R << w, z, -y, x,  //
      -z, w, x, y,   //
      y, -x, w, z,   //
      -x, -y, -z, w;
  return R;
}

template <typename T>
Eigen::Matrix<T, 4, 3> quaternionProductVectorJacobian(const Eigen::Matrix<T, 4, 1> &q) {
  return quaternionLeftMultiplicationMatrix(q).template leftCols<3>();
}

template <typename T>
Eigen::Matrix<T, 4, 1> quaternionExp(const Eigen::Matrix<T, 3, 1> &v,
                                     Eigen::Matrix<T, 4, 3> *jacobian) {
  // The smallest double above 1e-10: below it the series is exact to rounding.
  const T seriesLimit = T(1.0000000000000002e-10);
  const T theta2 = v.dot(v);
  T s, c, k;
  Eigen::Matrix<T, 3, 1> e;
  // The quotients below divide by theta and its square, so they break down at v = 0. The series
  // values are their limits there: s tends to 1/2, k to -1/24 and e to -v/4.
  if (theta2 < seriesLimit) {
    s = T(0.5) - theta2 / T(48);
    c = T(1) - T(0.125) * theta2;
    k = T(-1) / T(24);
    e = T(-0.25) * v;
  } else {
    const T theta = std::sqrt(theta2);
    s = std::sin(theta / T(2)) / theta;
    c = std::cos(theta / T(2));
    // With s = sin(θ/2)/θ, k is (ds/dθ)/θ, so that k·v·vᵀ is the part of the derivative that comes
    // from s changing with v. e is the gradient of cos(θ/2).
    k = (c / T(2) - s) / theta2;
    e = -(s / T(2)) * v;
  }
  if (jacobian) {
    jacobian->template topRows<3>() =
        s * Eigen::Matrix<T, 3, 3>::Identity() + k * v * v.transpose();
    jacobian->row(3) = e.transpose();
  }
  return Eigen::Matrix<T, 4, 1>(s * v(0), s * v(1), s * v(2), c);
}

template <typename T>
Eigen::Matrix<T, 4, 1> quaternionPlus(const Eigen::Matrix<T, 3, 1> &delta,
                                      const Eigen::Matrix<T, 4, 1> &q) {
  // quaternionExp halves the angle, so doubling here makes delta the half angle: delta = (0, 0,
  // 0.1) multiplies q by (0, 0, sin 0.1, cos 0.1). The step goes on the right of q, which is why
  // quaternionDifferenceLog(result, q) recovers about delta for a unit q and |delta| below π/2.
  const Eigen::Matrix<T, 3, 1> v = T(2) * delta;
  return quaternionProduct(q, quaternionExp<T>(v));
}

template <typename T>
Eigen::Matrix<T, 3, 1> quaternionLog(const Eigen::Matrix<T, 4, 1> &q,
                                     Eigen::Matrix<T, 3, 4> *jacobian) {
  const T w = q(3);
  // Flipping the sign for negative w picks the shorter of the two arcs. w = 0 counts as positive,
  // so a half turn follows the direction of the vector part as given.
  const T sign = w < T(0) ? T(-1) : T(1);
  // Strict test: a NaN w fails it and takes the plain branch.
  T k = T(2) * sign, kw = T(0);
  // The limit keeps n2 away from zero and also catches a |w| that rounding pushed above 1, where
  // acos would give NaN. For the quarter turn (0, 0, 0.7071, 0.7071), theta is 0.7854 and k is
  // 2.2214, so the result is (0, 0, 1.5708).
  if (sign * w < T(0.99999)) {
    const T theta = std::acos(sign * w);
    const T n2 = T(1) - w * w;
    k = T(2) * sign * theta / std::sqrt(n2);
    // This is dk/dw, the product rule applied to acos(|w|) and 1/√(1 - w²). In the plain branch kw
    // stays 0, so the last jacobian column vanishes there.
    if (jacobian) kw = T(2) * sign * theta * w * std::pow(n2, T(-1.5)) - T(2) / n2;
  }
  if (jacobian) {
    jacobian->template leftCols<3>() = k * Eigen::Matrix<T, 3, 3>::Identity();
    jacobian->col(3) = kw * q.template head<3>();
  }
  return k * q.template head<3>();
}

template <typename T>
Eigen::Matrix<T, 3, 1> quaternionDifferenceLog(const Eigen::Matrix<T, 4, 1> &a,
                                               const Eigen::Matrix<T, 4, 1> &b,
                                               Eigen::Matrix<T, 3, 4> *jacobian) {
  // The conjugate of b stands in for its inverse, which holds only for a unit b.
  const Eigen::Matrix<T, 4, 1> bConjugate = quaternionConjugate(b);
  const Eigen::Matrix<T, 4, 1> d = quaternionProduct(bConjugate, a);
  if (!jacobian) return T(0.5) * quaternionLog<T>(d);
  // d is linear in a, with d = L(b*)·a, so the chain rule is a single product of the 3 x 4 log
  // derivative with that 4 x 4 matrix.
  Eigen::Matrix<T, 3, 4> logJacobian;
  const Eigen::Matrix<T, 3, 1> v = T(0.5) * quaternionLog<T>(d, &logJacobian);
  *jacobian = T(0.5) * logJacobian * quaternionLeftMultiplicationMatrix(bConjugate);
  return v;
}

// The template bodies are visible only in this source file, so each function needs an entry here.
// Without one, callers elsewhere compile but fail to link, as they would for a scalar type other
// than the two below.
#define QUORVEX_INSTANTIATE(T)                                                                     \
  template Eigen::Matrix<T, 4, 1> quaternionProduct(const Eigen::Matrix<T, 4, 1> &,                \
                                                    const Eigen::Matrix<T, 4, 1> &);               \
  template Eigen::Matrix<T, 4, 1> quaternionConjugate(const Eigen::Matrix<T, 4, 1> &);             \
  template Eigen::Matrix<T, 3, 1> quaternionRotateVector(const Eigen::Matrix<T, 4, 1> &,           \
                                                         const Eigen::Matrix<T, 3, 1> &);          \
  template Eigen::Matrix<T, 4, 4> quaternionLeftMultiplicationMatrix(                              \
      const Eigen::Matrix<T, 4, 1> &);                                                             \
  template Eigen::Matrix<T, 4, 4> quaternionRightMultiplicationMatrix(                             \
      const Eigen::Matrix<T, 4, 1> &);                                                             \
  template Eigen::Matrix<T, 4, 3> quaternionProductVectorJacobian(const Eigen::Matrix<T, 4, 1> &); \
  template Eigen::Matrix<T, 4, 1> quaternionExp(const Eigen::Matrix<T, 3, 1> &,                    \
                                                Eigen::Matrix<T, 4, 3> *);                         \
  template Eigen::Matrix<T, 4, 1> quaternionPlus(const Eigen::Matrix<T, 3, 1> &,                   \
                                                 const Eigen::Matrix<T, 4, 1> &);                  \
  template Eigen::Matrix<T, 3, 1> quaternionLog(const Eigen::Matrix<T, 4, 1> &,                    \
                                                Eigen::Matrix<T, 3, 4> *);                         \
  template Eigen::Matrix<T, 3, 1> quaternionDifferenceLog(                                         \
      const Eigen::Matrix<T, 4, 1> &, const Eigen::Matrix<T, 4, 1> &, Eigen::Matrix<T, 3, 4> *);

QUORVEX_INSTANTIATE(float)
QUORVEX_INSTANTIATE(double)

}  // namespace util

#undef QUORVEX_INSTANTIATE
