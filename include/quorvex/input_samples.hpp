// Caller-built position inputs: global (WGS84) poses and visual-positioning
// matches of camera rays to known points.
#pragma once

#include <cstdint>

#include "quorvex/types.hpp"

namespace quorvex {

enum class GlobalPoseKind : int32_t {
  GNSS = 0,
  EXTERNAL = 1,
  GROUND_TRUTH = 2,
};

// A pose in WGS84 coordinates with East-North-Up uncertainty.
struct InputGlobalPose {
  double time = 0;  // seconds
  WgsCoordinates coordinates;
  // East-north-up position covariance, m².
  Matrix3d enuPositionCovariance{};
  // Local-to-ENU orientation; all four components zero when the pose has none.
  Quaternion enuOrientation;
  // -1 when not given.
  double enuOrientationVariance = -1;
  GlobalPoseKind kind = GlobalPoseKind::GNSS;
};

// A ray from the camera centre (camera coordinates) that points at a known
// 3-D point of the world.
struct CameraRayTo3DMatch {
  Vector3d cameraRay;
  Vector3d point;
  // -1 when not given.
  double variance = -1;
};

// A camera ray that points at a known WGS84 location.
struct CameraRayToWgsMatch {
  Vector3d cameraRay;
  WgsCoordinates point;
  // -1 when not given.
  double variance = -1;
};

}  // namespace quorvex
