// Map points and their observations by key frames.
//
// Plain records owned by the map. An observation holds one key point per
// camera that measured the point; the first is the reference of `depth`.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "util/se3.hpp"

namespace slam {

class Map;
struct KeyFrame;

struct MapPoint {
  int32_t id = 0;
  // World position in the map frame; three contiguous doubles, registered by
  // optimisers as one parameter block.
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// One image measurement, in the model coordinates of the map camera
// `cameraId` (see Camera::Model).
struct ObservationKeyPoint {
  int32_t cameraId = 0;
  float x = 0.0f;
  float y = 0.0f;
};

struct MapPointObservation {
  // 0 until the store or the map loader sets it.
  int32_t mapPointId = 0;
  // Distance from the camera centre to the point along the ray of the first
  // key point; negative means unknown.
  float depth = -1.0f;
  // Set by the producers (triangulator, marker detector); persisted.
  bool flag = false;
  std::vector<ObservationKeyPoint> keyPoints;

  // The observed point in map coordinates: the first key point's unit bearing
  // scaled by `depth`, taken from that camera's frame to the key frame's and
  // then by the key frame's pose. False for an unknown (negative) depth or a
  // key point the camera model cannot unproject. No key points, or a camera
  // without a model, is an internal consistency error; an absent camera
  // raises std::out_of_range.
  bool worldPoint(const Map &map, const KeyFrame &keyFrame, Eigen::Vector3d &point) const;
  // The same placement for a given key-frame pose (key frame to map), with
  // the camera looked up in `map`; `point` is left unchanged on false. A
  // negative depth is tested first, so an observation without key points is
  // an internal consistency error only when it has a depth.
  bool worldPointFromDepth(const util::SE3d &keyFramePose, const Map &map,
                           Eigen::Vector3d &point) const;
};

}  // namespace slam
