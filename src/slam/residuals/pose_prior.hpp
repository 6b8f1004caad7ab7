// Pulls one key-frame pose towards a given pose: a pose measurement attached to
// the key frame, or holding the key frame where it was when the prior was
// added (the prior does not follow later changes of the key frame).
#pragma once

#include <array>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "slam/residuals/residual_block.hpp"

namespace slam {

struct ProblemAdapter::ResidualBlock::PosePrior {
  static constexpr int kCode = 8;
  static constexpr int kResidualCount = 6;
  static constexpr int kBlockCount = 2;
  // p, q of the key frame (body to world).
  static constexpr std::array<int, kBlockCount> kBlockSizes = {3, 4};

  // p_pr (world) and q_pr (body to world).
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
  // W, column-major, translation rows first.
  Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
  std::array<BlockHandle, kBlockCount> blocks{};

  // r = W·(R(q_pr)ᵀ·(p − p_pr), 2·vec(q_pr* ⊗ q)); zero at q = ±q_pr.
  static bool evaluate(const PosePrior &record, const double *const *values, double *residual,
                       double *const *jacobians);
  static bool evaluateFloat(const PosePrior &record, const double *const *values, float *residual,
                            float *const *jacobians);
};

}  // namespace slam
