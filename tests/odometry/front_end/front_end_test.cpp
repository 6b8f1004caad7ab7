#include "odometry/front_end/front_end.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/output/output.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace front_end_test {
namespace {

constexpr double GRAVITY = 9.819;

odometry::ImuSample still(double t) {
  odometry::ImuSample s;
  s.time = t;
  s.accelerometerTime = t;
  s.accelerometer = Eigen::Vector3d(0, 0, GRAVITY);
  return s;
}

// A back-end output at rest at `position`, moving at `velocity`.
odometry::Output backEndOutput(double time, const Eigen::Vector3d &position,
                               const Eigen::Vector3d &velocity = Eigen::Vector3d::Zero()) {
  odometry::Output out;
  out.time = time;
  out.trackingState = 2;
  out.setPosition(position);
  out.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
  out.setVelocity(velocity);
  return out;
}

class FrontEndTest : public ::testing::Test {
 protected:
  void start() { frontEnd = odometry::FrontEnd::create(parameters); }

  // IMU samples every 10 ms from `from` to `to` (inclusive).
  void imu(double from, double to) {
    for (int i = static_cast<int>(std::lround(from * 100)); i <= std::lround(to * 100); ++i) {
      frontEnd->addImu(still(i * 0.01));
    }
  }

  std::vector<odometry::Output> drain() {
    std::vector<odometry::Output> out;
    odometry::Output o;
    while (frontEnd->popOutput(o)) out.push_back(o);
    return out;
  }

  odometry::Parameters parameters;
  std::unique_ptr<odometry::FrontEnd> frontEnd;
};

TEST_F(FrontEndTest, RequestsBeforeTheFirstBackEndOutputAreDropped) {
  start();
  imu(0, 0.5);
  frontEnd->addTrigger(0.2, 7);
  frontEnd->addFrameTrigger(0.3, 3);
  EXPECT_TRUE(drain().empty());
  frontEnd->addBackEndOutput(backEndOutput(0.1, Eigen::Vector3d::Zero()));
  imu(0.51, 0.6);
  // The early requests never come back.
  EXPECT_TRUE(drain().empty());
}

// An output at each requested time, integrated from the latest back-end
// output with the IMU samples up to that time, the sample that covers it
// included for the part of its step.
TEST_F(FrontEndTest, TriggersWaitForTheImuAndReachTheirTime) {
  start();
  imu(0, 0.1);
  frontEnd->addBackEndOutput(
      backEndOutput(0.05, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(2, 0, 0)));
  frontEnd->addTrigger(0.155, 42);
  EXPECT_TRUE(drain().empty());
  imu(0.11, 0.15);
  EXPECT_TRUE(drain().empty());
  imu(0.16, 0.16);
  const std::vector<odometry::Output> out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].time, 0.155);
  EXPECT_EQ(out[0].tag, 42);
  // 0.105 s at 2 m/s, not the pose of the last sample before it (0.15).
  EXPECT_NEAR(out[0].position().x(), 1 + 2 * 0.105, 1e-9);
  EXPECT_EQ(out[0].trackingState, 2);
}

TEST_F(FrontEndTest, FrameTriggersUseTheTimeShiftAndOneOutputPerInput) {
  start();
  imu(0, 0.09);
  frontEnd->addBackEndOutput(
      backEndOutput(0.05, Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0)));
  frontEnd->setTimeShift(0.02);
  // IMU times 0.10 and 0.11.
  frontEnd->addFrameTrigger(0.12, 5);
  frontEnd->addFrameTrigger(0.13, 6);
  EXPECT_TRUE(drain().empty());
  // One sample makes both ready; they come one per input event.
  imu(0.11, 0.11);
  std::vector<odometry::Output> out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, 5);
  EXPECT_EQ(out[0].time, 0.12);
  // IMU time 0.10 lies inside the step of the sample at 0.11: 0.05 s at 1 m/s.
  EXPECT_NEAR(out[0].position().x(), 0.05, 1e-9);
  imu(0.12, 0.12);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, 6);
  EXPECT_NEAR(out[0].position().x(), 0.06, 1e-9);
}

// A frame stamped a rounding error before its IMU sample gets that sample's
// pose, not one a whole IMU period older (which lagged every such output).
TEST_F(FrontEndTest, AFrameARoundingErrorBeforeItsSampleGetsThatSamplesPose) {
  start();
  imu(0, 0.09);
  frontEnd->addBackEndOutput(
      backEndOutput(0.05, Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0)));
  frontEnd->addFrameTrigger(0.1 - 1e-12, 3);
  imu(0.1, 0.1);
  const std::vector<odometry::Output> out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].time, 0.1 - 1e-12);
  EXPECT_NEAR(out[0].position().x(), 0.05, 1e-9);
}

