// Debugging hook that the VIO control can connect to the trackers: they hand
// it their track lists when asked to by the parameters.
#pragma once

#include <vector>

#include "tracker/feature.hpp"

namespace odometry {

class DebugAPI {
 public:
  virtual ~DebugAPI() = default;

  virtual void publishTracks(const std::vector<tracker::Feature> &tracks) = 0;
};

}  // namespace odometry
