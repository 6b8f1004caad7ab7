/*
 * Checks the feedback controllers built by DynamicThreshold's factory functions. Each keeps an
 * exponent that starts at zero, and its value is a start value times a base raised to that
 * exponent. An update raises the exponent when the measurement reaches the target, lowers it when
 * it falls short, clamps it and returns the new value. The exponent carries over between calls, so
 * the order of updates within a test matters.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tracker/tracking/dynamic_threshold.hpp"

namespace {

using tracker::DynamicThreshold;

TEST(DynamicThreshold, FeatureDistanceOnA640x480Camera) {
  const odometry::Parameters parameters;
  auto distance = DynamicThreshold::createForFeatureDistance(640, 480, parameters);
  EXPECT_FLOAT_EQ(distance->value(), 32.016f);
  // Below the 200-track target: one step down.
  EXPECT_NEAR(distance->update(150), 32.016 / 1.3, 1e-4);
  for (int i = 0; i < 4; ++i) distance->update(150);
  EXPECT_NEAR(distance->value(), 32.016 * std::pow(1.3, -5), 1e-4);
  EXPECT_NEAR(distance->value(), 8.62, 0.005);
  // The exponent stays clamped at -5.
  EXPECT_NEAR(distance->update(150), 32.016 * std::pow(1.3, -5), 1e-4);
  // At the target it climbs by half a step, from the clamp.
  EXPECT_NEAR(distance->update(200), 32.016 * std::pow(1.3, -4.5), 1e-4);

  // A new controller starts from exponent 0 and not from the clamp, so one update at the target
  // gives 32.016 x 1.3^0.5 = 36.50.
  auto fresh = DynamicThreshold::createForFeatureDistance(640, 480, parameters);
  EXPECT_NEAR(fresh->update(200), 36.50, 0.005);
  // The width is the smaller side on a portrait camera.
  EXPECT_FLOAT_EQ(DynamicThreshold::createForFeatureDistance(480, 640, parameters)->value(),
                  32.016f);
}

TEST(DynamicThreshold, AtTargetAndNanStepUp) {
  odometry::Parameters parameters;
  auto gate = DynamicThreshold::create(parameters.odometry);
  EXPECT_FLOAT_EQ(gate->value(), 2.5f);
  EXPECT_FLOAT_EQ(gate->update(1.0f), 2.5f * std::pow(1.02f, 1.0f));
  // NaN steps up just as a measurement at the target does. The exponent goes 0, 1, 2 and then back
  // to 1 on 0.5, which falls short of the target.
  EXPECT_FLOAT_EQ(gate->update(std::numeric_limits<float>::quiet_NaN()),
                  2.5f * std::pow(1.02f, 2.0f));
  EXPECT_FLOAT_EQ(gate->update(0.5f), 2.5f * 1.02f);

  parameters.odometry.visualUpdateThresholdStart = 4.0;
  EXPECT_FLOAT_EQ(DynamicThreshold::create(parameters.odometry)->value(), 4.0f);
}

TEST(DynamicThreshold, ClampsOfEachController) {
  odometry::Parameters parameters;
  struct Case {
    const char *name;
    std::unique_ptr<DynamicThreshold> controller;
    float start, base, minExponent, maxExponent;
  };
  Case cases[] = {
      {"visual update", DynamicThreshold::create(parameters.odometry), 2.5f, 1.02f, -50, 20},
      {"fast", DynamicThreshold::createForFastThreshold(parameters.tracker), 10.0f, 1.02f, -30, 30},
      {"flow", DynamicThreshold::createForOpticalFlow(parameters.tracker), 0.001f, 1.1f, -20, 100},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    // 200 steps down go well past the lowest clamp, -50. The 400 steps up then cover the widest
    // range, 120 steps from -20 to 100 for flow.
    for (int i = 0; i < 200; ++i) c.controller->update(-1e9f);
    EXPECT_FLOAT_EQ(c.controller->value(), c.start * std::pow(c.base, c.minExponent));
    for (int i = 0; i < 400; ++i) c.controller->update(1e9f);
    EXPECT_FLOAT_EQ(c.controller->value(), c.start * std::pow(c.base, c.maxExponent));
  }
}

TEST(DynamicThreshold, TargetsFollowTheParameters) {
  odometry::ParametersTracker tracker;
  // FAST: target maxTracks x fastTargetFraction raw corners.
  tracker.maxTracks = 100;
  tracker.fastTargetFraction = 1.5f;
  auto fast = DynamicThreshold::createForFastThreshold(tracker);
  EXPECT_FLOAT_EQ(fast->update(149.0f), 10.0f / 1.02f);
  // Start again from 10: the first controller is already at exponent -1, so a step up there would
  // only return to 10 and not reach 10.2.
  fast = DynamicThreshold::createForFastThreshold(tracker);
  EXPECT_FLOAT_EQ(fast->update(150.0f), 10.0f * 1.02f);

  // Flow: 19 of 20 points tracked is at the 0.95 target and raises the threshold.
  auto flow = DynamicThreshold::createForOpticalFlow(odometry::ParametersTracker());
  EXPECT_FLOAT_EQ(flow->update(19.0f / 20.0f), 0.001f * 1.1f);
  EXPECT_FLOAT_EQ(flow->update(18.0f / 20.0f), 0.001f);
}

}  // namespace
