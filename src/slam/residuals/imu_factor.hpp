// The residual of one step of slam::integrateImuStep between two consecutive
// key frames: how the factor-graph back end ties their full states together
// when no IMU pre-integrator is in use. Weighted by the optimiser's
// slam::ResidualWeights at every evaluation: gravity g, position weight
// combinedNoiseWeight, velocity weight noiseWeightA, rotation weight
// noiseWeightB and the bias step deviations scaledC (accelerometer) and scaledD
// (gyroscope).
#pragma once

#include <array>

#include <Eigen/Core>

#include "slam/residuals/residual_block.hpp"

namespace slam {

struct ResidualWeights;

struct ProblemAdapter::ResidualBlock::ImuFactor {
  static constexpr int kCode = 10;
  static constexpr int kResidualCount = 15;
  static constexpr int kBlockCount = 6;
  // p1, q1, vb1 of the earlier key frame, then p2, q2, vb2 of the later one;
  // vb holds velocity, gyroscope bias, accelerometer bias.
  static constexpr std::array<int, kBlockCount> kBlockSizes = {3, 4, 9, 3, 4, 9};

  // Seconds from the earlier key frame to the later one; a divisor, positive
  // by construction.
  float dt = 0.0f;
  // The sample, body frame.
  Eigen::Vector3f gyro = Eigen::Vector3f::Zero();
  Eigen::Vector3f acc = Eigen::Vector3f::Zero();
  std::array<BlockHandle, kBlockCount> blocks{};

  // Rows: position (w_p/dt)·(p2 − p1 − dt·v1); velocity
  // w_v·((v2 − v1)/dt − R(q2)·(acc − ba1) − (0, 0, g)); rotation
  // (w_θ/dt)·(Log(q1* ⊗ q2) − (gyro − bg1)·dt); accelerometer-bias and
  // gyroscope-bias changes over their step deviations. The bias of the earlier
  // key frame is rotated by the later orientation, as in the step.
  static bool evaluate(const ImuFactor &record, const ResidualWeights &weights,
                       const double *const *values, double *residual, double *const *jacobians);
  static bool evaluateFloat(const ImuFactor &record, const ResidualWeights &weights,
                            const double *const *values, float *residual,
                            float *const *jacobians);
};

}  // namespace slam