TEST_F(FrontEndTest, WithoutSmoothingANewBackEndOutputIsTakenAtOnce) {
  start();
  imu(0, 0.1);
  frontEnd->addBackEndOutput(backEndOutput(0.05, Eigen::Vector3d::Zero()));
  frontEnd->addTrigger(0.1, 1);
  ASSERT_EQ(drain().size(), 1u);
  frontEnd->addBackEndOutput(backEndOutput(0.1, Eigen::Vector3d(0, 0.1, 0)));
  imu(0.11, 0.2);
  frontEnd->addTrigger(0.15, 2);
  std::vector<odometry::Output> out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].position().y(), 0.1, 1e-9);
}

TEST_F(FrontEndTest, PendingTriggersOlderThanANewBackEndOutputAreAnsweredFromTheOldBase) {
  start();
  imu(0, 0.1);
  frontEnd->addBackEndOutput(
      backEndOutput(0.05, Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0)));
  frontEnd->addTrigger(0.2, 1);
  frontEnd->addBackEndOutput(backEndOutput(0.25, Eigen::Vector3d(5, 0, 0)));
  EXPECT_TRUE(drain().empty());
  // This sample applies the new output; the trigger before it is answered
  // first, from the old base (0.15 s at 1 m/s).
  frontEnd->addImu(still(0.3));
  std::vector<odometry::Output> out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, 1);
  EXPECT_NEAR(out[0].position().x(), 0.15, 1e-9);
  frontEnd->addTrigger(0.3, 2);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].position().x(), 5, 1e-9);
}

TEST_F(FrontEndTest, MarkTrackingLostLeavesOneLostCopyOfTheLastOutput) {
  start();
  frontEnd->markTrackingLost();
  EXPECT_TRUE(drain().empty());
  imu(0, 0.1);
  frontEnd->addBackEndOutput(backEndOutput(0.05, Eigen::Vector3d::Zero()));
  frontEnd->addTrigger(0.07, 1);
  frontEnd->addTrigger(0.08, 2);
  imu(0.11, 0.11);
  frontEnd->markTrackingLost();
  std::vector<odometry::Output> out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, 2);
  EXPECT_EQ(out[0].trackingState, 3);
  // Requests are dropped until the next back-end output.
  frontEnd->addTrigger(0.1, 3);
  imu(0.12, 0.2);
  EXPECT_TRUE(drain().empty());
  frontEnd->addBackEndOutput(backEndOutput(0.15, Eigen::Vector3d::Zero()));
  imu(0.21, 0.21);
  frontEnd->addTrigger(0.2, 4);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, 4);
}

// Emission rewrites trail entry 0 and the pixels of the points: every output
// gets its own lists, so earlier outputs and the back end's stay as they were.
TEST_F(FrontEndTest, EmittedOutputsOwnTheirTrailAndPoints) {
  parameters.odometry.frontEndImu = true;
  start();
  imu(0, 0.1);
  odometry::Output base = backEndOutput(0.05, Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0));
  base.poseTrail = std::make_shared<odometry::Output::PoseTrail>(2);
  (*base.poseTrail)[0].time = 0.05;
  (*base.poseTrail)[1].time = 0.04;
  odometry::PointFeature point;
  point.pixelX = 10;
  point.pixelY = 20;
  base.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(1, point);
  frontEnd->addBackEndOutput(base);
  frontEnd->addTrigger(0.08, -1);
  frontEnd->addTrigger(0.1, -1);
  imu(0.11, 0.11);
  const std::vector<odometry::Output> out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].poseTrailTime(0), 0.08, 1e-12);
  EXPECT_EQ(out[0].poseTrailFrameNumber(0), -1);
  EXPECT_NEAR(out[0].poseTrailPosition(0).x(), 0.03, 1e-9);
  EXPECT_NEAR(out[1].poseTrailTime(0), 0.1, 1e-12);
  EXPECT_NE(out[0].poseTrail, out[1].poseTrail);
  EXPECT_EQ((*out[0].pointCloud)[0].pixelX, -1);
  EXPECT_EQ((*base.poseTrail)[0].time, 0.05);
  EXPECT_EQ((*base.pointCloud)[0].pixelX, 10);
}

}  // namespace
}  // namespace front_end_test
