// The tracker variant for frame sets that carry their pixels as the set's two
// tracker images (FrameSet::images: the primary image and an optional
// secondary one). It never touches pixels itself: the images detect and
// follow points (camera, pre-tracked, colour-plus-depth or front-end images
// alike). One camera, or two where each track's second observation lives in
// the secondary image, found there from the primary image of the same frame
// set or, with `trackSecondCameraTemporally`, from the previous secondary.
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

class TrackerLegacy {
 public:
  virtual ~TrackerLegacy() = default;

  // `tracks` holds a copy of `previousTracks` (same order) and receives their
  // observations in the current frame set: first observation in camera 0,
  // second (when there is a secondary image and the first succeeded) in
  // camera 1.
  virtual void track(const Tracker::Input &input, std::shared_ptr<const FrameSet> previousFrameSet,
                     const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
                     TrackerVisualization *visualization) = 0;

  // Replaces `candidates` by the primary image's new corners (away from the
  // valid first points of `previousTracks` by `minDistance` pixels), with
  // their second observations when there is a secondary image.
  virtual void createCandidates(const Tracker::Input &input,
                                const std::vector<Feature> &previousTracks,
                                std::vector<Feature> &candidates, int minDistance,
                                TrackerVisualization *visualization) = 0;

  // `cameraCount` is the number of tracking frames of the first frame set
  // (one or two). The parameters must outlive the tracker.
  static std::unique_ptr<TrackerLegacy> create(std::size_t cameraCount,
                                               const odometry::Parameters &parameters);
};

}  // namespace tracker
