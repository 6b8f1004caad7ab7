// The tracking-quality estimator: its state machine, each quality component at
// its boundaries, pose-trail consistency on real trajectories and the
// global-position check.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/debug_publisher.hpp"
#include "odometry/fusion/tracking_quality.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "synthetic/trajectory.hpp"

namespace tracking_quality_test {
namespace {

using odometry::TrackingQualityEstimator;
using State = odometry::TrackingQualityEstimator::State;

// Drives an estimator whose quality is set through the initialisation
// penalty: with nothing else reported every other component is 1.
struct Driver {
  odometry::Parameters parameters;
  std::unique_ptr<TrackingQualityEstimator> estimator =
      TrackingQualityEstimator::create(parameters);
  odometry::TrackerControl::Output trackerOutput;

  void setQuality(double q) {
    parameters.odometry.initialTrackingPenalty =
        (1 - q) * parameters.odometry.trackingQualityPenaltyCap;
    estimator->startInitialisationPenalty();
  }
  void step(double q, double t) {
    setQuality(q);
    estimator->updateStatus(trackerOutput, t);
  }
  // INIT -> TRACKING (the first call only fixes the earliest tracking time).
  void track(double t) {
    step(1.0, t);
    step(1.0, t + 0.1);
  }
};

int stateOf(const TrackingQualityEstimator &e) {
  if (e.isGood()) return State::TRACKING;
  if (e.isTracking()) return State::DEGRADED;
  const int s = e.trackingState();
  return s == 3 ? State::LOST : State::INIT;
}

struct TransitionCase {
  const char *name;
  // Brings the estimator into the old state; the step then runs at t = 20.
  std::function<void(Driver &)> setUp;
  double q;
  double t;
  int expected;
};

TEST(TrackingQuality, StateMachine) {
  const auto init = [](Driver &d) { d.step(1.0, 10.0); };  // earliest time 10
  const auto tracking = [](Driver &d) { d.track(10.0); };
  const auto degraded = [](Driver &d) {
    d.track(10.0);
    d.step(0.5, 10.5);
  };
  const auto lost = [](Driver &d) {
    d.track(10.0);
    d.estimator->setLost(19.8);  // tracking again no sooner than 20.3
  };
  const std::vector<TransitionCase> cases = {
      {"INIT 0.6 stays", init, 0.6, 20.0, State::INIT},
      {"INIT 0.8 rises", init, 0.8, 20.0, State::TRACKING},
      {"INIT 0.4 stays", init, 0.4, 20.0, State::INIT},
      {"INIT 0.05 stays", init, 0.05, 20.0, State::INIT},
      {"INIT at the earliest time stays", [](Driver &d) { d.step(1.0, 20.0); }, 1.0, 20.0,
       State::INIT},
      {"TRACKING 0.79", tracking, 0.79, 20.0, State::DEGRADED},
      {"TRACKING 0.09", tracking, 0.09, 20.0, State::LOST},
      {"TRACKING 0.8", tracking, 0.8, 20.0, State::TRACKING},
      {"DEGRADED 0.3", degraded, 0.3, 20.0, State::DEGRADED},
      {"DEGRADED 0.85", degraded, 0.85, 20.0, State::TRACKING},
      {"DEGRADED 0.05", degraded, 0.05, 20.0, State::LOST},
      {"LOST before its earliest time", lost, 1.0, 20.2, State::LOST},
      {"LOST 0.6 after it", lost, 0.6, 20.4, State::LOST},
      {"LOST 0.8 after it", lost, 0.8, 20.4, State::TRACKING},
  };
  for (const TransitionCase &c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    c.setUp(d);
    d.step(c.q, c.t);
    EXPECT_EQ(stateOf(*d.estimator), c.expected);
  }
}

TEST(TrackingQuality, StatusValuesAndLabels) {
  Driver d;
  EXPECT_EQ(d.estimator->trackingState(), 0);
  EXPECT_EQ(d.estimator->statusLabel(), "INIT");
  d.track(0.0);
  EXPECT_EQ(d.estimator->trackingState(), 2);
  EXPECT_EQ(d.estimator->statusLabel(), "");
  d.step(0.5, 1.0);
  EXPECT_EQ(d.estimator->trackingState(), 2);
  EXPECT_EQ(d.estimator->statusLabel(), "DEGRADED");
  EXPECT_NEAR(d.estimator->quality(), 0.5, 1e-6);
  d.estimator->setLost(1.0);
  EXPECT_EQ(d.estimator->trackingState(), 3);
  EXPECT_EQ(d.estimator->statusLabel(), "LOST");
  EXPECT_EQ(d.estimator->quality(), 0.0f);
}

TEST(TrackingQuality, StationaryFrameResetsTheQuality) {
  Driver d;
  d.track(0.0);
  d.setQuality(0.3);
  d.trackerOutput.visuallyStationary = true;
  d.estimator->updateStatus(d.trackerOutput, 1.0);
  EXPECT_TRUE(d.estimator->isGood());
  EXPECT_EQ(d.estimator->quality(), 1.0f);
  // The penalties are gone for good, not only while still.
  d.trackerOutput.visuallyStationary = false;
  d.estimator->updateStatus(d.trackerOutput, 1.1);
  EXPECT_EQ(d.estimator->quality(), 1.0f);
}

std::string globalCheckOutput(odometry::Parameters parameters, const Eigen::Vector3d &filter,
                              bool *lost) {
  auto estimator = TrackingQualityEstimator::create(parameters);
  testing::internal::CaptureStderr();
  estimator->checkGlobalPosition(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), filter);
  const std::string text = testing::internal::GetCapturedStderr();
  odometry::TrackerControl::Output output;
  estimator->updateStatus(output, 0.0);
  estimator->updateStatus(output, 1.0);
  *lost = estimator->trackingState() == 3;
  return text;
}

TEST(TrackingQuality, GlobalPositionCheck) {
  odometry::Parameters parameters;
  bool lost = false;
  // The default limit (-1) never checks.
  EXPECT_EQ(globalCheckOutput(parameters, Eigen::Vector3d(500, 0, 0), &lost), "");
  EXPECT_FALSE(lost);

  parameters.odometry.globalPositionSigmaLimit = 3.0;
  EXPECT_EQ(globalCheckOutput(parameters, Eigen::Vector3d(2.9, 0, 0), &lost), "");
  EXPECT_FALSE(lost);
  // Only the horizontal distance counts in sigmas; the 3-D one is reported.
  EXPECT_EQ(globalCheckOutput(parameters, Eigen::Vector3d(3, 4, 12), &lost),
            "Quorvex WARN: Setting LOST tracking status due to distance of 5.0 sigmas to global "
            "position (13.0m).\n");
  EXPECT_TRUE(lost);

  parameters.odometry.globalPositionMinDistance = 20.0;
  EXPECT_EQ(globalCheckOutput(parameters, Eigen::Vector3d(3, 4, 12), &lost), "");
  EXPECT_FALSE(lost);
}

TEST(TrackingQuality, GlobalPositionLostHoldsUntilReset) {
  Driver d;
  d.parameters.odometry.globalPositionSigmaLimit = 3.0;
  d.track(0.0);
  testing::internal::CaptureStderr();
  d.estimator->checkGlobalPosition(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(),
                                   Eigen::Vector3d(10, 0, 0));
  testing::internal::GetCapturedStderr();
  for (double t : {1.0, 5.0, 50.0}) {
    d.step(1.0, t);
    EXPECT_EQ(d.estimator->trackingState(), 3);
  }
  d.estimator->reset();
  EXPECT_EQ(d.estimator->trackingState(), 0);
  d.track(60.0);
  EXPECT_TRUE(d.estimator->isGood());
}

TEST(TrackingQuality, ResetCapsPenaltiesAndLiftsTheGapScore) {
  Driver d;
  d.track(0.0);
  // Visual updates that use no track at 10 Hz drive the visual-track penalty
  // to its maximum; then two 1 s frame gaps take the gap score to 0.
  double t = 1.0;
  for (int i = 0; i < 60; ++i, t += 0.1) d.estimator->addVisualUpdate(10, 0, t, 10.0);
  for (int i = 0; i < 2; ++i, t += 1.0) d.estimator->addVisualUpdate(10, 0, t, 10.0);
  EXPECT_EQ(d.estimator->quality(), 0.0f);
  d.estimator->reset();
  EXPECT_EQ(d.estimator->trackingState(), 0);
  // Cap (1 - 0.8) * 7 + 0.2 = 1.6; gap score 0.8.
  EXPECT_NEAR(d.estimator->quality(), (1 - 1.6 / 7) * 0.8, 1e-6);
}

TEST(TrackingQuality, InitialisationPenaltyDecaysByTwoFramePeriodsPerFrame) {
  Driver d;
  d.estimator->startInitialisationPenalty();
  EXPECT_NEAR(d.estimator->quality(), 1 - 5.0 / 7, 1e-6);
  // 20 Hz: the elapsed time counts from the first frame, capped at 2 / 20 s.
  const std::vector<double> expectedPenalty = {5.0, 4.95, 4.85, 4.75, 4.65};
  for (size_t i = 0; i < expectedPenalty.size(); ++i) {
    d.estimator->addVisualUpdate(5, 5, 3.0 + 0.05 * static_cast<double>(i), 20.0);
    EXPECT_NEAR(d.estimator->quality(), 1 - expectedPenalty[i] / 7, 1e-6) << i;
  }
}

TEST(TrackingQuality, DataGapsCostTheirRatioFromThreeTenthsOfTheUnit) {
  Driver d;
  d.estimator->addVisualUpdate(0, 0, 0.0, 10.0);
  d.estimator->addVisualUpdate(0, 0, 0.6, 10.0);  // ratio 0.3
  EXPECT_NEAR(d.estimator->quality(), 0.7, 1e-6);
  d.estimator->addVisualUpdate(0, 0, 1.19, 10.0);  // 0.59 s: recovered from
  EXPECT_NEAR(d.estimator->quality(), 0.7 + 0.59 * 0.5 / 20, 1e-6);

  // A gap paid by the frames is not paid again by the IMU samples.
  Driver e;
  odometry::SyncedSample sample;
  sample.imu.time = 0.0;
  e.estimator->addImu(100, sample);
  e.estimator->addVisualUpdate(0, 0, 0.0, 10.0);
  e.estimator->addVisualUpdate(0, 0, 0.8, 10.0);  // ratio 0.4
  sample.imu.time = 0.8;
  e.estimator->addImu(100, sample);
  EXPECT_NEAR(e.estimator->quality(), 0.6, 1e-6);
  // An IMU gap costs as well.
  sample.imu.time = 2.0;
  e.estimator->addImu(100, sample);
  EXPECT_NEAR(e.estimator->quality(), 0.0, 1e-6);
}

TEST(TrackingQuality, VisualTrackWindow) {
  // 10 Hz, frame step 1: the window is floor(10 * 0.25 + 5) = 7 frames.
  Driver d;
  d.track(0.0);
  for (int i = 0; i < 6; ++i) d.estimator->addVisualUpdate(10, 1, 1.0 + 0.1 * i, 10.0);
  EXPECT_NEAR(d.estimator->quality(), 1.0, 1e-6);
  d.estimator->addVisualUpdate(10, 1, 1.6, 10.0);
  EXPECT_NEAR(d.estimator->quality(), 1 - 0.2 / 7, 1e-6);
  // Frames with no deficit: the window mean falls to 18 / 7, still above
  // (1 - 0.5) * 5, after five of them and to 9 / 7 after six; from then on
  // the penalty decays by half the elapsed time.
  for (int i = 0; i < 7; ++i) d.estimator->addVisualUpdate(3, 3, 1.7 + 0.1 * i, 10.0);
  EXPECT_NEAR(d.estimator->quality(), 1 - (0.2 + 5 * 0.2 - 2 * 0.1) / 7, 1e-6);
  // Using no track at all costs even without a deficit.
  for (int i = 0; i < 3; ++i) d.estimator->addVisualUpdate(0, 0, 2.4 + 0.1 * i, 10.0);
  EXPECT_NEAR(d.estimator->quality(), 1 - 1.6 / 7, 1e-6);

  // A frame step of 2 halves the rate term: floor(5 * 0.25 + 5) = 6 frames.
  Driver f;
  f.parameters.odometry.visualUpdateFrameInterval = 2;
  f.track(0.0);
  for (int i = 0; i < 5; ++i) f.estimator->addVisualUpdate(10, 1, 1.0 + 0.1 * i, 10.0);
  EXPECT_NEAR(f.estimator->quality(), 1.0, 1e-6);
  f.estimator->addVisualUpdate(10, 1, 1.5, 10.0);
  EXPECT_NEAR(f.estimator->quality(), 1 - 0.2 / 7, 1e-6);
}

odometry::Output::PoseTrail singlePoseTrail(double time) {
  odometry::Output::PoseTrailPose pose;
  pose.time = time;
  pose.frameNumber = static_cast<int32_t>(time * 100);
  pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
  return {pose};
}

TEST(TrackingQuality, TrackSupport) {
  // N = 20 + (2 - 1) * 0 - 4 = 16 frames; at 20 Hz they span 0.8 s.
  Driver d;
  d.estimator->addPoseTrail(singlePoseTrail(1.0), 2.0, 20.0, nullptr);
  d.estimator->addPoseTrail(singlePoseTrail(1.5), 0.21, 20.0, nullptr);
  EXPECT_NEAR(d.estimator->quality(), 1.0, 1e-6);  // above min(2, 0.8) * 0.25
  d.estimator->addPoseTrail(singlePoseTrail(2.0), 0.2, 20.0, nullptr);
  EXPECT_NEAR(d.estimator->quality(), 1 - 0.5 / 7, 1e-6);
  d.estimator->addPoseTrail(singlePoseTrail(3.0), 0.1, 20.0, nullptr);
  EXPECT_NEAR(d.estimator->quality(), 1 - 1.5 / 7, 1e-6);
  // Enough support clears the penalty at once.
  d.estimator->addPoseTrail(singlePoseTrail(3.1), 0.5, 20.0, nullptr);
  EXPECT_NEAR(d.estimator->quality(), 1.0, 1e-6);
}

TEST(TrackingQuality, TiltAgainstTheTrailOrientation) {
  const double g = 9.81;
  const double angle = 60 * M_PI / 180;
  const Eigen::Vector3d tilted(g * std::sin(angle), 0, g * std::cos(angle));
  struct Case {
    const char *name;
    Eigen::Vector4d orientation;
    double expectedPenalty;
  };
  // World to IMU: a rotation about y by 60 degrees makes the tilted specific
  // force vertical in the world.
  const Eigen::Quaterniond level(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()));
  const std::vector<Case> cases = {
      {"level trail pose", Eigen::Vector4d(1, 0, 0, 0), (60 - 30) * 0.15 * 1.0},
      {"tilted trail pose", Eigen::Vector4d(level.w(), level.x(), level.y(), level.z()), 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.parameters.odometry.trackingQualityUseAngle = true;
    d.parameters.odometry.trackingQualityUseTimeGaps = false;
    odometry::SyncedSample sample;
    sample.imu.accelerometer = tilted;
    for (int i = 0; i < 50; ++i) {
      sample.imu.time = 0.01 * i;
      d.estimator->addImu(100, sample);
    }
    odometry::Output::PoseTrail trail = singlePoseTrail(1.0);
    trail[0].orientation = c.orientation;
    d.estimator->addPoseTrail(trail, 0, 0, nullptr);
    trail[0].time = 2.0;
    d.estimator->addPoseTrail(trail, 0, 0, nullptr);
    EXPECT_NEAR(d.estimator->quality(), 1 - c.expectedPenalty / 7, 1e-5);
  }
}

class RecordingQualityPublisher : public odometry::DebugPublisher {
 public:
  std::vector<odometry::DebugPublisher::Output> records;
  void publish(std::function<void(Output &)> record) override {
    records.emplace_back();
    record(records.back());
  }
};

TEST(TrackingQuality, PublishesItsComponents) {
  Driver d;
  RecordingQualityPublisher publisher;
  d.estimator->setDebugPublisher(&publisher);
  d.track(0.0);
  d.step(0.5, 1.0);
  ASSERT_EQ(publisher.records.size(), 3u);
  const auto &last = publisher.records.back();
  EXPECT_NEAR(last.trackingQualityComponents[0], 0.5, 1e-6);
  EXPECT_EQ(last.trackingQualityComponents[5], 1.0f);
  EXPECT_NEAR(last.trackingQuality, 0.5, 1e-6);
  EXPECT_EQ(last.trackingQualityTime, 1.0);
  EXPECT_TRUE(last.trackingDegraded);
  EXPECT_FALSE(publisher.records[1].trackingDegraded);
}

// Pose trails cut from the real ground truth at 20 Hz, newest first, with
// world-to-IMU orientations as the odometry reports them.
class PoseTrailConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEX_REQUIRE_DATA(data, "euroc-v1-01-motion");
    const synthetic::GroundTruth truth =
        synthetic::readEurocGroundTruth(data + "/mav0/gt0/data.csv");
    for (size_t i = 0; i < truth.samples.size() && frames_.size() < 400; i += 2) {
      frames_.push_back(truth.samples[i]);
    }
    ASSERT_EQ(frames_.size(), 400u);
    parameters_.odometry.trackingQualityUseTimeGaps = false;
    estimator_ = TrackingQualityEstimator::create(parameters_);
  }

  // The trail of frame k: frames k, k-1, ..., k-19, each transformed.
  odometry::Output::PoseTrail trailAt(
      int k, const std::function<void(int, Eigen::Vector3d &, Eigen::Quaterniond &)> &change = {})
      const {
    odometry::Output::PoseTrail trail;
    for (int i = k; i > k - 20; --i) {
      const synthetic::GroundTruthSample &s = frames_[static_cast<size_t>(i)];
      Eigen::Vector3d p = s.position;
      Eigen::Quaterniond imuToWorld = s.orientation;
      if (change) change(i, p, imuToWorld);
      odometry::Output::PoseTrailPose pose;
      pose.time = s.time;
      pose.frameNumber = i;
      pose.position = p;
      const Eigen::Quaterniond q = imuToWorld.conjugate();
      pose.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
      trail.push_back(pose);
    }
    return trail;
  }

  double frameTime(int k) const { return frames_[static_cast<size_t>(k)].time; }

  odometry::Parameters parameters_;
  std::unique_ptr<TrackingQualityEstimator> estimator_;
  std::vector<synthetic::GroundTruthSample> frames_;
};

