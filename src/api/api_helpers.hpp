// Conversions between the public value types and the engine's types.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "quorvex/types.hpp"
#include "tracker/tracking/feature.hpp"

namespace api {

// A pose with that time and position whose orientation is the conjugate of
// q = (w, x, y, z), written in the public (x, y, z, w) order.
quorvex::Pose makeTimedVectors(double time, const Eigen::Vector3d &position,
                               const Eigen::Vector4d &orientationWxyz);

// Replaces the list by one record per input feature: its id and image
// point(s); the second point of a monocular feature and every other field
// keep their not-set values.
void toTrackerFeatures(const quorvex::MonocularFeature *features, std::size_t count,
                       std::vector<tracker::Feature> &output);
void toTrackerFeatures(const quorvex::StereoFeature *features, std::size_t count,
                       std::vector<tracker::Feature> &output);

// Element-wise copies between public vectors and Eigen vectors; quaternions
// keep the (x, y, z, w) order.
Eigen::Vector2f toEigen(const quorvex::PixelCoordinates &p);
Eigen::Vector3d toEigen(const quorvex::Vector3d &v);
Eigen::Vector3f toEigen(const quorvex::Vector3f &v);
Eigen::Vector4d toEigen(const quorvex::Quaternion &q);
quorvex::PixelCoordinates toPixelCoordinates(const Eigen::Vector2f &p);
quorvex::Vector3d toVector3d(const Eigen::Vector3d &v);
quorvex::Vector3f toVector3f(const Eigen::Vector3f &v);
quorvex::Quaternion toQuaternion(const Eigen::Vector4d &xyzw);

}  // namespace api
