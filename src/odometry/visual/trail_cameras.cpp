/*
 * Combines EKF trail poses with each frame's IMU-to-camera transform to get world-to-camera
 * rotations and camera centres. Both functions find the frame through frameOf, map store entry f
 * to trail pose f - 1 and read the EKF as it is at the call, so poses computed before an EKF
 * update are stale after it.
 */
#include "odometry/visual/trail_cameras.hpp"

#include "odometry/ekf.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "tracker/image/frame.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

const tracker::Frame &frameOf(const std::vector<const tracker::Frame *> &frames, int64_t camera) {
  if (camera < 0 || static_cast<uint64_t>(camera) >= frames.size()) {
    throw std::out_of_range(util::formatMessage("Quorvex error: no frame for camera %lld",
                                                static_cast<long long>(camera)));
  }
  const tracker::Frame *frame = frames[static_cast<size_t>(camera)];
  if (!frame) util::throwInternalError(__LINE__);
  return *frame;
}

}  // namespace

void computeTrailCameraPoses(const EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                             const std::vector<EKFStateIndex::FramePair> &pairs,
                             std::vector<TrailCameraPose> &out) {
  out.clear();
  for (const EKFStateIndex::FramePair &pair : pairs) {
    const Eigen::Matrix4d imuToCamera = frameOf(frames, pair.camera).imuToCamera();
    const Eigen::Matrix3d A = imuToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = imuToCamera.block<3, 1>(0, 3);
    const int k = pair.frameIndex - 1;
    const Eigen::Vector3d p = ekf.trailPosition(k);
    RotationDerivatives<double> derivatives;
    const Eigen::Matrix3d R = rotationMatrixWithDerivatives(ekf.trailOrientation(k), derivatives);
    // Appended only after the lookups above, so a throw from them leaves only complete poses in
    // out.
    TrailCameraPose &pose = out.emplace_back();
    pose.rotation = A * R;
    // Solves A R (c - p) + t = 0 for the centre c. With no rotation and t = (0, 0, 0.1), c is p
    // moved by -0.1 along z.
    pose.centre = p - pose.rotation.transpose() * t;
    // A does not depend on the quaternion, so it factors out of each derivative.
    for (int j = 0; j < 4; ++j) pose.rotationDerivatives[j] = A * derivatives[j];
    pose.imuToCameraTranslation = t;
  }
}

void computeTrailCameraPose(const EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                            const EKFStateIndex::FramePair &pair, Eigen::Vector3d &centre,
                            Eigen::Matrix3d &rotation) {
  const Eigen::Matrix4d imuToCamera = frameOf(frames, pair.camera).imuToCamera();
  const int k = pair.frameIndex - 1;
  rotation =
      imuToCamera.topLeftCorner<3, 3>() * quaternionToRotationMatrix(ekf.trailOrientation(k));
  centre = ekf.trailPosition(k) - rotation.transpose() * imuToCamera.block<3, 1>(0, 3);
}

}  // namespace odometry
