// The external pose state against a hand-made pose trail: alignment by pose
// and by pairs of position fixes, rate-scaled updates, the sample queue, and
// the move of a pose sample onto a key frame for SLAM.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/fusion/external_pose_state.hpp"
#include "odometry/tracking/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "util/pose_sample.hpp"

namespace external_pose_state_test {
namespace {

using odometry::ExternalPoseState;

Eigen::Quaterniond yawQuaternion(double yaw) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
}

Eigen::Vector4d wxyz(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

// A pose trail of given poses; poses[0] is the current pose (index -1).
class FakeTrailAdapter : public odometry::VioAdapter {
 public:
  struct Pose {
    double time;
    Eigen::Vector3d position;
    // IMU to world.
    Eigen::Quaterniond imuToWorld;
  };
  std::vector<Pose> poses;

  bool isTracking() const override { return true; }
  bool landmarkPosition(int, bool, double, double, double, Eigen::Vector3d &) const override {
    return false;
  }
  Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
  int trailSize() const override { return static_cast<int>(poses.size()) - 1; }
  Eigen::Vector3d trailPosition(int index) const override { return at(index).position; }
  Eigen::Vector4d trailOrientation(int index) const override {
    return wxyz(at(index).imuToWorld.conjugate());
  }
  double trailTime(int index) const override { return at(index).time; }
  double trailInputTime(int index) const override { return at(index).time; }
  int trailFrameNumber(int index) const override { return index + 1; }

 private:
  const Pose &at(int index) const { return poses.at(static_cast<size_t>(index + 1)); }
};

// Current pose at `time` and a trail reaching 100 s back.
FakeTrailAdapter trailUntil(double time, const Eigen::Vector3d &position = Eigen::Vector3d::Zero(),
                            const Eigen::Quaterniond &imuToWorld = Eigen::Quaterniond::Identity()) {
  FakeTrailAdapter adapter;
  adapter.poses.push_back({time, position, imuToWorld});
  adapter.poses.push_back({time - 100, position, imuToWorld});
  return adapter;
}

slam::PoseSample fix(double time, const Eigen::Vector3d &position, int kind = 0) {
  slam::PoseSample sample;
  sample.time = time;
  sample.position = position;
  sample.positionCovariance = Eigen::Vector3d(1, 2, 3).asDiagonal();
  sample.kind = kind;
  return sample;
}

slam::PoseSample pose(double time, const Eigen::Vector3d &position,
                      const Eigen::Quaterniond &imuToWorld, double orientationVariance = 0.5) {
  slam::PoseSample sample = fix(time, position, 1);
  sample.orientation = wxyz(imuToWorld);
  sample.orientationVariance = orientationVariance;
  return sample;
}

void expectSameRotation(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
  EXPECT_NEAR(std::abs(a.dot(b)), 1.0, 1e-9) << a.transpose() << " vs " << b.transpose();
}

class ExternalPoseHeadingFromFixes : public ::testing::TestWithParam<double> {};

// The odometry runs in a frame turned by 0.5 rad about the vertical against
// the global one: the correction of the second fix recovers that angle.
TEST_P(ExternalPoseHeadingFromFixes, CorrectsOnceTheFixesAreFarEnoughApart) {
  const double distance = GetParam();
  const double yaw = 0.5;
  odometry::Parameters parameters;
  parameters.odometry.alignHeadingFromGlobalPoses = true;
  auto state = ExternalPoseState::create(parameters, false);
  const Eigen::Vector3d origin(100, -50, 3);
  const Eigen::Vector3d direction(std::cos(0.3), std::sin(0.3), 0);
  const auto odometryPosition = [&](const Eigen::Vector3d &global) {
    return Eigen::Vector3d(yawQuaternion(yaw) * global + Eigen::Vector3d(7, 8, 0));
  };

  const slam::PoseSample first = fix(1.0, origin);
  ExternalPoseState::Result r = state->addPosition(first, trailUntil(1.0, odometryPosition(origin)));
  EXPECT_EQ(r.time, 1.0);
  EXPECT_TRUE(r.setPosition);
  EXPECT_EQ(r.position, origin);
  EXPECT_FALSE(r.headingCorrection);
  EXPECT_FALSE(r.positionUpdate);
  // Not heading-aligned yet: the fix's height is used, with sqrt(0.001² * 3).
  EXPECT_TRUE(r.altitudeUpdate);
  EXPECT_EQ(r.altitude, 3.0);
  EXPECT_NEAR(r.altitudeStd, std::sqrt(1e-6 * 3), 1e-15);
  EXPECT_FALSE(state->isAligned());

  const Eigen::Vector3d second = origin + distance * direction;
  r = state->addPosition(fix(2.0, second), trailUntil(2.0, odometryPosition(second)));
  EXPECT_FALSE(r.setPosition && distance < 30.0);
  if (distance < 30.0) {
    EXPECT_FALSE(r.headingCorrection);
    EXPECT_TRUE(r.altitudeUpdate);
    EXPECT_FALSE(state->isAligned());
    return;
  }
  EXPECT_TRUE(r.headingCorrection);
  EXPECT_NEAR(r.yaw, yaw, 1e-9);
  EXPECT_TRUE(r.setPosition);
  EXPECT_EQ(r.position, second);
  EXPECT_FALSE(r.altitudeUpdate);
  EXPECT_TRUE(state->isAligned());
  // Aligned now: the fix also becomes a position update.
  EXPECT_TRUE(r.positionUpdate);
  EXPECT_TRUE(r.horizontalOnly);
  // One correction per alignment.
  const Eigen::Vector3d third = second + 100 * direction;
  r = state->addPosition(fix(3.0, third), trailUntil(3.0, odometryPosition(third)));
  EXPECT_FALSE(r.headingCorrection);
  EXPECT_FALSE(r.setPosition);
  EXPECT_TRUE(r.positionUpdate);
}

INSTANTIATE_TEST_SUITE_P(Distances, ExternalPoseHeadingFromFixes, ::testing::Values(29.9, 30.0));

TEST(ExternalPoseState, PositionUpdatesAreScaledPerSourceAndRate) {
  odometry::Parameters parameters;
  parameters.odometry.externalPosePositionNoiseScale = 0.1;
  auto state = ExternalPoseState::create(parameters, true);
  struct Step {
    double time;
    int kind;
    double scale;
  };
  // GNSS base 0.01², external base 0.1²; each source keeps its own clock.
  const std::vector<Step> steps = {
      {0.0, 0, 1e-4}, {0.25, 0, 4e-4}, {0.3, 1, 1e-2}, {1.25, 0, 1e-4}, {1.3, 1, 1e-2},
      {1.55, 1, 4e-2},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.time);
    const slam::PoseSample sample = fix(s.time, Eigen::Vector3d(1, 2, 3), s.kind);
    const ExternalPoseState::Result r = state->addPosition(sample, trailUntil(s.time));
    ASSERT_TRUE(r.positionUpdate);
    EXPECT_FALSE(r.setPosition);
    const Eigen::Matrix3d expected = sample.positionCovariance * s.scale;
    EXPECT_LT((r.updateCovariance - expected).norm(), 1e-12 * expected.norm());
  }
}

TEST(ExternalPoseState, FirstPoseSetsThePoseThenPosesBecomeUpdates) {
  odometry::Parameters parameters;
  auto state = ExternalPoseState::create(parameters, false);
  // Trail pose: tilted, heading 0.2; the sample: same tilt, heading 1.3.
  const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.15, Eigen::Vector3d(1, 1, 0).normalized()));
  const Eigen::Quaterniond trailPose = yawQuaternion(0.2) * tilt;
  const Eigen::Quaterniond samplePose = yawQuaternion(1.3) * tilt;
  const FakeTrailAdapter adapter = trailUntil(5.0, Eigen::Vector3d(1, 1, 1), trailPose);

  ExternalPoseState::Result r = state->addPose(pose(5.0, Eigen::Vector3d(4, 5, 6), samplePose), adapter);
  EXPECT_TRUE(r.setOrientation);
  // The filter keeps world to IMU.
  expectSameRotation(r.orientation, wxyz(samplePose.conjugate()));
  EXPECT_TRUE(r.setPosition);
  EXPECT_EQ(r.position, Eigen::Vector3d(4, 5, 6));
  EXPECT_FALSE(r.positionUpdate);
  EXPECT_FALSE(r.orientationUpdate);
  EXPECT_TRUE(state->isAligned());
  EXPECT_FALSE(state->hasRecentUpdate(5.0));

  r = state->addPose(pose(7.0, Eigen::Vector3d(4, 5, 6), samplePose, 0.5), adapter);
  EXPECT_FALSE(r.setOrientation);
  EXPECT_FALSE(r.setPosition);
  EXPECT_TRUE(r.positionUpdate);
  EXPECT_FALSE(r.horizontalOnly);
  EXPECT_TRUE(r.orientationUpdate);
  expectSameRotation(r.updateOrientation, wxyz(samplePose.conjugate()));
  EXPECT_NEAR(r.orientationVariance, 1e-4 * 0.5, 1e-18);
  // Without a variance of its own the sample gets the scaler value alone.
  r = state->addPose(pose(9.0, Eigen::Vector3d(4, 5, 6), samplePose, -1), adapter);
  EXPECT_NEAR(r.orientationVariance, 1e-4, 1e-18);

  // Only the heading is taken when the tilts differ.
  auto fresh = ExternalPoseState::create(parameters, false);
  const Eigen::Quaterniond otherTilt = yawQuaternion(1.3) * Eigen::Quaterniond(
      Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()));
  r = fresh->addPose(pose(5.0, Eigen::Vector3d::Zero(), otherTilt), adapter);
  const Eigen::Quaterniond set(r.orientation(0), r.orientation(1), r.orientation(2), r.orientation(3));
  // The IMU-to-world rotation keeps the trail's tilt: its inclination of the
  // vertical is the trail's.
  const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
  EXPECT_NEAR((set * up).dot(up), (trailPose.conjugate() * up).dot(up), 1e-9);
}

