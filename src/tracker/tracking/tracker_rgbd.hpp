// The tracker variant for a colour camera with a depth camera (a frame pair
// of the frame-set layout). Tracks live in the colour camera and are followed
// there by pyramidal optical flow; their second observation is not searched
// for but computed: each point's 3-D position is read from the depth frame of
// the pair's second frame, moved into the depth camera and projected there.
// Track ids, limits, culling and removal are the driver's.
#pragma once

#include <memory>
#include <vector>

#include "tracker/tracking/feature.hpp"
#include "tracker/tracking/tracker.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;
struct TrackerVisualization;

class TrackerRgbd {
 public:
  virtual ~TrackerRgbd() = default;

  // `tracks` holds a copy of `previousTracks` (the colour camera's tracks as
  // after `previousFrameSet`, same order) and receives them followed into the
  // current frame set, with their depth-camera observations.
  virtual void track(const Tracker::Input &input, const FrameSet *previousFrameSet,
                     const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
                     TrackerVisualization *visualization) = 0;

  // Clears `candidates` and fills it with new corners of the colour frame, at
  // least `minDistance` pixels from the valid first points of
  // `previousTracks` and from each other, with their depth-camera
  // observations.
  virtual void createCandidates(const Tracker::Input &input,
                                const std::vector<Feature> &previousTracks,
                                std::vector<Feature> &candidates, int minDistance,
                                TrackerVisualization *visualization) = 0;

  // useSecondPair chooses the layout's pair of equally sized cameras over the
  // pair of differently sized ones. The parameters must outlive the tracker.
  static std::unique_ptr<TrackerRgbd> create(const odometry::Parameters &parameters,
                                             bool useSecondPair);
};

}  // namespace tracker
