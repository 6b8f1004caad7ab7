// Outputs of the EKF session after a short run on the rendered stereo
// sequence: the trail, trigger outputs between and before trail poses, the
// reported status, and repeatability.
#include <gtest/gtest.h>

#include <cmath>

#include "odometry/back_end.hpp"
#include "odometry/ekf.hpp"
#include "odometry/output/output.hpp"
#include "odometry/session/ekf_session.hpp"
#include "session_driver.hpp"
#include "support/test_support.hpp"

namespace session_output_test {
namespace {

constexpr int FRAMES = 40;

std::unique_ptr<synthetic::Sequence> shortSequence(double duration, double start = 0.0) {
  synthetic::SequenceConfig config;
  config.dataDir = quorvex_test::dataDir();
  config.duration = duration;
  config.start = start;
  return synthetic::Sequence::create(config);
}

struct ShortRun {
  odometry::Parameters parameters;
  std::unique_ptr<session_driver::Driver> driver;

  ShortRun(const synthetic::Sequence &sequence, bool holdStatus = false) {
    parameters.odometry.alignHeadingFromGlobalPoses = holdStatus;
    driver = std::make_unique<session_driver::Driver>(
        sequence, parameters, odometry::EkfBackEnd::create(parameters, nullptr, nullptr));
    driver->run(FRAMES);
  }
  odometry::Session &session() { return dynamic_cast<odometry::Session &>(driver->backEnd()); }
};

TEST(EkfSessionOutput, TriggersInterpolateBetweenTrailPoses) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  const auto sequence = shortSequence(3.0);
  ShortRun run(*sequence);
  odometry::Session &session = run.session();
  // Every frame after the initialiser's start gives an output.
  ASSERT_GE(run.driver->outputs().size(), static_cast<size_t>(FRAMES - 2));
  double t = 0;
  ASSERT_TRUE(session.ekf().currentTime(t));
  // The synchroniser holds IMU samples back until the next frame set; hand a
  // few of them to the session directly so that the filter runs ahead of the
  // newest trail pose.
  int extra = 0;
  for (const synthetic::ImuSample &imu : sequence->imuSamples()) {
    if (imu.time <= t || extra == 5) continue;
    odometry::SyncedSample sample;
    sample.imu.time = sample.imu.accelerometerTime = imu.time;
    sample.imu.gyroscope = imu.gyroscope;
    sample.imu.accelerometer = imu.accelerometer;
    odometry::Output ignored;
    EXPECT_EQ(session.process(sample, {}, nullptr, std::nullopt, nullptr, ignored),
              odometry::BackEnd::NO_OUTPUT);
    ++extra;
  }
  ASSERT_TRUE(session.ekf().currentTime(t));

  odometry::Output current;
  session.outputAtTime(t, current, true);
  const size_t trailSize = current.poseTrailSize();
  ASSERT_EQ(trailSize, session.trackStore().size() - 1);
  ASSERT_GE(trailSize, 3u);
  const odometry::Output::PoseTrail &trail = *current.poseTrail;
  // The trail runs back in time, frame numbers and times alike.
  for (size_t i = 1; i < trailSize; ++i) {
    EXPECT_LT(trail[i].time, trail[i - 1].time);
    EXPECT_LT(trail[i].frameNumber, trail[i - 1].frameNumber);
    EXPECT_NEAR(trail[i].orientation.norm(), 1.0, 1e-12);
  }
  const double t0 = trail[0].time, t1 = trail[1].time;
  ASSERT_LT(t0, t);

  // Between trail pose 0 and the current pose: f = (x - t0) / (t - t0).
  const double x = t0 + 0.25 * (t - t0);
  odometry::Output between;
  session.outputAtTime(x, between, true);
  EXPECT_EQ(between.time, x);
  EXPECT_LT(
      (between.position() - (trail[0].position + 0.25 * (current.position() - trail[0].position)))
          .norm(),
      1e-9);
  // The slerp stays between its ends.
  const double angleToTrail = std::abs(between.orientation().dot(trail[0].orientation));
  EXPECT_GT(angleToTrail, std::abs(current.orientation().dot(trail[0].orientation)) - 1e-12);

  // Between trail poses 1 and 0.
  const double y = t1 + 0.5 * (t0 - t1);
  odometry::Output older;
  session.outputAtTime(y, older, true);
  EXPECT_LT((older.position() - 0.5 * (trail[0].position + trail[1].position)).norm(), 1e-9);

  // Older than the whole trail, or not interpolated: the current pose.
  for (const auto &[time, interpolate] :
       {std::pair<double, bool>{trail.back().time - 1.0, true}, std::pair<double, bool>{x, false},
        std::pair<double, bool>{t + 1.0, true}}) {
    odometry::Output out;
    session.outputAtTime(time, out, interpolate);
    EXPECT_EQ(out.position(), current.position()) << time;
    EXPECT_EQ(out.orientation(), current.orientation()) << time;
  }
  // Not interpolated: the angular velocity from trail pose 1 to now.
  EXPECT_EQ(current.angularVelocity, odometry::angularVelocityFromOrientations(
                                         trail[1].orientation, current.orientation(), t - t1));
}

TEST(EkfSessionOutput, StatusIsHeldUntilInitialisedWhenAsked) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  const auto sequence = shortSequence(3.0);
  ShortRun plain(*sequence);
  ShortRun held(*sequence, true);
  ASSERT_FALSE(plain.driver->backEnd().isInitialized());
  int tracking = 0;
  for (const auto &o : plain.driver->outputs()) tracking += o.trackingState == 2;
  ASSERT_GT(tracking, 0);
  int heldTracking = 0, heldInit = 0;
  for (const auto &o : held.driver->outputs()) {
    heldTracking += o.trackingState == 2;
    heldInit += o.trackingState == 1;
  }
  EXPECT_EQ(heldTracking, 0);
  EXPECT_EQ(heldInit, tracking);
}

TEST(EkfSessionOutput, SkippedUpdateFramesReplaceTheirPredecessor) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  // A stretch where the camera moves briskly (the start of the motion is
  // slow enough for frames to count as still). A body in motion initialises
  // after a whole second of accelerometer readings: 20 frames more.
  const auto sequence = shortSequence(4.0, 10.0);
  odometry::Parameters parameters;
  parameters.odometry.visualUpdateFrameInterval = 2;
  parameters.odometry.updateBetweenIntervalFrames = false;
  session_driver::Driver driver(*sequence, parameters,
                                odometry::EkfBackEnd::create(parameters, nullptr, nullptr));
  driver.run(FRAMES + 20);
  // Every processed frame enters the trail. An odd frame runs no update and
  // replaces the frame before it; an even (update) frame of a moving camera
  // keeps its predecessor.
  int odd = 0, oddReplaced = 0, even = 0, evenKept = 0;
  for (const session_driver::OutputRecord &o : driver.outputs()) {
    if (o.poseTrailSize < 2) continue;
    EXPECT_EQ(o.trailFrames[0], o.frameNumber);
    if (o.frameNumber % 2 == 1) {
      ++odd;
      oddReplaced += o.trailFrames[1] != o.frameNumber - 1;
    } else {
      ++even;
      evenKept += o.trailFrames[1] == o.frameNumber - 1;
    }
  }
  ASSERT_GT(odd, 10);
  ASSERT_GT(even, 10);
  EXPECT_GE(oddReplaced, odd - 2);
  EXPECT_GE(evenKept, even - 2);
}

}  // namespace
}  // namespace session_output_test
