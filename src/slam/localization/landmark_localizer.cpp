/*
 * Aligns the map with visual markers and then refines it with the landmark optimisation. Until the
 * first success, localize shifts the key frames rigidly so that the pending one matches a marker
 * observation; afterwards it goes straight to the optimiser. failures_ links the two main methods:
 * localize counts or clears it, and failureLimitReached reads it and restarts the count.
 */
#include "slam/localization/landmark_localizer.hpp"

#include <cstdint>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"

namespace slam {
namespace {

uint64_t usableLandmarkCount(const Map &map, int32_t keyFrameId) {
  uint64_t count = 0;
  for (const LandmarkObservation &observation : map.landmarkObservations(keyFrameId)) {
    if (observation.usable) ++count;
  }
  return count;
}

class LandmarkLocalizerImpl : public LandmarkLocalizer {
 public:
  LandmarkLocalizerImpl(const odometry::ParametersSlam &parameters,
                        LoopClosureOptimizer &optimizer)
      : parameters_(parameters), optimizer_(optimizer) {}

  bool isLocalized() const override { return localized_; }

  bool localize(Map &map, ReRecognition::Result &result) override {
    result.keyFrame = nullptr;
    KeyFrame *pending = map.pendingKeyFrame();
    QUORVEX_ASSERT(pending != nullptr);
    // Seeing no marker is not a failed optimisation, so failures_ stays as it is.
    if (usableLandmarkCount(map, pending->id) == 0) return false;

    if (!localized_) {
      uint64_t committed = 0;
      for (const auto &entry : map.keyFrames()) committed += usableLandmarkCount(map, entry.first);
      if (committed < parameters_.markerLocalizationMinObservations) return false;
      // The first observation decides, usable or not.
      const LandmarkObservation &observation = *map.landmarkObservations(pending->id).begin();
      const Landmark &landmark = map.landmark(observation.landmarkId);
      const util::SE3d cameraToWorld = landmark.pose * observation.pose;
      // Multiplying the old pending pose by this correction gives cameraToWorld exactly. It is
      // computed before the pending pose changes, so the committed key frames below move by the
      // same amount.
      const util::SE3d correction = cameraToWorld * pending->pose.inverse();
      pending->pose = (correction * pending->pose).normalized();
      for (auto &entry : map.keyFrames()) entry.second.pose = correction * entry.second.pose;
    }

    if (!optimizer_.optimizeWithLandmarks(map, *pending, result.stats)) {
      ++failures_;
      return false;
    }
    failures_ = 0;
    // Set only after the optimiser succeeds, so a failed first attempt repeats the alignment on
    // the next call.
    localized_ = true;
    return true;
  }

  bool failureLimitReached(const Map &map) override {
    if (map.keyFrameCount() == 0) return false;
    const uint64_t limit = parameters_.markerRelocalizationInterval;
    if (limit == 0 || failures_ < limit) return false;
    failures_ = 0;
    return true;
  }

 private:
  const odometry::ParametersSlam &parameters_;
  LoopClosureOptimizer &optimizer_;
  uint64_t failures_ = 0;
  bool localized_ = false;
};

}  // namespace

LandmarkLocalizer::~LandmarkLocalizer() = default;

std::unique_ptr<LandmarkLocalizer> createLandmarkLocalizer(
    const odometry::ParametersSlam &parameters, LoopClosureOptimizer &optimizer) {
  return std::make_unique<LandmarkLocalizerImpl>(parameters, optimizer);
}

}  // namespace slam
