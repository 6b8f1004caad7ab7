// Two-view triangulation for map-point creation: the inverse-depth weighted
// midpoint of two bearings, and its use on two key points of map cameras.
#pragma once

#include <Eigen/Core>

#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

struct Camera;

// Bearings are unit vectors, A in camera A and B in camera B; `bInA` is camera
// B's pose in camera A's frame. Each ray's point is weighted by the other
// ray's depth. Fails for rays that meet behind a camera, for (nearly)
// parallel rays, for any non-finite value and for a point whose distance from
// camera A is at most `minDistance` or above `maxDistance`; `point` (in
// camera A's frame) is written only on success.
bool triangulateWeightedMidpoint(const Eigen::Vector3d &bearingA, const Eigen::Vector3d &bearingB,
                                 const util::SE3d &bInA, Eigen::Vector3d &point, double minDistance,
                                 double maxDistance);

// Poses are camera-to-world; key points are in the cameras' model coordinates.
// Uses the distance window minTriangulationDistance .. maxTriangulationDistance.
// Writes the world point on success.
bool triangulateTwoViews(const util::SE3d &poseA, const util::SE3d &poseB,
                         const Eigen::Vector2f &keyPointA, const Eigen::Vector2f &keyPointB,
                         const Camera &cameraA, const Camera &cameraB,
                         const odometry::Parameters &parameters, Eigen::Vector3d &point);

// The camera-to-world pose of a map camera in a key frame of pose
// `keyFramePose` (key frame to world): keyFramePose * camera.pose^-1.
util::SE3d cameraToWorld(const util::SE3d &keyFramePose, const Camera &camera);

}  // namespace slam
