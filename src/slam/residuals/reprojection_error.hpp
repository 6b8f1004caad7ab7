// The visual measurement of the mapping problems: where a map point projects
// in one camera of a key frame against where that camera observed it, in
// normalised image coordinates, optionally corrected for rolling-shutter
// motion. The camera's pose relative to the key frame is a variable, so
// extrinsics can be optimised too. No loss is applied here; both solvers put
// their Huber loss around this kind.
#pragma once

#include <array>

#include <Eigen/Core>

#include "slam/map/key_frame_state.hpp"
#include "slam/residuals/residual_block.hpp"

namespace slam {

struct ProblemAdapter::ResidualBlock::ReprojectionError {
  static constexpr int kCode = 0;
  static constexpr int kResidualCount = 2;
  static constexpr int kBlockCount = 5;
  // Key-frame position p and orientation q (key frame to world), map point X
  // (world), camera translation t_c and orientation q_c (key frame to camera).
  static constexpr std::array<int, kBlockCount> kBlockSizes = {3, 4, 3, 3, 4};

  // The observed point in normalised image coordinates.
  Eigen::Vector2f measurement = Eigen::Vector2f::Zero();
  // W, column-major: pixels per normalised unit over the pixel noise.
  Eigen::Matrix2f sqrtInformation = Eigen::Matrix2f::Identity();
  // Time of the observed row relative to the key frame's reference row.
  float rollingShutterTime = 0.0f;
  // Camera angular velocity and velocity (camera frame) for the rolling-shutter
  // correction; not owned, may be null, must outlive the problem.
  const KeyFrameExtras *extras = nullptr;
  std::array<BlockHandle, kBlockCount> blocks{};

  // r = W·(π(c) − m) with c = R(q_c)·R(q)ᵀ·(X − p) + t_c, and with extras and
  // a nonzero time t first c ← c + (t·ω) × c + t·v. c_z is not tested.
  // The camera blocks' Jacobians leave out the factor I + t·[ω]× of the
  // correction (an approximation the other blocks do not make).
  static bool evaluate(const ReprojectionError &record, const double *const *values,
                       double *residual, double *const *jacobians);
  static bool evaluateFloat(const ReprojectionError &record, const double *const *values,
                            float *residual, float *const *jacobians);
};

}  // namespace slam
