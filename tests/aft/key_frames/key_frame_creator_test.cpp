#include "aft/key_frames/key_frame_creator.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "aft/key_frames/aft_rig.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/map_point_creator.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "tracker/tracking/feature.hpp"

namespace aft_key_frame_creator_test {
namespace {

using aft_test::axisRotation;

// Records the image-based map-point creator's calls.
class RecordingMapPointCreator : public slam::MapPointCreator {
 public:
  struct Call {
    int32_t keyFrameId = 0;
    int32_t referenceId = -1;
    bool hasTracks = false;
    util::SE3d relative;
  };
  explicit RecordingMapPointCreator(std::vector<Call> *calls) : calls_(calls) {}

  std::uint64_t createMapPoints(slam::Map &, const slam::KeyFrame &keyFrame,
                                const slam::KeyFrame *reference, const tracker::FrameSet &,
                                const std::vector<tracker::Feature> *tracks, const slam::Camera &,
                                float, int32_t, slam::TrackToMapPoint &, slam::TrackToMapPoint &,
                                const util::SE3d &relative, bool, bool) override {
    calls_->push_back({keyFrame.id, reference ? reference->id : -1, tracks != nullptr, relative});
    return 1;
  }
  bool wasMapPointMatched(int32_t) const override { return false; }

 private:
  std::vector<Call> *calls_;
};

struct Creator {
  odometry::Parameters parameters;
  std::uint32_t counter = 1;
  std::vector<RecordingMapPointCreator::Call> calls;
  std::unique_ptr<aft::KeyFrameCreator> creator;
  std::unique_ptr<slam::Map> map = slam::createMap();
  aft_test::AftRig rig;
  float gravity = 0.0f;

  Creator() { parameters.slam.vioTrackMapPoints = false; }

  void make() {
    gravity = slam::ResidualWeights(parameters).gravity;
    creator = aft::createKeyFrameCreator(&counter, parameters, nullptr,
                                         std::make_unique<RecordingMapPointCreator>(&calls));
  }

  bool sample(double time, bool frame, const Eigen::Vector3f &accelerometer,
              const util::SE3d &pose = util::SE3d()) {
    aft::VioSample s;
    s.time = time;
    s.hasFrame = frame;
    s.accelerometer = {accelerometer.x(), accelerometer.y(), accelerometer.z()};
    s.initialPosition = {pose.translation.x(), pose.translation.y(), pose.translation.z()};
    const Eigen::Quaternionf q = pose.rotation.cast<float>();
    s.initialOrientation = {q.x(), q.y(), q.z(), q.w()};
    return creator->processSample(*map, s);
  }

  // A resting sample: the accelerometer measures gravity only.
  bool still(double time, bool frame, const util::SE3d &pose = util::SE3d()) {
    return sample(time, frame, Eigen::Vector3f(0, 0, gravity), pose);
  }

