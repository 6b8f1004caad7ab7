/*
 * Turns a point given in camera coordinates into a map point with a new id, a world position and
 * the descriptors of its source key point. The same viewing direction goes into each descriptor's
 * record, while the log-scale follows that descriptor's pyramid level. The caller receives the new
 * observation and has to fill in its depth, flag and key points.
 */
#include "slam/map_points/triangulated_map_point.hpp"

#include <cmath>

#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/two_view_triangulation.hpp"

namespace slam {

DescriptorObservationBase levelDescriptorRecord(const Eigen::Vector3f &direction, int32_t level,
                                                double distance, double focalLength,
                                                float scaleFactor) {
  DescriptorObservationBase record;
  record.directionX = direction.x();
  record.directionY = direction.y();
  record.directionZ = direction.z();
  record.size = 0.0f;
  // With scaleFactor 1.2, level 2, distance 5 and focalLength 500 this is ln(1.44 * 5 / 500) =
  // ln(0.0144), about -4.24. A distance of 0 would give minus infinity.
  record.logScale = static_cast<float>(
      std::log(std::pow(static_cast<double>(scaleFactor), level) * distance / focalLength));
  return record;
}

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
  // A point at the camera centre keeps a zero direction instead of being divided by zero.
  if (d.squaredNorm() > 0.0f) d /= d.norm();
  for (const SourceDescriptor &descriptor : source.observation(keyPoint)) {
    // The norm of the camera-frame point is its distance from the camera, which the rigid
    // transform to the world leaves unchanged.
    map.addDescriptor(id,
                      levelDescriptorRecord(d, descriptor.level, point.norm(),
                                            static_cast<double>(focalLength), scaleFactor),
                      descriptor.bytes, descriptor.length);
  }
  return map.addObservation(keyFrame.id, id);
}

}  // namespace slam
