#include "slam/key_frames/key_frame_creator.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/map_point_creator.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/test_frames.hpp"

namespace key_frame_creator_test {
namespace {

constexpr double FOCAL = 400.0;

// Records what the key-frame creator hands the map-point creator.
class RecordingMapPointCreator : public slam::MapPointCreator {
 public:
  struct Call {
    int32_t keyFrameId = 0;
    const slam::KeyFrame *previous = nullptr;
    std::size_t tracks = 0;
    float focalLength = 0.0f;
    int32_t secondCameraId = -1;
    util::SE3d previousInCurrent;
  };
  std::vector<Call> *calls;

  explicit RecordingMapPointCreator(std::vector<Call> *calls) : calls(calls) {}

  std::uint64_t createMapPoints(slam::Map &, const slam::KeyFrame &keyFrame,
                                const slam::KeyFrame *previousKeyFrame, const tracker::FrameSet &,
                                const std::vector<tracker::Feature> *vioTracks,
                                const slam::Camera &, float focalLength, int32_t secondCameraId,
                                slam::TrackToMapPoint &, slam::TrackToMapPoint &,
                                const util::SE3d &previousInCurrent, bool, bool) override {
    calls->push_back({keyFrame.id, previousKeyFrame, vioTracks ? vioTracks->size() : 0, focalLength,
                      secondCameraId, previousInCurrent});
    return 0;
  }
  bool wasMapPointMatched(int32_t) const override { return false; }
};

Eigen::Matrix4d transform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
  return tracker_test::makeTransform(R, t);
}

Eigen::Matrix3d rotation(double angle, const Eigen::Vector3d &axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// IMU to camera: camera 0 looks along the IMU x axis; camera 1 sits 0.12 m to
// its side and is turned about two axes, so the two extrinsics do not commute.
const Eigen::Matrix3d FORWARD = (Eigen::Matrix3d() << 0, -1, 0, 0, 0, -1, 1, 0, 0).finished();
const Eigen::Matrix4d E0 = transform(FORWARD, {0.02, -0.01, 0.03});
const Eigen::Matrix4d E1 = transform(rotation(0.2, {0, 1, 0.3}) * FORWARD, {-0.12, 0.01, 0.02});

// A two-camera frame set bound to a configuration of its own.
struct Rig {
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole(FOCAL);
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::shared_ptr<tracker::FrameSet> frameSet = std::make_shared<tracker::FrameSet>();

  explicit Rig(double readout = 0.0) {
    config->cameras.resize(2);
    const Eigen::Matrix4d extrinsics[2] = {E0, E1};
    for (std::size_t i = 0; i < 2; ++i) {
      tracker::FrameSetConfig::CameraEntry &entry = config->cameras[i];
      entry.index = i;
      entry.width = 640;
      entry.height = 480;
      entry.imuToCamera = extrinsics[i];
      if (readout > 0.0) entry.rollingShutterTime = readout;
    }
    config->trackingCameras = {0, 1};
    frameSet->config = config;
    frameSet->time = 12.5;
    tracker_test::addBlankFrames(*frameSet, camera);
  }
};

// IMU to world of trail pose n: a drive along x with some turn and tilt.
util::SE3d imuPose(int32_t n) {
  const Eigen::Matrix3d R = rotation(0.03 * n, {0, 0, 1}) * rotation(0.01 * n, {1, 0, 0});
  return util::SE3d(Eigen::Vector3d(0.2 * n, 0.03 * n, 0.01 * n), Eigen::Quaterniond(R));
}

// Camera 0 to world of trail pose n.
util::SE3d cameraPose(int32_t n) { return imuPose(n) * util::SE3d::fromMatrix(E0).inverse(); }

slam::TrailPose trailPose(int32_t n) {
  slam::TrailPose pose;
  pose.pose = cameraPose(n).inverse().matrix();
  pose.time = 0.1 * n;
  pose.frameNumber = n;
  for (int row = 0; row < 6; ++row) {
    for (int column = 0; column < 3; ++column) pose.uncertainty(row, column) = n + 0.01 * row;
  }
  return pose;
}

// An input of frame `newest` whose trail runs back through `older`.
slam::Slam::Input makeInput(const Rig &rig, int32_t newest, const std::vector<int32_t> &older) {
  slam::Slam::Input input;
  input.frameSet = rig.frameSet;
  input.frameNumber = newest;
  input.poseTrail.push_back(trailPose(newest));
  for (int32_t n : older) input.poseTrail.push_back(trailPose(n));
  input.cameraMotion = {0.1, 0.2, 0.3, 1.0, 2.0, 3.0};
  return input;
}

struct Creator {
  odometry::Parameters parameters;
  std::uint32_t counter = 1;
  std::vector<RecordingMapPointCreator::Call> calls;
  std::unique_ptr<slam::KeyFrameCreator> creator;
  std::unique_ptr<slam::Map> map = slam::createMap();

  // Observations and map points from the tracks only when asked.
  explicit Creator(bool trackMapPoints = false) {
    parameters.slam.vioTrackMapPoints = trackMapPoints;
  }
  void make() {
    creator = slam::createKeyFrameCreator(&counter, parameters,
                                          std::make_unique<RecordingMapPointCreator>(&calls));
  }
  slam::KeyFrame &create(const slam::Slam::Input &input, bool noOdometryLink = false) {
    creator->createKeyFrame(*map, input, noOdometryLink);
    return map->commitPendingKeyFrame();
  }
};

void expectPose(const util::SE3d &actual, const util::SE3d &expected, double tolerance = 1e-9) {
  EXPECT_LT((actual.translation - expected.translation).norm(), tolerance);
  EXPECT_LT(actual.rotation.angularDistance(expected.rotation), tolerance);
}

float valueSum(std::initializer_list<int32_t> frames, int index) {
  // Value `index` of the link: block index / 9 (rows 0-2 or 3-5), column
  // (index % 9) / 3, row index % 3.
  float sum = 0.0f;
  for (int32_t n : frames) {
    sum +=
        static_cast<float>(trailPose(n).uncertainty(3 * (index / 9) + index % 3, (index % 9) / 3));
  }
  return sum;
}

TEST(KeyFrameCreator, PosesAndLinksFromTheTrail) {
  Rig rig;
  Creator c(true);  // the map-point creator is called
  c.make();

  // First key frame: no previous key frame, no link, map pose = B.
  slam::KeyFrame &first = c.create(makeInput(rig, 10, {9, 8}));
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.frameTag, 10);
  EXPECT_EQ(first.time, 12.5);
  EXPECT_EQ(first.previous, nullptr);
  expectPose(first.pose, cameraPose(10));
  expectPose(first.odometryPose, cameraPose(10));
  EXPECT_NE(c.map->findKeyFrameVariable(1, 3), nullptr);
  EXPECT_EQ(c.map->keyFrameExtras(1).angularVelocity, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(c.map->keyFrameExtras(1).velocity, Eigen::Vector3d(1, 2, 3));
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].previous, nullptr);
  EXPECT_EQ(c.calls[0].secondCameraId, 1);
  EXPECT_FLOAT_EQ(c.calls[0].focalLength, static_cast<float>(FOCAL));

