// The stereo EKF initialisation on a synthetic stereo rig moving past known
// world points: each frame's state-index entry holds the tracks' pixels and
// stereo points as the visual update would store them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/debug_publisher.hpp"
#include "odometry/ekf.hpp"
#include "odometry/fusion/ekf_init.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/test_frames.hpp"

namespace {

using odometry::EkfInit;
using odometry::EKFStateIndex;

// IMU-to-world transform of the filter pose (p, q), q rotating world into IMU.
Eigen::Isometry3d imuToWorld(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
  const Eigen::Quaterniond worldToImu(q(0), q(1), q(2), q(3));
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = worldToImu.toRotationMatrix().transpose();
  T.translation() = p;
  return T;
}

struct Pose {
  Eigen::Vector3d p;
  Eigen::Vector4d q;
  Eigen::Isometry3d T() const { return imuToWorld(p, q); }
};

Pose poseOf(const Eigen::Isometry3d &imuToWorld) {
  const Eigen::Quaterniond worldToImu(Eigen::Matrix3d(imuToWorld.linear().transpose()));
  return {imuToWorld.translation(),
          Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z())};
}

// The rig at step s: moving sideways and forward while turning slowly.
Pose rigPose(double s) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() =
      Eigen::AngleAxisd(0.02 * s, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
  T.translation() = Eigen::Vector3d(0.05 * s, 0.01 * s, 0.03 * s);
  return poseOf(T);
}

class RecordingPublisher : public odometry::DebugPublisher {
 public:
  std::vector<size_t> pointCounts;
  std::vector<Eigen::Matrix4f> poses;
  void publishPoints(const std::vector<Eigen::Vector3f> &points) override {
    pointCounts.push_back(points.size());
  }
  void publishPose(const Eigen::Matrix4f &pose) override { poses.push_back(pose); }
};

// Drives the module as the session does: one state-index entry per frame,
// the filter's trail mirroring the index with the poses of `estimates`.
class EkfInitScene : public ::testing::Test {
 protected:
  void SetUp() override {
    parameters.odometry.useStereoEkfInit = true;
    parameters.tracker.useStereo = true;
    // Variances as given: the measurement's 1e-6 against the prior's 1.
    parameters.odometry.ekfVarianceScale = 1.0;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int i = 0; i < 40; ++i) {
      points.emplace_back(1.5 * uniform(rng), 1.0 * uniform(rng), 4.0 + 1.5 * uniform(rng));
    }
    Eigen::Matrix4d left = Eigen::Matrix4d::Identity();
    left.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(1, 0, 0)).toRotationMatrix();
    left.block<3, 1>(0, 3) = Eigen::Vector3d(0.04, -0.01, 0.02);
    Eigen::Matrix4d right = left;
    right(0, 3) -= 0.11;
    entries[0].index = 0;
    entries[0].imuToCamera = left;
    entries[0].overlaps = {{0, 1, 0, 0, 640, 480}};
    entries[1].index = 1;
    entries[1].imuToCamera = right;
    for (int c = 0; c < 2; ++c) {
      frameStore[c] = tracker::Frame::create();
      frameStore[c]->cameraEntry = &entries[c];
      stereoFrames.push_back(frameStore[c].get());
    }
    reset();
  }

  void reset() {
    ekf = odometry::EKF::create(parameters);
    store = std::make_unique<EKFStateIndex>(parameters);
    init = EkfInit::create(parameters);
    ASSERT_TRUE(init);
    estimates.clear();
    number = 0;
  }

  // A new frame at the true pose `truth` (also the filter's estimate unless
  // one is given), with `tracks` stereo tracks of camera 0 and `secondFirst`
  // tracks whose first view is in camera 1.
  void frame(const Pose &truth, int tracks, int secondFirst = 0, const Pose *estimate = nullptr) {
    ++number;
    store->addFrame(number, 0.05 * number, 0.05 * number);
    estimates[number] = estimate ? *estimate : truth;
    output.tracks.clear();
    const Eigen::Matrix4d left = entries[0].imuToCamera;
    const Eigen::Isometry3d worldToCamera(left * truth.T().inverse().matrix());
    for (int i = 0; i < tracks + secondFirst; ++i) {
      const Eigen::Vector3d X = worldToCamera * points[static_cast<size_t>(i)];
      EKFStateIndex::TrackObservation observation;
      observation.cameraIndex =
          i < tracks ? std::array<int32_t, 2>{0, 1} : std::array<int32_t, 2>{1, 0};
      Eigen::Vector2d pixel;
      EXPECT_TRUE(camera->rayToPixel(X, pixel));
      observation.views[0].pixel = pixel;
      observation.stereoPoint = Eigen::Vector3d(X.x(), X.y(), 1.0) / X.z();
      observation.stereoValid = true;
      store->current().observations[i] = observation;
      tracker::Feature feature;
      feature.id = i;
      output.tracks.push_back(feature);
    }
    frameSet.index = number;
    syncFilter();
  }

  // The filter's current pose and trail poses from the estimates of the
  // index's frames, with an uncorrelated unit covariance.
  void syncFilter() {
    const odometry::EkfStateLayout &layout = ekf->stateIndex();
    Eigen::VectorXd mean = ekf->mean();
    for (size_t e = 0; e < store->size(); ++e) {
      const Pose &pose = estimates.at(store->frameNumberAt(static_cast<int>(e)));
      const int k = static_cast<int>(e) - 1;
      mean.segment<3>(layout.posePositionIndex(k)) = pose.p;
      mean.segment<4>(layout.poseOrientationIndex(k)) = pose.q;
    }
    ekf->setMean(mean);
    ekf->setCovariance(Eigen::MatrixXd::Identity(ekf->stateSize(), ekf->stateSize()));
  }

  bool update(const std::vector<const tracker::Frame *> &frames) {
    return init->update(*ekf, *store, *camera, output, frames, frameSet);
  }
  bool update() { return update(stereoFrames); }

  odometry::Parameters parameters;
  std::vector<Eigen::Vector3d> points;
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole();
  tracker::FrameSetConfig::CameraEntry entries[2];
  std::unique_ptr<tracker::Frame> frameStore[2];
  std::vector<const tracker::Frame *> stereoFrames;
  std::unique_ptr<odometry::EKF> ekf;
  std::unique_ptr<EKFStateIndex> store;
  std::unique_ptr<EkfInit> init;
  std::map<int, Pose> estimates;
  int number = 0;
  odometry::TrackerControl::Output output;
  tracker::FrameSet frameSet;
};

