// What visual-inertial odometry knew about two key frames once the key frames
// between them are gone: one whitened Gaussian factor r = c + S·h(x) over a
// 26-value measurement function of the two full states, linearised once by
// the back end's culling and evaluated non-linearly. h is invariant under a
// common translation and a common yaw of both key frames, so the factor leaves
// the map's gauge free.
#pragma once

#include <array>

#include "slam/residuals/residual_block.hpp"

namespace slam {

struct ProblemAdapter::ResidualBlock::VioFactor {
  static constexpr int kCode = 12;
  static constexpr int kResidualCount = 26;
  static constexpr int kBlockCount = 6;
  // p1, q1, vb1 of the earlier key frame, then p2, q2, vb2.
  static constexpr std::array<int, kBlockCount> kBlockSizes = {3, 4, 9, 3, 4, 9};

  // The fields of a VIO key-frame link (slam::VioFactorPayload).
  // q1* ⊗ q2 at the linearisation state.
  std::array<double, 4> qRef{0, 0, 0, 1};
  // 2 x 3, row by row: b0, b1 perpendicular to the earlier key frame's
  // gravity direction at the linearisation state.
  std::array<double, 6> B{};
  // 26 x 26 whitening, column by column.
  std::array<double, 26 * 26> S{};
  std::array<double, 26> c{};
  std::array<BlockHandle, kBlockCount> blocks{};

  // h: B·R1ᵀ·(0, 0, −1) (2), R1ᵀ·(p2 − p1), R1ᵀ·(v2 − v1), R1ᵀ·v1,
  // ½·Log(qRef* ⊗ q1* ⊗ q2), bg1, ba1, bg2, ba2.
  static bool evaluate(const VioFactor &record, const double *const *values, double *residual,
                       double *const *jacobians);
  static bool evaluateFloat(const VioFactor &record, const double *const *values, float *residual,
                            float *const *jacobians);
};

}  // namespace slam
