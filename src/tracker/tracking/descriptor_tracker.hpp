// Descriptor tracking: follows the binary-descriptor key points that arrive
// with the frames (ORB or FREAK) from one frame set to the next and between
// the cameras of a frame set, by descriptor matching near a predicted
// position. The alternative to optical flow for frame sets with a descriptor
// mode (FrameSet::extraListMode).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tracker/image/frame_set_config.hpp"
#include "tracker/tracking/descriptor_store.hpp"
#include "tracker/tracking/feature.hpp"

namespace odometry {
class DebugAPI;
struct Parameters;
}  // namespace odometry

namespace tracker {

class Frame;
struct TrackerVisualization;

// FrameSetConfig::EXTRA_LIST_ORB (1) or EXTRA_LIST_FREAK (2).
using FrameDescriptorKind = std::int32_t;

class DescriptorTracker {
 public:
  // (source points, their track ids, frame A, frame B, flag A, flag B,
  // output): replaces the output by one predicted position in frame B per
  // source point, in order. The flags pick the poses at which the caller takes
  // the frames: (1, 0) from the previous frame set, (0, 0) within one set.
  using PointPredictor =
      std::function<void(const std::vector<Feature::Point> &, const std::vector<int> &,
                         const Frame &, const Frame &, int, int, std::vector<Feature::Point> &)>;

  struct Output {
    // Tracks observed in the frame set, ascending by id.
    std::vector<Feature> features;
    // Entry k holds the descriptors of features[k].
    slam::DescriptorStore descriptors;
  };

  // Kind 1 makes the ORB tracker, kind 2 the FREAK tracker; any other kind is
  // "Quorvex error: Unknown FrameDescriptorKind.". Mode 1 (odometry) culls by
  // image region with `descriptorFeaturesVio`, mode 0 (SLAM) youngest first
  // with `descriptorFeaturesSlam`. `framePairs` index the tracking-frame list
  // given to process; the pair (t, s) with s < t matches frame s into frame t.
  // The parameter block must outlive the tracker.
  static std::unique_ptr<DescriptorTracker> create(FrameDescriptorKind kind, int mode,
                                                   const std::vector<OverlapRect> &framePairs,
                                                   const odometry::Parameters &parameters);

  virtual ~DescriptorTracker();

  // Tracks one frame set. `frames` are its tracking frames
  // (FrameSet::getTrackingFrames), `frameSetIndex` its FrameSet::index.
  // Overwrites the output; fills `visualization` when given. Bad frames, a
  // camera count or frame pair beyond the frames, and an empty predictor when
  // a matching pass must run are refused before anything changes; on any
  // error the tracker keeps the state of the previous call.
  virtual void process(const std::vector<const Frame *> &frames, const PointPredictor &predictor,
                       int frameSetIndex, Output &output, TrackerVisualization *visualization) = 0;

  // Not owned; null disconnects.
  virtual void connectDebugAPI(odometry::DebugAPI *debugApi) = 0;
};

}  // namespace tracker
