/*
 * Checks moving a whole map by a rigid transform and levelling it against the odometry's vertical.
 * The maps are built so that every map pose is one known rotation applied to its odometry pose,
 * which makes the expected correction known in advance. Levelling compares the down direction of
 * both poses, over all key frames or the newest alone, and moves the map only when the tilt
 * exceeds a threshold in degrees. A heading difference is left in place.
 */
#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_transforms.hpp"

namespace map_transforms_test {
namespace {

// The axis is normalised because AngleAxisd needs a unit vector, and callers pass axes such as (1,
// 1, 0).
Eigen::Quaterniond axisAngle(double degrees, const Eigen::Vector3d &axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()));
}

// Key frames whose odometry orientations wander; each map pose is
// `difference` applied to its odometry pose.
std::unique_ptr<slam::Map> makeMap(const Eigen::Quaterniond &difference, int count = 4) {
  auto map = slam::createMap();
  for (int id = 1; id <= count; ++id) {
    slam::KeyFrame &keyFrame = map->addKeyFrame(id);
    keyFrame.odometryPose.rotation =
        axisAngle(20.0 * id, Eigen::Vector3d(0.3, -0.2 * id, 1.0)) *
        axisAngle(7.0 * id, Eigen::Vector3d(1.0, 0.5, 0.0));
    keyFrame.odometryPose.translation = Eigen::Vector3d(id, 2.0 * id, 0.5);
    keyFrame.pose.rotation = difference * keyFrame.odometryPose.rotation;
    // The position is turned as well, so the map is the odometry path rotated as one rigid body
    // about the origin.
    keyFrame.pose.translation = difference * keyFrame.odometryPose.translation;
  }
  return map;
}

