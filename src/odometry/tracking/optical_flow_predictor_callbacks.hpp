// What the optical-flow prediction needs of an odometry back end: whether it
// has a pose, the camera poses of its latest and previous frame, and the
// world position of a track's landmark when it knows one.
//
// Implemented by the back ends' adapters (VioAdapter and its derived classes)
// and by the disabled predictor. Tracker control borrows an implementation
// for one call; everything runs on the back end's thread.
#pragma once

#include <Eigen/Core>

namespace odometry {

class OpticalFlowPredictorCallbacks {
 public:
  virtual ~OpticalFlowPredictorCallbacks();

  // The back end has a usable latest pose.
  virtual bool isTracking() const = 0;
  // Camera-to-world transform, at the latest pose, of the camera whose
  // IMU-to-camera transform is `imuToCamera`.
  virtual Eigen::Matrix4d latestCameraPose(const Eigen::Matrix4d &imuToCamera) const = 0;
  // The same at the previous pose (trail pose 0).
  virtual Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d &imuToCamera) const = 0;
  // The world position of the track's landmark, when the back end has one.
  // With `allowTriangulation` an implementation may triangulate one from its
  // pose trail, no nearer than `minDistance`. The accepted point's distance
  // must lie within [minRange, maxRange]; a bound <= 0 is off.
  virtual bool landmarkPosition(int trackId, bool allowTriangulation, double minDistance,
                                double minRange, double maxRange,
                                Eigen::Vector3d &worldPoint) const = 0;
};

}  // namespace odometry
