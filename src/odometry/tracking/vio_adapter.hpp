// Read access to an odometry back end's latest state and pose trail, for the
// modules that work from its poses: tracker control, the point-cloud handler,
// external-pose fusion and SLAM.
//
// Trail index i reads trail pose i (0 = the newest pose before the latest
// one); index -1 reads the latest pose. Orientations are quaternions
// (w, x, y, z) whose rotation matrix maps world coordinates into the IMU
// frame; an IMU-to-camera transform M maps IMU coordinates into the camera's.
// Each back end owns its adapter; used on the back end's thread only.
#pragma once

#include <cstdint>

#include <Eigen/Core>

#include "odometry/tracking/optical_flow_predictor_callbacks.hpp"

namespace odometry {

struct Parameters;

// Result of VioAdapter::nearestTrailPose.
struct TrailLookup {
  bool found = false;
  // Trail index; 0 when not found. The EKF adapter answers -1 (the latest
  // pose) when the nearest frame is the one being processed.
  std::int32_t index = 0;
};

class VioAdapter : public OpticalFlowPredictorCallbacks {
 public:
  using OpticalFlowPredictorCallbacks::landmarkPosition;

  virtual Eigen::Vector3d velocity() const = 0;
  // The trail pose nearest in time to `time` (the first of equally near
  // ones). Not found when `time` lies before the whole trail, or when
  // maxTimeDifference > 0 and the nearest pose is further away than that.
  // The EKF adapter looks the time up among its frames instead.
  virtual TrailLookup nearestTrailPose(double time, double maxTimeDifference) const;
  virtual int trailSize() const = 0;
  virtual Eigen::Vector3d trailPosition(int index) const = 0;
  virtual Eigen::Vector4d trailOrientation(int index) const = 0;
  virtual double trailTime(int index) const = 0;
  // The input (unshifted) time of the frame of that trail pose.
  virtual double trailInputTime(int index) const = 0;
  virtual int trailFrameNumber(int index) const = 0;

  // cameraPoseAt(M, -1) and cameraPoseAt(M, 0).
  Eigen::Matrix4d latestCameraPose(const Eigen::Matrix4d &imuToCamera) const override;
  Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d &imuToCamera) const override;

  // Camera-to-world transform of trail pose `index`: its IMU-to-world
  // transform times M^-1.
  Eigen::Matrix4d cameraPoseAt(const Eigen::Matrix4d &imuToCamera, int index) const;
  // The rigid inverses of latestCameraPose and previousCameraPose.
  Eigen::Matrix4d latestWorldToCamera(const Eigen::Matrix4d &imuToCamera) const;
  Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &imuToCamera) const;
  // IMU-to-world transform of the latest pose.
  Eigen::Matrix4d latestImuPose() const;
  // The landmark query with the configured limits: triangulation unless the
  // stereo setting or `noTriangulation` forbids it, no nearer than
  // minTriangulationDistance, range [minTriangulationDistance,
  // maxTriangulationDistance]. An implementation class that overrides the
  // virtual query hides this one in its own scope; callers hold the
  // interface.
  bool landmarkPosition(int trackId, const Parameters &parameters, bool noTriangulation,
                        Eigen::Vector3d &worldPoint) const;
};

}  // namespace odometry
