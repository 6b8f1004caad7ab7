// Gives a new key frame its image-based map points. It detects key points
// with descriptors in the key frame's camera-0 image and then, by camera
// setup: triangulates them by stereo (or depth) and merges duplicates with
// the local map; or, with one camera, matches them against the local map by
// reprojection and triangulates the rest against the previous key frame. Key
// points that become observations leave the key frame's descriptor source.
// With descriptor frames the whole step goes to the descriptor-tracker
// creator instead.
//
// Created per map-producing component with its first frame set; the choice
// of way is fixed then. One thread. The map-point id counter, the parameters
// and the debug publisher (may be null) are the caller's and must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/matching/vio_map_point_matcher.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
struct Feature;
}  // namespace tracker

namespace slam {

class DebugPublisher;
class Map;
struct Camera;
struct KeyFrame;

class MapPointCreator {
 public:
  virtual ~MapPointCreator();
  // `camera` is the map camera of frame 0, `secondCameraId` the map camera of
  // frame 1; `vioTracks` the key frame's VIO tracks or null;
  // `previousInCurrent` the previous key frame's pose in the new key frame's
  // coordinates. `merge` and `allCameras` steer the deduplication. Returns the
  // number of map points created or merged (1 on the descriptor-tracker way).
  virtual std::uint64_t createMapPoints(Map &map, const KeyFrame &keyFrame,
                                        const KeyFrame *previousKeyFrame,
                                        const tracker::FrameSet &frameSet,
                                        const std::vector<tracker::Feature> *vioTracks,
                                        const Camera &camera, float focalLength,
                                        int32_t secondCameraId, TrackToMapPoint &trackToMapPoint,
                                        TrackToMapPoint &mapPointToTrack,
                                        const util::SE3d &previousInCurrent, bool merge,
                                        bool allCameras) = 0;
  // The reprojection search's debug query; always false.
  virtual bool wasMapPointMatched(int32_t mapPointId) const = 0;
};

// The frame set's tracking frames decide the way (none is std::out_of_range).
std::unique_ptr<MapPointCreator> createMapPointCreator(std::uint32_t *counter,
                                                       const tracker::FrameSet &frameSet,
                                                       const odometry::Parameters &parameters,
                                                       DebugPublisher *debugPublisher);

}  // namespace slam
