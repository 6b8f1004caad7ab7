// The tracker variant for any number of cameras with images: follows each
// camera's tracks from its previous frame by pyramidal optical flow, then
// matches tracks between overlapping cameras inside the declared overlap
// regions; new corners are detected per camera, away from the regions that a
// lower-index camera already covers, and matched between cameras too.
// Track ids, limits, culling and removal are the driver's.
#pragma once

#include <cstddef>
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

class TrackerMulti {
 public:
  virtual ~TrackerMulti() = default;

  // Clears `tracks` and fills it with the tracks of `previousTracks` (per
  // tracking camera, as after that camera's frame in `previousFrameSets`)
  // followed into the current frames, camera by camera, then matched between
  // cameras. previousIndices[c][k] receives the position in `tracks` of
  // previousTracks[c][k]. A camera missing now or before drops its tracks.
  virtual void track(const Tracker::Input &input,
                     const std::vector<std::shared_ptr<const FrameSet>> &previousFrameSets,
                     const std::vector<std::vector<Feature>> &previousTracks,
                     std::vector<Feature> &tracks,
                     std::vector<std::vector<std::size_t>> &previousIndices,
                     TrackerVisualization *visualization) = 0;

  // Clears `candidates` and fills it with new corners of every present
  // camera, at least `minDistance` pixels from the first points of that
  // camera's `previousTracks` and from each other, matched between cameras.
  virtual void createCandidates(const Tracker::Input &input,
                                const std::vector<std::vector<Feature>> &previousTracks,
                                std::vector<Feature> &candidates, int minDistance,
                                TrackerVisualization *visualization) = 0;

  // createCandidates in two steps, so that a caller who needs only some of
  // the candidates matches only those: the detection (new corners, not yet
  // matched), then the matching of candidates[begin, end) between cameras.
  // Every candidate is matched on its own, so matching a list in parts gives
  // what matching it at once would (unless the flow threshold adapts, which
  // follows the share of points tracked in each part).
  virtual void detectCandidates(const Tracker::Input &input,
                                const std::vector<std::vector<Feature>> &previousTracks,
                                std::vector<Feature> &candidates, int minDistance,
                                TrackerVisualization *visualization) = 0;
  virtual void matchCandidates(const Tracker::Input &input, std::vector<Feature> &candidates,
                               std::size_t begin, std::size_t end) = 0;

  // One detector slot per tracking frame of `firstFrameSet`. `cameraPairs` is
  // kept by reference. The parameters must outlive the tracker.
  static std::unique_ptr<TrackerMulti> create(const FrameSet &firstFrameSet,
                                              const std::vector<OverlapRect> &cameraPairs,
                                              const odometry::Parameters &parameters);
};

}  // namespace tracker
