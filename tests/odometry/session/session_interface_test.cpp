// The EKF session without images: construction, status, restart, the
// per-sample path and the external-pose corrections.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include <Eigen/Geometry>

#include "odometry/back_end.hpp"
#include "odometry/ekf.hpp"
#include "odometry/fusion/tracking_quality.hpp"
#include "odometry/init/vio_init.hpp"
#include "odometry/output/output.hpp"
#include "odometry/session/ekf_session.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "util/pose_sample.hpp"

namespace session_interface_test {
namespace {

using odometry::BackEnd;
using odometry::EkfBackEnd;
using odometry::Session;

// A still device, IMU at 200 Hz with frame sets at 20 Hz that hold no camera
// frames (enough for the initialiser, nothing to track).
struct StillSession {
  odometry::Parameters parameters;
  std::unique_ptr<EkfBackEnd> backEnd;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  odometry::Output output;
  int frames = 0;
  double time = 0;

  StillSession() { parameters.tracker.checkDuplicateFrames = false; }
  void create() { backEnd = EkfBackEnd::create(parameters, nullptr, nullptr); }
  Session &session() { return dynamic_cast<Session &>(*backEnd); }

  odometry::SyncedSample imuSample(double t) const {
    odometry::SyncedSample sample;
    sample.imu.time = t;
    sample.imu.accelerometerTime = t;
    sample.imu.accelerometer = Eigen::Vector3d(0, 0, parameters.odometry.gravity);
    return sample;
  }

  std::shared_ptr<tracker::FrameSet> emptyFrameSet(double t) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->reset(t, frames, config);
    set->index = frames++;
    set->inputTime = t;
    config->buildFrameSet(*set, {}, {}, {}, parameters);
    return set;
  }

  BackEnd::ProcessResult feed(const odometry::SyncedSample &sample) {
    odometry::outputInit(output);
    return backEnd->process(sample, {}, nullptr, std::nullopt, nullptr, output);
  }

