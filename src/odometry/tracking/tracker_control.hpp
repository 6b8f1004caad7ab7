// The one place where an odometry back end hands a frame set to the feature
// tracker. Per frame set, apply picks the tracking frames, builds the flow
// prediction from the back end's poses (or the extrinsics), runs the
// descriptor tracker (frame sets with a descriptor mode) or the optical-flow
// tracker, decides whether the image stands still and reports the tracks.
//
// Each back end owns one; the trackers are made on first use and live as long
// as it. The camera overlaps are taken from the first frame set and kept (a
// later change of camera layout is not picked up). The parameters and the
// debug interface are borrowed and must outlive it. Runs on the back end's
// thread; takes no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/tracking/descriptor_store.hpp"
#include "tracker/tracking/feature.hpp"

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugAPI;
class OpticalFlowPredictorCallbacks;
struct Parameters;

class TrackerControl {
 public:
  // Filled by the caller before each apply.
  struct Input {
    // Height of the camera above a horizontal ground plane, metres: rays
    // pointing down end on that plane, the others that far away.
    bool hasAltitude = false;
    double altitude = 0;
  };

  // Written by apply; the caller keeps it and reuses it from frame to frame.
  struct Output {
    std::vector<tracker::Feature> tracks;
    // Descriptor tracking: entry k holds the descriptors of tracks[k]; empty
    // otherwise.
    slam::DescriptorStore descriptors;
    // VisualStationarity status: 0 still, 1 undecided, 2 moving.
    std::int32_t visualStationarity = 1;
    // Still for at least visualStillDuration.
    bool visuallyStationary = false;
    // Input time of this frame set minus that of the previous one; 0 on the
    // first.
    double frameInterval = 0;

    // Empties the tracks and the descriptors.
    void clear();
  };

  virtual ~TrackerControl();

  // Tracks one frame set. The callbacks are borrowed for the call. Errors of
  // the trackers propagate; with useUprightStereoRansac a frame set without
  // tracking frames is std::out_of_range.
  virtual void apply(const OpticalFlowPredictorCallbacks &callbacks,
                     const std::shared_ptr<tracker::FrameSet> &frameSet, const Input &input,
                     Output &output) = 0;
  // The optical-flow tracker drops the track before its next frame set;
  // nothing before that tracker exists.
  virtual void discardTrack(int trackId) = 0;
  // The next frame set is undecided and becomes the stillness reference.
  virtual void resetStationarity() = 0;
  // Handed to the existing trackers and to those made later; null
  // disconnects.
  virtual void setDebugPublisher(DebugAPI *debugApi) = 0;

  static std::unique_ptr<TrackerControl> create(const Parameters &parameters);
};

}  // namespace odometry
