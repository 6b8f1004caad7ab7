#include "slam/map/map_point.hpp"

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {

bool MapPointObservation::worldPoint(const Map &map, const KeyFrame &keyFrame,
                                     Eigen::Vector3d &point) const {
  QUORVEX_ASSERT(!keyPoints.empty());
  if (depth < 0.0f) return false;
  const ObservationKeyPoint &reference = keyPoints.front();
  const Camera &camera = map.camera(reference.cameraId);
  QUORVEX_ASSERT(camera.model != nullptr);
  Eigen::Vector3d bearing;
  if (!camera.model->unprojectToBearing(Eigen::Vector2f(reference.x, reference.y), bearing)) {
    return false;
  }
  const util::SE3d cameraToKeyFrame = camera.pose.inverse();
  const Eigen::Vector3d inCamera = bearing * static_cast<double>(depth);
  const Eigen::Vector3d inKeyFrame =
      cameraToKeyFrame.rotation * inCamera + cameraToKeyFrame.translation;
  point = keyFrame.pose.rotation * inKeyFrame + keyFrame.pose.translation;
  return true;
}

}  // namespace slam