  // Samples every 5 ms up to `until`, a frame set with every tenth.
  void runUntil(double until) {
    for (; time <= until + 1e-9; time += 0.005) {
      odometry::SyncedSample sample = imuSample(time);
      if (std::lround(time / 0.005) % 10 == 0) sample.frameSet = emptyFrameSet(time);
      feed(sample);
    }
  }
};

TEST(EkfSession, NewSessionIsNotTrackingAndReportsItsState) {
  StillSession s;
  s.create();
  EXPECT_EQ(s.backEnd->trackingState(), 2);
  EXPECT_FALSE(s.backEnd->isInitialized());
  EXPECT_TRUE(s.backEnd->needsInitialPose());
  EXPECT_FALSE(s.backEnd->hasExternalPoseFix());
  // One store entry: a trail of no length; the estimator still says INIT.
  EXPECT_EQ(s.backEnd->statusString(), s.session().ekf().printState() + ", trail len (s) 0, INIT");
}

TEST(EkfSession, InitialisesFromGravityWithoutCountingAsInitialised) {
  StillSession s;
  s.create();
  s.runUntil(2.0);
  // Gravity gives no absolute heading: the filter runs, the session is not
  // globally initialised.
  EXPECT_FALSE(s.backEnd->needsInitialPose());
  EXPECT_FALSE(s.backEnd->isInitialized());
  const Eigen::Vector4d q = s.backEnd->orientation();
  const Eigen::Matrix3d R = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
  // The IMU z axis points up.
  EXPECT_NEAR((R * Eigen::Vector3d::UnitZ()).z(), 1.0, 1e-6);
}

TEST(EkfSession, RestartKeepsOrResetsTheState) {
  StillSession s;
  s.create();
  const Eigen::Vector3d p(1, 2, 3);
  const Eigen::Vector4d q = Eigen::Vector4d(std::cos(0.4), 0, 0, std::sin(0.4));  // a turn about z
  s.backEnd->setInitialState(p, q, 1);
  EXPECT_EQ(s.backEnd->lastTrackedPosition(), p);
  s.runUntil(2.0);
  ASSERT_TRUE(s.backEnd->isInitialized());
  const odometry::TrackingQualityEstimator *quality =
      s.session().persistentState().trackingQualityEstimator.get();
  const odometry::VioInit *init = s.session().persistentState().vioInit.get();
  const Eigen::Vector4d oldOrientation = s.backEnd->orientation();

  // Keeping the state: initialised at once, the same position, a new
  // initialiser seeded with the old pose.
  s.backEnd = EkfBackEnd::restart(std::move(s.backEnd), nullptr, true);
  EXPECT_TRUE(s.backEnd->isInitialized());
  EXPECT_EQ(s.backEnd->lastTrackedPosition(), p);
  EXPECT_TRUE(s.backEnd->needsInitialPose());
  EXPECT_NE(s.session().persistentState().vioInit.get(), init);
  EXPECT_EQ(s.session().persistentState().trackingQualityEstimator.get(), quality);
  s.runUntil(4.0);
  EXPECT_FALSE(s.backEnd->needsInitialPose());
  EXPECT_LT((s.backEnd->orientation() - oldOrientation).norm(), 1e-3);

  // Without: the same initialiser, reset; nothing carried over.
  init = s.session().persistentState().vioInit.get();
  s.backEnd = EkfBackEnd::restart(std::move(s.backEnd), nullptr, false);
  EXPECT_FALSE(s.backEnd->isInitialized());
  EXPECT_TRUE(s.backEnd->needsInitialPose());
  EXPECT_EQ(s.session().persistentState().vioInit.get(), init);
  EXPECT_EQ(s.backEnd->lastTrackedPosition(), Eigen::Vector3d::Zero());
}

TEST(EkfSession, AnInitialPoseStartsTheFilterThereAndPosesGiveAFix) {
  for (const bool reportFix : {false, true}) {
    StillSession s;
    s.parameters.odometry.externalPoseFixReported = reportFix;
    s.create();
    odometry::InitialPose pose;
    pose.time = 0.0;
    pose.position = Eigen::Vector3d(4, 5, 6);
    pose.orientation = Eigen::Vector4d(std::cos(0.3), 0, 0, std::sin(0.3));
    pose.velocity = Eigen::Vector3d(0.1, 0, 0);
    s.backEnd->initializeWithPose(pose);
    EXPECT_TRUE(s.backEnd->needsInitialPose());
    s.runUntil(0.0);
    ASSERT_FALSE(s.backEnd->needsInitialPose());
    // Position and heading from an absolute source: initialised.
    EXPECT_TRUE(s.backEnd->isInitialized());
    EXPECT_LT((s.session().ekf().position() - pose.position).norm(), 1e-9);
    EXPECT_LT((s.session().ekf().velocity() - pose.velocity).norm(), 1e-6);
    s.runUntil(0.5);
    EXPECT_FALSE(s.backEnd->hasExternalPoseFix());

    // An external pose at the newest frame: the pose state is made and aligned.
    slam::PoseSample external;
    external.time = s.session().trackStore().frameTimeAt(0);
    external.position = Eigen::Vector3d(4, 5, 6);
    external.orientation = Eigen::Vector4d(std::cos(0.3), 0, 0, -std::sin(0.3));
    external.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
    external.orientationVariance = 0.01;
    external.kind = 1;
    s.time += 0.005;
    odometry::outputInit(s.output);
    s.backEnd->process(s.imuSample(s.time), {external}, nullptr, std::nullopt, nullptr, s.output);
    ASSERT_TRUE(s.session().persistentState().externalPoseState);
    EXPECT_EQ(s.backEnd->hasExternalPoseFix(), reportFix);
  }
}

TEST(EkfSession, ImuSamplesAloneGiveNoOutputAndLargeAccGyroGapsWarn) {
  StillSession s;
  s.create();
  s.runUntil(1.5);
  ASSERT_FALSE(s.backEnd->needsInitialPose());
  const struct {
    double gap;
    std::string warning;
  } cases[] = {
      {0.025, ""},
      {0.026, "Quorvex WARN: Large acc-gyro timestamp difference: 0.026\n"},
      {-0.03, "Quorvex WARN: Large acc-gyro timestamp difference: 0.030\n"},
  };
  for (const auto &c : cases) {
    s.time += 0.005;
    odometry::SyncedSample sample = s.imuSample(s.time);
    sample.imu.accelerometerTime = s.time - c.gap;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.feed(sample), BackEnd::NO_OUTPUT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.gap;
  }
  double t = 0;
  ASSERT_TRUE(s.session().ekf().currentTime(t));
  EXPECT_DOUBLE_EQ(t, s.time);
}

Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix();
}

