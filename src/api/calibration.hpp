// The calibration of a VIO run as the frame path uses it: per frame slot the
// camera record and IMU-to-camera transform, per camera the rolling shutter
// and the image size frames must have.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "parameters/calibration_reader.hpp"
#include "parameters/parameters.hpp"

namespace api {

struct RollingShutter {
  double shutterRollTimeSeconds = 0.0;
  bool rollingShutterLeftToRight = false;
};

using Matrix4dList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;
using CameraCalibrationList =
    std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>;

// Immutable after construction.
class Calibration {
 public:
  // IMU-to-camera transform of the frame slot's camera (image rotation applied).
  virtual Eigen::Matrix4d getExtrinsics(std::size_t frame) const = 0;
  // The frame slot's camera with the run's image scale and rotation applied.
  virtual CameraCalibration getCamera(std::size_t frame) const = 0;
  // Raises an error when a frame of the slot has another width than the scaled
  // calibration expects, or a height more than a rounding away from the
  // scaled calibrated height (the scale follows the width alone). Slots
  // without a camera, and sizes the calibration does not give, are not
  // checked.
  virtual void checkResolution(std::size_t frame, int width, int height) const = 0;
  virtual const Matrix4dList &extrinsics() const = 0;
  virtual const std::vector<RollingShutter> &rollingShutters() const = 0;
  virtual const std::vector<std::size_t> &frameToCameraMap() const = 0;
  // How errors name the calibration document (its path as given).
  virtual const std::string &documentName() const = 0;
  virtual ~Calibration() = default;
};

// One scale per camera (run image size over calibrated size). Writes
// imuToOutput when outputInFirstCameraFrame is set and imuToCameraTimeShift
// when it is 0 and the cameras give a shift. Refuses a camera whose principal
// point lies on or beyond the far edge of the image size it gives. Errors name
// the document as `documentName` says (calibrationName of the reader).
std::unique_ptr<Calibration> makeCalibration(const CameraCalibrationList &cameras,
                                             const std::vector<double> &scales,
                                             odometry::Parameters &parameters,
                                             const std::string &documentName);

}  // namespace api