TEST_F(PoseTrailConsistency, TheSameMotionTwiceCostsNothing) {
  for (int k = 20; k < 200; ++k) {
    estimator_->addPoseTrail(trailAt(k), 0, 0, nullptr);
    ASSERT_NEAR(estimator_->quality(), 1.0, 1e-6) << k;
  }
}

TEST_F(PoseTrailConsistency, AHeadingChangeOfTheWholeTrailCostsNothing) {
  // From frame 60 on the odometry reports the same motion turned by 40
  // degrees about the vertical (as after a heading correction).
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()));
  for (int k = 20; k < 120; ++k) {
    const auto rotate = [&](int, Eigen::Vector3d &p, Eigen::Quaterniond &q) {
      if (k < 60) return;
      p = turn * p;
      q = turn * q;
    };
    estimator_->addPoseTrail(trailAt(k, rotate), 0, 0, nullptr);
    ASSERT_NEAR(estimator_->quality(), 1.0, 1e-6) << k;
  }
}

TEST_F(PoseTrailConsistency, ABentTrailAccumulatesThePenalty) {
  for (int k = 20; k < 60; ++k) estimator_->addPoseTrail(trailAt(k), 0, 0, nullptr);
  // Frame 60 reports its older half 3 m higher: a step of 3 m against a path
  // length of at least 15 m is beyond 0.12.
  const auto bend = [](int i, Eigen::Vector3d &p, Eigen::Quaterniond &) {
    if (i < 50) p.z() += 3.0;
  };
  estimator_->addPoseTrail(trailAt(60, bend), 0, 0, nullptr);
  const double dt60 = frameTime(60) - frameTime(59);
  EXPECT_NEAR(estimator_->quality(), 1 - dt60 / 7, 1e-5);
  // The next, straight trail differs from the bent one again.
  estimator_->addPoseTrail(trailAt(61), 0, 0, nullptr);
  const double dt61 = frameTime(61) - frameTime(60);
  EXPECT_NEAR(estimator_->quality(), 1 - (dt60 + dt61) / 7, 1e-5);
  // Then it decays by a tenth of the time step.
  estimator_->addPoseTrail(trailAt(62), 0, 0, nullptr);
  const double dt62 = frameTime(62) - frameTime(61);
  EXPECT_NEAR(estimator_->quality(), 1 - (dt60 + dt61 - 0.1 * dt62) / 7, 1e-5);
  // resetPoseTrailComparison forgets it.
  estimator_->resetPoseTrailComparison();
  EXPECT_NEAR(estimator_->quality(), 1.0, 1e-6);
}

}  // namespace
}  // namespace tracking_quality_test
