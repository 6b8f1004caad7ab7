// Gaussian priors on one parameter block: r = A·(x − b). LinearPrior3 pulls a
// 3-value block (a position, a map point), LinearPrior4 the four stored
// coefficients of a quaternion block (so q and −q are different values), and
// VelocityBiasPrior a velocity-and-biases block towards zero with A built from
// the optimiser's weights at every evaluation. The Jacobian is A itself.
#pragma once

#include <array>
#include <cstdint>

#include <Eigen/Core>

#include "slam/residuals/residual_block.hpp"

namespace slam {

struct ResidualWeights;

struct ProblemAdapter::ResidualBlock::LinearPrior3 {
  static constexpr int kCode = 6;
  static constexpr int kResidualCount = 3;
  static constexpr int kBlockCount = 1;
  static constexpr std::array<int, kBlockCount> kBlockSizes = {3};

  // b.
  Eigen::Vector3d value = Eigen::Vector3d::Zero();
  // A, square-root information, column-major.
  Eigen::Matrix3f matrix = Eigen::Matrix3f::Identity();
  std::array<BlockHandle, kBlockCount> blocks{};

  // x − b is formed in double; the float body rounds only the difference.
  static bool evaluate(const LinearPrior3 &record, const double *const *values, double *residual,
                       double *const *jacobians);
  static bool evaluateFloat(const LinearPrior3 &record, const double *const *values,
                            float *residual, float *const *jacobians);
};

struct ProblemAdapter::ResidualBlock::LinearPrior4 {
  static constexpr int kCode = 7;
  static constexpr int kResidualCount = 4;
  static constexpr int kBlockCount = 1;
  static constexpr std::array<int, kBlockCount> kBlockSizes = {4};

  Eigen::Vector4d value = Eigen::Vector4d::Zero();
  Eigen::Matrix4f matrix = Eigen::Matrix4f::Identity();
  std::array<BlockHandle, kBlockCount> blocks{};

  static bool evaluate(const LinearPrior4 &record, const double *const *values, double *residual,
                       double *const *jacobians);
  static bool evaluateFloat(const LinearPrior4 &record, const double *const *values,
                            float *residual, float *const *jacobians);
};

struct ProblemAdapter::ResidualBlock::VelocityBiasPrior {
  static constexpr int kCode = 13;
  static constexpr int kResidualCount = 9;
  static constexpr int kBlockCount = 1;
  static constexpr std::array<int, kBlockCount> kBlockSizes = {9};

  // 0: prior on velocity and both biases; otherwise on the velocity only
  // (rows 3-8 stay, as zeros).
  int32_t velocityOnly = 0;
  std::array<BlockHandle, kBlockCount> blocks{};

  // A = weights.velocityBiasInformation() or weights.velocityInformation().
  static Eigen::Matrix<float, 9, 9> matrix(const VelocityBiasPrior &record,
                                           const ResidualWeights &weights);

  static bool evaluate(const VelocityBiasPrior &record, const ResidualWeights &weights,
                       const double *const *values, double *residual, double *const *jacobians);
  static bool evaluateFloat(const VelocityBiasPrior &record, const ResidualWeights &weights,
                            const double *const *values, float *residual,
                            float *const *jacobians);
};

}  // namespace slam