  slam::KeyFrame &complete(int32_t frameIndex, double time,
                           const std::vector<tracker::Feature> &tracks = {},
                           bool stationary = false) {
    aft::VioFrameInput input;
    rig.frameSet->time = time;
    input.frameSet = rig.frameSet;
    input.frameIndex = frameIndex;
    input.tracks = tracks;
    input.visuallyStationary = stationary;
    creator->completeKeyFrame(*map, input);
    return map->commitPendingKeyFrame();
  }
};

void expectPose(const util::SE3d &actual, const util::SE3d &expected, double tolerance) {
  EXPECT_LE((actual.translation - expected.translation).norm(), tolerance);
  EXPECT_LE(actual.rotation.angularDistance(expected.rotation), tolerance);
}

TEST(AftKeyFrameCreator, TimelineOfInertialKeyFrames) {
  Creator c;
  c.make();
  const util::SE3d start(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond::Identity());

  // The first frame sample begins key frame 1 at once, level and at rest.
  ASSERT_TRUE(c.still(1.0, true, start));
  ASSERT_NE(c.map->pendingKeyFrame(), nullptr);
  EXPECT_EQ(c.map->pendingKeyFrame()->id, 1);
  EXPECT_EQ(c.map->pendingKeyFrame()->frameTag, -1);
  slam::KeyFrame &first = c.complete(5, 1.0);
  EXPECT_EQ(first.frameTag, 5);
  EXPECT_EQ(first.previous, nullptr);
  expectPose(first.pose, start, 1e-6);
  expectPose(first.odometryPose, first.pose, 0.0);
  ASSERT_NE(c.map->findKeyFrameVariable(1, aft::INITIAL_STATE_MARKER), nullptr);
  EXPECT_TRUE(c.map->keyFrameImuState(1).velocity.isZero());
  EXPECT_EQ(c.map->keyFrameFeatures(1).kind, slam::KeyFrameFeatures::KEY_POINT_MAP_POINTS);
  // Cameras: the body is the IMU, so a camera's pose is its own extrinsics.
  ASSERT_EQ(c.map->cameraCount(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(c.map->camera(i).pose.matrix().isApprox(aft_test::rigExtrinsics(i), 1e-9)) << i;
    EXPECT_NE(c.map->camera(i).model, nullptr);
  }

  // A frame with nothing integrated yet (no time passed) is skipped.
  EXPECT_FALSE(c.still(1.0, true));
  EXPECT_EQ(c.map->pendingKeyFrame(), nullptr);

  // Constant acceleration a along x: key frame 2 after 0.11 s carries the
  // whole interval, so the pre-integrator was reset only at its start.
  const float a = 0.5f;
  const Eigen::Vector3f accelerating(a, 0.0f, c.gravity);
  for (int k = 1; k <= 10; ++k) EXPECT_FALSE(c.sample(1.0 + 0.01 * k, false, accelerating));
  ASSERT_TRUE(c.sample(1.11, true, accelerating));
  slam::KeyFrame &second = c.complete(6, 1.11);
  EXPECT_EQ(second.id, 2);
  EXPECT_EQ(second.previous, &c.map->keyFrame(1));
  ASSERT_NE(c.map->findKeyFrameLink(1, 2), nullptr);
  EXPECT_EQ(c.map->keyFrameLink(1, 2).kind, slam::KeyFrameLink::RECOVERED_IMU);
  EXPECT_EQ(c.map->findKeyFrameVariable(2, aft::INITIAL_STATE_MARKER), nullptr);
  EXPECT_NEAR(c.map->keyFrameImuState(2).velocity.x(), a * 0.11, 1e-4);
  EXPECT_NEAR(c.map->keyFrameImuState(2).velocity.y(), 0.0, 1e-9);
  EXPECT_NEAR(second.pose.translation.x(), 1.0 + 0.5 * a * 0.11 * 0.11, 5e-4);
  expectPose(second.odometryPose, second.pose, 0.0);

  // Key frame 3 continues from key frame 2's state over another 0.11 s.
  for (int k = 1; k <= 10; ++k) EXPECT_FALSE(c.sample(1.11 + 0.01 * k, false, accelerating));
  ASSERT_TRUE(c.sample(1.22, true, accelerating));
  c.complete(7, 1.22);
  EXPECT_NEAR(c.map->keyFrameImuState(3).velocity.x(), a * 0.22, 2e-4);
  EXPECT_NE(c.map->findKeyFrameLink(2, 3), nullptr);
}

TEST(AftKeyFrameCreator, OdometryFreeMappingKeepsThePredecessorsPose) {
  Creator c;
  c.parameters.slam.simplifiedFactorHandling = true;
  c.make();
  const util::SE3d p1(Eigen::Vector3d(1, 0, 0),
                      Eigen::Quaterniond(axisRotation(0.4, {1, 2, 3})));
  const util::SE3d p2(Eigen::Vector3d(5, 5, 5), Eigen::Quaterniond::Identity());
  // No integration is needed: every frame sample begins a key frame.
  ASSERT_TRUE(c.still(1.0, true, p1));
  c.complete(1, 1.0);
  ASSERT_TRUE(c.still(1.0, true, p2));
  slam::KeyFrame &second = c.complete(2, 1.0, {}, true);
  expectPose(c.map->keyFrame(1).pose, p1, 1e-6);  // the first takes the sample pose as given
  expectPose(second.pose, c.map->keyFrame(1).pose, 0.0);
  expectPose(second.odometryPose, second.pose, 0.0);
  EXPECT_FALSE(c.map->hasKeyFrameImuState(2));
  EXPECT_EQ(c.map->findKeyFrameLink(1, 2), nullptr);
  EXPECT_EQ(c.map->findKeyFrameVariable(1, aft::INITIAL_STATE_MARKER), nullptr);
  EXPECT_EQ(c.map->findKeyFrameVariable(2, aft::ZERO_VELOCITY_MARKER), nullptr);
}

TEST(AftKeyFrameCreator, InitialOrientationTakesTiltFromGravityAndHeadingFromTheSample) {
  const float g = 9.81f;
  struct Case {
    double roll, pitch, yaw;
  };
  for (const Case &k : {Case{0, 0, 0}, Case{0.3, -0.2, 1.0}, Case{-0.5, 0.4, -2.5},
                        Case{0.1, 0.05, 3.0}}) {
    const Eigen::Matrix3d R = axisRotation(k.yaw, {0, 0, 1}) * axisRotation(k.pitch, {0, 1, 0}) *
                              axisRotation(k.roll, {1, 0, 0});
    const Eigen::Vector3f accelerometer = (R.transpose() * Eigen::Vector3d(0, 0, g)).cast<float>();
    // The sample's own tilt is ignored: only its heading counts.
    const Eigen::Quaterniond result =
        aft::initialOrientation(accelerometer, Eigen::Quaterniond(R), g);
    EXPECT_LT(result.angularDistance(Eigen::Quaterniond(R)), 1e-5) << k.roll << " " << k.yaw;
    const Eigen::Vector3d up = result * accelerometer.cast<double>().normalized();
    EXPECT_LT((up - Eigen::Vector3d::UnitZ()).norm(), 1e-5);
  }
  // A level accelerometer with a tilted sample: level result, sample heading.
  const Eigen::Quaterniond tiltedSample(axisRotation(0.7, {0, 0, 1}) *
                                        axisRotation(0.3, {1, 0, 0}));
  const Eigen::Quaterniond level =
      aft::initialOrientation(Eigen::Vector3f(0, 0, g), tiltedSample, g);
  const Eigen::Vector3d x = level * Eigen::Vector3d::UnitX();
  EXPECT_NEAR(x.z(), 0.0, 1e-6);
  EXPECT_NEAR(std::atan2(x.y(), x.x()), 0.7, 1e-5);
  // Upside down, the measured direction opposite to up: still turned onto up.
  const Eigen::Quaterniond flipped =
      aft::initialOrientation(Eigen::Vector3f(0, 0, -g), tiltedSample, g);
  EXPECT_LT((flipped * Eigen::Vector3d(0, 0, -1) - Eigen::Vector3d::UnitZ()).norm(), 1e-5);
}

TEST(AftKeyFrameCreator, ZeroVelocityMarker) {
  struct Case {
    bool switchOn, stationary, odometryFree, marked;
  };
  for (const Case &k : {Case{true, true, false, true}, Case{false, true, false, false},
                        Case{true, false, false, false}, Case{true, true, true, false}}) {
    Creator c;
    c.parameters.odometry.useVisualStationarityUpdates = k.switchOn;
    c.parameters.slam.simplifiedFactorHandling = k.odometryFree;
    c.make();
    ASSERT_TRUE(c.still(1.0, true));
    c.complete(1, 1.0, {}, k.stationary);
    EXPECT_EQ(c.map->findKeyFrameVariable(1, aft::ZERO_VELOCITY_MARKER) != nullptr, k.marked)
        << k.switchOn << k.stationary << k.odometryFree;
  }
}

TEST(AftKeyFrameCreator, MapPointCreationPeriod) {
  struct Case {
    uint32_t interval;
    double spacing;                  // seconds between key frames
    std::vector<int32_t> keyFrames;  // key frames that ran the creator
  };
  // An interval of 0 runs the creator on every key frame. Besides every
  // interval-th key frame it runs on one after which the next key frame would
  // fall over 0.21 s after its last run.
  for (const Case &k :
       {Case{3, 0.05, {1, 4, 7}}, Case{1, 0.05, {1, 2, 3, 4, 5, 6, 7}},
        Case{0, 0.05, {1, 2, 3, 4, 5, 6, 7}}, Case{3, 1.0, {1, 2, 3, 4, 5, 6, 7}},
        Case{8, 0.05, {1, 5}}, Case{4, 0.1, {1, 3, 5, 7}}}) {
    Creator c;
    c.parameters.slam.simplifiedFactorHandling = true;
    c.parameters.slam.vioTrackMapPoints = true;
    c.parameters.slam.keyframeCandidateInterval = k.interval;
    c.make();
    for (int32_t n = 1; n <= 7; ++n) {
      const util::SE3d pose(Eigen::Vector3d(n, 0, 0), Eigen::Quaterniond::Identity());
      ASSERT_TRUE(c.still(n * k.spacing, true, pose));
      c.map->pendingKeyFrame()->pose = pose;  // odometry-free keeps the first pose otherwise
      c.complete(n, n * k.spacing);
    }
    ASSERT_EQ(c.calls.size(), k.keyFrames.size()) << k.interval << " " << k.spacing;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const RecordingMapPointCreator::Call &call = c.calls[i];
      EXPECT_EQ(call.keyFrameId, k.keyFrames[i]);
      EXPECT_TRUE(call.hasTracks);
      // The reference is the key frame of the previous run (none at first).
      const int32_t reference = i == 0 ? -1 : k.keyFrames[i - 1];
      EXPECT_EQ(call.referenceId, reference);
      const double shift = i == 0 ? 0.0 : reference - call.keyFrameId;
      EXPECT_NEAR(call.relative.translation.x(), shift, 1e-12);
    }
  }
}

TEST(AftKeyFrameCreator, TracksBecomeMapPointsAndKeepTheirTrackIds) {
  Creator c;
  c.parameters.slam.simplifiedFactorHandling = true;
  c.parameters.slam.vioTrackMapPoints = true;
  c.make();
  EXPECT_EQ(c.creator->trackIdOfMapPoint(1), -1);

  tracker::Feature track;
  track.id = 42;
  track.cameraIndex = {{0, -1}};
  track.status = {{tracker::STATUS_TRACKED, 0}};
  track.point[0] = {320.0f, 240.0f};  // the principal point: straight ahead
  track.depth = 2.0f;
  const util::SE3d pose(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(axisRotation(0.3, {0, 0, 1})));
  ASSERT_TRUE(c.still(1.0, true, pose));
  c.complete(1, 1.0, {track});

  ASSERT_EQ(c.map->mapPointCount(), 1u);
  const int32_t id = c.map->mapPoints().begin()->first;
  EXPECT_EQ(id, 1);
  EXPECT_EQ(c.counter, 2u);
  EXPECT_EQ(c.creator->trackIdOfMapPoint(id), 42);
  EXPECT_FALSE(c.creator->isMapPointMarked(id));
  const util::SE3d cameraToWorld = pose * util::SE3d::fromMatrix(aft_test::rigExtrinsics(0)).inverse();
  EXPECT_LT((c.map->mapPoint(id).position - cameraToWorld.transformPoint({0, 0, 2})).norm(), 1e-5);
}

TEST(AftKeyFrameCreator, CamerasAreAddedOnceAndRebuiltForSlamSideMapPoints) {
  Creator c;
  c.parameters.slam.simplifiedFactorHandling = true;
  c.parameters.slam.keyframeCameraModel = 1;
  c.make();
  EXPECT_FALSE(c.creator->addMapPoints(*c.map, *c.rig.frameSet));  // no key frame yet

  ASSERT_TRUE(c.still(1.0, true));
  c.complete(1, 1.0);
  c.map->camera(1).pose.translation.x() = 7.0;
  ASSERT_TRUE(c.still(2.0, true));
  c.complete(2, 2.0);
  EXPECT_EQ(c.map->camera(1).pose.translation.x(), 7.0);  // not overwritten

  // A message brings plain copies, without the tracker camera; without the
  // triangulation switch they get it back and keep their pose and values.
  for (const int32_t index : {0, 1}) {
    c.map->camera(index) = slam::Camera(c.map->camera(index));
    ASSERT_FALSE(c.map->camera(index).model->hasTrackerCamera());
  }
  c.map->camera(1).model->parameters()[2] = 0.25;
  EXPECT_TRUE(c.creator->addMapPoints(*c.map, *c.rig.frameSet));
  for (const int32_t index : {0, 1}) EXPECT_TRUE(c.map->camera(index).model->hasTrackerCamera());
  EXPECT_EQ(c.map->camera(1).pose.translation.x(), 7.0);
  EXPECT_EQ(c.map->camera(1).model->modelType(), 1);
  EXPECT_EQ(c.map->camera(1).model->parameters()[2], 0.25);
  Eigen::Vector2f pixel;
  EXPECT_TRUE(c.map->camera(0).model->modelToPixel(Eigen::Vector2f(0.0f, 0.0f), pixel));

  // The SLAM side rebuilds the cameras with the triangulation switch, then
  // runs the creator on the newest key frame, without tracks, every time.
  c.parameters.slam.triangulateMapPoints = true;
  EXPECT_TRUE(c.creator->addMapPoints(*c.map, *c.rig.frameSet));
  EXPECT_TRUE(c.map->camera(1).pose.matrix().isApprox(aft_test::rigExtrinsics(1), 1e-9));
  EXPECT_EQ(c.map->camera(1).model->parameters()[2], 0.0);
  EXPECT_TRUE(c.creator->addMapPoints(*c.map, *c.rig.frameSet));
  ASSERT_EQ(c.calls.size(), 3u);
  for (const auto &call : c.calls) {
    EXPECT_EQ(call.keyFrameId, 2);
    EXPECT_FALSE(call.hasTracks);
  }
  EXPECT_EQ(c.calls[1].referenceId, 2);
}

}  // namespace
}  // namespace aft_key_frame_creator_test
