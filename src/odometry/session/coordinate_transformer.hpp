// Expresses the EKF session's outputs in the SLAM map frame. The SLAM handler
// keeps two transforms up to date: odometryToMap, which multiplies odometry
// world-to-camera poses into the map frame, and mapPointTransform, applied to
// the output's point positions. The transformer keeps a one-pose EKF of its
// own that receives the main filter's inertial state, moved into the map
// frame, so that an output made from it carries the map-frame pose together
// with the filter's velocity, covariances and biases.
//
// Until the SLAM handler sets the transforms they are identities and the map
// frame equals the odometry frame. Owned by the EKF session (built with
// useSlam); the frame stage sets frameExtrinsic on every frame. Runs on the
// session's thread; no locks.
#pragma once

#include <memory>

#include <Eigen/Core>

#include "odometry/output/output.hpp"
#include "parameters/parameters.hpp"
#include "util/allocator.hpp"

namespace odometry {

class EKF;

class CoordinateTransformer {
 public:
  // Copies the parameters (the copy has a one-pose trail).
  explicit CoordinateTransformer(const Parameters &parameters);
  ~CoordinateTransformer();

  // The transformer's EKF takes the main filter's inertial state and
  // covariance, then its current pose is moved into the map frame.
  void update(const EKF &mainEkf);
  // T * odometryToMap for a world-to-camera pose T.
  Eigen::Matrix4d toMapFrame(const Eigen::Matrix4d &worldToCamera) const;
  // Trail pose e of the main filter in the map frame (orientation
  // normalised). Needs frameExtrinsic: an internal error before it is set.
  void trailPoseInMap(const EKF &mainEkf, int e, Eigen::Vector3d &position,
                      Eigen::Vector4d &orientation) const;
  // The world-to-camera matrix of the IMU pose (p, q) (w, x, y, z, world to
  // IMU) through frameExtrinsic; the identity when q is all zeros. An
  // internal error before frameExtrinsic is set.
  Eigen::Matrix4d poseMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q) const;
  // Sets frameExtrinsic (the first tracking frame's imuToCamera).
  void setFrameExtrinsic(const Eigen::Matrix4d &imuToCamera);
  bool hasFrameExtrinsic() const { return hasFrameExtrinsic_; }

  const EKF &ekf() const { return *transformerEkf_; }
  std::shared_ptr<Output::PoseTrail> nextPoseTrail() { return poseTrailPool_.next(); }

  // Set by the SLAM handler.
  Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d mapPointTransform = Eigen::Matrix4d::Identity();

 private:
  Parameters parameters_;
  Eigen::Matrix4d frameExtrinsic_ = Eigen::Matrix4d::Identity();
  std::unique_ptr<EKF> transformerEkf_;
  Eigen::VectorXd inertialMean_;
  Eigen::MatrixXd inertialCovariance_;
  util::Allocator<Output::PoseTrail> poseTrailPool_;
  bool hasFrameExtrinsic_ = false;
};

}  // namespace odometry
