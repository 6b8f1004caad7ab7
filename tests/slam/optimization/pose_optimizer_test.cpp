/*
 * Tests the pose optimiser, which refines the pending key frame's pose from reprojections and the
 * link to its predecessor. The scene builder computes the observations from known true poses and
 * only then disturbs the pending pose, so a test can measure how far a run brings it back. Each
 * test builds its own map and creates the optimiser from its own parameters. The checks cover the
 * pose, the outlier record and the observations left in the map, after successful and refused
 * runs.
 */
#include "slam/optimization/pose_optimizer.hpp"

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace pose_optimizer_test {
namespace {

constexpr int32_t POINTS = 60;
// Every 20th observation of the new key frame is off by 40 pixels.
constexpr int32_t OUTLIER_STRIDE = 20;

util::SE3d truePose(int32_t k) {
  return util::SE3d(Eigen::Vector3d(0.3 * k, 0.05 * k, 0.0),
                    Eigen::Quaterniond(Eigen::AngleAxisd(0.05 * k, Eigen::Vector3d::UnitZ())));
}

// Ids start at 100, so among 60 points this picks 107, 127 and 147; several tests name 107
// directly.
bool isOutlier(int32_t m) { return (m - 100) % OUTLIER_STRIDE == 7; }

// Projects through the key frame's current pose, so a pose changed beforehand shifts the pixel.
// The offset acts along the image x axis.
void observe(slam::Map &map, int32_t k, int32_t m, float offset) {
  const slam::KeyFrame &keyFrame = map.keyFrame(k, true);
  const slam::Camera &c = map.camera(0);
  const Eigen::Vector3d inCamera =
      c.pose.transformPoint(keyFrame.pose.inverse().transformPoint(map.mapPoint(m).position));
  Eigen::Vector2f pixel;
  // A failed assertion leaves just this helper: the test is marked failed but goes on without the
  // observation.
  ASSERT_TRUE(c.model->bearingToModel(inCamera, pixel));
  slam::MapPointObservation &observation = map.addObservation(k, m);
  observation.keyPoints.push_back({0, pixel.x() + offset, pixel.y()});
}

// Stored key frame 1 and pending key frame 2 at their true poses (the
// pending one then disturbed), looking along the body x axis at POINTS map
// points with descriptors that both observe; key frame 2's outliers are off.
std::unique_ptr<slam::Map> makeScene() {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 320, 240};
  slam::Camera &camera = map->addCamera(0);
  camera.model = slam::Camera::Model::create(1, pinhole, 4);
  // Body to camera: body x becomes camera z, body y becomes minus camera x and body z minus camera
  // y.
  camera.pose.rotation =
      Eigen::Quaterniond((Eigen::Matrix3d() << 0, -1, 0, 0, 0, -1, 1, 0, 0).finished());
  slam::KeyFrame &first = map->addKeyFrame(1);
  first.pose = truePose(1);
  first.odometryPose = first.pose;
  slam::KeyFrame &pending = *map->beginKeyFrame(2);
  pending.time = 2;
  pending.pose = truePose(2);
  pending.odometryPose = pending.pose;
  map->setPreviousKeyFrame(2, 1);
  slam::KeyFrameLink &link = map->addKeyFrameLink(1, 2);
  link.kind = slam::KeyFrameLink::ODOMETRY;
  // Maps coordinates of key frame 1 into key frame 2. It comes from the true poses, so the link by
  // itself leads to the exact answer.
  link.pose = truePose(2).inverse() * truePose(1);
  // Steps of 4 hit the diagonals of two 3 by 3 blocks: entries 0, 4, 8 and 9, 13, 17. A variance
  // of 1e-4 is a standard deviation of 0.01.
  for (int i = 0; i < 3; ++i) {
    link.covariance[static_cast<std::size_t>(i * 4)] = 1e-4f;
    link.covariance[static_cast<std::size_t>(9 + i * 4)] = 1e-4f;
  }

  std::mt19937 random(5);
  std::uniform_real_distribution<double> spread(-1.5, 1.5);
  const std::vector<std::uint8_t> bytes(32, 7);
  for (int32_t m = 100; m < 100 + POINTS; ++m) {
    map->addMapPoint(m).position =
        Eigen::Vector3d(4.0 + 0.05 * (m - 100), spread(random), spread(random));
    map->addDescriptor(m, slam::DescriptorObservationBase(), bytes.data(), bytes.size());
    observe(*map, 1, m, 0.0f);
    observe(*map, 2, m, isOutlier(m) ? 40.0f : 0.0f);
  }
  // Must follow the observe calls, which would otherwise project from the disturbed pose. The
  // start error is about 0.054 in position and 0.02 rad in rotation; odometryPose stays at the
  // true pose.
  pending.pose.translation += Eigen::Vector3d(0.04, -0.03, 0.02);
  pending.pose.rotation =
      (pending.pose.rotation *
       Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d(1, 2, -1).normalized())))
          .normalized();
  return map;
}

