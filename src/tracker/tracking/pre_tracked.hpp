// The tracker variant for frames whose features were tracked by the caller:
// each frame carries (feature id, x, y) records, and the caller's id ties the
// observations together. A track continues while its id is listed in the
// current frame, and every listed id that no track carries becomes a
// candidate. Nothing is detected or followed in pixels. With a depth-carrying
// frame the depth at each position is stored with the feature.
#pragma once

#include <memory>
#include <vector>

#include "tracker/tracking/feature.hpp"
#include "tracker/tracking/tracker.hpp"

namespace tracker {

class FrameSet;
struct TrackerVisualization;

class PreTracked {
 public:
  virtual ~PreTracked() = default;

  // `tracks` holds the previous tracks (same order) and receives their
  // positions in the current frame: status 1 for an id listed again, 3 for
  // one that is missing. Tracks whose first status is not valid are left
  // alone, and so is the whole list when the frame lists no features (or is
  // a depth frame without depth). The other arguments are not used.
  virtual void track(const Tracker::Input &input, const FrameSet *previousFrameSet,
                     const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
                     TrackerVisualization *visualization) = 0;

  // Replaces `candidates` by one record per listed feature whose id no track
  // of the last `track` call carried (lost ones included), shuffled by a
  // generator of fixed seed. Call after `track` on the same frame set. The
  // tracks, the distance and the visualisation are not used.
  virtual void createCandidates(const Tracker::Input &input, const std::vector<Feature> &tracks,
                                std::vector<Feature> &candidates, int minDistance,
                                TrackerVisualization *visualization) = 0;

  static std::unique_ptr<PreTracked> create(const FrameSet &firstFrameSet);
};

}  // namespace tracker
