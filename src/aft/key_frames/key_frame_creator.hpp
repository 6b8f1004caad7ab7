// Puts new key frames into the sliding-window map of the factor-graph VIO.
// Every frame becomes a key frame once IMU motion has been pre-integrated
// since the previous one: the key frame gets its initial map pose and
// velocity-bias state from the pre-integration, a recovered IMU factor link
// to its predecessor, the cameras of its frame set, an empty feature record
// and its map points.
//
// Per synchronised sample the driver calls processSample; when that begins a
// key frame (the map's pending key frame) it calls completeKeyFrame with the
// frame and then commits the pending key frame. The SLAM side calls
// addMapPoints on its own map. With simplifiedFactorHandling (odometry-free
// mapping) there is no pre-integration, velocity-bias state, IMU link or
// initial-state marker.
//
// Owned by a factor-graph driver; one thread. The map-point id counter, the
// parameters and the debug publisher (may be null) belong to the caller and
// must outlive the creator.
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/slam/slam_aft.hpp"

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
}  // namespace slam

namespace aft {

using VioSample = slam::SlamAft::ImuInput;
using VioFrameInput = slam::SlamAft::Input;

// Key-frame variable kinds this creator writes.
constexpr int32_t ZERO_VELOCITY_MARKER = 2;
constexpr int32_t INITIAL_STATE_MARKER = 4;

class KeyFrameCreator {
 public:
  virtual ~KeyFrameCreator();
  // Integrates the sample and, when it carries a frame and the integration
  // since the previous key frame is not empty, begins the pending key frame
  // (ids 1, 2, ...). True when a key frame was begun.
  virtual bool processSample(slam::Map &map, const VioSample &sample) = 0;
  // Completes the pending key frame with the frame: frame index and time,
  // zero-velocity marker, new cameras, feature record, map points. Internal
  // consistency error without a pending key frame.
  virtual void completeKeyFrame(slam::Map &map, const VioFrameInput &input) = 0;
  // SLAM side: image-based map points for the map's newest key frame. The
  // cameras first get the frame set's tracker cameras: rebuilt from scratch
  // with triangulateMapPoints, else the copies that came with the messages
  // keep their pose and values; missing ones are added.
  // False when none were made or the map has no key frame.
  virtual bool addMapPoints(slam::Map &map, const tracker::FrameSet &frameSet) = 0;
  // Always false: this creator marks no map point.
  virtual bool isMapPointMarked(int32_t mapPointId) const = 0;
  // The feature track the map point was made from, -1 when none.
  virtual int32_t trackIdOfMapPoint(int32_t mapPointId) const = 0;
};

// `isVio` tells the VIO side's creator from the SLAM side's; both make map
// points the same way.
std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(std::uint32_t *mapPointIdCounter,
                                                       const odometry::Parameters &parameters,
                                                       bool isVio,
                                                       slam::DebugPublisher *debugPublisher);
// With the image-based map-point creator given instead of one made from the
// first frame set that needs it.
std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(
    std::uint32_t *mapPointIdCounter, const odometry::Parameters &parameters,
    slam::DebugPublisher *debugPublisher, std::unique_ptr<slam::MapPointCreator> mapPointCreator);

// The first key frame's orientation (IMU to world): tilt from the measured
// accelerometer vector against gravity of magnitude `gravity`, heading from
// `sampleOrientation`.
Eigen::Quaterniond initialOrientation(const Eigen::Vector3f &accelerometer,
                                      const Eigen::Quaterniond &sampleOrientation, float gravity);

}  // namespace aft
