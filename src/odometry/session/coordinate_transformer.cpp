/*
 * Moves the main filter's poses into the SLAM map frame by right-multiplying world-to-camera
 * matrices with odometryToMap. update() refreshes a private one-pose filter from the main one,
 * while trailPoseInMap() converts a single trail pose and leaves that filter alone. Both go
 * through frameExtrinsic_, because the correction applies to camera poses and the filters hold IMU
 * poses.
 */
#include "odometry/session/coordinate_transformer.hpp"

#include "odometry/ekf.hpp"
#include "odometry/output/pose_helpers.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

Parameters oneTrailPose(const Parameters &parameters) {
  Parameters copy = parameters;
  copy.odometry.cameraTrailLength = 1;
  return copy;
}

}  // namespace

CoordinateTransformer::CoordinateTransformer(const Parameters &parameters)
    : parameters_(oneTrailPose(parameters)),
      transformerEkf_(EKF::create(parameters_)),
      poseTrailPool_("coordinate transformer pose trail") {}

CoordinateTransformer::~CoordinateTransformer() = default;

void CoordinateTransformer::update(const EKF &mainEkf) {
  mainEkf.inertialState(inertialMean_, inertialCovariance_);
  transformerEkf_->setInertialState(inertialMean_, inertialCovariance_);
  // The pose read here is the one just copied from the main filter, not last call's map pose, so
  // repeated updates do not apply odometryToMap twice.
  const Eigen::Matrix4d T = worldToLocalMatrix(transformerEkf_->position(),
                                               transformerEkf_->orientation(), frameExtrinsic_);
  Eigen::Vector3d p;
  Eigen::Vector4d q;
  poseFromMatrices(T * odometryToMap, frameExtrinsic_, p, q);
  transformerEkf_->setPose(p, q, -1);
}

Eigen::Matrix4d CoordinateTransformer::toMapFrame(const Eigen::Matrix4d &worldToCamera) const {
  return worldToCamera * odometryToMap;
}

void CoordinateTransformer::trailPoseInMap(const EKF &mainEkf, int e, Eigen::Vector3d &position,
                                           Eigen::Vector4d &orientation) const {
  QUORVEX_ASSERT(hasFrameExtrinsic_);
  const Eigen::Matrix4d T =
      worldToLocalMatrix(mainEkf.trailPosition(e), mainEkf.trailOrientation(e), frameExtrinsic_);
  poseFromMatrices(toMapFrame(T), frameExtrinsic_, position, orientation);
  const double norm = orientation.norm();
  // A zero quaternion is left as it is; dividing by its norm would fill it with NaNs.
  if (norm > 0) orientation /= norm;
}

Eigen::Matrix4d CoordinateTransformer::poseMatrix(const Eigen::Vector3d &p,
                                                  const Eigen::Vector4d &q) const {
  QUORVEX_ASSERT(hasFrameExtrinsic_);
  return worldToLocalMatrix(p, q, frameExtrinsic_);
}

void CoordinateTransformer::setFrameExtrinsic(const Eigen::Matrix4d &imuToCamera) {
  frameExtrinsic_ = imuToCamera;
  hasFrameExtrinsic_ = true;
}

}  // namespace odometry
