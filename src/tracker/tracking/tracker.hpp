// The tracker driver: turns the stream of frame sets into feature tracks.
// For each frame set it continues the existing tracks into the new frames
// (through the tracker variant that suits the frame-set layout), rejects bad
// ones (tracking area, masks, RANSAC, duplicates, culling), hands out the
// survivors and tops its list up with new corners for the next frame set.
//
// New tracks reach the output from the frame set after their detection, with
// age 1. The first frame set after creation or reset only starts the
// bookkeeping. Used by one thread at a time; takes no locks.
#pragma once

#include <memory>
#include <vector>

#include "tracker/image/frame_set_config.hpp"
#include "tracker/tracking/feature.hpp"
#include "tracker/tracking/optical_flow.hpp"
#include "tracker/tracking/ransac_result.hpp"

namespace odometry {
class DebugAPI;
struct Parameters;
}  // namespace odometry

namespace tracker {

class FrameSet;

constexpr int TRACK_STATUS_COUNT = 10;
// Display names of the track status values (Feature::status), each padded
// with blanks to 20 characters.
extern const char *const TRACK_STATUS_NAMES[TRACK_STATUS_COUNT];

class Tracker {
 public:
  // Everything is borrowed for the call.
  struct Input {
    std::shared_ptr<const FrameSet> frameSet;
    // Overlapping tracking-frame pairs: `first` and `second` are positions in
    // the frame set's tracking frames, the region lies in the second one's
    // image. Made once by the caller; the multi-camera tracker keeps a
    // reference to the list of its first input, which must outlive it.
    const std::vector<OverlapRect> *cameraPairs = nullptr;
    // Seeds the optical flow; may be empty when flow prediction is off.
    const FlowPredictor *flowPredictor = nullptr;
    // Earlier and current pose for the outlier rejection; may be null.
    const CameraPosePair *posePrior = nullptr;
  };

  virtual ~Tracker() = default;

  // `out` receives this frame set's tracks.
  virtual void process(const Input &input, std::vector<Feature> &out) = 0;
  // Removes the track before the next frame set is tracked; false when the id
  // was already pending.
  virtual bool dropTrack(int id) = 0;
  // Not owned; may be null.
  virtual void connectDebugAPI(odometry::DebugAPI *debugApi) = 0;
  // Forgets the variant, the tracks and the track ids; the random generator
  // and the debug interface stay.
  virtual void reset() = 0;

  // The parameters must outlive the tracker. A negative `maxTracks` is a
  // std::length_error.
  static std::unique_ptr<Tracker> create(const odometry::Parameters &parameters);
};

}  // namespace tracker
