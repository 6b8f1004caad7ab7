/*
 * Places an observed map point in map coordinates from its first key point, its depth and a
 * key-frame pose; worldPoint adds a stricter check, refusing an empty key point list even when the
 * depth is unknown.
 */
#include "slam/map/map_point.hpp"

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {

bool MapPointObservation::worldPoint(const Map &map, const KeyFrame &keyFrame,
                                     Eigen::Vector3d &point) const {
  QUORVEX_ASSERT(!keyPoints.empty());
  return worldPointFromDepth(keyFrame.pose, map, point);
}

bool MapPointObservation::worldPointFromDepth(const util::SE3d &keyFramePose, const Map &map,
                                              Eigen::Vector3d &point) const {
  if (depth < 0.0f) return false;
  QUORVEX_ASSERT(!keyPoints.empty());
  const ObservationKeyPoint &reference = keyPoints.front();
  const Camera &camera = map.camera(reference.cameraId);
  QUORVEX_ASSERT(camera.model != nullptr);
  Eigen::Vector3d bearing;
  if (!camera.model->unprojectToBearing(Eigen::Vector2f(reference.x, reference.y), bearing)) {
    return false;
  }
  const Eigen::Vector3d inCamera = bearing * static_cast<double>(depth);
  // camera.pose maps key-frame to camera coordinates, so its inverse has to come before the
  // key-frame pose.
  point = keyFramePose.transformPoint(camera.pose.inverse().transformPoint(inCamera));
  return true;
}

}  // namespace slam
