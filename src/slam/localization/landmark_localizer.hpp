// Places the map in the frame of visual markers: once enough usable marker
// observations have accumulated, the first alignment moves every key frame so
// that the newest one agrees with a marker's known world pose; from then on
// (and right after it) a whole-map optimisation with landmarks keeps the map
// consistent with the markers. Consecutive failed optimisations are counted so
// that the SLAM pipeline can start over.
//
// Ownership: keeps references to the SLAM settings and the loop-closure
// optimiser, which must outlive it. SLAM thread only.
#pragma once

#include <memory>

#include "slam/loop_closure/re_recognition.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class LoopClosureOptimizer;
class Map;

class LandmarkLocalizer {
 public:
  virtual ~LandmarkLocalizer();
  // Set by the first successful localisation, then kept.
  virtual bool isLocalized() const = 0;
  // Localises the map's pending key frame (which must exist). False when it
  // has no usable marker observation, when the first alignment lacks
  // observations (`markerLocalizationMinObservations` usable ones over the
  // committed key frames) or when the landmark optimisation fails (counted).
  // `result`'s key-frame pointer is cleared.
  virtual bool localize(Map &map, ReRecognition::Result &result) = 0;
  // True once `markerRelocalizationInterval` (0: never) optimisations in a
  // row have failed and the map has a committed key frame; the count then
  // starts again.
  virtual bool failureLimitReached(const Map &map) = 0;
};

std::unique_ptr<LandmarkLocalizer> createLandmarkLocalizer(
    const odometry::ParametersSlam &parameters, LoopClosureOptimizer &optimizer);

}  // namespace slam