odometry::Parameters solverParameters() {
  odometry::Parameters parameters;
  parameters.slam.solverMaxIterations = 100;
  parameters.slam.solverTimeLimit = 10.0f;
  return parameters;
}

double positionError(const slam::Map &map) {
  return (map.keyFrame(2, true).pose.translation - truePose(2).translation).norm();
}

TEST(PoseOptimizer, RecoversThePoseAndRemovesOutliers) {
  const odometry::Parameters parameters = solverParameters();
  auto map = makeScene();
  auto optimizer = slam::createPoseOptimizer(parameters);
  ASSERT_TRUE(optimizer->optimizePose(*map, *map->pendingKeyFrame(), false));
  const util::SE3d error = truePose(2).inverse() * map->keyFrame(2, true).pose;
  EXPECT_LT(error.translation.norm(), 2e-3);
  // The vector part has length sin(angle / 2), so this bound allows about 0.002 rad, a tenth of
  // the disturbance.
  EXPECT_LT(error.rotation.vec().norm(), 1e-3);
  for (int32_t m = 100; m < 100 + POINTS; ++m) {
    EXPECT_EQ(optimizer->wasOutlier(m), isOutlier(m)) << m;
    EXPECT_EQ(map->hasObservation(2, m), !isOutlier(m)) << m;
    EXPECT_TRUE(map->hasObservation(1, m)) << m;
    EXPECT_TRUE(map->hasMapPoint(m));
  }
  // The fixed previous key frame and the map points stay where they were.
  EXPECT_EQ(map->keyFrame(1).pose.translation, truePose(1).translation);
}

