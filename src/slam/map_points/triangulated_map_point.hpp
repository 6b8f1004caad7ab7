// Adding one triangulated map point to the map: a fresh id from the shared
// counter, the world position of a camera-frame point, the descriptors of the
// source key point it came from (with viewing direction and log-scale), and
// an empty observation by the key frame for the caller to fill.
#pragma once

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "tracker/tracking/descriptor_store.hpp"

namespace slam {

class Map;
struct Camera;
struct KeyFrame;
struct MapPointObservation;
struct SingleCameraDescriptorSource;

// The key-point record of a descriptor of pyramid level `level` at a point
// `distance` / `focalLength` away (in focal units): the unit `direction` from
// the camera to the point, size 0 and the log-scale
// ln(scaleFactor^level * distance / focalLength).
DescriptorObservationBase levelDescriptorRecord(const Eigen::Vector3f &direction, int32_t level,
                                                double distance, double focalLength,
                                                float scaleFactor);

// `point` is in the coordinates of `camera` in `keyFrame`; `focalLength` in
// pixels; `scaleFactor` the pyramid scale factor between descriptor levels.
// The new id is written to `id`.
MapPointObservation &addTriangulatedMapPoint(Map &map, std::uint32_t &counter,
                                             const KeyFrame &keyFrame, const Camera &camera,
                                             const Eigen::Vector3d &point,
                                             const SingleCameraDescriptorSource &source,
                                             std::size_t keyPoint, float focalLength,
                                             float scaleFactor, int32_t &id);

}  // namespace slam
