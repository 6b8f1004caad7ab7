// Turns the VIO tracks of a new key frame into map points: for every track it
// finds or allocates the track's map point, places a new point (from the
// track's depth, from its stereo pair, or against an earlier key frame that
// saw the same track), adds the key frame's observation and attaches the
// track's descriptors. Tracks that cannot be placed yet wait, with their key
// points, for a key frame that makes triangulation possible; their earlier
// observations then join the map too.
//
// Owned by the factor-graph back end's key-frame creator and by the
// descriptor-tracker map-point creator; one thread, no locks. The map, the
// two association tables and the map-point id counter belong to the caller
// (the counter must outlive the creator).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/descriptors/key_frame_features.hpp"
#include "slam/map_points/key_frame_input.hpp"
#include "slam/matching/vio_map_point_matcher.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class Frame;
}

namespace slam {

class Map;
struct KeyFrame;

class VioMapPointCreator {
 public:
  virtual ~VioMapPointCreator();
  // `keyFrame` is already in the map (pending or stored) with its id and
  // pose. `trackToMapPoint` is read and updated, `mapPointToTrack` updated;
  // afterwards both hold only tracks of this key frame. With
  // `linkMapPointsToTracks` each observed slot with a key-point index appends
  // (camera index, key-point index, map point) to `keyPointMapPoints`.
  // `frames` are the key frame's frames in camera order: frame i's camera
  // serves camera index i and map camera i. Entry i of the input's
  // descriptor store belongs to track i; a store of another size gives no
  // descriptors. Index errors raise std::out_of_range.
  virtual void createMapPoints(Map &map, const KeyFrame &keyFrame, TrackToMapPoint &trackToMapPoint,
                               TrackToMapPoint &mapPointToTrack,
                               std::vector<KeyPointMapPoint> &keyPointMapPoints,
                               const std::vector<const tracker::Frame *> &frames,
                               const KeyFrameInput &input) = 0;
  // Tracks waiting for a second view (for inspection).
  virtual std::size_t pendingTrackCount() const = 0;
};

// `counter` holds the next free map-point id, shared with the other creators
// of the same map. The parameters must outlive the creator.
std::unique_ptr<VioMapPointCreator> createVioMapPointCreator(std::uint32_t *counter,
                                                             const odometry::Parameters &parameters);

// The key-point record of a descriptor seen from `cameraCentre` at a map
// point: unit direction from the centre to the point, the key point's size
// and the natural logarithm of distance / (focal length * size); the
// log-scale is -1 (unknown) when that ratio is not a positive finite number.
DescriptorObservationBase descriptorRecord(const Eigen::Vector3d &point,
                                           const Eigen::Vector3d &cameraCentre, float size,
                                           double focalLength);

}  // namespace slam
