// Rejects frame sets whose camera images repeat the previous ones (a stalled
// driver, a repeated buffer), so that they never reach tracking and the
// visual update as if the device had stood still. When only some cameras
// repeat, the set is accepted and each camera unchanged for longer than
// unchangedCameraTimeout is cut out: its observations leave the state index
// (and tracker control forgets its stillness reference), or, with
// allowPartialFrameSets, its frame is emptied in the set.
//
// Sets that carry tracker images are compared image by image; otherwise the
// tracking-camera frames are compared through their pyramids (built here when
// missing, so that the tracker reuses them). An unchanged set is still
// accepted once more than duplicateFrameMaxSkip seconds passed since the last
// accepted one (<= 0: never).
//
// Owned by the odometry session; the parameters must outlive it and are read
// on every call. Runs on the session's thread.
#pragma once

#include <memory>

namespace tracker {
class FrameSet;
}

namespace odometry {

class EKFStateIndex;
class TrackerControl;
struct Parameters;

class DuplicateFrameCheck {
 public:
  virtual ~DuplicateFrameCheck();

  // True when the frame set is to be processed. May change the set (drop
  // mode), the state index and the tracker control as described above.
  virtual bool acceptFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet,
                              EKFStateIndex &store, TrackerControl &trackerControl) = 0;

  static std::unique_ptr<DuplicateFrameCheck> create(const Parameters &parameters);
};

}  // namespace odometry