  // The previous key frame is trail entry k = 2: the link is the trail motion
  // and the values of entries 0 and 1; the map pose continues from it.
  slam::KeyFrame &second = c.create(makeInput(rig, 14, {12, 10, 8}));
  EXPECT_EQ(second.previous, &c.map->keyFrame(1));
  const slam::KeyFrameLink &link = c.map->keyFrameLink(1, 2);
  EXPECT_EQ(link.kind, slam::KeyFrameLink::ODOMETRY);
  expectPose(link.pose, cameraPose(14).inverse() * cameraPose(10));
  for (int i = 0; i < 18; ++i) EXPECT_FLOAT_EQ(link.covariance[i], valueSum({14, 12}, i)) << i;
  expectPose(second.pose, cameraPose(14));
  EXPECT_EQ(c.calls[1].previous, &c.map->keyFrame(1));
  expectPose(c.calls[1].previousInCurrent, link.pose);

  // k = 0: the previous key frame's pose is entry 0 again; entry 0's values
  // alone, no motion.
  c.creator->resetOdometryLink();
  c.create(makeInput(rig, 14, {12}));
  const slam::KeyFrameLink &still = c.map->keyFrameLink(2, 3);
  expectPose(still.pose, util::SE3d());
  for (int i = 0; i < 18; ++i) EXPECT_FLOAT_EQ(still.covariance[i], valueSum({14}, i)) << i;

