// The debug interface that the tracker control hands to the trackers. The
// engine ships no implementation; an embedding application may provide one.
#pragma once

#include <vector>

#include "tracker/tracking/feature.hpp"

namespace odometry {

class DebugAPI {
 public:
  virtual ~DebugAPI() = default;
  // Receives the tracks of one frame set; called on the tracking thread.
  virtual void publishTracks(const std::vector<tracker::Feature> &tracks) = 0;
};

}  // namespace odometry
