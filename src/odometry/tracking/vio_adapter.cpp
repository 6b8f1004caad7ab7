/*
 * Builds the shared pose queries on the virtual trail accessors, where index -1 is the latest pose
 * and 0 the previous one. Camera poses all come from cameraPoseAt, and the world-to-camera forms
 * are their rigid inverses. The landmarkPosition overload taking Parameters turns settings into
 * the limits of the virtual one.
 */
#include "odometry/tracking/vio_adapter.hpp"

#include <cmath>

#include "odometry/output/pose_helpers.hpp"
#include "parameters/parameters.hpp"
#include "util/se3.hpp"

namespace odometry {

OpticalFlowPredictorCallbacks::~OpticalFlowPredictorCallbacks() = default;

TrailLookup VioAdapter::nearestTrailPose(double time, double maxTimeDifference) const {
  const int n = trailSize();
  int best = 0;
  double bestDistance = 0;
  for (int i = 0; i < n; ++i) {
    const double distance = std::abs(trailTime(i) - time);
    // Only a strictly nearer pose replaces the first of equally near ones.
    if (i == 0 || distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  const double nearest = trailTime(best);
  TrailLookup lookup;
  // The last trail pose is the oldest, and a time before it is not covered. With trail times 3.0,
  // 2.0 and 1.0 a query at 0.9 is not found, while 1.2 gives index 2.
  if (best == n - 1 && nearest > time) return lookup;
  if (maxTimeDifference > 0 && std::abs(time - nearest) > maxTimeDifference) return lookup;
  lookup.found = true;
  lookup.index = best;
  return lookup;
}

Eigen::Matrix4d VioAdapter::latestCameraPose(const Eigen::Matrix4d &imuToCamera) const {
  return cameraPoseAt(imuToCamera, -1);
}

Eigen::Matrix4d VioAdapter::previousCameraPose(const Eigen::Matrix4d &imuToCamera) const {
  return cameraPoseAt(imuToCamera, 0);
}

// Derived classes must accept index -1 in trailPosition and trailOrientation, since the latest
// pose is read through here.
Eigen::Matrix4d VioAdapter::cameraPoseAt(const Eigen::Matrix4d &imuToCamera, int index) const {
  return poseMatrixWithExtrinsics(trailPosition(index), trailOrientation(index), imuToCamera);
}

Eigen::Matrix4d VioAdapter::latestWorldToCamera(const Eigen::Matrix4d &imuToCamera) const {
  return util::rigidInverse(latestCameraPose(imuToCamera));
}

Eigen::Matrix4d VioAdapter::previousWorldToCamera(const Eigen::Matrix4d &imuToCamera) const {
  return util::rigidInverse(previousCameraPose(imuToCamera));
}

Eigen::Matrix4d VioAdapter::latestImuPose() const {
  // Identity extrinsics make the camera coincide with the IMU, so the result is the IMU-to-world
  // transform.
  return cameraPoseAt(Eigen::Matrix4d::Identity(), -1);
}

bool VioAdapter::landmarkPosition(int trackId, const Parameters &parameters, bool noTriangulation,
                                  Eigen::Vector3d &worldPoint) const {
  const ParametersOdometry &o = parameters.odometry;
  const bool allowTriangulation = !parameters.tracker.useStereo && !noTriangulation;
  // The minimum is passed twice: as minDistance it limits triangulated points, as minRange every
  // accepted point, stored depths included. FlowPrediction, by contrast, turns both range bounds
  // off.
  return landmarkPosition(trackId, allowTriangulation, o.minTriangulationDistance,
                          o.minTriangulationDistance, o.maxTriangulationDistance, worldPoint);
}

}  // namespace odometry
