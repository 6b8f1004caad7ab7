/*
 * Takes a world point's depth in each camera along the third rotation row, stopping at the first
 * negative one.
 */
#include "odometry/triangulation/triangulation_records.hpp"

#include "odometry/visual/trail_camera_pose.hpp"

namespace odometry {

bool isBehindAnyCamera(const Eigen::Vector3d &X, const std::vector<TrailCameraPose> &poses) {
  for (const TrailCameraPose &pose : poses) {
    if ((X - pose.centre).dot(pose.rotation.row(2)) < 0) return true;
  }
  return false;
}

}  // namespace odometry