TEST(MapTransformsTest, TransformMovesPosesVelocitiesAndPointsOnly) {
  auto map = makeMap(Eigen::Quaterniond::Identity(), 2);
  slam::KeyFrameImuState &state = map->addKeyFrameImuState(2);
  state.velocity = Eigen::Vector3d(1, 0, 0);
  state.gyroscopeBias = Eigen::Vector3d(0.1, 0.2, 0.3);
  state.accelerometerBias = Eigen::Vector3d(-0.1, 0, 0.4);
  map->addMapPoint(7).position = Eigen::Vector3d(1, 2, 3);
  map->addCamera(0).pose.translation = Eigen::Vector3d(0.05, 0, 0);
  // A copy, not a reference: transformMap changes the stored key frame in place.
  const slam::KeyFrame before = map->keyFrame(2);

  const util::SE3d transform(Eigen::Vector3d(10, -2, 1), axisAngle(90, Eigen::Vector3d::UnitZ()));
  aft::transformMap(*map, transform);

  const slam::KeyFrame &after = map->keyFrame(2);
  EXPECT_TRUE((after.pose.translation - (transform * before.pose).translation).norm() < 1e-12);
  EXPECT_TRUE(after.pose.rotation.isApprox(transform.rotation * before.pose.rotation, 1e-12));
  EXPECT_TRUE(after.odometryPose.translation.isApprox(before.odometryPose.translation));
  EXPECT_TRUE(after.odometryPose.rotation.isApprox(before.odometryPose.rotation));
  // Velocities are turned but not shifted: a quarter turn about z takes (1, 0, 0) to (0, 1, 0).
  EXPECT_TRUE(state.velocity.isApprox(Eigen::Vector3d(0, 1, 0), 1e-12));
  EXPECT_EQ(state.gyroscopeBias, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(state.accelerometerBias, Eigen::Vector3d(-0.1, 0, 0.4));
  // (1, 2, 3) turns to (-2, 1, 3), and adding (10, -2, 1) gives (8, -1, 4).
  EXPECT_TRUE(map->mapPoint(7).position.isApprox(Eigen::Vector3d(8, -1, 4), 1e-12));
  EXPECT_EQ(map->camera(0).pose.translation, Eigen::Vector3d(0.05, 0, 0));
  // Key frame 1 had no IMU state, and the transform must not create one.
  EXPECT_FALSE(map->hasKeyFrameImuState(1));
}

// The down direction of every odometry pose, seen through the map poses.
Eigen::Vector3d mapDown(const slam::KeyFrame &keyFrame) {
  // Down is taken into the body by the inverse odometry rotation and out again by the map
  // rotation. A pure heading difference leaves it at (0, 0, -1), so any deviation is tilt.
  return keyFrame.pose.rotation * (keyFrame.odometryPose.rotation.inverse() *
                                   Eigen::Vector3d(0, 0, -1));
}

TEST(MapTransformsTest, TiltIsRemovedFromEveryKeyFrame) {
  const Eigen::Quaterniond difference =
      axisAngle(40, Eigen::Vector3d::UnitZ()) * axisAngle(5, Eigen::Vector3d(1, 1, 0));
  auto map = makeMap(difference);
  // Makes sure there is something to remove: a 5 degree tilt moves the unit vector by 2 ·
  // sin(2.5°) ≈ 0.087.
  ASSERT_GT((mapDown(map->keyFrame(3)) - Eigen::Vector3d(0, 0, -1)).norm(), 0.05);
  EXPECT_TRUE(aft::alignMapTilt(*map, false, 1.0));
  for (const auto &entry : map->keyFrames()) {
    EXPECT_TRUE((mapDown(entry.second) - Eigen::Vector3d(0, 0, -1)).norm() < 1e-9) << entry.first;
  }
  // Heading kept: the remaining difference is a rotation about the vertical.
  const slam::KeyFrame &keyFrame = map->keyFrame(2);
  const Eigen::Quaterniond rest = keyFrame.pose.rotation * keyFrame.odometryPose.rotation.inverse();
  EXPECT_LT(rest.angularDistance(axisAngle(40, Eigen::Vector3d::UnitZ())), 1e-9);
}

TEST(MapTransformsTest, HeadingDifferenceAloneIsNeverApplied) {
  const Eigen::Quaterniond yaw = axisAngle(70, Eigen::Vector3d::UnitZ());
  for (bool lastOnly : {false, true}) {
    auto map = makeMap(yaw);
    const Eigen::Quaterniond before = map->keyFrame(4).pose.rotation;
    // The threshold is almost zero, so a refusal shows that the 70 degrees of heading do not count
    // as tilt.
    EXPECT_FALSE(aft::alignMapTilt(*map, lastOnly, 1e-6)) << lastOnly;
    EXPECT_TRUE(map->keyFrame(4).pose.rotation.isApprox(before)) << lastOnly;
  }
}

TEST(MapTransformsTest, NewestKeyFrameAloneDecidesWithItsFlag) {
  auto map = makeMap(Eigen::Quaterniond::Identity(), 3);
  slam::KeyFrame &newest = map->addKeyFrame(4);
  newest.odometryPose.rotation = axisAngle(30, Eigen::Vector3d(0, 0.2, 1));
  newest.pose.rotation = axisAngle(6, Eigen::Vector3d::UnitX()) * newest.odometryPose.rotation;
  // The older key frames agree; the average of all is still tilted, but less.
  EXPECT_TRUE(aft::alignMapTilt(*map, true, 5.99));
  EXPECT_TRUE(map->keyFrame(4).pose.rotation.isApprox(map->keyFrame(4).odometryPose.rotation, 1e-9));
  // The correction is applied to the whole map, so the older key frames, level before, are now
  // tilted by 6 degrees.
  EXPECT_GT((mapDown(map->keyFrame(1)) - Eigen::Vector3d(0, 0, -1)).norm(), 0.05);
}

TEST(MapTransformsTest, SmallCorrectionsAndEmptyMapsAreRefused) {
  auto empty = slam::createMap();
  // Without key frames there is no direction to compare, so even a zero threshold gives false.
  EXPECT_FALSE(aft::alignMapTilt(*empty, false, 0.0));
  EXPECT_FALSE(aft::alignMapTilt(*empty, true, 0.0));

  const Eigen::Quaterniond tilt = axisAngle(3, Eigen::Vector3d::UnitY());
  auto map = makeMap(tilt);
  // The limits lie just above and just below the 3 degree tilt: the first call must leave the
  // poses alone, the second must level them.
  EXPECT_FALSE(aft::alignMapTilt(*map, false, 3.0 + 1e-6));
  EXPECT_TRUE(map->keyFrame(1).pose.rotation.isApprox(tilt * map->keyFrame(1).odometryPose.rotation));
  EXPECT_TRUE(aft::alignMapTilt(*map, false, 3.0 - 1e-6));
  // Nothing left to correct.
  EXPECT_FALSE(aft::alignMapTilt(*map, false, 1e-3));
}

}  // namespace
}  // namespace map_transforms_test
