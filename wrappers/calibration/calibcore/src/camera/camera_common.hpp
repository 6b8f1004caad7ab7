// Pieces shared by the camera models' sources.
#pragma once

#include <Eigen/Core>

#include "calibcore/utils/error.hpp"

namespace calibcore {
namespace camera_detail {

constexpr double kEpsilon = 1e-5;

// An increment must match the parameter vector; Eigen's own size check is
// compiled out of optimised builds, where a short vector would be read past
// its end.
inline void checkIncrementSize(Eigen::Index size, int parameterCount, const char *model) {
  if (size != parameterCount) {
    raiseError("Camera increment of %lld values does not match the %d parameters of model %s.",
               static_cast<long long>(size), parameterCount, model);
  }
}

// Columns fx, fy, cx, cy of d(u, v)/d(parameters) for the normalised point (mx, my).
template <typename Scalar, typename Derived>
void setIntrinsicColumns(Eigen::MatrixBase<Derived> &d_proj_d_param, Scalar mx, Scalar my) {
  d_proj_d_param.setZero();
  d_proj_d_param(0, 0) = mx;
  d_proj_d_param(1, 1) = my;
  d_proj_d_param(0, 2) = Scalar(1);
  d_proj_d_param(1, 3) = Scalar(1);
}

template <typename Scalar>
Scalar clamp(Scalar value, Scalar lo, Scalar hi) {
  // Comparisons are false for NaN, which passes unchanged.
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

// The unified models' bound w: valid points have z > -w rho.
template <typename Scalar>
Scalar unifiedBound(Scalar alpha) {
  return alpha > Scalar(0.5) ? (Scalar(1) - alpha) / alpha : alpha / (Scalar(1) - alpha);
}

}  // namespace camera_detail
}  // namespace calibcore

// Both Jacobian outputs of a projection are required.
#define CALIBCORE_REQUIRE_JACOBIANS(d_proj_d_p3d, d_proj_d_param) \
  CALIBCORE_ASSERT(d_proj_d_p3d);                                 \
  CALIBCORE_ASSERT(d_proj_d_param)
