// The calibration document "calibration.json": cameras, lidars, the IMU-to-X
// transforms, the forward direction and constant sensor biases.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "util/camera_definition.hpp"

struct CommandLineParameters;

namespace api {

// One camera as the document describes it. -1 in a focal length, principal
// point or image size means that the document did not give it.
struct CameraCalibration {
  // IMU coordinates to camera coordinates.
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
  // Pixels of the calibrated resolution. These fields up to fieldOfView have
  // the order and defaults of tracker::CameraDefinition.
  double focalLengthX = -1.0;
  double focalLengthY = -1.0;
  double principalPointX = -1.0;
  double principalPointY = -1.0;
  tracker::CameraModel model = tracker::CameraModel::PINHOLE;
  std::vector<double> distortionCoefficients;
  // Degrees; not read from the document.
  float fieldOfView = 180.0f;
  int32_t imageWidth = -1;
  int32_t imageHeight = -1;
  // Seconds the rolling shutter takes to read one frame; 0 for a global shutter.
  double shutterRollTimeSeconds = 0.0;
  bool rollingShutterLeftToRight = false;
  double imuToCameraShiftSeconds = 0.0;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace api

// Reads one document: replaces the camera list and the lidar list, resets
// imuToOutput and imuToMagnetometer to identity unless the document gives them,
// sets the 3-vectors it gives and switches on the tracker's fisheye flag when
// camera 0 or 1 is a wide-angle model. Errors are "Quorvex error: ..." runtime
// errors naming the document as target.calibrationSource says (the file it
// came from; "the calibration text" when empty) and leave the record partly
// updated. Refused besides malformed values: a key given twice in one object;
// a focal length or principal point of 0 or less; for a camera whose image
// size is given, intrinsics that cannot describe that image
// (util::cameraDefinitionProblem: a field of view below 0.1 degrees, a focal
// length below a hundredth of the image side, a distortion that folds the
// image); a count of distortion coefficients the camera's model does not
// take; an IMU-to-camera or camera-to-camera translation longer than any rig
// (util::MAX_RIG_TRANSLATION_METRES).
// Warnings go to standard error.
void readCalibrationJson(CommandLineParameters &target, std::istream &stream);

// How errors name the document target.calibrationSource says.
std::string calibrationName(const CommandLineParameters &target);
