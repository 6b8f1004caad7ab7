// Barometric altitude and the two barometer filters: the formula against the
// standard atmosphere, calibration timing, buffer thinning, and both Kalman
// filters against updates computed by hand, with the chi-square gate.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/debug_publisher.hpp"
#include "odometry/fusion/barometer_bias_kf.hpp"
#include "odometry/fusion/barometer_kf.hpp"
#include "odometry/fusion/barometer_state.hpp"
#include "parameters/parameters.hpp"

namespace barometer_filters_test {
namespace {

constexpr double CHI2_1 = 3.841458820694124;

odometry::BarometerSample pressure(double time, double hectopascals,
                                   std::optional<double> kelvins = std::nullopt) {
  odometry::BarometerSample sample;
  sample.time = time;
  sample.pressureHectopascals = hectopascals;
  sample.temperatureKelvins = kelvins;
  return sample;
}

odometry::AltitudeSample altitudeSample(double time, float altitude, double variance) {
  odometry::AltitudeSample sample;
  sample.time = time;
  sample.altitude = altitude;
  sample.variance = variance;
  return sample;
}

double standardAtmosphere(double hectopascals, double referenceHectopascals, double kelvins) {
  return (1 - std::pow(hectopascals / referenceHectopascals, 0.19026666907849246)) * kelvins /
         0.0065;
}

TEST(BarometerState, AltitudeFromTheBarometricFormula) {
  odometry::Parameters parameters;
  auto state = odometry::BarometerState::create(parameters);
  EXPECT_FALSE(state->addSample(pressure(0.0, 1013.25)));  // not calibrated
  state->setReference(0.0, 0.5);
  ASSERT_TRUE(state->isCalibrated());
  for (double p : {1013.25, 1000.0, 950.0, 900.0, 800.0}) {
    const auto altitude = state->addSample(pressure(1.0, p));
    ASSERT_TRUE(altitude);
    EXPECT_EQ(altitude->time, 1.0);
    EXPECT_EQ(altitude->variance, 0.0);
    EXPECT_NEAR(altitude->altitude, standardAtmosphere(p, 1013.25, 288.15), 1e-3) << p;
  }
  // 1013.25 hPa is sea level of the standard atmosphere (to float precision).
  EXPECT_EQ(state->addSample(pressure(1.0, 1013.25))->altitude, 0.0f);

  // A temperature seen once is used at the next calibration, with the new
  // reference altitude as offset.
  state->addSample(pressure(10.0, 990.0, 300.0));
  state->resetCalibration();
  EXPECT_FALSE(state->addSample(pressure(11.0, 990.0)));
  state->setReference(120.0, 11.5);
  const auto altitude = state->addSample(pressure(12.0, 900.0));
  ASSERT_TRUE(altitude);
  EXPECT_NEAR(altitude->altitude, 120.0 + standardAtmosphere(900.0, 990.0, 300.0), 1e-3);
}

TEST(BarometerState, CalibrationTiming) {
  odometry::Parameters parameters;
  auto state = odometry::BarometerState::create(parameters);
  // A reference with no pressure sample near it waits for one.
  state->setReference(50.0, 10.0);
  EXPECT_FALSE(state->addSample(pressure(11.3, 1000.0)));  // 1.3 s away
  EXPECT_FALSE(state->isCalibrated());
  auto altitude = state->addSample(pressure(11.2, 1000.0));  // 1.2 s away
  ASSERT_TRUE(altitude);
  EXPECT_NEAR(altitude->altitude, 50.0, 1e-4);

  // A reference 4.9 s after the calibration time is ignored, 5.1 s recalibrates.
  state->addSample(pressure(14.9, 1000.0));
  state->setReference(80.0, 14.9);
  EXPECT_NEAR(state->addSample(pressure(15.0, 1000.0))->altitude, 50.0, 1e-4);
  state->setReference(80.0, 15.1);
  EXPECT_NEAR(state->addSample(pressure(15.2, 1000.0))->altitude, 80.0, 1e-4);
}

class RecordingBarometerPublisher : public odometry::DebugPublisher {
 public:
  std::vector<Output> records;
  void publish(std::function<void(Output &)> record) override {
    records.emplace_back();
    record(records.back());
  }
};

TEST(BarometerState, PublishesTheStandardAtmosphereAltitude) {
  odometry::Parameters parameters;
  auto state = odometry::BarometerState::create(parameters);
  RecordingBarometerPublisher publisher;
  state->setDebugPublisher(&publisher);
  state->addSample(pressure(3.0, 900.0));
  ASSERT_EQ(publisher.records.size(), 1u);
  EXPECT_EQ(publisher.records[0].barometerTime, 3.0);
  EXPECT_NEAR(publisher.records[0].standardAtmosphereAltitude,
              standardAtmosphere(900.0, 1013.25, 288.15), 1e-6);
}

// Scalar Kalman update of the bias filter's tests, variances scaled by 100.
struct ScalarBias {
  double b;
  double p;
  bool apply(double y, double r, double gate = -1) {
    if (gate > 0 && y * y / (p + gate * r) > CHI2_1) return false;
    const double k = p / (p + r);
    b += k * y;
    p -= k * p;
    return true;
  }
};

TEST(BarometerBiasKf, AgainstAHandComputedUpdate) {
  odometry::Parameters parameters;
  auto filter = odometry::BarometerBiasKf::create(parameters);
  filter->predict(0.0);
  filter->addBarometerAltitude(altitudeSample(0.0, 10.0f, 0.0025));
  EXPECT_FALSE(filter->isReady());
  double h = 10.0;
  EXPECT_FALSE(filter->correct(h));
  filter->addReference(altitudeSample(0.02, 8.0f, 0.01));
  ASSERT_TRUE(filter->isReady());

  // The first pairing sets the bias and then updates with zero innovation.
  ScalarBias expected{2.0, 100 * 0.1 * 0.1};
  expected.apply(0.0, 100 * (0.0025 + 0.01));
  filter->predict(1.0);
  expected.p += 1.0 * 1.0 * 100 * 0.1 * 0.1;
  filter->addBarometerAltitude(altitudeSample(1.0, 10.5f, 0.0025));
  filter->addReference(altitudeSample(1.0, 8.0f, 0.01));
  expected.apply(10.5 - 8.0 - expected.b, 100 * (0.0025 + 0.01));
  h = 20.0;
  ASSERT_TRUE(filter->correct(h));
  EXPECT_NEAR(h, 20.0 - expected.b, 1e-12);
  const odometry::BarometerDebugState debug = filter->debugState();
  EXPECT_EQ(debug.time, 1.0);
  EXPECT_EQ(debug.referenceAltitude, 8.0);
  EXPECT_EQ(debug.barometerAltitude, 10.5);
  EXPECT_NEAR(debug.correctedAltitude, 10.5 - expected.b, 1e-12);
}

TEST(BarometerBiasKf, ThinsTheBufferToTwentyPerSecond) {
  odometry::Parameters parameters;
  auto filter = odometry::BarometerBiasKf::create(parameters);
  // Samples 0.04 s apart: every second one is dropped.
  for (int i = 0; i < 8; ++i) {
    filter->addBarometerAltitude(altitudeSample(0.04 * i, static_cast<float>(i), 0.0025));
    EXPECT_EQ(filter->debugState().barometerAltitude, (i / 2) * 2) << i;
  }
  // floor(1.2 / 0.05) + 2 = 26 entries: of 30 samples the oldest 4 are gone,
  // so a reference at the first one pairs with the fifth.
  auto ring = odometry::BarometerBiasKf::create(parameters);
  for (int i = 0; i < 30; ++i) {
    ring->addBarometerAltitude(altitudeSample(0.06 * i, static_cast<float>(i), 0.0025));
  }
  ring->addReference(altitudeSample(0.0, 0.0f, 0.01));
  double h = 0;
  ASSERT_TRUE(ring->correct(h));
  EXPECT_NEAR(h, -4.0, 1e-12);
}

TEST(BarometerBiasKf, PairsOnlyWithinTheMaximumSampleAge) {
  odometry::Parameters parameters;
  auto filter = odometry::BarometerBiasKf::create(parameters);
  filter->addBarometerAltitude(altitudeSample(0.0, 10.0f, 0.0025));
  filter->addReference(altitudeSample(1.3, 8.0f, 0.01));
  EXPECT_FALSE(filter->isReady());
  // The stored reference is tried again with every new barometer altitude.
  filter->addBarometerAltitude(altitudeSample(0.5, 11.0f, 0.0025));
  ASSERT_TRUE(filter->isReady());
  double h = 0;
  filter->correct(h);
  EXPECT_NEAR(h, -3.0, 1e-12);

  // The nearest of several buffered altitudes (the first on ties) is used.
  auto other = odometry::BarometerBiasKf::create(parameters);
  other->addBarometerAltitude(altitudeSample(0.0, 10.0f, 0.0025));
  other->addBarometerAltitude(altitudeSample(0.2, 12.0f, 0.0025));
  other->addReference(altitudeSample(0.1, 8.0f, 0.01));
  h = 0;
  other->correct(h);
  EXPECT_NEAR(h, -2.0, 1e-12);
}

TEST(BarometerBiasKf, GateAgainstChiSquareOneDegree) {
  odometry::Parameters parameters;
  parameters.odometry.barometerBiasGateFactor = 2.0;
  const double r = 100 * (0.0025 + 0.01);
  // After the first pairing (zero innovation) the variance is known; the
  // second reference's innovation sits just below and just above the gate.
  ScalarBias start{2.0, 1.0};
  start.apply(0.0, r);
  const double critical = std::sqrt(CHI2_1 * (start.p + 2.0 * r));
  for (double factor : {0.999, 1.001}) {
    SCOPED_TRACE(factor);
    auto filter = odometry::BarometerBiasKf::create(parameters);
    filter->addBarometerAltitude(altitudeSample(0.0, 10.0f, 0.0025));
    filter->addReference(altitudeSample(0.0, 8.0f, 0.01));
    const float reference = static_cast<float>(8.0 - factor * critical);
    filter->addReference(altitudeSample(0.0, reference, 0.01));
    ScalarBias expected = start;
    const bool accepted = expected.apply(10.0 - reference - expected.b, r, 2.0);
    EXPECT_EQ(accepted, factor < 1);
    double h = 0;
    filter->correct(h);
    EXPECT_NEAR(h, -expected.b, 1e-9);
  }
  // Without a gate every update applies.
  odometry::Parameters ungated;
  auto filter = odometry::BarometerBiasKf::create(ungated);
  filter->addBarometerAltitude(altitudeSample(0.0, 10.0f, 0.0025));
  filter->addReference(altitudeSample(0.0, 8.0f, 0.01));
  filter->addReference(altitudeSample(0.0, -92.0f, 0.01));
  ScalarBias expected = start;
  expected.apply(100.0, r);
  double h = 0;
  filter->correct(h);
  EXPECT_NEAR(h, -expected.b, 1e-9);
}

// The two-state filter's update, written out.
struct TwoState {
  Eigen::Vector2d x = Eigen::Vector2d::Zero();
  Eigen::Matrix2d p = Eigen::Vector2d(100 * 1e8, 100 * 0.01).asDiagonal();
  void apply(const Eigen::RowVector2d &h, double r, double y) {
    const double s = (h * p * h.transpose())(0) + r;
    const Eigen::Vector2d k = p * h.transpose() / s;
    x += k * y;
    p -= k * (h * p);
  }
};

TEST(BarometerKf, AgainstAHandComputedUpdate) {
  odometry::Parameters parameters;
  auto filter = odometry::BarometerKf::create(parameters);
  // Nothing counts before the first prediction.
  filter->addReference(altitudeSample(0.0, 50.0f, 1.0));
  filter->addBarometerAltitude(altitudeSample(0.0, 50.0f, 1.0));
  double a = 0;
  EXPECT_FALSE(filter->altitude(a));
  EXPECT_FALSE(filter->isStarted());

  TwoState expected;
  filter->predict(0.0);
  EXPECT_TRUE(filter->isStarted());
  filter->addReference(altitudeSample(0.0, 100.0f, 1.0));
  expected.x(0) = 100;
  expected.apply(Eigen::RowVector2d(1, 0), 100 * 1.0, 0.0);
  // The first barometric altitude after a reference sets the bias.
  filter->addBarometerAltitude(altitudeSample(0.0, 103.0f, 0.0025));
  expected.x(1) = 3;
  expected.apply(Eigen::RowVector2d(1, 1), 100 * 0.0025, 0.0);
  filter->predict(2.0);
  expected.p += 4.0 * Eigen::Matrix2d(Eigen::Vector2d(100 * 1.0, 100 * 0.01).asDiagonal());
  filter->addBarometerAltitude(altitudeSample(2.0, 104.0f, 0.0025));
  expected.apply(Eigen::RowVector2d(1, 1), 100 * 0.0025, 104.0 - expected.x.sum());
  filter->addReference(altitudeSample(2.0, 100.5f, 1.0));
  expected.apply(Eigen::RowVector2d(1, 0), 100 * 1.0, 100.5 - expected.x(0));

  ASSERT_TRUE(filter->altitude(a));
  EXPECT_NEAR(a, expected.x(0), 1e-9);
  double h = 104.0;
  ASSERT_TRUE(filter->correct(h));
  EXPECT_NEAR(h, 104.0 - expected.x(1), 1e-9);
  EXPECT_NEAR(filter->altitudeVariance(), expected.p(0, 0), 1e-9 * expected.p(0, 0));
  const odometry::BarometerDebugState debug = filter->debugState();
  EXPECT_EQ(debug.time, 2.0);
  EXPECT_EQ(debug.referenceAltitude, 100.5);
  EXPECT_EQ(debug.barometerAltitude, 104.0);
  filter->setAltitude(7.0);
  ASSERT_TRUE(filter->altitude(a));
  EXPECT_EQ(a, 7.0);
}

TEST(BarometerKf, ReferencesNeedTheBiasFilterSwitchAndPassTheGate) {
  odometry::Parameters parameters;
  parameters.odometry.useBarometerBiasFilter = false;
  auto off = odometry::BarometerKf::create(parameters);
  off->predict(0.0);
  off->addReference(altitudeSample(0.0, 100.0f, 1.0));
  double a = 0;
  EXPECT_FALSE(off->altitude(a));

  parameters.odometry.useBarometerBiasFilter = true;
  parameters.odometry.barometerBiasGateFactor = 1.0;
  auto gated = odometry::BarometerKf::create(parameters);
  gated->predict(0.0);
  gated->addBarometerAltitude(altitudeSample(0.0, 100.0f, 0.0025));
  gated->addReference(altitudeSample(0.0, 100.0f, 0.0025));
  ASSERT_TRUE(gated->altitude(a));
  const double before = a;
  const double variance = gated->altitudeVariance();
  // An innovation beyond the gate leaves the estimate; one inside moves it.
  const double critical = std::sqrt(CHI2_1 * (variance + 100 * 0.0025));
  gated->addReference(altitudeSample(0.0, static_cast<float>(100.0 + 1.01 * critical), 0.0025));
  gated->altitude(a);
  EXPECT_EQ(a, before);
  gated->addReference(altitudeSample(0.0, static_cast<float>(100.0 + 0.99 * critical), 0.0025));
  gated->altitude(a);
  EXPECT_GT(a, before);
}

}  // namespace
}  // namespace barometer_filters_test
