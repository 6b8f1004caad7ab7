// When the factor-graph VIO runs its image-based map points and trades
// updates with the SLAM side: on the key frames its frame-counted interval
// (keyframeCandidateInterval) picks, and also on any key frame after which
// the next one, a frame interval later, would fall more than MAX_UPDATE_GAP
// seconds after the last time. Counted in frames alone the cadence slows with
// the camera: an interval of 4 is 0.8 s at 5 Hz, too long for an
// 8-key-frame window to keep points seen twice, and the window diverges.
// One per caller; the caller's thread only.
#pragma once

namespace aft {

// Just over the 0.2 s that the presets' interval of 4 spans at 20 Hz, so that
// a 20 Hz camera keeps its frame-counted cadence, a 10 Hz one runs on every
// second frame and one at 6.7 Hz or slower on every frame.
constexpr double MAX_UPDATE_GAP = 0.21;

class UpdateCadence {
 public:
  // Whether the key frame at `time` (seconds) is due, `counted` saying
  // whether the interval picks it. The first call starts the clock.
  bool due(bool counted, double time) {
    if (!started_) {
      started_ = true;
      last_ = time;
      previous_ = time;
    }
    const double frameInterval = time - previous_;
    previous_ = time;
    const bool isDue = counted || time - last_ + frameInterval > MAX_UPDATE_GAP;
    if (isDue) last_ = time;
    return isDue;
  }

 private:
  bool started_ = false;
  // Times of the last due key frame and of the previous call.
  double last_ = 0.0;
  double previous_ = 0.0;
};

}  // namespace aft
