/*
 * Checks how gyroscope and accelerometer samples arriving as two separate streams are merged into
 * single records. The gyroscope leads: each of its samples waits in a queue until the
 * accelerometer has reached its time, then takes the nearest accelerometer sample unchanged.
 * Samples are pushed through a small harness and pulled with popPaired, which returns false while
 * nothing is ready. Further tests cover the configured start delay, the trimming of a queue whose
 * partner stream has stopped, and the dropping of non-finite times.
 */
#include "odometry/sync/imu_sample_sync.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"

namespace {

using odometry::ImuSample;
using odometry::ImuSampleSync;

// Pairs each gyroscope time against accelerometer samples whose value x
// carries their time, so the pairing can be read off the record.
class Pairing {
 public:
  Pairing() : sync(ImuSampleSync::create(parameters)) {}
  explicit Pairing(const odometry::Parameters &p)
      : parameters(p), sync(ImuSampleSync::create(parameters)) {}

  void acc(double t) { sync->addAccelerometer(t, Eigen::Vector3d(t, 0, 0)); }
  void gyro(double t) { sync->addGyroscope(t, Eigen::Vector3d(0, t, 0)); }

  // Must stay declared before the sync object, which is created from it in the initializer lists;
  // members are initialised in declaration order.
  odometry::Parameters parameters;
  std::unique_ptr<ImuSampleSync> sync;
};

TEST(ImuSampleSync, NearestAccelerometerSampleWithoutInterpolation) {
  struct Case {
    std::vector<double> accelerometer;
    double gyroscope;
    double paired;
    // The oldest accelerometer entry still queued.
    double oldestLeft;
  };
  // Times in milliseconds, as whole numbers so that a tie is exact.
  const Case cases[] = {
      {{10, 20, 30}, 24, 20, 20},
      {{10, 20, 30}, 25, 20, 20},  // a tie keeps the earlier
      {{10, 20, 30}, 26, 30, 20},
      {{10, 20}, 5, 10, 10},
      // Arrival order does not matter; the last entry before the gyroscope time stays.
      {{30, 10, 20}, 20, 20, 10},
      {{0, 10, 20, 30}, 25, 20, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gyroscope);
    Pairing p;
    for (double t : c.accelerometer) p.acc(t);
    p.gyro(c.gyroscope);
    ImuSample out;
    ASSERT_TRUE(p.sync->popPaired(out));
    EXPECT_EQ(out.time, c.gyroscope);
    EXPECT_EQ(out.gyroscope, Eigen::Vector3d(0, c.gyroscope, 0));
    EXPECT_EQ(out.accelerometerTime, c.paired);
    EXPECT_EQ(out.accelerometer, Eigen::Vector3d(c.paired, 0, 0));
    EXPECT_FALSE(p.sync->popPaired(out));
    // The oldest entry still queued pairs with a gyroscope sample before everything.
    p.gyro(-1000);
    // A second pairing works because every case leaves at least two accelerometer entries queued;
    // a single one would pair nothing.
    ASSERT_TRUE(p.sync->popPaired(out));
    EXPECT_EQ(out.accelerometerTime, c.oldestLeft);
  }
}

TEST(ImuSampleSync, WaitsForBothStreams) {
  Pairing p;
  ImuSample out;
  p.acc(0.010);
  p.gyro(0.005);
  EXPECT_FALSE(p.sync->popPaired(out)) << "one accelerometer entry pairs nothing";
  p.acc(0.020);
  p.gyro(0.050);
  ASSERT_TRUE(p.sync->popPaired(out));
  EXPECT_EQ(out.time, 0.005);
  EXPECT_FALSE(p.sync->popPaired(out)) << "the accelerometer has not reached 0.05 yet";
  p.acc(0.030);
  EXPECT_FALSE(p.sync->popPaired(out));
  p.acc(0.050);
  // Reaching the gyroscope time exactly is enough; no later accelerometer sample is required.
  ASSERT_TRUE(p.sync->popPaired(out));
  EXPECT_EQ(out.time, 0.050);
  EXPECT_EQ(out.accelerometerTime, 0.050);
}

TEST(ImuSampleSync, LeaderQueueLengthSetsTheStart) {
  odometry::Parameters parameters;
  parameters.odometry.imuPairingQueueLength = 3;
  Pairing p(parameters);
  // The accelerometer already runs past all gyroscope times used here, so only the leader queue
  // length of 3 can hold the first record back.
  for (double t : {0.0, 0.01, 0.02, 0.03}) p.acc(t);
  ImuSample out;
  p.gyro(0.0);
  p.gyro(0.01);
  EXPECT_FALSE(p.sync->popPaired(out));
  p.gyro(0.02);
  ASSERT_TRUE(p.sync->popPaired(out));
  EXPECT_EQ(out.time, 0.0);
}

TEST(ImuSampleSync, StoppedStreamTrimsTheOtherQueue) {
  Pairing p;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1002; ++i) p.acc(i * 0.001);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Long sample sync follower queue 503\n"
            "Quorvex WARN: Long sample sync follower queue 503\n"
            "Quorvex WARN: Long sample sync follower queue 503\n");
  // The 502 newest entries are left.
  p.gyro(0.0);
  ImuSample out;
  ASSERT_TRUE(p.sync->popPaired(out));
  // Of 1002 samples the 500 oldest are gone, so the front is sample 500 at 0.5 s. The gyroscope
  // time 0.0 lies before all entries and therefore pairs with that front.
  EXPECT_DOUBLE_EQ(out.accelerometerTime, 0.5);

  testing::internal::CaptureStderr();
  // These times lie beyond the newest accelerometer sample at 1.001, so none can pair and the
  // queue grows until the 503rd sample triggers the warning.
  for (int i = 0; i < 503; ++i) p.gyro(2.0 + i * 0.001);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Long sample sync leader queue 503\n");
}

TEST(ImuSampleSync, NonFiniteTimesAreDropped) {
  Pairing p;
  testing::internal::CaptureStderr();
  p.acc(std::numeric_limits<double>::quiet_NaN());
  p.gyro(std::numeric_limits<double>::infinity());
  // Two samples were dropped, but only the first drop is reported.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Dropping IMU sample with a non-finite time, count 1\n");
  p.acc(0.0);
  p.acc(0.01);
  p.gyro(0.01);
  ImuSample out;
  ASSERT_TRUE(p.sync->popPaired(out));
  EXPECT_EQ(out.time, 0.01);
  EXPECT_FALSE(p.sync->popPaired(out));
}

}  // namespace
