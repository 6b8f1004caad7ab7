// A camera of an EKF trail pose, as the visual updates and the track
// triangulation see a track's observation in it.
//
// The pose part (centre, rotation and its derivatives with respect to the
// trail pose's orientation quaternion) comes from the EKF pose of the
// observation's store entry and the camera's IMU-to-camera transform; the
// stereo part is copied from the observation by
// EKFStateIndex::fillTrackRecords. A plain value; callers keep vectors of
// them and reuse them from track to track.
#pragma once

#include <Eigen/Core>

#include "odometry/quaternion_kinematics.hpp"

namespace odometry {

struct TrailCameraPose {
  // Camera centre in world coordinates.
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  // World-to-camera rotation R_c = A R(q); a world point X has depth
  // row 2 of R_c (X - centre).
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Zero();
  // A dR(q)/dq_j for j = w, x, y, z of the trail pose's quaternion.
  RotationDerivatives<double> rotationDerivatives = {
      Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(),
      Eigen::Matrix3d::Zero()};
  // Translation t of the IMU-to-camera transform.
  Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();
  // The observation's stereo point below is valid.
  bool hasStereo = false;
  // Inverse-depth form (x/z, y/z, 1/z) in this camera.
  Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
  // d stereoPoint / d (x1, y1, x2, y2) of the two views' normalised points.
  Eigen::Matrix<double, 3, 4> stereoJacobian = Eigen::Matrix<double, 3, 4>::Zero();
  Eigen::Matrix3d stereoCovariance = Eigen::Matrix3d::Zero();
};

}  // namespace odometry
