/*
 * Builds an initial orientation in two steps: tilt from a specific-force vector, then a turn about
 * the vertical from a magnetometer, a heading or a fixed offset. Quaternions are ordered w, x, y,
 * z and turn world vectors into the device frame, so the transpose takes device readings to the
 * world. Heading changes multiply a z rotation on the right, which leaves the tilt unchanged.
 */
#include "odometry/init/gravity_alignment.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

namespace {

constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;

Eigen::Matrix3d rotationZ(double angle) {
  return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// From a bearing clockwise from north to an angle counter-clockwise from east: 0 degrees gives
// π/2, 90 gives 0.
double enuAngle(double bearingDegrees) { return M_PI / 2 - bearingDegrees * DEGREES_TO_RADIANS; }

}  // namespace

Eigen::Vector4d rotationToQuaternion(const Eigen::Matrix3d &rotation) {
  Eigen::Quaterniond q(rotation);
  q.normalize();
  Eigen::Vector4d wxyz(q.w(), q.x(), q.y(), q.z());
  if (wxyz(0) < 0) wxyz = -wxyz;
  return wxyz;
}

Eigen::Vector4d gravityOrientation(const Eigen::Vector3d &acceleration) {
  const double norm = acceleration.norm();
  // The negated test also catches a NaN norm; without a direction the result is the identity.
  if (!(norm > 0)) return Eigen::Vector4d(1, 0, 0, 0);
  const Eigen::Vector3d up = acceleration / norm;
  const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
  const double c = z.dot(up);
  // Opposite directions: any horizontal axis gives the half turn.
  if (c + 1 <= 1e-12) return Eigen::Vector4d(0, 1, 0, 0);
  // Half-angle form: (1 + cos θ, sin θ · axis), normalised.
  const Eigen::Vector3d axis = z.cross(up);
  // For up along x, c is 0 and the axis is y, giving (1, 0, 1, 0) / √2, the quarter turn that
  // carries z onto x.
  Eigen::Vector4d q(1 + c, axis.x(), axis.y(), axis.z());
  return q / q.norm();
}

double yawOfRotation(const Eigen::Matrix3d &m) {
  return std::atan2(m(1, 0) - m(0, 1), m(1, 1) + m(0, 0));
}

Eigen::Vector4d transferHeading(const Eigen::Vector4d &headingOf, const Eigen::Vector4d &onto) {
  const Eigen::Matrix3d R = quaternionToRotationMatrix(onto);
  const Eigen::Matrix3d Q = quaternionToRotationMatrix(headingOf);
  return rotationToQuaternion(R * rotationZ(-yawOfRotation(Q.transpose() * R)));
}

bool forwardDirection(const Parameters &parameters, const Eigen::Vector4d &orientation,
                      Eigen::Vector2d &direction) {
  const Eigen::Matrix3d R = quaternionToRotationMatrix(orientation);
  direction = (R.transpose() * parameters.imuForward).head<2>();
  // For a unit forward vector this fails within about 6 degrees of the vertical, where the
  // horizontal part is too short to define a heading.
  return direction.norm() >= 0.1;
}

bool alignHeading(const Parameters &parameters, const MagnetometerReading *magnetometer,
                  const HeadingReading *heading, Eigen::Vector4d &orientation) {
  const double offset =
      static_cast<double>(parameters.odometry.initialHeadingDegrees) * DEGREES_TO_RADIANS;
  const Eigen::Matrix3d R = quaternionToRotationMatrix(orientation);
  bool aligned = offset != 0.0;
  double yaw = offset;
  if (magnetometer) {
    Eigen::Vector3d m = magnetometer->field;
    // The magnetometer offset applies only when fully given.
    const std::vector<double> &bias = parameters.odometry.initialAccelerometerMisalignment;
    if (bias.size() == 3) m -= Eigen::Vector3d(bias[0], bias[1], bias[2]);
    const Eigen::Vector2d h = (R.transpose() * m).head<2>();
    yaw = std::atan2(h.y(), h.x()) - enuAngle(magnetometer->declinationDegrees) + offset;
    aligned = true;
  } else if (heading) {
    Eigen::Vector2d f;
    if (forwardDirection(parameters, orientation, f)) {
      // The turn leaves forward at the ENU angle less the offset: heading 90 with offset 10 ends
      // at -10 degrees, a bearing of 100.
      yaw = std::atan2(f.y(), f.x()) - enuAngle(heading->headingDegrees) + offset;
      aligned = true;
    }
  }
  if (aligned) orientation = rotationToQuaternion(R * rotationZ(yaw));
  return aligned;
}

}  // namespace odometry