// The two refusals happen at different stages. With 61 points required and 60 present, the run
// ends before outliers are recorded, so 107 keeps its observation. With 60 inliers required, the
// three outliers leave at most 57: the pose is kept, yet the outlier observations are already gone
// from the map.
TEST(PoseOptimizer, RefusedResultsKeepThePose) {
  struct Case {
    const char *name;
    uint32_t minMapPoints;
    uint32_t minInliers;
    bool outliersRemoved;
  };
  const Case cases[] = {
      {"too few map points", POINTS + 1, 10, false},
      {"too few inliers", 10, POINTS, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    odometry::Parameters parameters = solverParameters();
    parameters.slam.baMinMapPoints = c.minMapPoints;
    parameters.slam.poseOptimizationMinInliers = c.minInliers;
    auto map = makeScene();
    const util::SE3d before = map->pendingKeyFrame()->pose;
    auto optimizer = slam::createPoseOptimizer(parameters);
    EXPECT_FALSE(optimizer->optimizePose(*map, *map->pendingKeyFrame(), false));
    EXPECT_EQ(map->pendingKeyFrame()->pose.translation, before.translation);
    EXPECT_EQ(optimizer->wasOutlier(107), c.outliersRemoved);
    EXPECT_EQ(map->hasObservation(2, 107), !c.outliersRemoved);
    EXPECT_TRUE(map->hasObservation(2, 108));
  }
}

TEST(PoseOptimizer, MapPointsNeedTwoObserversAndDescriptors) {
  odometry::Parameters parameters = solverParameters();
  auto map = makeScene();
  // Only key frame 2 sees half of the points, the rest lose their descriptors:
  // nothing qualifies.
  for (int32_t m = 100; m < 100 + POINTS; ++m) {
    if (m % 2 == 0) {
      map->removeObservation(1, m);
    } else {
      map->resetDescriptors(m);
    }
  }
  auto optimizer = slam::createPoseOptimizer(parameters);
  EXPECT_FALSE(optimizer->optimizePose(*map, *map->pendingKeyFrame(), false));
  // With the minimum at 0 the pose is optimised against the link alone.
  parameters.slam.baMinMapPoints = 0;
  parameters.slam.poseOptimizationMinInliers = 0;
  auto lenient = slam::createPoseOptimizer(parameters);
  EXPECT_TRUE(lenient->optimizePose(*map, *map->pendingKeyFrame(), false));
  // Key frame 1 sits at its true pose and the link is exact, so the link is enough to remove the
  // start error of 0.054.
  EXPECT_LT(positionError(*map), 1e-3);
}

TEST(PoseOptimizer, OdometryOnlyFollowsTheLinkAndKeepsTheMarker) {
  const odometry::Parameters parameters = solverParameters();
  auto map = makeScene();
  slam::KeyFrame &keyFrame = *map->pendingKeyFrame();
  // The odometry pose is far off; its pull is dropped in odometry-only mode.
  keyFrame.odometryPose.translation += Eigen::Vector3d(1, 0, 0);
  map->addKeyFrameVariable(2) = slam::KeyFrameVariable(3);
  auto optimizer = slam::createPoseOptimizer(parameters);
  ASSERT_TRUE(optimizer->optimizePose(*map, keyFrame, true));
  EXPECT_LT(positionError(*map), 1e-3);
  EXPECT_NE(map->findKeyFrameVariable(2, 3), nullptr);
  // No map points took part: the outliers are still observed.
  EXPECT_TRUE(map->hasObservation(2, 107));
  EXPECT_FALSE(optimizer->wasOutlier(107));
}

TEST(PoseOptimizer, AbsolutePoseSampleReoptimisesAllPosesAndLeavesObservations) {
  odometry::Parameters parameters = solverParameters();
  parameters.slam.useAbsolutePosePrior = true;
  auto map = makeScene();
  auto optimizer = slam::createPoseOptimizer(parameters);
  // A first run records the outliers; the absolute-pose path leaves that alone.
  ASSERT_TRUE(optimizer->optimizePose(*map, *map->pendingKeyFrame(), false));
  // Puts back the observation that the first run removed; its survival below shows that the second
  // run removed no outliers.
  observe(*map, 2, 107, 40.0f);
  slam::AbsolutePoseSample sample;
  // The sample is 0.5 away from the truth with a standard deviation of 1e-3 per axis, tighter than
  // the link's 0.01, so it must pull the pose away from where the reprojections hold it.
  sample.position = truePose(2).translation + Eigen::Vector3d(0.5, 0, 0);
  sample.positionCovariance = Eigen::Matrix3d::Identity() * 1e-6;
  sample.orientationCovariance = Eigen::Matrix3d::Identity();
  map->addKeyFrameVariable(2) = slam::KeyFrameVariable(sample);
  const double before = (map->pendingKeyFrame()->pose.translation - sample.position).norm();
  ASSERT_TRUE(optimizer->optimizePose(*map, *map->pendingKeyFrame(), false));
  EXPECT_LT((map->pendingKeyFrame()->pose.translation - sample.position).norm(), 0.5 * before);
  EXPECT_TRUE(optimizer->wasOutlier(107));
  EXPECT_TRUE(map->hasObservation(2, 107));
  for (int32_t m = 100; m < 100 + POINTS; ++m) EXPECT_TRUE(map->hasObservation(1, m));
}

TEST(PoseOptimizer, DebugImageSharesThePixels) {
  const odometry::Parameters parameters;
  auto map = makeScene();
  auto optimizer = slam::createPoseOptimizer(parameters);
  cv::Mat image(4, 6, CV_8UC1, cv::Scalar(3));
  const cv::Mat shown = optimizer->debugImage(*map, image, *map->pendingKeyFrame());
  // Equal data pointers show that no pixels were copied: the returned header refers to the
  // caller's buffer, so a write through either is seen by both.
  EXPECT_EQ(shown.data, image.data);
  EXPECT_EQ(shown.size(), image.size());
}

}  // namespace
}  // namespace pose_optimizer_test
