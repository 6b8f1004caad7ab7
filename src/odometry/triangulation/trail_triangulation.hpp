// Triangulation of one feature from two of its observations at two camera
// poses of the pose trail, with the point's derivatives with respect to both
// poses and the camera-IMU time shift.
//
// The point lies on the first observation's ray at the depth that explains
// both rays best in the least-squares sense; parallel rays give the
// minimum-norm solution rather than a failure, so callers test the returned
// depth themselves. Used as the start of the iterative track triangulation
// and, without derivatives, by the optical-flow prediction of tracks without
// a stored depth. Pure function; fixed-size arithmetic, no heap allocation
// (except inside the decomposition for exactly parallel rays).
#pragma once

#include <Eigen/Core>

namespace odometry {

struct TrailCameraPose;

// Everything is read only; the pointers must be valid except the velocities,
// which are read only with timeShiftColumn (and derivatives).
struct TrailTriangulationInput {
  const TrailCameraPose *firstPose = nullptr;
  const TrailCameraPose *secondPose = nullptr;
  // Normalised image points (x, y) of the two observations.
  const Eigen::Vector2d *firstPoint = nullptr;
  const Eigen::Vector2d *secondPoint = nullptr;
  // Their velocities, normalised units per second.
  const Eigen::Vector2d *firstVelocity = nullptr;
  const Eigen::Vector2d *secondVelocity = nullptr;
  bool computeDerivatives = false;
  // Fill the time-shift column (meaningful only with derivatives).
  bool timeShiftColumn = false;
};

// dX / d(first centre (3), first quaternion w, x, y, z (4), second centre
// (3), second quaternion (4), time shift (1)). Quaternion columns are taken
// through the pose's rotation derivatives with the centre held fixed.
using TrailTriangulationJacobian = Eigen::Matrix<double, 3, 15>;

// Writes the Cartesian point in the first observation's camera frame and,
// with derivatives, the Jacobian (which may be null otherwise; column 14 is
// zero unless the time-shift column is wanted). Returns false, writing
// nothing, when the second centre lies within 0.001 of the first in every
// coordinate of the first camera's frame, or when the point is not finite.
bool triangulateFromTrail(const TrailTriangulationInput &input, Eigen::Vector3d &point,
                          TrailTriangulationJacobian *jacobian);

}  // namespace odometry