TEST(EkfSession, ExternalPoseResultsMoveTheAddressedPose) {
  StillSession s;
  s.create();
  s.runUntil(1.5);
  Session &session = s.session();
  const odometry::EKF &ekf = session.ekf();
  // The store's working entry is the newest frame: its time addresses the
  // current pose.
  const double now = session.trackStore().frameTimeAt(0);

  // A heading rotation by pi/2: the first column becomes the former second,
  // the second minus the former first.
  const Eigen::Matrix3d before = rotationOf(ekf.orientation());
  const Eigen::Vector3d position = ekf.position();
  odometry::ExternalPoseState::Result turn;
  turn.time = now;
  turn.headingCorrection = true;
  turn.yaw = M_PI / 2;
  session.applyExternalPoseStateResult(turn);
  const Eigen::Matrix3d after = rotationOf(ekf.orientation());
  EXPECT_LT((after.col(0) - before.col(1)).norm(), 1e-9);
  EXPECT_LT((after.col(1) + before.col(0)).norm(), 1e-9);
  EXPECT_LT((after.col(2) - before.col(2)).norm(), 1e-9);
  EXPECT_LT((ekf.position() - position).norm(), 1e-9);

  // A result older than the whole trail corrects nothing.
  odometry::ExternalPoseState::Result old;
  old.time = -10.0;
  old.setPosition = true;
  old.position = Eigen::Vector3d(5, 5, 5);
  session.applyExternalPoseStateResult(old);
  EXPECT_LT((ekf.position() - position).norm(), 1e-9);

  // A reset followed by a measurement at the same place: moved, then held.
  odometry::ExternalPoseState::Result both;
  both.time = now;
  both.setPosition = true;
  both.position = Eigen::Vector3d(5, -1, 2);
  both.positionUpdate = true;
  both.updatePosition = both.position;
  both.updateCovariance = 1e-4 * Eigen::Matrix3d::Identity();
  session.applyExternalPoseStateResult(both);
  EXPECT_LT((ekf.position() - both.position).norm(), 1e-6);
}

TEST(EkfSession, AngularVelocityFromOrientations) {
  const double rate = 0.3, dt = 0.1;
  const Eigen::Quaterniond a(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 2, 3).normalized()));
  // b = a turned further about the x axis.
  const Eigen::Quaterniond b = a * Eigen::AngleAxisd(rate * dt, Eigen::Vector3d::UnitX());
  const auto wxyz = [](const Eigen::Quaterniond &q) {
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
  };
  const Eigen::Vector3f w = odometry::angularVelocityFromOrientations(wxyz(a), wxyz(b), dt);
  EXPECT_NEAR(std::abs(w.x()), rate, 1e-5);
  EXPECT_NEAR(w.y(), 0.0, 1e-5);
  EXPECT_NEAR(w.z(), 0.0, 1e-5);
  // The sign of the quaternion does not matter.
  EXPECT_LT((odometry::angularVelocityFromOrientations(wxyz(a), -wxyz(b), dt) - w).norm(), 1e-5);
  // No time: zero; a scalar part a hair above 1: no NaN.
  EXPECT_EQ(odometry::angularVelocityFromOrientations(wxyz(a), wxyz(b), 0.0),
            Eigen::Vector3f::Zero());
  const Eigen::Vector4d over(1.0 + 1e-15, 0, 0, 0);
  EXPECT_TRUE(
      odometry::angularVelocityFromOrientations(over, Eigen::Vector4d(1, 0, 0, 0), dt).allFinite());
}

}  // namespace
}  // namespace session_interface_test
