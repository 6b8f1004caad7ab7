// Ties the key points detected in a new key frame to the map points that the
// key frame's VIO tracks already have, by pixel proximity in camera 0
// (`vioMapPointMatchRadius`, off when negative), and gives those map points
// the key points' descriptors. With stereo map points, the point the stereo
// step made for the key point is merged into the track's map point instead.
//
// One instance per map-point creator, used from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace odometry {
struct ParametersSlam;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct KeyFrame;
struct SingleCameraDescriptorSource;

// One VIO track of a key frame: up to two observations (slot 0 and 1,
// normally a stereo pair) and the depth of the slot-0 observation.
struct VioTrack {
  struct Slot {
    // Below 0 when the slot is unused.
    int32_t cameraIndex = -1;
    // 1 and 2 mean observed in this frame.
    int32_t status = 0;
    float x = 0.0f;
    float y = 0.0f;
    // Into the frame's descriptor store; below 0 when absent.
    int32_t keyPointIndex = -1;
  };
  int32_t id = 0;
  std::array<Slot, 2> slots;
  // Used only when above 0.
  float depth = -1.0f;
};

using TrackToMapPoint = absl::flat_hash_map<int32_t, int32_t>;

class VioMapPointMatcher {
 public:
  virtual ~VioMapPointMatcher();
  // Returns the number of key points tied to a map point. `stereoMapPoints`
  // holds, per key point of `source`, the map point the stereo step created
  // for it, or -1 (read only with the stereo flag; a shorter list means -1
  // for the rest). The focal length comes from frame 0 of the frame set.
  virtual int matchVioMapPoints(Map &map, const tracker::FrameSet &frameSet,
                                const std::vector<VioTrack> &tracks,
                                const SingleCameraDescriptorSource &source,
                                const std::vector<int32_t> &stereoMapPoints,
                                const KeyFrame &keyFrame,
                                const TrackToMapPoint &trackToMapPoint) = 0;
};

std::unique_ptr<VioMapPointMatcher> createVioMapPointMatcher(
    bool stereo, const odometry::ParametersSlam &parameters);

}  // namespace slam
