/*
 * Turns tracked pixels into viewing rays and judges, from the share that kept their direction,
 * whether the image stands still and for how long. update() fills currentRays_, one map per frame,
 * and status() matches them by track id against referenceRays_. The verdict must come before the
 * swap, because the swap leaves the old reference maps in currentRays_.
 */
#include "odometry/tracking/visual_stationarity.hpp"

#include <cmath>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"

namespace odometry {

VisualStationarity::Result VisualStationarity::update(
    const std::vector<tracker::Feature> &tracks, const std::vector<const tracker::Frame *> &frames,
    double time) {
  currentRays_.resize(frames.size());
  for (TrackRayMap &map : currentRays_) map.clear();
  Eigen::Vector3d ray;
  for (const tracker::Feature &track : tracks) {
    if (!tracker::isValidStatus(track.status[0])) continue;
    // A negative index wraps to a huge one and fails the same way.
    const std::size_t frameIndex = static_cast<std::size_t>(track.cameraIndex[0]);
    const tracker::Frame *frame = frames.at(frameIndex);
    if (frame == nullptr) continue;
    const tracker::Feature::Point &pixel = track.point[0];
    if (!frame->camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) continue;
    currentRays_[frameIndex].insert(
        track.id,
        {static_cast<float>(ray.x()), static_cast<float>(ray.y()), static_cast<float>(ray.z())});
  }

  Result result;
  result.status = status(frames.size());
  if (result.status != STILL) {
    referenceTime_ = time;
    // The current maps are emptied at the next call, so handing them over
    // is as good as copying them.
    if (referenceRays_.size() != currentRays_.size()) {
      // A changed frame count takes over every map, empty ones included, so no old rays survive
      // it.
      referenceRays_.resize(currentRays_.size());
      for (std::size_t i = 0; i < currentRays_.size(); ++i) referenceRays_[i].swap(currentRays_[i]);
    } else {
      for (std::size_t i = 0; i < currentRays_.size(); ++i) {
        if (!currentRays_[i].empty()) referenceRays_[i].swap(currentRays_[i]);
      }
    }
  }
  // A reference renewed just now gives a difference of zero. With a duration of 0.5 and a
  // reference taken at 10.0, still frame sets count as stationary from 10.5 on.
  result.stationary =
      time - referenceTime_ >= static_cast<double>(parameters_.odometry.visualStillDuration);
  return result;
}

std::int32_t VisualStationarity::status(std::size_t frameCount) const {
  if (referenceRays_.empty() || frameCount == 0) return UNDECIDED;
  const ParametersTracker &p = parameters_.tracker;
  const float minCos = std::cos(static_cast<float>(p.visualStationarityAngle * M_PI / 180.0));
  int matched = 0;
  int still = 0;
  for (std::size_t i = 0; i < currentRays_.size(); ++i) {
    // A frame that has no reference yet (a camera that appeared while the
    // image was still) has nothing to match.
    if (i >= referenceRays_.size()) continue;
    const TrackRayMap &reference = referenceRays_[i];
    for (const TrackRayMap::Entry &entry : currentRays_[i].entries()) {
      const TrackRayMap::Ray *old = reference.find(entry.id);
      if (old == nullptr) continue;
      ++matched;
      const TrackRayMap::Ray &r = entry.ray;
      // This is the cosine of the turn only for unit-length rays.
      const float dot = r[0] * (*old)[0] + r[1] * (*old)[1] + r[2] * (*old)[2];
      if (dot >= minCos) ++still;
    }
  }
  if (matched == 0) return UNDECIDED;
  // Matches are pooled over the frames. With maxTracks 200 and a fraction of 0.25, 49 matches are
  // too few to judge and 50 suffice.
  if (static_cast<float>(p.maxTracks) * p.visualStationarityMinFeatureFraction >
      static_cast<float>(matched)) {
    return UNDECIDED;
  }
  return static_cast<float>(still) / static_cast<float>(matched) >= p.visualStationarityStillRatio
             ? STILL
             : MOVING;
}

void VisualStationarity::reset() {
  // The vector keeps its length, so the next verdict is undecided through the matched == 0 test in
  // status().
  for (TrackRayMap &map : referenceRays_) map.clear();
}

}  // namespace odometry
