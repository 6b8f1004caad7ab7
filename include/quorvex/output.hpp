// Per-frame outputs of the public API: the pose output and the GNSS-fused
// global pose that may accompany it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/types.hpp"

namespace quorvex {

enum class TrackingStatus : int32_t {
  INIT = 0,
  TRACKING = 1,
  LOST_TRACKING = 2,
};

// Which global source a fused pose rests on.
enum class GnssVioOutputStatus : int32_t {
  VIO = 0,
  GNSS = 1,
  VPS = 2,
};

// A sparse 3-D point observed in the output's frame.
struct FeaturePoint {
  int64_t id = 0;
  PixelCoordinates pixelCoordinates;
  Vector3d position;  // world coordinates
  // How the point was obtained (the producer's status code).
  int32_t status = 0;
};

// The global pose of the device in WGS84 with East-North-Up (ENU) orientation.
class GnssVioOutput {
 public:
  WgsCoordinates coordinates;
  Quaternion orientation;  // local-to-ENU
  Vector3d velocity;       // east, north, up; m/s
  Vector3d angularVelocity;
  Matrix3d enuPositionCovariance{};
  Matrix3d velocityCovariance{};
  GnssVioOutputStatus status = GnssVioOutputStatus::VIO;

  // Compass heading of the horizontal velocity, degrees clockwise from north
  // in [0, 360); 0 when the device hardly moves horizontally.
  virtual double getVelocityHeading() const = 0;
  // Compass heading of the calibrated forward direction; -1 when the
  // calibration gives none, 0 when forward points straight up or down.
  virtual double getGlobalHeading() const = 0;
  // Elevation of the forward direction in degrees; -1 without one.
  virtual double getGlobalPitch() const = 0;
  // Roll about the body x axis in degrees; 0 when that axis points up.
  virtual double getGlobalRoll() const = 0;
  // A camera's pose in ENU coordinates about the given origin. Once the VIO
  // output this came from is gone, the body pose with zero velocity and no
  // camera.
  virtual CameraPose getEnuCameraPose(int cameraIndex, const WgsCoordinates &origin) const = 0;
  virtual ~GnssVioOutput() = default;
};

// The pose output of one processed frame.
class VioOutput {
 public:
  TrackingStatus status = TrackingStatus::INIT;
  Pose pose;
  Vector3d velocity;         // m/s
  Vector3d angularVelocity;  // rad/s
  Vector3d acceleration;
  Matrix3d positionCovariance{};
  Matrix3d velocityCovariance{};
  // Smoothed historical poses.
  std::vector<Pose> poseTrail;
  std::vector<FeaturePoint> featurePoints;
  // The input tag of a trigger output; 0 for other outputs.
  int tag = 0;
  // The GNSS-fused global pose; empty when there is none.
  std::shared_ptr<const GnssVioOutput> globalPose;

  // The pose of camera cameraIndex (0 primary, 1 secondary).
  virtual CameraPose getCameraPose(int cameraIndex) const = 0;
  // The output as one compact JSON object; empty for outputs without a JSON form.
  virtual std::string asJson() const;
  virtual ~VioOutput() = default;
};

}  // namespace quorvex
