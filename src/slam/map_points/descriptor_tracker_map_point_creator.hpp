// Map points from descriptor frames: when frame sets carry key points with
// descriptors, a descriptor tracker runs from the previous key frame to the
// new one (its position predictions come from the map), its tracks become
// map points through a VIO map-point creator, and with key-point links kept,
// map points that the two ways of creation made for the same key point are
// merged.
//
// Owned by the map-point creator; one thread. The map-point id counter and
// the parameters are the caller's and must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/matching/vio_map_point_matcher.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class Frame;
class FrameSet;
}  // namespace tracker

namespace slam {

class Map;
struct KeyFrame;

class DescriptorTrackerMapPointCreator {
 public:
  virtual ~DescriptorTrackerMapPointCreator();
  // `previousInCurrent` is the previous key frame's pose in the new key
  // frame's coordinates (read only with a previous key frame). The tables are
  // the caller's, as for VioMapPointCreator. The tracker is created on the
  // first call ("Quorvex error: Unknown FrameDescriptorKind." for a frame set
  // without descriptor frames). Returns 1.
  virtual std::uint64_t processSlamDescriptorTracker(Map &map, const KeyFrame &keyFrame,
                                                     bool hasPrevious,
                                                     const util::SE3d &previousInCurrent,
                                                     TrackToMapPoint &trackToMapPoint,
                                                     TrackToMapPoint &mapPointToTrack,
                                                     const tracker::FrameSet &frameSet) = 0;
};

// The descriptor tracker's position prediction between key frames. A track
// with a map point is predicted at the point's projection, any other point
// at the projection of its ray at `depth`; a point that cannot be projected
// keeps its pixel. Frames with their flag set are taken at the previous key
// frame's pose, the others at the new key frame's.
struct TrackPrediction {
  const Map *map = nullptr;
  const TrackToMapPoint *trackToMapPoint = nullptr;
  // Body (key frame) to world of the new and the previous key frame.
  Eigen::Matrix4d bodyToWorld = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d previousBodyToWorld = Eigen::Matrix4d::Identity();
  double depth = 3.0;

  // One output point per input point, in order (the output is replaced).
  void predict(const std::vector<tracker::Feature::Point> &points, const std::vector<int> &trackIds,
               const tracker::Frame &frameA, const tracker::Frame &frameB, int flagA, int flagB,
               std::vector<tracker::Feature::Point> &out) const;
};

std::unique_ptr<DescriptorTrackerMapPointCreator> createDescriptorTrackerMapPointCreator(
    std::uint32_t *counter, const odometry::Parameters &parameters);

}  // namespace slam
