// What a new key frame brings along for map-point creation: the tracks the
// visual tracker followed up to it and their descriptors. The descriptor
// tracker's output is this record's track part as it stands (entry i of the
// descriptor store belongs to track i); the factor-graph back end's key-frame
// creator fills the same record from the VIO tracks.
//
// A plain record owned by whoever builds it; the frame set is not owned.
#pragma once

#include <cstdint>

#include "tracker/tracking/descriptor_tracker.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

struct KeyFrameInput {
  const tracker::FrameSet *frameSet = nullptr;
  // features: the tracks (slot 0 and 1 observations, slot-0 depth, key-point
  // indices); descriptors: their descriptor store.
  tracker::DescriptorTracker::Output tracks;
  // Copied from the frame set (FrameSet::index).
  int32_t tag = 0;
};

}  // namespace slam
