// Small helpers of the IMU factor tests: states, samples and the evaluation
// of any IMU factor form in tangent coordinates.
#pragma once

#include <random>

#include <Eigen/Core>

#include "slam/map/key_frame_link.hpp"
#include "slam/residuals/imu_step.hpp"
#include "util/quaternion_algebra.hpp"
#include "util/se3.hpp"

namespace imu_factor_test_support {

using Vector15 = Eigen::Matrix<double, 15, 1>;
using Tangent15x30 = Eigen::Matrix<double, 15, 30>;

// The sample stores floats, so 0.1 becomes the nearest float and expected values computed in
// double differ slightly.
inline slam::LinkImuSample sample(const Eigen::Vector3d &gyroscope,
                                  const Eigen::Vector3d &accelerometer) {
  slam::LinkImuSample s;
  for (int i = 0; i < 3; ++i) {
    s.gyroscope[i] = static_cast<float>(gyroscope[i]);
    s.accelerometer[i] = static_cast<float>(accelerometer[i]);
  }
  return s;
}

// The quaternion is taken in the order x, y, z, w and is not normalised here, so callers pass a
// unit one; {0, 0, 0, 1} is the identity.
inline util::SE3d pose(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
  util::SE3d result;
  result.translation = p;
  result.rotation.coeffs() = q;
  return result;
}

// Velocity fills entries 0 to 2, gyroscope bias 3 to 5 and accelerometer bias 6 to 8.
inline slam::VelocityBias velocityBias(const Eigen::Vector3d &v, const Eigen::Vector3d &bg,
                                       const Eigen::Vector3d &ba) {
  slam::VelocityBias vb;
  vb << v, bg, ba;
  return vb;
}

// Normalising four independent normal values gives a uniformly distributed rotation.
inline Eigen::Vector4d randomQuaternion(std::mt19937 &rng) {
  std::normal_distribution<double> n;
  return Eigen::Vector4d(n(rng), n(rng), n(rng), n(rng)).normalized();
}

template <int N>
Eigen::Matrix<double, N, 1> randomVector(std::mt19937 &rng, double scale = 1.0) {
  std::uniform_real_distribution<double> u(-scale, scale);
  Eigen::Matrix<double, N, 1> v;
  for (int i = 0; i < N; ++i) v(i) = u(rng);
  return v;
}

// Evaluates a factor at two states; tangent (optional) receives the 15 x 30
// Jacobian over both key frames' tangent coordinates, the orientation columns
// through the right perturbation q ⊗ (δ, 1).
template <typename Factor>
Vector15 evaluateTangent(const Factor &factor, const util::SE3d &a, const slam::VelocityBias &va,
                         const util::SE3d &b, const slam::VelocityBias &vb,
                         Tangent15x30 *tangent = nullptr) {
  // Named copies, because the pointers below must stay valid during `evaluate`.
  const Eigen::Vector4d qa = a.rotation.coeffs(), qb = b.rotation.coeffs();
  const double *values[6] = {a.translation.data(), qa.data(), va.data(),
                             b.translation.data(), qb.data(), vb.data()};
  // Each block is handed over as a raw pointer, so its storage order must match what `evaluate`
  // writes.
  Eigen::Matrix<double, 15, 3, Eigen::RowMajor> Jp[2];
  Eigen::Matrix<double, 15, 4, Eigen::RowMajor> Jq[2];
  Eigen::Matrix<double, 15, 9, Eigen::RowMajor> Jv[2];
  double *jacobians[6] = {Jp[0].data(), Jq[0].data(), Jv[0].data(),
                          Jp[1].data(), Jq[1].data(), Jv[1].data()};
  Vector15 r;
  // A null Jacobian array requests the residual alone.
  Factor::evaluate(factor, values, r.data(), tangent ? jacobians : nullptr);
  // The 15 x 4 quaternion blocks shrink to 15 x 3, so each key frame takes 3 + 3 + 9 = 15 columns:
  // position, orientation, velocity and biases.
  if (tangent) {
    *tangent << Jp[0], Jq[0] * util::quaternionProductVectorJacobian(qa), Jv[0], Jp[1],
        Jq[1] * util::quaternionProductVectorJacobian(qb), Jv[1];
  }
  return r;
}

}  // namespace imu_factor_test_support
