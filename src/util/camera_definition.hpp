// The record a camera model is built from: the model code, the intrinsics and
// the model's coefficients. Plain data, so that the calibration reader can fill
// it without the camera models; those live in tracker/camera/camera.hpp.
#pragma once

#include <cstdint>
#include <vector>

namespace tracker {

enum class CameraModel : std::int32_t {
  PINHOLE = 0,
  KANNALA_BRANDT = 1,
  BROWN_CONRADY = 2,
  CYLINDRICAL = 3,
  OMNIDIR = 4,
};

// The record every camera is built from and reports back (Camera::Definition).
struct CameraDefinition {
  double focalLengthX = -1.0;
  double focalLengthY = -1.0;
  double principalPointX = -1.0;
  double principalPointY = -1.0;
  CameraModel model = CameraModel::PINHOLE;
  // Model-specific, see the model's constructor for the order.
  std::vector<double> distortionCoefficients;
  // Full field of view in degrees; the models that use it take half of it as
  // the largest angle from the optical axis.
  float fieldOfView = 180.0f;
};

}  // namespace tracker
