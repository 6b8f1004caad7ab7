/*
 * Implements one exponent-driven controller and four factories that differ only in the values they
 * pass to it. An update compares the observation with the target, moves and clamps the exponent,
 * then recomputes the threshold from scale and base. Only the exponent changes after construction,
 * so a threshold depends on the earlier observations of its own instance.
 */
#include "tracker/tracking/dynamic_threshold.hpp"

#include <algorithm>
#include <cmath>

#include "parameters/parameters.hpp"

namespace tracker {
namespace {

class DynamicThresholdImpl : public DynamicThreshold {
 public:
  DynamicThresholdImpl(float scale, float target, float stepBelow, float stepAtOrAbove,
                       float minExponent, float maxExponent, float base)
      : scale_(scale),
        target_(target),
        stepBelow_(stepBelow),
        stepAtOrAbove_(stepAtOrAbove),
        minExponent_(minExponent),
        maxExponent_(maxExponent),
        base_(base) {}

  float update(float observation) override {
    // A NaN observation compares false and so steps up.
    const float step = target_ > observation ? stepBelow_ : stepAtOrAbove_;
    exponent_ = static_cast<float>(static_cast<double>(exponent_) + static_cast<double>(step));
    // Without the limits, a long run on one side of the target would need as long a run back
    // before the threshold recovered.
    if (exponent_ < minExponent_) exponent_ = minExponent_;
    if (exponent_ > maxExponent_) exponent_ = maxExponent_;
    return value();
  }

  float value() const override { return scale_ * std::pow(base_, exponent_); }

 private:
  float exponent_ = 0.0f;
  float scale_;
  float target_;
  float stepBelow_;
  float stepAtOrAbove_;
  float minExponent_;
  float maxExponent_;
  float base_;
};

}  // namespace

std::unique_ptr<DynamicThreshold> DynamicThreshold::create(
    const odometry::ParametersOdometry &parameters) {
  // Keeps the gate between about 0.37 (1.02^-50) and 1.49 (1.02^20) times its start value.
  return std::make_unique<DynamicThresholdImpl>(
      static_cast<float>(parameters.visualUpdateThresholdStart), 1.0f, -1.0f, 1.0f, -50.0f, 20.0f,
      1.02f);
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::createForFeatureDistance(
    int width, int height, const odometry::Parameters &parameters) {
  // Relative to the shorter image side: 640 x 480 with a setting of 0.05 starts at 24 pixels.
  // Spacing tightens by whole steps but relaxes by half steps.
  const double scale = std::min(width, height) * parameters.tracker.minFeatureDistance;
  return std::make_unique<DynamicThresholdImpl>(static_cast<float>(scale),
                                                static_cast<float>(parameters.tracker.maxTracks),
                                                -1.0f, 0.5f, -5.0f, 5.0f, 1.3f);
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::createForFastThreshold(
    const odometry::ParametersTracker &parameters) {
  return std::make_unique<DynamicThresholdImpl>(
      static_cast<float>(parameters.fastThreshold),
      static_cast<float>(parameters.maxTracks) * parameters.fastTargetFraction, -1.0f, 1.0f, -30.0f,
      30.0f, 1.02f);
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::createForOpticalFlow(
    const odometry::ParametersTracker &parameters) {
  // The range is lopsided: 1.1^-20 is about 0.15, while 1.1^100 is about 13,800 times the start
  // value.
  return std::make_unique<DynamicThresholdImpl>(
      static_cast<float>(parameters.flowMinEigenThreshold), parameters.flowTargetTrackedRatio,
      -1.0f, 1.0f, -20.0f, 100.0f, 1.1f);
}

}  // namespace tracker
