// Turns a SLAM input that the SLAM front accepted as a key frame into the
// map's pending key frame: its poses from the odometry pose trail and the
// odometry-to-map correction, an absolute pose sample when the input has one,
// the odometry link to the previous key frame (the motion accumulated over the
// trail), the rig's cameras on first use, the rolling-shutter extras, and
// observations and depth-initialised map points from the input's tracks; the
// tracks without depth go to the map-point creator for triangulation.
//
// Between calls it keeps the next key-frame id, the correction, the link
// accumulators and the association between feature tracks and map points.
// The key frame it makes stays pending: committing or discarding it is the
// front's decision.
//
// The map-point id counter, the parameters and the debug publisher (may be
// null) belong to the front and must outlive the creator. SLAM thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "odometry/slam/slam_input.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;
class MapPointCreator;

class KeyFrameCreator {
 public:
  virtual ~KeyFrameCreator();
  // Begins the pending key frame of the input in `map`. With noOdometryLink
  // the key frame gets no link and no previous key frame.
  virtual void createKeyFrame(Map &map, const Slam::Input &input, bool noOdometryLink) = 0;
  // Forgets the motion and values accumulated for the next link: the front
  // calls it once the input's key frame is settled in the map.
  virtual void resetOdometryLink() = 0;
  // The id of the next key frame: positive and not below the current one
  // (internal consistency error otherwise).
  virtual void setNextKeyFrameId(int32_t id) = 0;
  // Moves the odometry-to-map correction so that the last key frame's
  // odometry pose maps onto `optimizedPose` in position and heading; without
  // `immediate` only by the keyframePoseBlend fraction.
  virtual void updateCorrection(const util::SE3d &optimizedPose, bool immediate) = 0;
  // Whether a feature track of the newest input observed the map point (a
  // debug flag only; the answer holds until the next key frame begins).
  virtual bool isMapPointMarked(int32_t mapPointId) const = 0;
  // The feature track associated with the map point, or -1.
  virtual int32_t trackOfMapPoint(int32_t mapPointId) const = 0;
};

// A creator with the map-point creator made for the frame set, none in
// descriptor-tracker mode.
std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(std::uint32_t *nextMapPointId,
                                                       const tracker::FrameSet &frameSet,
                                                       const odometry::Parameters &parameters,
                                                       DebugPublisher *debugPublisher);

// A creator with the given map-point creator (null: none), for tests and
// callers that bring their own.
std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(
    std::uint32_t *nextMapPointId, const odometry::Parameters &parameters,
    std::unique_ptr<MapPointCreator> mapPointCreator);

}  // namespace slam
