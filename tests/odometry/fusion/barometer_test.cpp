// Barometer fusion: what reaches the synchronised sample with and without
// the bias filter and the barometer state, the reference modes and reset.
#include <gtest/gtest.h>

#include <optional>

#include "odometry/fusion/barometer.hpp"
#include "odometry/fusion/fusion_recording_publisher.hpp"
#include "parameters/parameters.hpp"

namespace barometer_test {
namespace {

using odometry::AltitudeSample;
using odometry::SyncedSample;

SyncedSample altitudeSample(double time, float altitude, double variance = 0.3) {
  SyncedSample s;
  s.imu.time = time;
  s.altitude = AltitudeSample{time, altitude, variance};
  return s;
}

SyncedSample pressureSample(double time, double hectopascals) {
  SyncedSample s;
  s.imu.time = time;
  s.barometer = odometry::BarometerSample{time, hectopascals, std::nullopt};
  return s;
}

TEST(Barometer, NothingWrittenWithoutAltitudes) {
  for (const bool biasFilter : {true, false}) {
    odometry::Parameters parameters;
    parameters.odometry.useBarometerBiasFilter = biasFilter;
    const auto barometer = odometry::Barometer::create(parameters);
    SyncedSample s;
    s.imu.time = 1.0;
    barometer->process(s);
    EXPECT_FALSE(s.barometerBiasKfAltitude);
    // An uncalibrated barometer state gives no altitude either.
    SyncedSample p = pressureSample(1.1, 1000.0);
    barometer->process(p);
    EXPECT_FALSE(p.barometerBiasKfAltitude);
    EXPECT_FALSE(barometer->lastCorrectedAltitude());
  }
}

TEST(Barometer, BiasFilterCorrectsOnceReady) {
  const odometry::Parameters parameters;
  const auto barometer = odometry::Barometer::create(parameters);
  EXPECT_FALSE(barometer->hasReference());
  for (int i = 0; i < 5; ++i) {
    SyncedSample s = altitudeSample(0.1 * i, 250.0f);
    barometer->process(s);
    EXPECT_FALSE(s.barometerBiasKfAltitude) << i;
  }
  // The reference pairs with the buffered altitude at 0.4 s: bias 150 m.
  barometer->addAltitudeReference(100.0, 0.4, 2.0, 0);
  EXPECT_TRUE(barometer->hasReference());
  SyncedSample s = altitudeSample(0.5, 251.0f);
  barometer->process(s);
  ASSERT_TRUE(s.barometerBiasKfAltitude);
  EXPECT_EQ(s.barometerBiasKfAltitude->time, 0.5);
  EXPECT_NEAR(s.barometerBiasKfAltitude->altitude, 101.0f, 1e-3);
  EXPECT_EQ(s.barometerBiasKfAltitude->variance, -1.0);
  ASSERT_TRUE(barometer->lastCorrectedAltitude());
  EXPECT_EQ(barometer->lastCorrectedAltitude()->altitude, s.barometerBiasKfAltitude->altitude);

  // reset: a new filter (not ready), while hasReference stays.
  barometer->reset();
  EXPECT_TRUE(barometer->hasReference());
  SyncedSample after = altitudeSample(0.6, 251.0f);
  barometer->process(after);
  EXPECT_FALSE(after.barometerBiasKfAltitude);
}

TEST(Barometer, WithoutBiasFilterAltitudesPassThrough) {
  odometry::Parameters parameters;
  parameters.odometry.useBarometerBiasFilter = false;
  const auto barometer = odometry::Barometer::create(parameters);
  SyncedSample s = altitudeSample(1.0, 42.5f, 0.7);
  barometer->process(s);
  ASSERT_TRUE(s.barometerBiasKfAltitude);
  EXPECT_EQ(s.barometerBiasKfAltitude->time, 1.0);
  EXPECT_EQ(s.barometerBiasKfAltitude->altitude, 42.5f);
  EXPECT_EQ(s.barometerBiasKfAltitude->variance, 0.7);
  EXPECT_FALSE(barometer->lastCorrectedAltitude());
}

TEST(Barometer, PressureCalibratedByModeZeroReferencesOnly) {
  odometry::Parameters parameters;
  parameters.odometry.useBarometerBiasFilter = false;
  const auto barometer = odometry::Barometer::create(parameters);
  SyncedSample first = pressureSample(0.0, 1000.0);
  barometer->process(first);
  // A secondary (mode 1) reference does not calibrate the pressure.
  barometer->addAltitudeReference(50.0, 0.1, -1.0, 1);
  EXPECT_TRUE(barometer->hasReference());
  SyncedSample second = pressureSample(0.2, 1000.0);
  barometer->process(second);
  EXPECT_FALSE(second.barometerBiasKfAltitude);

  barometer->addAltitudeReference(50.0, 0.3, -1.0, 0);
  // The reference pressure gives the reference altitude; lower pressure is higher.
  SyncedSample same = pressureSample(0.4, 1000.0);
  barometer->process(same);
  ASSERT_TRUE(same.barometerBiasKfAltitude);
  EXPECT_NEAR(same.barometerBiasKfAltitude->altitude, 50.0f, 1e-4);
  SyncedSample lower = pressureSample(0.5, 999.0);
  barometer->process(lower);
  ASSERT_TRUE(lower.barometerBiasKfAltitude);
  EXPECT_NEAR(lower.barometerBiasKfAltitude->altitude, 50.0f + 8.4f, 0.2f);

  // With the barometer state, the sample's altitude input is ignored; reset
  // drops the calibration.
  SyncedSample both = pressureSample(0.6, 1000.0);
  both.altitude = AltitudeSample{0.6, -7.0f, 0};
  barometer->process(both);
  EXPECT_NEAR(both.barometerBiasKfAltitude->altitude, 50.0f, 1e-4);
  barometer->reset();
  SyncedSample uncalibrated = pressureSample(0.7, 1000.0);
  barometer->process(uncalibrated);
  EXPECT_FALSE(uncalibrated.barometerBiasKfAltitude);

  // Without the barometer state (useBarometer off) the altitude input is used.
  parameters.odometry.useBarometer = false;
  const auto noState = odometry::Barometer::create(parameters);
  SyncedSample input = pressureSample(0.0, 1000.0);
  input.altitude = AltitudeSample{0.0, -7.0f, 0};
  noState->process(input);
  ASSERT_TRUE(input.barometerBiasKfAltitude);
  EXPECT_EQ(input.barometerBiasKfAltitude->altitude, -7.0f);
}

TEST(Barometer, PublishesAltitudesAndBias) {
  const odometry::Parameters parameters;
  const auto barometer = odometry::Barometer::create(parameters);
  fusion_test::RecordingPublisher publisher;
  barometer->setDebugPublisher(&publisher);
  SyncedSample s = altitudeSample(0.0, 20.0f);
  barometer->process(s);
  // The altitude, then the raw altitude; no bias before the filter is ready.
  ASSERT_EQ(publisher.records.size(), 2u);
  ASSERT_TRUE(publisher.records[0].barometerAltitude);
  EXPECT_EQ(publisher.records[0].barometerAltitude->altitude, 20.0f);
  ASSERT_TRUE(publisher.records[1].rawAltitude);
  EXPECT_FALSE(publisher.records[1].barometerBias);

  barometer->addAltitudeReference(5.0, 0.0, -1.0, 0);
  SyncedSample next = altitudeSample(0.1, 20.0f);
  barometer->process(next);
  ASSERT_EQ(publisher.records.size(), 4u);
  ASSERT_TRUE(publisher.records[3].barometerBias);
  EXPECT_NEAR(publisher.records[3].barometerBias->correctedAltitude, 5.0, 1e-4);
  // The standard-atmosphere altitude comes from the barometer state.
  SyncedSample pressure = pressureSample(0.2, 1013.25);
  barometer->process(pressure);
  EXPECT_EQ(publisher.records[4].barometerTime, 0.2);
  EXPECT_NEAR(publisher.records[4].standardAtmosphereAltitude, 0.0, 1e-9);
}

}  // namespace
}  // namespace barometer_test
