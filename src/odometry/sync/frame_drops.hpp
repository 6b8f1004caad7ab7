// The sample synchroniser's account of the frame sets it received: how many
// it released for processing, and per cause how many it dropped or still
// holds. Kept by SampleSync, read through odometry::Control and
// api::InternalAPI by whoever must say why a run gave no output (the replay).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace odometry {

enum class FrameDropCause {
  // No IMU sample had arrived.
  NO_IMU,
  // The IMU time went back: frames wait for it to reach them again.
  IMU_TIME_WENT_BACK,
  // The frames are ahead of the IMU samples.
  FRAMES_AHEAD_OF_IMU,
  // Released slower than they came (too slow, or input too fast).
  TOO_SLOW,
  // Not after the previous frame's time.
  UNORDERED_TIME,
  NON_FINITE_TIME,
  // Thinned by the frame rate limiter.
  RATE_LIMITER,
};

struct FrameDrops {
  struct Cause {
    // Dropped, and still queued when the account was taken.
    uint64_t dropped = 0;
    uint64_t waiting = 0;
    // The cause in the words of its latest warning.
    std::string text;
  };

  uint64_t received = 0;
  uint64_t released = 0;
  std::map<FrameDropCause, Cause> causes;

  // The cause with the most frames dropped or waiting; causes.end() when none.
  std::map<FrameDropCause, Cause>::const_iterator mainCause() const {
    auto main = causes.end();
    for (auto it = causes.begin(); it != causes.end(); ++it) {
      if (main == causes.end() ||
          it->second.dropped + it->second.waiting > main->second.dropped + main->second.waiting) {
        main = it;
      }
    }
    return main;
  }
};

}  // namespace odometry
