// The visual measurement of an observation that carries a depth: how far a map
// point lies off the measured viewing ray (two components) and how its inverse
// distance along that ray differs from the measured inverse depth. The camera's
// pose relative to the key frame is copied into the record and held fixed; no
// rolling-shutter correction. No loss is applied here.
#pragma once

#include <array>

#include <Eigen/Core>

#include "slam/residuals/residual_block.hpp"
#include "util/se3.hpp"

namespace slam {

struct ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth {
  static constexpr int kCode = 1;
  static constexpr int kResidualCount = 3;
  static constexpr int kBlockCount = 3;
  // Key-frame position p, orientation q (key frame to world), map point X.
  static constexpr std::array<int, kBlockCount> kBlockSizes = {3, 4, 3};
  // The floor of the distance along the bearing (single precision in both
  // bodies).
  static constexpr float kMinDepth = 0.001f;

  // K, column-major: rotates the measured unit bearing n onto (0, 0, 1).
  Eigen::Matrix3f bearingRotation = Eigen::Matrix3f::Identity();
  // ρ = 1 / max(depth, 0.001).
  float inverseDepth = 0.0f;
  // S, column-major.
  Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();
  // Key frame to camera.
  util::SE3d cameraPose;
  std::array<BlockHandle, kBlockCount> blocks{};

  // Sets bearingRotation and inverseDepth from the observed point (x, y) in
  // normalised image coordinates and its depth, in single precision: K is the
  // rotation by −θ about (0, 0, 1) × n (θ its angle), or exactly I when θ is
  // at most 0.001 rad; a depth below 0.001 counts as 0.001.
  void setObservation(const Eigen::Vector2f &point, float depth);

  // k = K·(R(q_c)·R(q)ᵀ·(X − p) + t_c), h = k_z when above kMinDepth, else
  // kMinDepth (also for a NaN k_z), r = S·(k_x/h, k_y/h, 1/h − ρ). The
  // Jacobians use the unclamped k_z.
  static bool evaluate(const ReprojectionErrorWithDepth &record, const double *const *values,
                       double *residual, double *const *jacobians);
  static bool evaluateFloat(const ReprojectionErrorWithDepth &record, const double *const *values,
                            float *residual, float *const *jacobians);
};

}  // namespace slam
