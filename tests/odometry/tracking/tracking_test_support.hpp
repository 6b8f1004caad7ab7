// Pose sources for the flow-prediction tests: callbacks with given IMU poses
// and landmarks that record the landmark queries.
#pragma once

#include <map>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/tracking/optical_flow_predictor_callbacks.hpp"

namespace tracking_test {

// Serves hand-set poses and landmarks to a flow predictor under test. A test assigns the public
// IMU-to-world matrices, using the helpers here to build them, and fills the landmark map; the
// pose getters combine those matrices with the extrinsics given in each call. Landmark lookups
// also append to a mutable list, so calls through the const interface can be inspected afterwards.
inline Eigen::Matrix4d rigid(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = t;
  return T;
}

// The axis may have any length except zero, which would leave no direction to rotate about.
inline Eigen::Matrix3d rotation(double angle, const Eigen::Vector3d &axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// Camera poses are the IMU-to-world transforms times the inverse extrinsics.
class PoseCallbacks : public odometry::OpticalFlowPredictorCallbacks {
 public:
  struct Query {
    int id;
    bool allowTriangulation;
    double minDistance, minRange, maxRange;
  };

  bool tracking = true;
  Eigen::Matrix4d latestImuToWorld = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d previousImuToWorld = Eigen::Matrix4d::Identity();
  std::map<int, Eigen::Vector3d> landmarks;
  mutable std::vector<Query> queries;

  bool isTracking() const override { return tracking; }
  Eigen::Matrix4d latestCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
    return latestImuToWorld * imuToCamera.inverse();
  }
  Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
    return previousImuToWorld * imuToCamera.inverse();
  }
  bool landmarkPosition(int id, bool allowTriangulation, double minDistance, double minRange,
                        double maxRange, Eigen::Vector3d &point) const override {
    // Recorded before the lookup, so queries for unknown ids are kept too.
    queries.push_back({id, allowTriangulation, minDistance, minRange, maxRange});
    const auto found = landmarks.find(id);
    if (found == landmarks.end()) return false;
    point = found->second;
    return true;
  }
};

}  // namespace tracking_test
