// Conversions of an IMU factor between its three forms, at given states of the
// two key frames: linear → world-frame → recovered. The linear form depends on
// the absolute yaw and position of both key frames; the world-frame form sees
// positions and velocities only through p2 − p1 − Δt·v1 and v2 − v1; the
// recovered form expresses those and the relative orientation in the first
// key frame's axes and keeps only its tilt, so its residual is invariant to a
// common translation and to a common turn about the vertical. At the given
// states each conversion keeps the residual and, to first order, the
// Jacobian. The source's own offset is never read: the input's residual
// replaces it. Fixed sizes, no allocation, no failure.
#pragma once

#include "aft/imu/linear_imu_factor.hpp"
#include "slam/map/recovered_imu_factor.hpp"
#include "util/se3.hpp"

namespace aft {

// What a conversion reads; every pointer is borrowed.
template <typename Factor>
struct ImuFactorConversionInput {
  const Factor *factor = nullptr;
  // States of the first and second key frame at which to convert.
  const util::SE3d *pose1 = nullptr;
  const util::SE3d *pose2 = nullptr;
  // Velocity, gyroscope bias, accelerometer bias (9 values each).
  const double *velocityBias1 = nullptr;
  const double *velocityBias2 = nullptr;
  // Seconds between the two key frames.
  float deltaTime = 0.0f;
  // The source factor's 15 residuals at these states.
  const double *residual = nullptr;

  // The same states with another source factor.
  template <typename Other>
  ImuFactorConversionInput<Other> withFactor(const Other *other) const {
    return {other, pose1, pose2, velocityBias1, velocityBias2, deltaTime, residual};
  }
};

void toWorldFrameImuFactor(const ImuFactorConversionInput<LinearImuFactor> &input,
                           WorldFrameImuFactor &out);
void toRecoveredImuFactor(const ImuFactorConversionInput<WorldFrameImuFactor> &input,
                          NonLinearRecoveredImuFactor &out);
// toWorldFrameImuFactor, then toRecoveredImuFactor at the same states.
void recoverImuFactor(const ImuFactorConversionInput<LinearImuFactor> &input,
                      NonLinearRecoveredImuFactor &out);

}  // namespace aft
