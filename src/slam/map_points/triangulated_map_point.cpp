#include "slam/map_points/triangulated_map_point.hpp"

#include <cmath>

#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/two_view_triangulation.hpp"

namespace slam {

MapPointObservation &addTriangulatedMapPoint(Map &map, std::uint32_t &counter,
                                             const KeyFrame &keyFrame, const Camera &camera,
                                             const Eigen::Vector3d &point,
                                             const SingleCameraDescriptorSource &source,
                                             std::size_t keyPoint, float focalLength,
                                             float scaleFactor, int32_t &id) {
  id = static_cast<int32_t>(counter++);
  MapPoint &mapPoint = map.addMapPoint(id);
  const util::SE3d pose = cameraToWorld(keyFrame.pose, camera);
  mapPoint.position = pose.transformPoint(point);
  Eigen::Vector3f d = (mapPoint.position - pose.translation).cast<float>();
  if (d.squaredNorm() > 0.0f) d /= d.norm();
  const double distance = point.norm() / static_cast<double>(focalLength);
  for (const SourceDescriptor &descriptor : source.observation(keyPoint)) {
    DescriptorObservationBase record;
    record.directionX = d.x();
    record.directionY = d.y();
    record.directionZ = d.z();
    record.size = 0.0f;
    record.logScale = static_cast<float>(
        std::log(std::pow(static_cast<double>(scaleFactor), descriptor.level) * distance));
    map.addDescriptor(id, record, descriptor.bytes, descriptor.length);
  }
  return map.addObservation(keyFrame.id, id);
}

}  // namespace slam
