// Prediction callbacks for users without a pose source (the take-off
// initialiser): never tracking, identity poses, no landmarks. With them the
// flow prediction carries points between the cameras of one frame set by the
// extrinsics alone and leaves them in place between frame sets.
#pragma once

#include <memory>

#include "odometry/tracking/optical_flow_predictor_callbacks.hpp"

namespace odometry {

class DisabledOpticalFlowPredictor : public OpticalFlowPredictorCallbacks {
 public:
  bool isTracking() const override;
  Eigen::Matrix4d latestCameraPose(const Eigen::Matrix4d &imuToCamera) const override;
  Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d &imuToCamera) const override;
  bool landmarkPosition(int trackId, bool allowTriangulation, double minDistance, double minRange,
                        double maxRange, Eigen::Vector3d &worldPoint) const override;
};

std::unique_ptr<OpticalFlowPredictorCallbacks> createDisabledOpticalFlowPredictor();

}  // namespace odometry
