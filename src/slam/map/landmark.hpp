// Visual-marker landmarks and their per-camera observations.
//
// Plain records owned by the map. A landmark observation is keyed by (key
// frame, landmark, camera index).
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "util/se3.hpp"

namespace slam {

struct Landmark {
  // The marker family's tag id.
  int32_t id = 0;
  // Marker to map frame; the identity when the marker map does not know it.
  util::SE3d pose;
  // World positions of the corners in the detector's order (four when filled).
  std::vector<Eigen::Vector3d> corners;
};

struct LandmarkObservation {
  int32_t landmarkId = -1;
  // Index of the detecting camera within the key frame's frame set.
  int32_t cameraIndex = 0;
  // Observing camera to marker coordinates; the identity when the marker is
  // not in the marker map.
  util::SE3d pose;
  // Detected corners in the camera model's coordinates (four).
  std::vector<Eigen::Vector2f> cornerPixels;
  // Every corner got a positive depth (depth-image detection only).
  bool hasDepth = false;
  // One per corner, only when hasDepth.
  std::vector<float> cornerDepths;
  // The refined pose passed the reprojection check.
  bool usable = false;
  // The marker map's size for this id, 0 when the id is not in it.
  float markerSize = 0.0f;
  // The marker is in the marker map and `pose` was estimated.
  bool poseEstimated = false;
  // Detected marker centre in the camera model's coordinates.
  Eigen::Vector2f centre = Eigen::Vector2f::Zero();
};

}  // namespace slam
