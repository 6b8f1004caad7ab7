// Keeps the SLAM map small while it grows. After a new key frame, the SLAM
// front drops the weak map points of the previous key frame
// (cullKeyFrameMapPoints) and, when it keeps that key frame, those of the key
// frame cullingRecentKeyframes steps back and the oldest key frame once the
// map holds more than maxMapKeyframes (cullOldMapPoints).
//
// Points without descriptors go as soon as their only key frame is no longer
// the newest; points with descriptors stay until their key frame is old
// enough and go only when too few key frames saw them.
//
// The parameters are borrowed and must outlive the culling. SLAM thread only.
#pragma once

#include <memory>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class Map;
struct KeyFrame;

class MapCulling {
 public:
  virtual ~MapCulling();
  // Removes the key frame's map points that fewer than 2 key frames observe
  // and that have no descriptors, then its key-frame features; true when it
  // had features.
  virtual bool cullKeyFrameMapPoints(Map &map, const KeyFrame &keyFrame) = 0;
  // Examines the key frame with exactly cullingRecentKeyframes newer ones
  // (nothing when there is none): removes its map points with descriptors
  // that fewer than cullingMinObservers key frames observe; then removes the
  // oldest key frame when maxMapKeyframes > 0 and the map holds more. True
  // when a key frame was removed.
  virtual bool cullOldMapPoints(Map &map) = 0;
};

std::unique_ptr<MapCulling> createMapCulling(const odometry::ParametersSlam &parameters);

}  // namespace slam