  // Without resetOdometryLink the motion accumulates.
  c.create(makeInput(rig, 16, {15, 14}));
  expectPose(c.map->keyFrameLink(3, 4).pose, cameraPose(16).inverse() * cameraPose(14));
  c.create(makeInput(rig, 18, {17, 16}));
  expectPose(c.map->keyFrameLink(4, 5).pose, cameraPose(18).inverse() * cameraPose(14));
}

TEST(KeyFrameCreator, KeyFramesWithoutALink) {
  Rig rig;
  Creator c(true);
  c.make();
  c.create(makeInput(rig, 10, {9}));

  // The previous key frame's trail entry is gone: warning, no link.
  testing::internal::CaptureStderr();
  slam::KeyFrame &lost = c.create(makeInput(rig, 20, {19, 18}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: missing key frame in pose trail, skipping VIO constraint\n");
  EXPECT_FALSE(c.map->hasKeyFrameLink(1, 2));
  EXPECT_EQ(lost.previous, &c.map->keyFrame(1));
  expectPose(lost.pose, cameraPose(20));
  expectPose(c.calls.back().previousInCurrent, util::SE3d());

  // noOdometryLink: neither link nor previous key frame, also for the
  // map-point creator.
  slam::KeyFrame &free = c.create(makeInput(rig, 22, {21, 20}), true);
  EXPECT_EQ(free.previous, nullptr);
  EXPECT_FALSE(c.map->hasKeyFrameLink(2, 3));
  EXPECT_EQ(c.calls.back().previous, nullptr);
  expectPose(free.pose, cameraPose(22));
}

TEST(KeyFrameCreator, SettingsOnTheNewKeyFrame) {
  Rig rig(0.02);
  Creator c;
  c.parameters.slam.holdKeyframeHeight = true;
  c.parameters.slam.fixedMap = true;
  c.parameters.slam.useAbsolutePosePrior = true;
  c.make();
  slam::Slam::Input input = makeInput(rig, 30, {29});
  input.externalPose.valid = true;
  input.externalPose.time = 2.5;
  input.externalPose.position = Eigen::Vector3d(1, 2, 3);
  input.externalPose.hasOrientation = true;
  input.externalPose.orientation = Eigen::Vector4d(0, 0, std::sqrt(0.5), std::sqrt(0.5));
  slam::KeyFrame &keyFrame = c.create(input);

  // holdKeyframeHeight zeroes the map pose's height only.
  EXPECT_EQ(keyFrame.pose.translation.z(), 0.0);
  EXPECT_LT((keyFrame.pose.translation.head<2>() - cameraPose(30).translation.head<2>()).norm(),
            1e-12);
  EXPECT_NEAR(keyFrame.odometryPose.translation.z(), cameraPose(30).translation.z(), 1e-12);
  // fixedMap: no pull towards the odometry pose; the absolute pose sample.
  EXPECT_EQ(c.map->findKeyFrameVariable(keyFrame.id, 3), nullptr);
  const slam::KeyFrameVariable *sample = c.map->findKeyFrameVariable(keyFrame.id, 1);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->sample.time, 2.5);
  EXPECT_EQ(sample->sample.position, Eigen::Vector3d(1, 2, 3));
  EXPECT_TRUE(sample->sample.hasOrientation);
  EXPECT_NEAR(sample->sample.orientation.z(), std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(sample->sample.orientation.w(), std::sqrt(0.5), 1e-15);

  // Rolling shutter: the row time of the readout over the image height.
  const slam::KeyFrameExtras &extras = c.map->keyFrameExtras(keyFrame.id);
  const Eigen::Vector2f pinhole = c.map->camera(0).model->approximatePinhole(640, 480);
  EXPECT_GT(pinhole.y(), 0.0f);
  EXPECT_EQ(extras.referenceRow, pinhole.x());
  EXPECT_FLOAT_EQ(extras.rowTime, static_cast<float>(0.02 * pinhole.y() / 480));
  c.parameters.slam.keyframeTimeOffsetSwitch = false;
  c.create(makeInput(rig, 31, {30}));
  EXPECT_EQ(c.map->keyFrameExtras(2).rowTime, 0.0f);
  EXPECT_EQ(c.map->keyFrameExtras(2).referenceRow, 0.0f);
}

TEST(KeyFrameCreator, NextKeyFrameId) {
  Rig rig;
  Creator c;
  c.make();
  for (int32_t bad : {0, -3}) {
    EXPECT_THAT(quorvex_test::errorOf([&] { c.creator->setNextKeyFrameId(bad); }),
                testing::StartsWith("Quorvex error: x:"));
  }
  c.creator->setNextKeyFrameId(7);
  EXPECT_THAT(quorvex_test::errorOf([&] { c.creator->setNextKeyFrameId(6); }),
              testing::StartsWith("Quorvex error: x:"));
  c.creator->setNextKeyFrameId(7);
  EXPECT_EQ(c.create(makeInput(rig, 1, {})).id, 7);
  EXPECT_EQ(c.create(makeInput(rig, 2, {1})).id, 8);
}

// A world point's pixel in tracking camera i at trail pose n, as the tracker
// projects it.
Eigen::Vector2d trackerPixel(const Rig &rig, int i, int32_t n, const Eigen::Vector3d &world) {
  const Eigen::Matrix4d extrinsics = i == 0 ? E0 : E1;
  const Eigen::Vector4d inCamera = extrinsics * imuPose(n).inverse().matrix() * world.homogeneous();
  Eigen::Vector2d pixel;
  EXPECT_TRUE(rig.camera->rayToPixel(inCamera.head<3>(), pixel));
  return pixel;
}

TEST(KeyFrameCreator, TwoCameraRigProjectsLikeTheTracker) {
  Rig rig;
  Creator c;
  c.make();
  const slam::KeyFrame &keyFrame = c.create(makeInput(rig, 5, {4}));
  ASSERT_EQ(c.map->cameraCount(), 2u);
  expectPose(c.map->camera(0).pose, util::SE3d());
  for (const Eigen::Vector3d &world :
       {Eigen::Vector3d(4.0, 0.5, 0.3), Eigen::Vector3d(3.0, -0.4, -0.2)}) {
    for (int i = 0; i < 2; ++i) {
      const slam::Camera &camera = c.map->camera(i);
      const Eigen::Vector3d inCamera =
          camera.pose.transformPoint(keyFrame.pose.inverse().transformPoint(world));
      Eigen::Vector2f slamPixel;
      ASSERT_TRUE(camera.model->bearingToPixel(inCamera, slamPixel));
      const Eigen::Vector2d expected = trackerPixel(rig, i, 5, world);
      EXPECT_LT((slamPixel.cast<double>() - expected).norm(), 1e-3) << i;
    }
  }
}

tracker::Feature stereoTrack(const Rig &rig, int32_t id, int32_t n, const Eigen::Vector3d &world,
                             bool withDepth) {
  tracker::Feature f;
  f.id = id;
  f.cameraIndex = {{0, 1}};
  f.status = {{tracker::STATUS_TRACKED, tracker::STATUS_PROMOTED}};
  const Eigen::Vector2d p0 = trackerPixel(rig, 0, n, world);
  const Eigen::Vector2d p1 = trackerPixel(rig, 1, n, world);
  f.point[0] = {static_cast<float>(p0.x()), static_cast<float>(p0.y())};
  f.point[1] = {static_cast<float>(p1.x()), static_cast<float>(p1.y())};
  if (withDepth) {
    f.depth = static_cast<float>((world - cameraPose(n).translation).norm());
  }
  return f;
}

const Eigen::Vector3d POINT_A(4.0, 0.5, 0.3);
const Eigen::Vector3d POINT_B(3.5, -0.6, 0.1);
const Eigen::Vector3d POINT_C(5.0, 0.2, -0.4);

TEST(KeyFrameCreator, TracksBecomeObservationsAndMapPoints) {
  Rig rig;
  Creator c(true);
  c.counter = 500;
  c.make();
  slam::Slam::Input input = makeInput(rig, 5, {4});
  input.pointFeatures = {stereoTrack(rig, 1, 5, POINT_A, true),
                         stereoTrack(rig, 2, 5, POINT_B, false),  // left to triangulation
                         stereoTrack(rig, 1, 5, POINT_A, true),   // the same track again
                         stereoTrack(rig, 3, 5, POINT_C, true)};
  input.pointFeatures[3].status[0] = tracker::STATUS_RANSAC;  // not observed
  c.create(input);

  ASSERT_EQ(c.map->mapPointCount(), 1u);
  ASSERT_TRUE(c.map->hasMapPoint(500));
  EXPECT_LT((c.map->mapPoint(500).position - POINT_A).norm(), 1e-4);
  // The depthless track drew an id that no map point took.
  EXPECT_EQ(c.counter, 502u);
  EXPECT_EQ(c.creator->trackOfMapPoint(500), 1);
  EXPECT_EQ(c.creator->trackOfMapPoint(501), -1);
  ASSERT_EQ(c.map->keyFrameMapPoints(1).size(), 1u);
  const slam::MapPointObservation &observation = c.map->observation(1, 500);
  // Only the first camera without useSecondaryCameras; a stereo observation.
  ASSERT_EQ(observation.keyPoints.size(), 1u);
  EXPECT_TRUE(observation.flag);
  EXPECT_FLOAT_EQ(observation.depth, input.pointFeatures[0].depth);
  Eigen::Vector3d placed;
  ASSERT_TRUE(observation.worldPoint(*c.map, c.map->keyFrame(1), placed));
  EXPECT_LT((placed - POINT_A).norm(), 1e-4);

  // With both cameras: two key points, and the depth is no stereo flag.
  c.parameters.slam.useSecondaryCameras = true;
  slam::Slam::Input next = makeInput(rig, 6, {5});
  next.pointFeatures = {stereoTrack(rig, 1, 6, POINT_A, true)};
  c.create(next);
  const slam::MapPointObservation &both = c.map->observation(2, 500);
  ASSERT_EQ(both.keyPoints.size(), 2u);
  EXPECT_EQ(both.keyPoints[1].cameraId, 1);
  EXPECT_FALSE(both.flag);
  EXPECT_EQ(c.map->observerCount(500), 2u);
}

TEST(KeyFrameCreator, TrackAssociationsFollowTheNewestKeyFrame) {
  Rig rig;
  Creator c(true);
  c.make();
  slam::Slam::Input input = makeInput(rig, 5, {4});
  input.pointFeatures = {stereoTrack(rig, 1, 5, POINT_A, true),
                         stereoTrack(rig, 2, 5, POINT_B, true)};
  c.create(input);
  ASSERT_EQ(c.creator->trackOfMapPoint(1), 1);
  ASSERT_EQ(c.creator->trackOfMapPoint(2), 2);
  // The debug mark follows the tracks of the newest input; finishing the
  // input keeps it.
  c.creator->resetOdometryLink();
  EXPECT_TRUE(c.creator->isMapPointMarked(1));
  EXPECT_TRUE(c.creator->isMapPointMarked(2));
  EXPECT_FALSE(c.creator->isMapPointMarked(3));

  // Map point 1 is culled; track 2 is not seen by the next key frame.
  c.map->removeMapPoint(1);
  slam::Slam::Input next = makeInput(rig, 6, {5});
  next.pointFeatures = {stereoTrack(rig, 1, 6, POINT_A, true)};
  c.create(next);
  EXPECT_EQ(c.creator->trackOfMapPoint(1), -1);
  EXPECT_EQ(c.creator->trackOfMapPoint(3), 1);  // a fresh id
  EXPECT_EQ(c.creator->trackOfMapPoint(2), -1);
  EXPECT_TRUE(c.map->hasMapPoint(2));
  EXPECT_TRUE(c.creator->isMapPointMarked(3));
  EXPECT_FALSE(c.creator->isMapPointMarked(2));

  // Track 1 keeps its map point while key frames see it.
  slam::Slam::Input third = makeInput(rig, 7, {6});
  third.pointFeatures = {stereoTrack(rig, 1, 7, POINT_A, false)};
  c.create(third);
  EXPECT_TRUE(c.map->hasObservation(3, 3));
  EXPECT_EQ(c.creator->trackOfMapPoint(3), 1);
  EXPECT_TRUE(c.creator->isMapPointMarked(3));
  EXPECT_EQ(c.counter, 4u);
}

TEST(KeyFrameCreator, TrackDescriptorsGetViewingDirectionAndScale) {
  Rig rig;
  Creator c(true);
  c.make();
  slam::Slam::Input input = makeInput(rig, 5, {4});
  input.pointFeatures = {stereoTrack(rig, 1, 5, POINT_A, true)};
  const std::vector<std::uint8_t> bytes0(32, 5), bytes1(32, 9);
  slam::DescriptorStore::StereoObservation slots;
  slam::DescriptorObservationBase record;
  record.size = 2.0f;
  slots[0] = {true, slam::DescriptorObservationView(record, bytes0.data())};
  record.size = 0.0f;  // no size: the scale stays unknown
  slots[1] = {true, slam::DescriptorObservationView(record, bytes1.data())};
  input.descriptors.addStereoEntry(slots, 32);
  c.create(input);

  std::vector<slam::DescriptorObservationView> stored;
  for (const slam::DescriptorObservationView &view : c.map->descriptors(1)) stored.push_back(view);
  ASSERT_EQ(stored.size(), 2u);
  const Eigen::Vector3d centers[2] = {
      cameraPose(5).translation, (imuPose(5) * util::SE3d::fromMatrix(E1).inverse()).translation};
  const std::uint8_t firstBytes[2] = {5, 9};
  for (int j = 0; j < 2; ++j) {
    const Eigen::Vector3d difference = c.map->mapPoint(1).position - centers[j];
    const Eigen::Vector3f direction(stored[j].directionX, stored[j].directionY,
                                    stored[j].directionZ);
    EXPECT_LT((direction.cast<double>() - difference.normalized()).norm(), 1e-5) << j;
    EXPECT_EQ(stored[j].descriptor()[0], firstBytes[j]);
  }
  EXPECT_NEAR(stored[0].logScale, std::log((POINT_A - centers[0]).norm() / (FOCAL * 2.0)), 1e-5);
  EXPECT_EQ(stored[1].logScale, -1.0f);
}

TEST(KeyFrameCreator, CorrectionMovesKeyFramesOntoTheOptimisedPose) {
  Rig rig;
  Creator c;
  c.make();
  c.create(makeInput(rig, 5, {4}));
  const util::SE3d odometry = cameraPose(5);

  // Immediate: the next key frame at the same odometry pose lands on the
  // optimised pose in position and heading; its tilt stays the odometry's.
  const Eigen::Matrix3d tilt = rotation(0.1, {1, 0, 0});
  const util::SE3d optimized(
      Eigen::Vector3d(3, -2, 0.5),
      Eigen::Quaterniond(tilt * rotation(0.4, {0, 0, 1}) * odometry.rotationMatrix()));
  c.creator->updateCorrection(optimized, true);
  const slam::KeyFrame &moved = c.create(makeInput(rig, 5, {4}), true);
  EXPECT_LT((moved.pose.translation - optimized.translation).norm(), 1e-9);
  const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
  EXPECT_LT(
      (moved.pose.rotationMatrix().transpose() * up - odometry.rotationMatrix().transpose() * up)
          .norm(),
      1e-9);
  const Eigen::Vector3d forward = moved.pose.rotationMatrix().col(2);
  const Eigen::Vector3d wanted = optimized.rotationMatrix().col(2);
  EXPECT_NEAR(std::atan2(forward.y(), forward.x()), std::atan2(wanted.y(), wanted.x()), 0.05);

  // Smoothed: a fraction x of the heading change and of the translation.
  Creator s;
  s.parameters.slam.keyframePoseBlend = 0.25f;
  s.make();
  s.create(makeInput(rig, 5, {4}));
  const double yaw = 0.4;
  const util::SE3d target(Eigen::Vector3d(3, -2, 0.5),
                          Eigen::Quaterniond(rotation(yaw, {0, 0, 1}) * odometry.rotationMatrix()));
  s.creator->updateCorrection(target, false);
  const util::SE3d full = target * odometry.inverse();
  const util::SE3d expected =
      util::SE3d(0.25 * full.translation, Eigen::Quaterniond(rotation(0.25 * yaw, {0, 0, 1}))) *
      odometry;
  expectPose(s.create(makeInput(rig, 5, {4}), true).pose, expected, 1e-9);
}

}  // namespace
}  // namespace key_frame_creator_test
