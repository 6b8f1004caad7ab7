/*
 * Moves all stored poses, velocities and points of a map by one rigid transform, and levels a map
 * by estimating its tilt against odometry and passing the resulting rotation to that same
 * transform.
 */
#include "slam/map/map_transforms.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"

namespace aft {

void transformMap(slam::Map &map, const util::SE3d &transform) {
  const Eigen::Matrix3d rotation = transform.rotation.toRotationMatrix();
  for (auto &entry : map.keyFrames()) {
    slam::KeyFrame &keyFrame = entry.second;
    keyFrame.pose = transform * keyFrame.pose;
    if (map.hasKeyFrameImuState(keyFrame.id)) {
      Eigen::Vector3d &velocity = map.keyFrameImuState(keyFrame.id).velocity;
      // A velocity is a direction with a length, so it turns with the map but takes no
      // translation.
      velocity = rotation * velocity;
    }
  }
  for (auto &entry : map.mapPoints()) {
    Eigen::Vector3d &position = entry.second.position;
    position = rotation * position + transform.translation;
  }
}

bool alignMapTilt(slam::Map &map, bool lastKeyFrameOnly, double minAngleDegrees) {
  if (map.keyFrameCount() == 0) return false;
  Eigen::Quaterniond q;
  if (lastKeyFrameOnly) {
    const slam::KeyFrame &newest = map.keyFramesReversed().begin()->second;
    const Eigen::Matrix3d odometryRotation = newest.odometryPose.rotation.toRotationMatrix();
    const Eigen::Matrix3d mapRotation = newest.pose.rotation.toRotationMatrix();
    q = Eigen::Quaterniond(Eigen::Matrix3d(odometryRotation * mapRotation.transpose()));
  } else {
    const Eigen::Vector3d down(0.0, 0.0, -1.0);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const auto &entry : map.keyFrames()) {
      const slam::KeyFrame &keyFrame = entry.second;
      // Takes odometry's down direction into the key frame and from there into the map. Where both
      // verticals agree the term is (0, 0, -1); a tilted map gives a leaning vector, and the sum
      // averages the lean over all key frames.
      sum += keyFrame.pose.rotation.toRotationMatrix() *
             (keyFrame.odometryPose.rotation.toRotationMatrix().transpose() * down);
    }
    if (sum.squaredNorm() < 1e-6) return false;
    q = Eigen::Quaterniond::FromTwoVectors(sum.normalized(), down);
  }
  // Dropping z removes the rotation's vertical component: what is left turns
  // about a horizontal axis, so the heading stays.
  q.z() = 0.0;
  // A half turn about the vertical has only a z part, so nothing is left to normalise.
  if (q.x() * q.x() + q.y() * q.y() + q.w() * q.w() < 1e-6) return false;
  q.normalize();
  const Eigen::Matrix3d rotation = q.toRotationMatrix();
  const double cosine = std::max(-1.0, std::min(1.0, (rotation.trace() - 1.0) / 2.0));
  const double angleDegrees = std::acos(cosine) * 180.0 / M_PI;
  if (minAngleDegrees > angleDegrees) return false;
  // With zero translation the map turns about the world origin.
  transformMap(map, util::SE3d(Eigen::Vector3d::Zero(), q));
  return true;
}

}  // namespace aft
