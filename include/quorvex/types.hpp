// Plain geometric value types of the public API.
//
// Matrices are arrays of rows, m[row][column]. Quaternions are stored
// (x, y, z, w), Hamilton convention; a pose's orientation maps local
// coordinates to world coordinates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvex {

using Matrix3d = std::array<std::array<double, 3>, 3>;
using Matrix4d = std::array<std::array<double, 4>, 4>;

struct Vector3d {
  double x = 0, y = 0, z = 0;
};

struct Vector3f {
  float x = 0, y = 0, z = 0;
};

struct PixelCoordinates {
  float x = 0, y = 0;
};

struct Quaternion {
  double x = 0, y = 0, z = 0, w = 0;
};

struct Pose {
  double time = 0;  // seconds, device monotonic clock
  Vector3d position;
  Quaternion orientation;  // local-to-world

  // Local-to-world matrix; the rotation is built from the quaternion without
  // normalising it.
  Matrix4d asMatrix() const;
  // Inverse of asMatrix: position from column 3, orientation by the trace
  // method; the bottom row is ignored. A matrix whose upper-left block is not
  // a rotation (rows orthonormal within 0.001, determinant above 0) or whose
  // upper rows are not finite is refused.
  static Pose fromMatrix(double time, const Matrix4d &localToWorld);
};

struct WgsCoordinates {
  double latitude = 0, longitude = 0;  // degrees
  double altitude = 0;                 // metres
};

// Pre-tracked input features (the recorder copies them as 12 and 20 bytes).
struct MonocularFeature {
  int32_t id = 0;
  PixelCoordinates point;
};

struct StereoFeature {
  int32_t id = 0;
  PixelCoordinates firstImagePoint;
  PixelCoordinates secondImagePoint;
};

static_assert(sizeof(MonocularFeature) == 12, "recorded layout");
static_assert(sizeof(StereoFeature) == 20, "recorded layout");

class Camera;

// The pose of one camera, the velocity of its centre and its intrinsic model.
struct CameraPose {
  Pose pose;
  Vector3d velocity;
  std::shared_ptr<const Camera> camera;

  Matrix4d getCameraToWorldMatrix() const;
  // The general 4x4 inverse of the camera-to-world matrix.
  Matrix4d getWorldToCameraMatrix() const;
  Vector3d getPosition() const;
  bool pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const;
  bool worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const;
};

Matrix3d buildCovarianceMatrix(double horizontal, double vertical);
double getHorizontalUncertainty(const Matrix3d &covariance);
double getVerticalUncertainty(const Matrix3d &covariance);

// Degrees; q_z(yaw) * q_y(pitch) * q_x(roll).
Quaternion eulerToQuaternion(double yaw, double pitch, double roll);
double getQuaternionYaw(const Quaternion &q);
double getQuaternionPitch(const Quaternion &q);
double getQuaternionRoll(const Quaternion &q);

std::string getSdkVersion();

}  // namespace quorvex
