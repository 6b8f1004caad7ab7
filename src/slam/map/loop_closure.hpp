// An accepted loop closure, keyed in the map by (from, to) key-frame ids.
// Plain record owned by the map.
#pragma once

#include <cstdint>

#include "slam/map/key_frame_link.hpp"
#include "util/se3.hpp"

namespace slam {

struct LoopClosure {
  // The newer key frame, the one that found the closure.
  int32_t fromKeyFrame = 0;
  // The older key frame it was matched to.
  int32_t toKeyFrame = 0;
  // The newer key frame relative to the older one: to.pose^-1 * from.pose.
  // The identity until set.
  util::SE3d pose;
  // As in an odometry link: orientation block, then position block.
  PoseCovariance covariance{};
  // Robust weight; one double that optimisers register as a parameter block.
  // Not stored in the map file (reads back as 1).
  double weight = 1.0;
};

}  // namespace slam
