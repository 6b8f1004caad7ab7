// A camera rig: the camera models and their mounting on the body (IMU). Read
// from EuRoC sensor.yaml files or from a calibration.json, written back as
// calibration.json (and as EuRoC sensor.yaml).
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tracker/camera/camera.hpp"

namespace synthetic {

struct RigCamera {
  std::shared_ptr<const tracker::Camera> model;
  // Pixels.
  int width = 0;
  int height = 0;
  // Body (IMU) coordinates to camera coordinates: the engine's imuToCamera.
  Eigen::Isometry3d imuToCamera = Eigen::Isometry3d::Identity();

  Eigen::Isometry3d cameraToImu() const { return imuToCamera.inverse(); }
  tracker::Camera::Definition definition() const { return model->definition(); }
};

struct Rig {
  std::vector<RigCamera> cameras;
  // Seconds: a frame stamped t was exposed at IMU time t - shift (the
  // calibration's "imuToCameraShiftSeconds").
  double imuToCameraShiftSeconds = 0.0;
};

// One camera of a EuRoC sensor.yaml: T_BS (camera to body), "resolution",
// "intrinsics" fu, fv, cu, cv and the "distortion_model": radial-tangential
// (k1, k2, p1, p2; the Brown-Conrady model), equidistant (the four-coefficient
// Kannala-Brandt model) or none. Everything missing or malformed is an error.
RigCamera readEurocCamera(const std::string &sensorYamlPath);

// The cameras of a calibration.json, through the engine's own reader.
Rig readCalibrationJsonRig(const std::string &path);

// calibration.json of the rig: per camera the model, intrinsics, image size,
// "imuToCamera" and, when not zero, "imuToCameraShiftSeconds". Brown-Conrady
// cameras are written as "brown-conrady" with 8 coefficients.
void writeCalibrationJson(const Rig &rig, std::ostream &out);

// A EuRoC camera sensor.yaml of one camera (pinhole with radial-tangential
// distortion only, or equidistant); other models are an error.
void writeEurocCameraYaml(const RigCamera &camera, int index, double rate, std::ostream &out);

}  // namespace synthetic
