/*
 * Converts between quaternion poses, 4x4 matrices, Euler angles and camera pixels. A pose becomes
 * a matrix through rotationOf and comes back through poseOfMatrix; fromMatrix puts checkRigid in
 * front of that step, while makeCameraPose composes matrices and goes there directly. The pixel
 * conversions only change coordinate frames and leave the projection to the camera object, which
 * may be null. Euler angles are in degrees.
 */
#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "quorvex/camera.hpp"
#include "quorvex/types.hpp"
#include "util/camera_pose.hpp"
#include "util/logging.hpp"

namespace quorvex {

namespace {

constexpr double PI = 3.141592653589793;

// Square form: a non-unit quaternion gives a scaled rotation.
Matrix3d rotationOf(const Quaternion &q) {
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  // The scale is the squared length of q: (0, 0, 0, 2) gives 4 on the diagonal where (0, 0, 0, 1)
  // gives 1.
  return {{{w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)},
           {2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z}}};
}

Vector3d multiply(const Matrix3d &r, const Vector3d &v) {
  return {r[0][0] * v.x + r[0][1] * v.y + r[0][2] * v.z,
          r[1][0] * v.x + r[1][1] * v.y + r[1][2] * v.z,
          r[2][0] * v.x + r[2][1] * v.y + r[2][2] * v.z};
}

Eigen::Matrix4d toEigen(const Matrix4d &m) {
  Eigen::Matrix4d e;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) e(i, j) = m[i][j];
  return e;
}

Matrix4d fromEigen(const Eigen::Matrix4d &e) {
  Matrix4d m;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = e(i, j);
  return m;
}

// Hamilton product: the rotation of the result applies b first and then a, so the order of the
// arguments matters.
Quaternion product(const Quaternion &a, const Quaternion &b) {
  return {
      a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
      a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

struct EulerAngles {
  double yaw, pitch, roll;  // degrees
};

// Yaw is reported in [0, 180]: a negative natural yaw is moved up by 180
// degrees with pitch and roll taken from the far side.
EulerAngles eulerAngles(Quaternion q) {
  const double norm2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // A zero quaternion is left as it is; the matrix below then becomes the identity and all three
  // angles come out as zero.
  if (norm2 > 0) {
    const double norm = std::sqrt(norm2);
    q = {q.x / norm, q.y / norm, q.z / norm, q.w / norm};
  }
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  const double r00 = 1 - 2 * (y * y + z * z), r11 = 1 - 2 * (x * x + z * z),
               r22 = 1 - 2 * (x * x + y * y);
  const double r01 = 2 * (x * y - w * z), r02 = 2 * (x * z + w * y);
  const double r10 = 2 * (x * y + w * z), r12 = 2 * (y * z - w * x);
  const double r20 = 2 * (x * z - w * y), r21 = 2 * (y * z + w * x);

  double yaw = std::atan2(r10, r00);
  // This is the absolute cosine of the pitch, so the sign chosen below decides which of the two
  // equivalent angle sets is reported. Yaw -90, pitch 10, roll 20 has a negative yaw and comes out
  // as 90, 170, -160, which is the same rotation.
  const double c2 = std::sqrt(r22 * r22 + r21 * r21);
  double pitch;
  if (yaw < 0) {
    yaw += PI;
    pitch = std::atan2(-r20, -c2);
  } else {
    pitch = std::atan2(-r20, c2);
  }
  const double s = std::sin(yaw), c = std::cos(yaw);
  // Undoes the yaw on the matrix's second row, which leaves the sine and cosine of the roll. It
  // must use the yaw after the shift, or roll would not match the reported pair.
  const double roll = std::atan2(s * r02 - c * r12, c * r11 - s * r01);
  const double toDegrees = 180 / PI;
  return {yaw * toDegrees, pitch * toDegrees, roll * toDegrees};
}

}  // namespace

Matrix4d Pose::asMatrix() const {
  const Matrix3d r = rotationOf(orientation);
  return {{{r[0][0], r[0][1], r[0][2], position.x},
           {r[1][0], r[1][1], r[1][2], position.y},
           {r[2][0], r[2][1], r[2][2], position.z},
           {0, 0, 0, 1}}};
}

namespace {

// Rows within this of orthonormal, as unit quaternions are within 0.001 of
// length 1.
constexpr double ROTATION_TOLERANCE = 0.001;

// Refuses a matrix whose upper-left block is no rotation (a scaled, sheared,
// mirrored or degenerate block, or one that is not finite): its quaternion
// would not be of unit length, and poses made of it are refused or wrong.
void checkRigid(const Matrix4d &m) {
  // The translation column is included because the rotation test below never reads it. NaN has to
  // be caught here as well: std::max keeps its first argument when compared with NaN, so the
  // deviation would not show it.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      if (!std::isfinite(m[i][j])) {
        throw util::makeError(util::formatString(
            "Pose::fromMatrix: the matrix has the value %g in row %d, column %d; a pose is "
            "finite.",
            m[i][j], i, j));
      }
    }
  }
  double deviation = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double dot = 0;
      // Compares the block times its transpose with the identity. A uniform scale of 1.001 gives
      // 1.002001 on the diagonal and is refused, while 1.0004 gives about 1.0008 and passes.
      for (int k = 0; k < 3; ++k) dot += m[i][k] * m[j][k];
      deviation = std::max(deviation, std::abs(dot - (i == j ? 1.0 : 0.0)));
    }
  }
  const double determinant = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                             m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                             m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // Rows alone do not rule out a mirror: diag(1, 1, -1) has deviation 0 but determinant -1.
  if (deviation <= ROTATION_TOLERANCE && determinant > 0) return;
  throw util::makeError(util::formatString(
      "Pose::fromMatrix: the upper-left 3x3 block of the matrix is not a rotation (its rows are "
      "off orthonormal by %g, its determinant is %g; a rotation's rows are orthonormal within "
      "%g and its determinant is 1).",
      deviation, determinant, ROTATION_TOLERANCE));
}