TEST(ExternalPoseState, HorizontalOnlyAndAlwaysSetDirectly) {
  odometry::Parameters parameters;
  parameters.odometry.globalPositionsHorizontalOnly = true;
  parameters.odometry.disableGlobalPositionUpdates = true;
  auto state = ExternalPoseState::create(parameters, false);
  const FakeTrailAdapter adapter = trailUntil(10.0);
  for (double t : {1.0, 2.0, 3.0}) {
    const ExternalPoseState::Result r =
        state->addPose(pose(t, Eigen::Vector3d(4, 5, 6), yawQuaternion(t)), adapter);
    EXPECT_TRUE(r.setOrientation) << t;
    EXPECT_TRUE(r.setHorizontalPosition);
    EXPECT_EQ(r.horizontalPosition, Eigen::Vector2d(4, 5));
    EXPECT_FALSE(r.setPosition);
    EXPECT_FALSE(r.positionUpdate);
  }
}

TEST(ExternalPoseState, SamplesOutsideTheTrailAndBadKinds) {
  odometry::Parameters parameters;
  auto state = ExternalPoseState::create(parameters, true);
  FakeTrailAdapter adapter = trailUntil(10.0);  // oldest pose at -90 s
  EXPECT_FALSE(state->addPosition(fix(-95.0, Eigen::Vector3d::Zero()), adapter).positionUpdate);
  EXPECT_FALSE(state->addPose(pose(-95.0, Eigen::Vector3d::Zero(), yawQuaternion(0)), adapter)
                   .positionUpdate);
  EXPECT_FALSE(state->takeSamplesUpTo(100.0));  // nothing was queued

  EXPECT_THROW(state->addPosition(fix(1.0, Eigen::Vector3d::Zero(), 2), adapter), std::out_of_range);

  parameters.odometry.useGlobalPoses = false;
  const ExternalPoseState::Result r = state->addPosition(fix(1.0, Eigen::Vector3d::Zero()), adapter);
  EXPECT_FALSE(r.positionUpdate || r.setPosition || r.altitudeUpdate);
}

