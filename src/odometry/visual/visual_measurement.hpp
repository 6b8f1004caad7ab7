// The measurement of one track for the visual, VPS and map-point updates:
// the predicted normalised image points of a 3-D point in the cameras that
// observed the track, and the Jacobian of that prediction over the EKF
// state. A triangulated point is no EKF state; its dependence on the trail
// poses and the camera-IMU time shift enters the Jacobian through the
// point's derivatives (TriangulationResult), so no null-space projection is
// needed. The residual of the update is the stacked measured points minus h.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "odometry/state/ekf_state_index.hpp"

namespace odometry {

struct EkfStateLayout;
struct TrailCameraPose;
struct TriangulationResult;

// One track's measurement request; the lists are the caller's and are only
// read.
struct VisualMeasurementRequest {
  // The point X and, when its derivative lists are not empty, dX/dc and
  // dX/dq per listed observation and dX/dtau.
  const TriangulationResult &point;
  // Image velocity of each listed observation, normalised units per second.
  const std::vector<Eigen::Vector2d> &velocities;
  // One camera pose per listed observation, same order.
  const std::vector<TrailCameraPose> &poses;
  // The listed observations (store entry, camera).
  const std::vector<EKFStateIndex::FramePair> &pairs;
  // Columns of H when not compact.
  int32_t stateDimension = 0;
  // H gets only the leading columns the track touches.
  bool compact = false;
  // First state index of the track's EKF landmark; below 1 for no landmark.
  int32_t landmarkColumn = -1;
  // Fill the camera-IMU time-shift column.
  bool timeShift = false;
};

// Builds H (2N rows; compact: up to the last column of the listed poses and,
// with timeShift, of the time shift, or
// landmarkColumn + 3 with a landmark; otherwise stateDimension columns)
// and h (2N), both resized in place and zero-filled first; the layout is
// the EKF's (its SFT offset must exist when timeShift is set).
// Returns 0, or 1 / 2 when a listed camera sees the point at depth exactly 0
// / at a negative or not finite depth; then H and h hold only the rows
// written so far and must not be used. Derivative lists shorter than the
// pair list, or a velocity list shorter with timeShift, are
// std::out_of_range; columns beyond H are an internal error.
int32_t buildVisualMeasurement(const VisualMeasurementRequest &request, Eigen::MatrixXd &H,
                               Eigen::VectorXd &h, const EkfStateLayout &layout);

}  // namespace odometry