// fromMatrix without its check, for poses composed of the engine's own.
Pose poseOfMatrix(double time, const Matrix4d &m) {
  Pose pose;
  pose.time = time;
  pose.position = {m[0][3], m[1][3], m[2][3]};
  // Trace method on the upper-left block, neither normalised nor orthogonalised.
  const double trace = m[0][0] + m[1][1] + m[2][2];
  Quaternion &q = pose.orientation;
  // Here s is twice w and greater than 1, so the division is well conditioned. The identity has
  // trace 3, which gives s = 2 and w = 1.
  if (trace > 0) {
    const double s = std::sqrt(trace + 1);
    const double f = 0.5 / s;
    q.w = s / 2;
    q.x = (m[2][1] - m[1][2]) * f;
    q.y = (m[0][2] - m[2][0]) * f;
    q.z = (m[1][0] - m[0][1]) * f;
  } else {
    // With a trace of zero or less, w may be near zero, so the largest diagonal entry picks the
    // component to divide by. A half turn about z, diag(-1, -1, 1), selects i = 2 and gives s = 2,
    // z = 1 and w = 0.
    int i = 0;
    if (m[1][1] > m[0][0]) i = 1;
    if (m[2][2] > m[i][i]) i = 2;
    // The cyclic order keeps the sign of w right: i = 2 gives j = 0 and k = 1.
    const int j = (i + 1) % 3, k = (j + 1) % 3;
    const double s = std::sqrt(m[i][i] - m[j][j] - m[k][k] + 1);
    const double f = 0.5 / s;
    double v[3];
    v[i] = s / 2;
    v[j] = (m[j][i] + m[i][j]) * f;
    v[k] = (m[k][i] + m[i][k]) * f;
    q.w = (m[k][j] - m[j][k]) * f;
    q.x = v[0];
    q.y = v[1];
    q.z = v[2];
  }
  return pose;
}

}  // namespace

Pose Pose::fromMatrix(double time, const Matrix4d &m) {
  // A pose's time is compared and ordered with others: NaN compares with none.
  if (!std::isfinite(time)) {
    throw util::makeError(util::formatString(
        "Pose::fromMatrix: `time` is %g; a time is a finite number of seconds.", time));
  }
  checkRigid(m);
  return poseOfMatrix(time, m);
}

Matrix4d CameraPose::getCameraToWorldMatrix() const { return pose.asMatrix(); }

Matrix4d CameraPose::getWorldToCameraMatrix() const {
  // The general inverse (not [R^T | -R^T p]), so that a non-unit orientation
  // maps back exactly; a singular matrix gives non-finite entries.
  return fromEigen(toEigen(getCameraToWorldMatrix()).inverse());
}