TEST(ExternalPoseState, QueueKeepsTheNewestThirty) {
  odometry::Parameters parameters;
  auto state = ExternalPoseState::create(parameters, true);
  const FakeTrailAdapter adapter = trailUntil(100.0);
  for (int i = 0; i <= 30; ++i) state->addPosition(fix(i, Eigen::Vector3d(i, 0, 0)), adapter);
  EXPECT_FALSE(state->takeSamplesUpTo(0.5));  // sample 0 was dropped
  auto taken = state->takeSamplesUpTo(5.0);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->time, 5.0);
  EXPECT_FALSE(state->takeSamplesUpTo(5.0));
  taken = state->takeSamplesUpTo(1000.0);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->time, 30.0);
  state->addPosition(fix(40, Eigen::Vector3d::Zero()), adapter);
  state->reset();
  EXPECT_FALSE(state->takeSamplesUpTo(1000.0));
  EXPECT_FALSE(state->isAligned());
}

TEST(ExternalPoseState, RecentUpdateLastsFiveSeconds) {
  odometry::Parameters parameters;
  auto state = ExternalPoseState::create(parameters, true);
  EXPECT_FALSE(state->hasRecentUpdate(0.0));
  state->addPosition(fix(2.0, Eigen::Vector3d::Zero()), trailUntil(2.0));
  EXPECT_TRUE(state->hasRecentUpdate(2.0));
  EXPECT_TRUE(state->hasRecentUpdate(6.999));
  EXPECT_FALSE(state->hasRecentUpdate(7.0));
  state->reset();
  EXPECT_FALSE(state->hasRecentUpdate(2.0));
}

