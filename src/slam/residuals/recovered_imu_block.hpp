// The back end's recovered IMU factor (aft::NonLinearRecoveredImuFactor) as a
// residual kind of the mapping optimisations: the factor's data copied from a
// kind-3 key-frame link, i the earlier key frame and j the later one.
//
// Features u (23): b1·g1, b2·g1 with g1 = R1ᵀ·(0, 0, −1);
// ½·Log(deltaRotation* ⊗ q1* ⊗ q2); R1ᵀ·(p2 − p1 − dt·v1); R1ᵀ·(v2 − v1);
// the biases of 1, then of 2. R1 is the standard-form matrix of q1 (not
// normalised); the q1 columns of the rotated features are the transposed
// derivatives of the quadratic form, exact along the unit sphere.
#pragma once

#include <array>

#include "slam/map/recovered_imu_factor.hpp"
#include "slam/residuals/residual_block.hpp"

namespace slam {
namespace optimization {

template <typename Factor>
struct ImuBlock;

template <>
struct ImuBlock<aft::NonLinearRecoveredImuFactor> {
  static constexpr int kCode = 11;
  static constexpr int kResidualCount = 15;
  static constexpr int kBlockCount = 6;
  static constexpr std::array<int, kBlockCount> kBlockSizes = {3, 4, 9, 3, 4, 9};

  aft::NonLinearRecoveredImuFactor factor;
  std::array<BlockHandle, kBlockCount> blocks{};

  static bool evaluate(const ImuBlock &record, const double *const *values, double *residual,
                       double *const *jacobians);
  static bool evaluateFloat(const ImuBlock &record, const double *const *values, float *residual,
                            float *const *jacobians);
};

// The body shared by both precisions and by
// aft::NonLinearRecoveredImuFactor::evaluate; instantiated for float and double.
template <typename T>
void evaluateRecoveredImuFactor(const aft::NonLinearRecoveredImuFactor &factor,
                                const double *const *values, T *residual, T *const *jacobians);

}  // namespace optimization
}  // namespace slam
