// Relative-pose constraints between two key frames A and B (odometry links and
// loop closures), plain and robust. The robust kind scales the constraint by a
// weight variable w in [0, 1] and pays (1 − w)·λ for lowering it, so the
// optimiser can switch a wrong loop closure off.
//
// Poses are body to world: p the body origin in world coordinates, q the
// rotation of body into world coordinates.
#pragma once

#include <array>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "slam/residuals/residual_block.hpp"

namespace slam {

struct ProblemAdapter::ResidualBlock::PoseGraphConstraint {
  static constexpr int kCode = 4;
  static constexpr int kResidualCount = 6;
  static constexpr int kBlockCount = 4;
  // p_A, q_A, p_B, q_B.
  static constexpr std::array<int, kBlockCount> kBlockSizes = {3, 4, 3, 4};

  // t_m: the measured position of A in B's body frame.
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  // q_m: the measured rotation of A relative to B.
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  // W, column-major, translation rows first: the upper-triangular square root
  // of the information matrix.
  Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
  std::array<BlockHandle, kBlockCount> blocks{};

  // r = W·(e_t, e_r) with e_t = R(q_m)ᵀ·(R(q_B)ᵀ·(p_A − p_B) − t_m) and
  // e_r = 2·vec(q_m* ⊗ q_B* ⊗ q_A), the error quaternion neither normalised
  // nor sign-flipped: q and −q give residuals of opposite sign.
  static bool evaluate(const PoseGraphConstraint &record, const double *const *values,
                       double *residual, double *const *jacobians);
  static bool evaluateFloat(const PoseGraphConstraint &record, const double *const *values,
                            float *residual, float *const *jacobians);
};

struct ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint {
  static constexpr int kCode = 5;
  static constexpr int kResidualCount = 7;
  static constexpr int kBlockCount = 5;
  // p_A, q_A, p_B, q_B, w.
  static constexpr std::array<int, kBlockCount> kBlockSizes = {3, 4, 3, 4, 1};

  // As in PoseGraphConstraint.
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
  // λ = 1/√s for the configured variance s of the weight.
  float weightPenalty = 0.0f;
  std::array<BlockHandle, kBlockCount> blocks{};

  // (w·r, (1 − w)·λ) with r the plain constraint's residual: squared norm
  // w²|r|² + (1 − w)²λ².
  static bool evaluate(const RobustPoseGraphConstraint &record, const double *const *values,
                       double *residual, double *const *jacobians);
  static bool evaluateFloat(const RobustPoseGraphConstraint &record, const double *const *values,
                            float *residual, float *const *jacobians);
};

}  // namespace slam
