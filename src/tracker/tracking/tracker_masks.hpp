// Two track filters shared by the trackers: mask rectangles in which no
// feature may be tracked (status 9, masked), and the epipolar check of
// matches between two frames (status 7, epipolar).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/tracking/feature.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;
struct TrackerVisualization;

// Pixel bounds, all inclusive, in the tracking frame `camera`.
struct MaskRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::size_t camera = 0;
};

// Owned by each user of the masks; reset it to rebuild the rectangles.
struct TrackerMaskCache {
  bool built = false;
  std::vector<MaskRect> rectangles;
};

// The mask rectangles of the tracking frames from `trackerMasks` (per-camera
// groups separated by "_", fractions x0,y0,x1,y1 separated by ",") or, when
// that is empty, from `trackerMaskRectangles` for every camera. A null frame
// gets a warning and no rectangles. A malformed number is a
// std::invalid_argument (std::out_of_range beyond the double range).
std::vector<MaskRect> buildTrackerMasks(const std::vector<const Frame *> &frames,
                                        const odometry::Parameters &parameters);

// Builds the cache on first use, then marks every observation inside a
// rectangle of its camera as masked: both observations, or only the second
// one when mono tracks are kept.
void applyTrackerMasks(const std::vector<const Frame *> &frames, std::vector<Feature> &features,
                       TrackerMaskCache &cache, const odometry::Parameters &parameters);

// For every match i whose two statuses are tracked (1 or 2): pointsB[i] must lie
// within `epipolarThreshold` (720-line pixels) of the epipolar curve of
// pointsA[i] in frame B, else statusesB[i] (and, unless onlyB, statusesA[i])
// become 7. `curve` is work space. Rejected pairs are recorded in
// `visualization` when given and `debugEpipolarCurves` is 3.
void applyEpipolarCheck(const std::vector<Feature::Point> &pointsA,
                        const std::vector<Feature::Point> &pointsB, const Frame *frameA,
                        const Frame *frameB, std::vector<int> &statusesA,
                        std::vector<int> &statusesB, std::vector<Feature::Point> &curve,
                        const odometry::Parameters &parameters, bool onlyB,
                        TrackerVisualization *visualization);

}  // namespace tracker
