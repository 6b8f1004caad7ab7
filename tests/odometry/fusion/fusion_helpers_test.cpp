#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "odometry/fusion/ekf_update_uncertainty.hpp"
#include "odometry/fusion/heading_state.hpp"
#include "odometry/fusion/imu_anomaly_filter.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"

namespace {

TEST(EkfUpdateUncertainty, ScalesWithTheArrivalRate) {
  auto u = odometry::EkfUpdateUncertainty::create(1.0, 2.0);
  EXPECT_EQ(u->uncertainty(0.0), 2.0);
  EXPECT_EQ(u->uncertainty(0.25), 8.0);
  EXPECT_EQ(u->uncertainty(1.5), 2.0);
  EXPECT_DOUBLE_EQ(u->uncertainty(1.5), 200000.0);
}

// Values along x in, (time, x) pairs out, drained after every sample.
std::vector<std::pair<double, double>> filterRun(double threshold, uint64_t maxHeld,
                                                 const std::vector<double> &values) {
  auto filter = odometry::ImuAnomalyFilter::create(threshold, maxHeld);
  std::vector<std::pair<double, double>> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    filter->addSample(static_cast<double>(i), Eigen::Vector3d(values[i], 0, 0));
    double t;
    Eigen::Vector3d v;
    while (filter->nextSample(t, v)) out.emplace_back(t, v.x());
  }
  return out;
}

TEST(ImuAnomalyFilter, HoldsShortBurstsAndPassesLastingJumps) {
  using Out = std::vector<std::pair<double, double>>;
  // A short burst is dropped; output resumes with the returning value.
  EXPECT_EQ(filterRun(0.5, 2, {0, 0, 2, 0}), (Out{{0, 0}, {1, 0}, {3, 0}}));
  // A lasting jump: the third 2 releases the held ones and itself, then the
  // new level passes directly.
  EXPECT_EQ(filterRun(0.5, 2, {0, 2, 2, 2, 2}), (Out{{0, 0}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}));
  // Without holding, only the reference test is left.
  EXPECT_EQ(filterRun(0.5, 0, {0, 2, 0}), (Out{{0, 0}, {1, 2}, {2, 0}}));
  // The threshold is strict.
  EXPECT_EQ(filterRun(0.5, 2, {0, 0.5, 1.0}), (Out{{0, 0}, {1, 0.5}, {2, 1.0}}));
}

TEST(ImuAnomalyFilter, OutputWaitsWhileASampleIsHeld) {
  auto filter = odometry::ImuAnomalyFilter::create(0.5, 2);
  filter->addSample(0, Eigen::Vector3d::Zero());
  filter->addSample(1, Eigen::Vector3d::Zero());
  filter->addSample(2, Eigen::Vector3d(0, 0, 3));
  double t;
  Eigen::Vector3d v;
  EXPECT_FALSE(filter->nextSample(t, v));
  filter->addSample(3, Eigen::Vector3d(0, 0.1, 0));
  std::vector<double> times;
  while (filter->nextSample(t, v)) times.push_back(t);
  EXPECT_EQ(times, (std::vector<double>{0, 1, 3}));
}

