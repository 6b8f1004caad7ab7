// Priors on one key frame's pose that pull less than the whole pose:
// AbsolutePositionPrior places a body-fixed point at a measured world
// position (a GNSS antenna, a marker), GravityPrior keeps a world direction
// perpendicular to two body directions (the tilt), and GaugeFixConstraint
// holds the yaw of an orientation at a reference (the unobservable heading of
// a visual-inertial problem), weighted by the optimiser's weights.
#pragma once

#include <array>

#include <Eigen/Core>

#include "slam/residuals/residual_block.hpp"

namespace slam {

struct ResidualWeights;

struct ProblemAdapter::ResidualBlock::AbsolutePositionPrior {
  static constexpr int kCode = 9;
  static constexpr int kResidualCount = 3;
  static constexpr int kBlockCount = 2;
  // p, q of the key frame (body to world).
  static constexpr std::array<int, kBlockCount> kBlockSizes = {3, 4};

  // p0, world frame.
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // o, body frame.
  Eigen::Vector3f offset = Eigen::Vector3f::Zero();
  // M, square-root information, column-major.
  Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
  std::array<BlockHandle, kBlockCount> blocks{};

  // r = M·(p + R(q)·o − p0). The float body rotates o in float and forms the
  // sum with p and p0 in double, so far-away positions keep their digits.
  static bool evaluate(const AbsolutePositionPrior &record, const double *const *values,
                       double *residual, double *const *jacobians);
  static bool evaluateFloat(const AbsolutePositionPrior &record, const double *const *values,
                            float *residual, float *const *jacobians);
};

struct ProblemAdapter::ResidualBlock::GravityPrior {
  static constexpr int kCode = 14;
  static constexpr int kResidualCount = 2;
  static constexpr int kBlockCount = 1;
  static constexpr std::array<int, kBlockCount> kBlockSizes = {4};

  // b0 then b1, body frame (2 x 3, row by row).
  std::array<float, 6> directions{};
  // v, world frame.
  Eigen::Vector3f reference = Eigen::Vector3f::Zero();
  // W, 2 x 2 square-root information, column-major.
  Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
  std::array<BlockHandle, kBlockCount> blocks{};

  // r = W·(b0·R(q)ᵀv, b1·R(q)ᵀv).
  static bool evaluate(const GravityPrior &record, const double *const *values, double *residual,
                       double *const *jacobians);
  static bool evaluateFloat(const GravityPrior &record, const double *const *values,
                            float *residual, float *const *jacobians);
};

struct ProblemAdapter::ResidualBlock::GaugeFixConstraint {
  static constexpr int kCode = 16;
  static constexpr int kResidualCount = 1;
  static constexpr int kBlockCount = 1;
  static constexpr std::array<int, kBlockCount> kBlockSizes = {4};

  // g, quaternion x, y, z, w.
  Eigen::Vector4f reference = Eigen::Vector4f(0, 0, 0, 1);
  std::array<BlockHandle, kBlockCount> blocks{};

  // r = ρ·z(vec(q ⊗ g*)) with ρ = weights.gaugeFixWeight: zero at q = g and for
  // any turn of g about the world x or y axis alone, ρ·sin(θ/2) for a yaw θ.
  static bool evaluate(const GaugeFixConstraint &record, const ResidualWeights &weights,
                       const double *const *values, double *residual, double *const *jacobians);
  static bool evaluateFloat(const GaugeFixConstraint &record, const ResidualWeights &weights,
                            const double *const *values, float *residual,
                            float *const *jacobians);
};

}  // namespace slam