// Trail: current pose at 1.0 s, trail poses at 0.9 and 0.8 s, turning about
// the vertical while moving along x.
FakeTrailAdapter turningTrail() {
  FakeTrailAdapter adapter;
  adapter.poses.push_back({1.0, Eigen::Vector3d(2, 0, 0), yawQuaternion(0.4)});
  adapter.poses.push_back({0.9, Eigen::Vector3d(1, 0, 0), yawQuaternion(0.2)});
  adapter.poses.push_back({0.8, Eigen::Vector3d(0, 0, 0), yawQuaternion(0.0)});
  return adapter;
}

TEST(ExternalPoseToSlamSample, MovesThePoseAlongTheTrailMotion) {
  odometry::Parameters parameters;
  const FakeTrailAdapter adapter = turningTrail();
  const slam::PoseSample sample = pose(0.85, Eigen::Vector3d(10, 5, 0), yawQuaternion(1.0), 0.5);

  // Between trail poses 0 and 1, halfway: the interpolated pose is at
  // (0.5, 0, 0) with yaw 0.1; the newer one is 0.5 m further along x with
  // yaw 0.2, i.e. Rz(-0.1) (0.5, 0, 0) and yaw 0.1 relative to it.
  const odometry::ExternalPoseSlamSample moved =
      odometry::externalPoseToSlamSample(sample, adapter, true, Eigen::Matrix4d::Identity(), parameters);
  ASSERT_TRUE(moved.valid);
  EXPECT_EQ(moved.time, 0.9);
  EXPECT_TRUE(moved.hasOrientation);
  const Eigen::Vector3d expected =
      Eigen::Vector3d(10, 5, 0) + yawQuaternion(0.9) * Eigen::Vector3d(0.5, 0, 0);
  EXPECT_LT((moved.position - expected).norm(), 1e-12);
  expectSameRotation(moved.orientation, yawQuaternion(1.1).coeffs());
  // External source: 0.01² on both.
  EXPECT_LT((moved.positionCovariance - sample.positionCovariance * 1e-4).norm(), 1e-15);
  EXPECT_LT((moved.orientationCovariance - Eigen::Matrix3d::Identity() * 0.5e-4).norm(), 1e-15);

  // Against the current pose time, with the camera 0.1 m along IMU z and
  // turned a quarter about x: the result is that camera's pose.
  Eigen::Matrix4d cameraToImu = Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d cameraRotation =
      Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
  cameraToImu.topLeftCorner<3, 3>() = cameraRotation;
  cameraToImu.topRightCorner<3, 1>() = Eigen::Vector3d(0, 0, 0.1);
  const Eigen::Matrix4d imuToCamera = cameraToImu.inverse();
  const slam::PoseSample late = pose(0.95, Eigen::Vector3d(10, 5, 0), yawQuaternion(1.0), 0.5);
  const odometry::ExternalPoseSlamSample camera =
      odometry::externalPoseToSlamSample(late, adapter, false, imuToCamera, parameters);
  ASSERT_TRUE(camera.valid);
  EXPECT_EQ(camera.time, 1.0);
  // IMU at 1.0 s from the sample: (10, 5, 0) + Rz(1.0) Rz(-0.3) (0.5, 0, 0), yaw 1.1.
  const Eigen::Vector3d imuPosition =
      Eigen::Vector3d(10, 5, 0) + yawQuaternion(0.7) * Eigen::Vector3d(0.5, 0, 0);
  const Eigen::Quaterniond imuOrientation = yawQuaternion(1.1);
  EXPECT_LT((camera.position - (imuPosition + imuOrientation * Eigen::Vector3d(0, 0, 0.1))).norm(),
            1e-12);
  expectSameRotation(camera.orientation,
                     (imuOrientation * Eigen::Quaterniond(cameraRotation)).coeffs());
}

