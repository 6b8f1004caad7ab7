// A small feedback controller that keeps a measured quantity near a target by
// moving a threshold geometrically: every observation steps an exponent down
// (observation below target) or up (at or above target, also NaN), clamps it,
// and the threshold is scale * base^exponent.
#pragma once

#include <memory>

namespace odometry {
struct Parameters;
struct ParametersOdometry;
struct ParametersTracker;
}  // namespace odometry

namespace tracker {

class DynamicThreshold {
 public:
  virtual ~DynamicThreshold() = default;

  // Feeds one observation; returns the new threshold.
  virtual float update(float observation) = 0;
  // The current threshold (scale before the first update).
  virtual float value() const = 0;

  // Visual-update gate, starting at `visualUpdateThresholdStart`.
  static std::unique_ptr<DynamicThreshold> create(const odometry::ParametersOdometry &parameters);
  // Minimum distance between features of a width x height camera, driven by
  // the track count toward `maxTracks`.
  static std::unique_ptr<DynamicThreshold> createForFeatureDistance(
      int width, int height, const odometry::Parameters &parameters);
  // FAST intensity threshold, driven by the raw corner count.
  static std::unique_ptr<DynamicThreshold> createForFastThreshold(
      const odometry::ParametersTracker &parameters);
  // Minimum-eigenvalue threshold of the optical flow, driven by the tracked ratio.
  static std::unique_ptr<DynamicThreshold> createForOpticalFlow(
      const odometry::ParametersTracker &parameters);
};

}  // namespace tracker