// Orientation (w, x, y, z) of the world-to-IMU rotation of a device with the
// given yaw, pitch and roll (IMU-to-world = Rz(yaw) Ry(pitch) Rx(roll)).
Eigen::Vector4d deviceOrientation(double yawDeg, double pitchDeg, double rollDeg) {
  const double d = M_PI / 180;
  const Eigen::Quaterniond imuToWorld = Eigen::AngleAxisd(yawDeg * d, Eigen::Vector3d::UnitZ()) *
                                        Eigen::AngleAxisd(pitchDeg * d, Eigen::Vector3d::UnitY()) *
                                        Eigen::AngleAxisd(rollDeg * d, Eigen::Vector3d::UnitX());
  const Eigen::Quaterniond q = imuToWorld.conjugate();
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Compass heading of the device's forward axis (IMU x).
double compassHeading(const Eigen::Vector4d &q) {
  const Eigen::Vector3d w =
      odometry::quaternionToRotationMatrix(q).transpose() * Eigen::Vector3d::UnitX();
  return std::fmod(90.0 - std::atan2(w.y(), w.x()) * 180 / M_PI + 360.0, 360.0);
}

class HeadingStateTest : public testing::Test {
 protected:
  HeadingStateTest() {
    parameters.imuForward = Eigen::Vector3d::UnitX();
    parameters.odometry.headingNoise = 1e-8;
    state = odometry::HeadingState::create(parameters);
  }

  odometry::HeadingUpdate process(double t, float heading, const Eigen::Vector4d &q) {
    odometry::HeadingSample sample;
    sample.time = t;
    sample.heading = heading;
    return state->process(sample, q);
  }

  odometry::Parameters parameters;
  std::unique_ptr<odometry::HeadingState> state;
};

TEST_F(HeadingStateTest, AgreeingHeadingsGiveUpdates) {
  // Facing east (compass 90), slightly tilted.
  const Eigen::Vector4d q = deviceOrientation(0, 5, 10);
  const float heading = 90.0f + 74.99f;
  const odometry::HeadingUpdate a = process(0.0, heading, q);
  EXPECT_TRUE(a.valid);
  EXPECT_FALSE(a.resetOrientation);
  EXPECT_EQ(a.time, 0.0);
  EXPECT_EQ(a.heading, heading);
  EXPECT_EQ(a.variance, 1e-8);
  // Faster than once a second: the variance grows.
  const odometry::HeadingUpdate b = process(0.5, 90.0f - 74.99f, q);
  EXPECT_TRUE(b.valid);
  EXPECT_DOUBLE_EQ(b.variance, 2e-8);
  EXPECT_FALSE(process(1.0, 90.0f + 75.01f, q).valid);
}

TEST_F(HeadingStateTest, PersistentContradictionRealignsTheHeading) {
  const Eigen::Vector4d q = deviceOrientation(30, 5, -10);  // compass 60
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(process(i, 250.0f, q).valid) << i;
  const odometry::HeadingUpdate u = process(9, 250.0f, q);
  ASSERT_TRUE(u.valid);
  ASSERT_TRUE(u.resetOrientation);
  EXPECT_NEAR(compassHeading(u.orientation), 250.0, 1e-9);
  // Roll and pitch stay: world up is the same direction in the IMU frame.
  const Eigen::Vector3d upBefore =
      odometry::quaternionToRotationMatrix(q) * Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d upAfter =
      odometry::quaternionToRotationMatrix(u.orientation) * Eigen::Vector3d::UnitZ();
  EXPECT_LT((upBefore - upAfter).norm(), 1e-12);
  EXPECT_NEAR(u.orientation.norm(), 1.0, 1e-12);
  // The count starts again.
  EXPECT_FALSE(process(10, 250.0f, q).valid);
}

TEST_F(HeadingStateTest, AnAgreeingHeadingResetsTheCount) {
  const Eigen::Vector4d q = deviceOrientation(0, 0, 0);
  for (int i = 0; i < 9; ++i) process(i, 270.0f, q);
  EXPECT_TRUE(process(9, 90.0f, q).valid);
  for (int i = 10; i < 19; ++i) EXPECT_FALSE(process(i, 270.0f, q).valid);
  EXPECT_TRUE(process(19, 270.0f, q).resetOrientation);
}

TEST_F(HeadingStateTest, VerticalForwardAxisGivesNoUpdateAndKeepsTheCount) {
  const Eigen::Vector4d level = deviceOrientation(0, 0, 0);
  const Eigen::Vector4d noseUp = deviceOrientation(0, -90, 0);
  for (int i = 0; i < 9; ++i) process(i, 270.0f, level);
  const odometry::HeadingUpdate u = process(9, 270.0f, noseUp);
  EXPECT_FALSE(u.valid);
  EXPECT_EQ(u.time, 0.0);
  EXPECT_TRUE(process(10, 270.0f, level).resetOrientation);
}

}  // namespace