Vector3d CameraPose::getPosition() const { return pose.position; }

bool CameraPose::pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin,
                              Vector3d &direction) const {
  // The origin is set even when the call returns false. Without a camera the direction is zero;
  // otherwise it is rotated whatever pixelToRay returned, so callers must check the result before
  // using it.
  origin = pose.position;
  if (!camera) {
    direction = Vector3d();
    return false;
  }
  const bool ok = camera->pixelToRay(pixel, direction);
  direction = multiply(rotationOf(pose.orientation), direction);
  return ok;
}

bool CameraPose::worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const {
  if (!camera) return false;
  const Matrix4d w = getWorldToCameraMatrix();
  Vector3d c;
  double *out[3] = {&c.x, &c.y, &c.z};
  for (int i = 0; i < 3; ++i) {
    *out[i] = w[i][0] * point.x + w[i][1] * point.y + w[i][2] * point.z + w[i][3];
  }
  return camera->rayToPixel(c, pixel);
}

Matrix3d buildCovarianceMatrix(double horizontal, double vertical) {
  return {{{horizontal * horizontal, 0, 0},
           {0, horizontal * horizontal, 0},
           {0, 0, vertical * vertical}}};
}

// Fourth root of the summed squares of the upper-left 2x2 block. A matrix built with horizontal 2
// has 4 twice on its diagonal, so the result is the root of 5.657, about 2.378.
double getHorizontalUncertainty(const Matrix3d &c) {
  return std::sqrt(
      std::sqrt(c[0][0] * c[0][0] + c[0][1] * c[0][1] + c[1][0] * c[1][0] + c[1][1] * c[1][1]));
}

double getVerticalUncertainty(const Matrix3d &c) { return std::sqrt(c[2][2]); }

Quaternion eulerToQuaternion(double yaw, double pitch, double roll) {
  const double halfYaw = yaw * PI / 180 / 2;
  const double halfPitch = pitch * PI / 180 / 2;
  const double halfRoll = roll * PI / 180 / 2;
  const Quaternion qz{0, 0, std::sin(halfYaw), std::cos(halfYaw)};
  const Quaternion qy{0, std::sin(halfPitch), 0, std::cos(halfPitch)};
  const Quaternion qx{std::sin(halfRoll), 0, 0, std::cos(halfRoll)};
  // Roll is applied first, then pitch, then yaw, the order that eulerAngles takes apart.
  return product(product(qz, qy), qx);
}

double getQuaternionYaw(const Quaternion &q) { return eulerAngles(q).yaw; }
double getQuaternionPitch(const Quaternion &q) { return eulerAngles(q).pitch; }
double getQuaternionRoll(const Quaternion &q) { return eulerAngles(q).roll; }

std::string getSdkVersion() { return "1.53.2"; }

}  // namespace quorvex

namespace api {

quorvex::CameraPose makeCameraPose(const quorvex::Pose &bodyPose,
                                   const quorvex::Vector3d &bodyVelocity,
                                   const quorvex::Vector3d &angularVelocity,
                                   std::shared_ptr<const quorvex::Camera> camera,
                                   const quorvex::Matrix4d &cameraToBody) {
  const quorvex::Matrix4d a = bodyPose.asMatrix();
  // Must start at zero, since the loop below accumulates into it.
  quorvex::Matrix4d t{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) t[i][j] += a[i][k] * cameraToBody[k][j];

  quorvex::CameraPose result;
  // The engine's own poses: composed, not checked again.
  result.pose = quorvex::poseOfMatrix(bodyPose.time, t);
  result.camera = std::move(camera);
  const quorvex::Vector3d &p = bodyPose.position;
  const quorvex::Vector3d &w = angularVelocity;
  const quorvex::Vector3d d{result.pose.position.x - p.x, result.pose.position.y - p.y,
                            result.pose.position.z - p.z};
  // Adds the cross product of angular velocity and lever arm to the body's velocity. The arm d is
  // in the axes of the body's position, so both velocities must be given in those axes too.
  // Turning at (0, 0, 1) with d = (1, 0, 0) adds (0, 1, 0).
  result.velocity = {bodyVelocity.x + w.y * d.z - w.z * d.y, bodyVelocity.y + w.z * d.x - w.x * d.z,
                     bodyVelocity.z + w.x * d.y - w.y * d.x};
  return result;
}

}  // namespace api