TEST_F(EkfInitScene, ThePoseHandedToTheFilterIsTheTrueMotionOnTheTrailEstimate) {
  RecordingPublisher publisher;
  init->setDebugPublisher(&publisher);
  // The reference frame, estimated at its true pose when anchored.
  const Pose reference = rigPose(0);
  frame(reference, 30);
  EXPECT_FALSE(update());
  EXPECT_TRUE(publisher.pointCounts.empty());

  // The filter has since moved its estimate of the reference pose.
  Eigen::Isometry3d shift = Eigen::Isometry3d::Identity();
  shift.linear() =
      Eigen::AngleAxisd(0.03, Eigen::Vector3d(0.3, 0.2, 1.0).normalized()).toRotationMatrix();
  shift.translation() = Eigen::Vector3d(0.02, -0.03, 0.01);
  estimates[1] = poseOf(shift * reference.T());
  const double variance = parameters.odometry.ekfInitUpdateVariance;
  ASSERT_EQ(variance, 1e-6);
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    const Pose truth = rigPose(step);
    // The current estimate is off by some centimetres and a degree.
    Eigen::Isometry3d off = Eigen::Isometry3d::Identity();
    off.linear() =
        Eigen::AngleAxisd(0.02, Eigen::Vector3d(1, 0.5, 0).normalized()).toRotationMatrix();
    off.translation() = Eigen::Vector3d(0.04, 0.02, -0.05);
    const Pose estimate = poseOf(off * truth.T());
    frame(truth, 30, 0, &estimate);
    ASSERT_TRUE(update());
    // Relative motion from the reference, put on the moved reference.
    const Pose expected = poseOf(estimates.at(1).T() * reference.T().inverse() * truth.T());
    // Against the prior's unit variance the filter keeps 1e-6 of the
    // estimate's offset from the measurement.
    EXPECT_LT((ekf->position() - expected.p).norm(), 1e-6);
    const Eigen::Vector4d q = ekf->orientation();
    EXPECT_LT(std::min((q - expected.q).norm(), (q + expected.q).norm()), 1e-6);
    const Eigen::Matrix3d P = ekf->positionCovariance();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(P(i, i), variance / (1.0 + variance), 1e-12);
    // The published camera-to-world pose of the current camera.
    ASSERT_EQ(publisher.poses.size(), static_cast<size_t>(step));
    const Eigen::Matrix4d cameraToWorld = expected.T().matrix() * entries[0].imuToCamera.inverse();
    EXPECT_LT((publisher.poses.back().cast<double>() - cameraToWorld).norm(), 1e-4);
  }
  // Each publication holds the matches of the previous solve only.
  EXPECT_EQ(publisher.pointCounts, (std::vector<size_t>{0, 30, 30}));
}

