// The initial orientation of a device from gravity and a heading source,
// shared by the VIO initialisation and the take-off initialiser.
//
// Orientations are quaternions (w, x, y, z) whose rotation matrix R maps world
// vectors into the IMU frame (the EKF's convention); the world z axis points
// up. Compass bearings are degrees clockwise from north and become
// east-north-up angles as π/2 − bearing·π/180.
#pragma once

#include <Eigen/Core>

namespace odometry {

struct Parameters;

// A magnetometer reading with the compass bearing of the reference field.
struct MagnetometerReading {
  double time = 0;
  // IMU frame.
  Eigen::Vector3d field = Eigen::Vector3d::Zero();
  double declinationDegrees = 0;
};

// A compass heading of the IMU forward axis (`imuForward`).
struct HeadingReading {
  double time = 0;
  double headingDegrees = 0;
};

// The quaternion of a rotation matrix, w >= 0.
Eigen::Vector4d rotationToQuaternion(const Eigen::Matrix3d &rotation);

// The minimal rotation whose matrix maps (0, 0, 1) onto the direction of the
// accelerometer reading; within 1e-12 of the opposite direction, the half
// turn about x. A zero reading gives the identity.
Eigen::Vector4d gravityOrientation(const Eigen::Vector3d &acceleration);

// atan2(M10 − M01, M11 + M00).
double yawOfRotation(const Eigen::Matrix3d &rotation);

// R·Rz(−yaw(R_Qᵀ·R)) with R the rotation of `onto`: the tilt of `onto` with
// the heading of `headingOf`.
Eigen::Vector4d transferHeading(const Eigen::Vector4d &headingOf, const Eigen::Vector4d &onto);

// The horizontal world direction of imuForward under `orientation`: the first
// two components of Rᵀ·imuForward. Usable when at least 0.1 long.
bool forwardDirection(const Parameters &parameters, const Eigen::Vector4d &orientation,
                      Eigen::Vector2d &direction);

// Turns a gravity orientation about the vertical so that the horizontal
// magnetic field points at compass bearing declination + initialHeadingDegrees
// (when a magnetometer reading is given), else the IMU forward axis at
// heading + initialHeadingDegrees (a heading reading whose forward axis is
// usable), else by initialHeadingDegrees alone when that is not 0. Returns
// whether the heading was set.
bool alignHeading(const Parameters &parameters, const MagnetometerReading *magnetometer,
                  const HeadingReading *heading, Eigen::Vector4d &orientation);

}  // namespace odometry
