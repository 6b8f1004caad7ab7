/*
 * Constant answers that steer FlowPrediction::predict onto its branch without a pose, which
 * returns before asking for a camera pose or a landmark. The identity matrices are still read by
 * TrackerControl as its pose prior when useUprightStereoRansac is on.
 */
#include "odometry/tracking/disabled_optical_flow_predictor.hpp"

namespace odometry {

bool DisabledOpticalFlowPredictor::isTracking() const { return false; }

Eigen::Matrix4d DisabledOpticalFlowPredictor::latestCameraPose(const Eigen::Matrix4d &) const {
  return Eigen::Matrix4d::Identity();
}

Eigen::Matrix4d DisabledOpticalFlowPredictor::previousCameraPose(const Eigen::Matrix4d &) const {
  return Eigen::Matrix4d::Identity();
}

bool DisabledOpticalFlowPredictor::landmarkPosition(int, bool, double, double, double,
                                                    Eigen::Vector3d &) const {
  return false;
}

std::unique_ptr<OpticalFlowPredictorCallbacks> createDisabledOpticalFlowPredictor() {
  return std::make_unique<DisabledOpticalFlowPredictor>();
}

}  // namespace odometry