TEST(ExternalPoseToSlamSample, WithoutOrientationAndOutsideTheTrail) {
  odometry::Parameters parameters;
  const FakeTrailAdapter adapter = turningTrail();
  slam::PoseSample positionOnly = fix(0.85, Eigen::Vector3d(10, 5, 0));
  odometry::ExternalPoseSlamSample s = odometry::externalPoseToSlamSample(
      positionOnly, adapter, true, Eigen::Matrix4d::Identity(), parameters);
  ASSERT_TRUE(s.valid);
  EXPECT_FALSE(s.hasOrientation);
  EXPECT_EQ(s.position, Eigen::Vector3d(10, 5, 0));
  EXPECT_EQ(s.orientation, Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(s.orientationCovariance(1, 1), std::numeric_limits<double>::infinity());

  // The SLAM switch for external orientations off: the same as without one.
  parameters.slam.absolutePoseOrientation = false;
  s = odometry::externalPoseToSlamSample(pose(0.85, Eigen::Vector3d(10, 5, 0), yawQuaternion(1)),
                                         adapter, true, Eigen::Matrix4d::Identity(), parameters);
  ASSERT_TRUE(s.valid);
  EXPECT_FALSE(s.hasOrientation);
  EXPECT_EQ(s.position, Eigen::Vector3d(10, 5, 0));

  for (double t : {1.1, 0.8, 0.7}) {
    positionOnly.time = t;
    EXPECT_FALSE(odometry::externalPoseToSlamSample(positionOnly, adapter, true,
                                                    Eigen::Matrix4d::Identity(), parameters)
                     .valid)
        << t;
  }
}

}  // namespace
}  // namespace external_pose_state_test
