/*
 * Computes the rotation-vector Jacobians of SO(3), their inverses, and a pose logarithm that keeps
 * translation and rotation apart. The left and right variants share one helper per direction and
 * differ only in the sign of the term linear in Phi, the skew matrix of phi.
 * decoupledPoseJacobianInv builds its rotation block from rightJacobianInvSO3, so it inherits that
 * function's limit on the angle.
 */
#include "calibcore/utils/sophus_utils.hpp"

#include <cmath>

#include "calibcore/lie/se3.hpp"
#include "calibcore/lie/so3.hpp"
#include "calibcore/utils/error.hpp"

namespace calibcore {

namespace {

// Slack added to pi in the angle check of inverseFactor, wider for float because its rounding is
// coarser.
template <typename Scalar>
constexpr Scalar epsilon();
template <>
constexpr double epsilon<double>() {
  return 1e-10;
}
template <>
constexpr float epsilon<float>() {
  return 1e-5f;
}

constexpr double kPi = 3.14159265358979323846;
// pi^2, the divisor of the Phi^2 factor of the inverses at a half turn.
constexpr double kPiSquared = 9.869604401089358;
// Below this squared angle the series replace the trigonometric forms.
constexpr double kSeriesLimit = 1e-10;

// The Phi^2 factor of both inverse Jacobians.
template <typename Scalar>
Scalar inverseFactor(Scalar theta2) {
  const Scalar phi_norm = std::sqrt(theta2);
  // Angles beyond a half turn are outside the domain, so callers pass a rotation vector already
  // reduced to at most pi.
  CALIBCORE_ASSERT(phi_norm <= Scalar(kPi) + epsilon<Scalar>());
  // The limit 1/12 has to be chosen before the division, since a zero angle would give 0/0.
  if (theta2 <= Scalar(kSeriesLimit)) return Scalar(1) / Scalar(12);
  // Within 1e-5 of pi the sine nears zero, so the limit 1/pi^2 is returned instead. At pi/2 this
  // form gives 0.4053 - 0.3183 = 0.0870, between the limits 0.0833 and 0.1013.
  if (phi_norm < Scalar(kPi) - std::sqrt(Scalar(kSeriesLimit))) {
    return Scalar(1) / theta2 -
           (Scalar(1) + std::cos(phi_norm)) / (Scalar(2) * phi_norm * std::sin(phi_norm));
  }
  return Scalar(1) / Scalar(kPiSquared);
}

// I + sign (1 - cos t)/t^2 Phi + (t - sin t)/t^3 Phi^2: sign +1 for the left
// Jacobian, -1 for the right one.
template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> jacobian(const Eigen::Matrix<Scalar, 3, 1> &phi, Scalar sign) {
  const Eigen::Matrix<Scalar, 3, 3> hat = SO3<Scalar>::hat(phi);
  const Scalar theta2 = phi.squaredNorm();
  Scalar a, b;
  if (theta2 > Scalar(kSeriesLimit)) {
    const Scalar theta = std::sqrt(theta2);
    // 1 - cos(theta) as 2 sin^2(theta/2): no cancellation at small angles.
    const Scalar halfSine = std::sin(theta / Scalar(2));
    a = Scalar(2) * halfSine * halfSine / theta2;
    b = (theta - std::sin(theta)) / (theta * theta2);
  } else {
    a = Scalar(0.5);
    b = Scalar(1) / Scalar(6);
  }
  // Negating phi flips hat but not its square, so sign touches only the linear term.
  return Eigen::Matrix<Scalar, 3, 3>::Identity() + sign * a * hat + b * hat * hat;
}

// The signs are opposite to those of jacobian: -1 gives the left inverse, +1 the right one.
template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> inverseJacobian(const Eigen::Matrix<Scalar, 3, 1> &phi, Scalar sign) {
  const Eigen::Matrix<Scalar, 3, 3> hat = SO3<Scalar>::hat(phi);
  Eigen::Matrix<Scalar, 3, 3> out =
      Eigen::Matrix<Scalar, 3, 3>::Identity() + sign * Scalar(0.5) * hat;
  out += inverseFactor(phi.squaredNorm()) * hat * hat;
  return out;
}

}  // namespace

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> leftJacobian(const Eigen::Matrix<Scalar, 3, 1> &phi) {
  return jacobian(phi, Scalar(1));
}

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> rightJacobian(const Eigen::Matrix<Scalar, 3, 1> &phi) {
  return jacobian(phi, Scalar(-1));
}

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> leftJacobianInvSO3(const Eigen::Matrix<Scalar, 3, 1> &phi) {
  return inverseJacobian(phi, Scalar(-1));
}

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> rightJacobianInvSO3(const Eigen::Matrix<Scalar, 3, 1> &phi) {
  return inverseJacobian(phi, Scalar(1));
}

// Translation comes first and is copied as it stands, not multiplied by the inverse left Jacobian
// as in the full SE(3) logarithm.
template <typename Scalar>
Eigen::Matrix<Scalar, 6, 1> decoupledPoseLog(const SE3<Scalar> &pose) {
  Eigen::Matrix<Scalar, 6, 1> result;
  result.template head<3>() = pose.translation();
  result.template tail<3>() = pose.so3().log();
  return result;
}

// Derivative of decoupledPoseLog for a small increment applied on the right of the pose. Only the
// rotation part of v is read, and the off-diagonal blocks stay zero.
template <typename Scalar>
Eigen::Matrix<Scalar, 6, 6> decoupledPoseJacobianInv(const Eigen::Matrix<Scalar, 6, 1> &v) {
  const Eigen::Matrix<Scalar, 3, 1> w = v.template tail<3>();
  Eigen::Matrix<Scalar, 6, 6> result = Eigen::Matrix<Scalar, 6, 6>::Zero();
  result.template topLeftCorner<3, 3>() = SO3<Scalar>::exp(w).matrix();
  result.template bottomRightCorner<3, 3>() = rightJacobianInvSO3(w);
  return result;
}

// The template bodies live in this source file, so another scalar type needs its own line below to
// link.
#define CALIBCORE_INSTANTIATE(Scalar)                                                            \
  template Eigen::Matrix<Scalar, 3, 3> leftJacobian(const Eigen::Matrix<Scalar, 3, 1> &);        \
  template Eigen::Matrix<Scalar, 3, 3> rightJacobian(const Eigen::Matrix<Scalar, 3, 1> &);       \
  template Eigen::Matrix<Scalar, 3, 3> leftJacobianInvSO3(const Eigen::Matrix<Scalar, 3, 1> &);  \
  template Eigen::Matrix<Scalar, 3, 3> rightJacobianInvSO3(const Eigen::Matrix<Scalar, 3, 1> &); \
  template Eigen::Matrix<Scalar, 6, 1> decoupledPoseLog(const SE3<Scalar> &);                    \
  template Eigen::Matrix<Scalar, 6, 6> decoupledPoseJacobianInv(                                 \
      const Eigen::Matrix<Scalar, 6, 1> &);

CALIBCORE_INSTANTIATE(float)
CALIBCORE_INSTANTIATE(double)

}  // namespace calibcore

#undef CALIBCORE_INSTANTIATE
