// The VIO side's end of the factor-graph SLAM. Once per step the VIO driver
// first fetches and applies the SLAM side's latest response (absolute
// alignment, pose corrections, a marginal prior over the shared key frames,
// or SLAM key frames inserted fixed) and later sends the new part of its
// window as the next message. The back end keeps the set of key frames
// shared with the SLAM side (read by the VIO map culling) and the key frames
// the last response fixed.
//
// Owns the channel and through it the SLAM side. Every operation runs on the
// VIO thread; the SLAM side never touches the VIO map. Destruction ends the
// SLAM worker and runs the SLAM side's teardown on the destroying thread.
#pragma once

#include <memory>
#include <vector>

#include "aft/alignment/absolute_pose_aligner.hpp"
#include "aft/bridge/sync_slam.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/variable_id.hpp"

namespace odometry {
struct Parameters;
}
namespace slam {
class DebugPublisher;
class Map;
}  // namespace slam
namespace tracker {
class FrameSet;
}

namespace aft {

class SlamBackEnd {
 public:
  // Takes the SLAM side's latest response and applies it to the VIO map;
  // true when one was applied. Key frames the response corrects take the
  // SLAM side's pose (their velocity turns with it; velocities and biases
  // stay the VIO's) and become the fixed key frames; a key frame the VIO has
  // moved since it was sent takes the SLAM side's change on top of its
  // current pose instead. With useSlamResultsWhenReady, a response
  // answering an update older than the last two is applied only as far as
  // its alignment, as is one naming a key frame the VIO map no longer holds
  // (with a warning unless useSlamResultsWhenReady). `failed` is set when
  // the response delivered was a failed one (nothing is applied), or when a
  // waiting fetch finds the SLAM worker ended. With
  // useSlamResultsWhenReady responses are polled without waiting; without it
  // they are taken only when `wait` is set, and then waited for if a message
  // sent since the last response is still unanswered.
  virtual bool fetchResponses(slam::Map &map, bool wait, bool &failed) = 0;
  // Sends the key frames added since the last update (the last newest one
  // repeated) with their new map points, the step's frame set and the
  // collected absolute pose samples, which are consumed. The first
  // headingAlignmentStartKeyframes updates are withheld. True once a message
  // has been sent.
  virtual bool sendUpdates(const slam::Map &map, const std::shared_ptr<tracker::FrameSet> &frameSet,
                           AbsolutePoseTable &samples) = 0;
  // Both stay valid for the back end's lifetime.
  virtual const slam::VariableIdSet &sharedVariables() const = 0;
  virtual const std::vector<slam::VariableId> &fixedKeyFrames() const = 0;
  virtual ~SlamBackEnd();
};

// Copies the parameters; creates the SLAM side (createSyncSlam) and the
// channel.
std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters &parameters,
                                               slam::DebugPublisher *debugPublisher);
// The same over a given SLAM side.
std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters &parameters,
                                               std::unique_ptr<SyncSlam> slam);

}  // namespace aft
