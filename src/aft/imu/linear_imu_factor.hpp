// Two simpler forms of an inertial constraint between two key frames, each a
// fixed 15-row matrix A over a feature vector y of the two states plus an
// offset b, r = A·y + b:
//  - LinearImuFactor: y is the 15 tangent coordinates of each key frame
//    (position, orientation error, velocity, gyroscope bias, accelerometer
//    bias), as the pre-integrator's linearisation and the factor merger give
//    it;
//  - WorldFrameImuFactor: y is the two orientation errors, the biases and the
//    world-frame differences p2 − p1 − dt·v1 and v2 − v1: the step between a
//    linearised factor and a recovered one.
// Orientation errors are util::quaternionDifferenceLog(q, linearizationRotation),
// zero at the stored orientation. Blocks, residual count and Jacobian layout
// are those of NonLinearRecoveredImuFactor. Plain values; evaluations are pure
// and allocate nothing.
#pragma once

#include <array>

namespace aft {

struct LinearImuFactor {
  static constexpr int RESIDUALS = 15;
  static constexpr int FEATURES = 30;

  std::array<double, 4> linearizationRotation1{0, 0, 0, 1};
  std::array<double, 4> linearizationRotation2{0, 0, 0, 1};
  // 15 x 30, column-major.
  std::array<double, RESIDUALS * FEATURES> jacobian{};
  std::array<double, RESIDUALS> offset{};

  // Blocks p1, q1, vb1, p2, q2, vb2; jacobians null or six nullable row-major
  // 15 x size outputs. Always true.
  static bool evaluate(const LinearImuFactor &factor, const double *const *parameters,
                       double *residuals, double *const *jacobians);
};

struct WorldFrameImuFactor {
  static constexpr int RESIDUALS = 15;
  static constexpr int FEATURES = 24;

  std::array<double, 4> linearizationRotation1{0, 0, 0, 1};
  std::array<double, 4> linearizationRotation2{0, 0, 0, 1};
  // 15 x 24, column-major.
  std::array<double, RESIDUALS * FEATURES> jacobian{};
  std::array<double, RESIDUALS> offset{};
  float deltaTime = 0.0f;

  static bool evaluate(const WorldFrameImuFactor &factor, const double *const *parameters,
                       double *residuals, double *const *jacobians);
};

}  // namespace aft