TEST_F(EkfInitScene, StatesOfTheInitialisation) {
  // Mono: no overlapping pair finishes it without touching the filter.
  frame(rigPose(0), 30);
  const Eigen::VectorXd mean = ekf->mean();
  EXPECT_FALSE(init->isFinished());
  EXPECT_TRUE(update({stereoFrames[0]}));
  EXPECT_TRUE(init->isFinished());
  EXPECT_EQ(ekf->mean(), mean);

  // 19 anchors (camera-1-first tracks do not count): no reference, tried
  // again on the next frame; 20 take it.
  reset();
  frame(rigPose(0), 19, 6);
  EXPECT_FALSE(update());
  frame(rigPose(1), 19, 6);
  const Eigen::VectorXd unchanged = ekf->mean();
  EXPECT_FALSE(update());
  EXPECT_EQ(ekf->mean(), unchanged);
  frame(rigPose(2), 20);
  EXPECT_FALSE(update());
  // Matches of camera-1-first tracks are not used either: only 2 matches
  // drop the reference and restart the count.
  frame(rigPose(3), 30);
  EXPECT_TRUE(update());
  frame(rigPose(4), 2, 10);
  EXPECT_FALSE(update());
  // Re-anchoring, then ten successes from 0 finish it (trail length 20).
  frame(rigPose(5), 30);
  EXPECT_FALSE(update());
  for (int step = 6; step < 16; ++step) {
    SCOPED_TRACE(step);
    EXPECT_FALSE(init->isFinished());
    frame(rigPose(step), 30);
    EXPECT_TRUE(update());
  }
  EXPECT_TRUE(init->isFinished());
}

TEST_F(EkfInitScene, ALostReferenceKeepsTheCount) {
  frame(rigPose(0), 30);
  EXPECT_FALSE(update());
  for (int step = 1; step <= 3; ++step) {
    frame(rigPose(step), 30);
    EXPECT_TRUE(update());
  }
  // The reference frame leaves the state index.
  store->removeFrameAt(store->indexOfFrame(1));
  frame(rigPose(4), 30);
  const Eigen::VectorXd before = ekf->mean();
  EXPECT_FALSE(update());
  EXPECT_EQ(ekf->mean(), before);
  // Re-anchored on the next frame; seven more successes make ten.
  frame(rigPose(5), 30);
  EXPECT_FALSE(update());
  for (int step = 6; step < 13; ++step) {
    EXPECT_FALSE(init->isFinished());
    frame(rigPose(step), 30);
    EXPECT_TRUE(update());
  }
  EXPECT_TRUE(init->isFinished());
}

TEST(EkfInit, CreationAndShortTrails) {
  odometry::Parameters parameters;
  parameters.odometry.useStereoEkfInit = false;
  EXPECT_EQ(EkfInit::create(parameters), nullptr);
  parameters.odometry.useStereoEkfInit = true;
  parameters.tracker.useStereo = false;
  EXPECT_EQ(quorvex_test::errorOf([&] { EkfInit::create(parameters); }),
            "Quorvex error: EkfInit requires -useStereo.");
  parameters.tracker.useStereo = true;
  parameters.odometry.cameraTrailLength = 1;
  EXPECT_TRUE(EkfInit::create(parameters)->isFinished());
  parameters.odometry.cameraTrailLength = 3;
  EXPECT_FALSE(EkfInit::create(parameters)->isFinished());
}

}  // namespace
