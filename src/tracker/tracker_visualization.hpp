// Visualisation output that the trackers fill for a frame set.
#pragma once

#include <vector>

#include "tracker/feature.hpp"

namespace tracker {

struct TrackerVisualization {
  // Epipolar curves, three parallel lists: points in frame A, their matches in
  // frame B and the curve of each frame-A point in frame B.
  std::vector<Feature::Point> epipolarPointsA;
  std::vector<Feature::Point> epipolarPointsB;
  std::vector<std::vector<Feature::Point>> epipolarCurves;
};

}  // namespace tracker
