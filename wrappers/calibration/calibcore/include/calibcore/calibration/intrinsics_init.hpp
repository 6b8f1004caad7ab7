// First focal lengths and principal point (fx, fy, cx, cy) of a camera from
// its target detections; the principal point is always the image centre
// (width / 2 - 0.5, height / 2 - 0.5).
//
// From lines: one detection; the corners on each straight target line give
// focal-length candidates (a circle fit on the lifted points), each judged by
// a unified-camera pose estimate and its mean reprojection error.
// From homographies: several detections of one camera; each one's
// target-to-image homography gives two orthogonality constraints on the
// focal lengths, solved together by least squares.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/calibration/initial_pose.hpp"

namespace calibcore {

// True when a candidate was accepted; `intrinsics` (4 values) is written
// only then. An error of the target's `cornerLines` passes through, as does
// what the stop check (utils/stop_check.hpp, called per target line) raises.
bool initializeIntrinsicsFromLines(const Corners2d &corners, const std::vector<int32_t> &corner_ids,
                                   CalibrationPattern &pattern, int32_t width, int32_t height,
                                   Eigen::Vector4d &intrinsics, uint64_t min_count);

// True when all four values are finite; they are written whenever every
// homography could be formed. False for no detections. Calls the stop check
// per detection.
bool initializeIntrinsicsFromHomographies(const std::vector<const CornerDetections *> &detections,
                                          const CalibrationPattern &pattern, int32_t width,
                                          int32_t height, Eigen::Vector4d &intrinsics);

}  // namespace calibcore
