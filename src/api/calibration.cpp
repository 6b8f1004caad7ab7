#include "api/calibration.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "util/camera_definition_check.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace api {

namespace {

// Quarter turns of the image about the optical axis, applied to the
// IMU-to-camera transform from the left.
Eigen::Matrix4d imageRotationMatrix(int quarterTurns) {
  Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
  switch (quarterTurns) {
    case 1:
      r.topLeftCorner<2, 2>() << 0, -1, 1, 0;
      break;
    case 2:
      r.topLeftCorner<2, 2>() << -1, 0, 0, -1;
      break;
    case 3:
      r.topLeftCorner<2, 2>() << 0, 1, -1, 0;
      break;
    default:
      break;
  }
  return r;
}

// The largest image side after scaling, as for the calibration document.
constexpr int MAX_SCALED_IMAGE_SIDE = 65535;

// A frame height may differ this much from the scaled calibrated height: the
// two come from the same size through different roundings.
constexpr int HEIGHT_ROUNDING = 1;

// The size frames of a camera must have (rotation and scale applied; -1 when
// the calibration gives none) and the calibrated size it comes from.
struct InputSize {
  int width = -1;
  int height = -1;
  int calibratedWidth = -1;
  int calibratedHeight = -1;
};

class CalibrationImpl : public Calibration {
 public:
  CalibrationImpl(const CameraCalibrationList &cameras, const std::vector<double> &scales,
                  odometry::Parameters &parameters, const std::string &documentName);

  Eigen::Matrix4d getExtrinsics(std::size_t frame) const override {
    if (frame >= frameToCamera_.size()) {
      util::throwError("Cannot get extrinsics for frame %zu / %zu.", frame, frameToCamera_.size());
    }
    return extrinsics_.at(frameToCamera_[frame]);
  }

  CameraCalibration getCamera(std::size_t frame) const override {
    if (frame >= frameToCamera_.size()) {
      util::throwError("Cannot get camera for frame %zu / %zu.", frame, frameToCamera_.size());
    }
    return cameras_.at(frameToCamera_[frame]);
  }

  void checkResolution(std::size_t frame, int width, int height) const override {
    if (frame >= frameToCamera_.size()) return;
    const int camera = static_cast<int>(frameToCamera_[frame]);
    if (camera < 0 || static_cast<std::size_t>(camera) >= inputSizes_.size()) return;
    const InputSize &size = inputSizes_[camera];
    const int expected = size.width;
    if (expected >= 0 && width != expected) {
      util::throwUnboundedError(
          "Camera #%d frame resolution %dx%d does not match scaled %s inputWidth: %d.", camera,
          width, height, documentName_.c_str(), expected);
    }
    // The scale follows the width, so a calibration of another aspect ratio
    // passes the width test and only the height shows it.
    if (size.height >= 0 &&
        std::llabs(static_cast<long long>(height) - size.height) > HEIGHT_ROUNDING) {
      util::throwUnboundedError(
          "Camera #%d frame resolution %dx%d does not fit %s, which gives this camera %dx%d "
          "(%dx%d scaled to the frame width). Use a calibration made at the frames' size "
          "(imageWidth and imageHeight give the size it was made at).",
          camera, width, height, documentName_.c_str(), size.calibratedWidth, size.calibratedHeight,
          size.width, size.height);
    }
  }

  const Matrix4dList &extrinsics() const override { return extrinsics_; }
  const std::vector<RollingShutter> &rollingShutters() const override { return rollingShutters_; }
  const std::vector<std::size_t> &frameToCameraMap() const override { return frameToCamera_; }
  const std::string &documentName() const override { return documentName_; }

 private:
  std::string documentName_;
  Matrix4dList extrinsics_;
  std::vector<RollingShutter> rollingShutters_;
  CameraCalibrationList cameras_;
  std::vector<std::size_t> frameToCamera_;
  std::vector<InputSize> inputSizes_;
};

// Values must be positive; NaN fails too. Scaled after the check.
void checkAndScale(const std::string &document, std::size_t camera, const char *key, double &value,
                   double scale) {
  if (!(value > 0)) {
    const std::string shown = std::isnan(value) ? "not a number" : util::numberText(value);
    util::throwUnboundedError("%s camera %zu has invalid %s (%s)", document.c_str(), camera, key,
                              shown.c_str());
  }
  value *= scale;
}

// The principal point lies in the image its intrinsics were calibrated for
// (util::principalPointProblem, which the calibration tool's base
// calibration shares). Values as given, before any scaling.
void checkPrincipalPointInside(const std::string &document, std::size_t camera,
                               const CameraCalibration &given) {
  tracker::CameraDefinition definition;
  definition.principalPointX = given.principalPointX;
  definition.principalPointY = given.principalPointY;
  const std::string problem =
      util::principalPointProblem(definition, given.imageWidth, given.imageHeight);
  if (!problem.empty()) {
    util::throwUnboundedError("%s camera %zu: %s", document.c_str(), camera, problem.c_str());
  }
}

CalibrationImpl::CalibrationImpl(const CameraCalibrationList &cameras,
                                 const std::vector<double> &scales,
                                 odometry::Parameters &parameters, const std::string &documentName)
    : documentName_(documentName) {
  const std::size_t n = cameras.size();
  const std::vector<int32_t> &frameToCameraInd = parameters.odometry.frameToCameraInd;
  if (frameToCameraInd.size() == 1 && frameToCameraInd[0] == 0) {
    for (std::size_t i = 0; i < n; ++i) frameToCamera_.push_back(i);
  } else {
    for (int32_t index : frameToCameraInd) {
      if (index < 0 || static_cast<std::size_t>(index) >= n) {
        util::throwError("Invalid index %d in `frameToCameraInd`. Calibration has %zu cameras.",
                         index, n);
      }
      frameToCamera_.push_back(static_cast<std::size_t>(index));
    }
  }

  const std::vector<int32_t> &imageRotation = parameters.tracker.imageRotation;
  double shiftSum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    CameraCalibration camera = cameras[i];
    if (i == 0 && parameters.odometry.outputInFirstCameraFrame) {
      parameters.imuToOutput = camera.imuToCamera;
    }

    if (i >= scales.size()) {
      throw std::out_of_range(
          util::formatString("Quorvex error: no image scale for camera %zu", i));
    }
    const double scale = scales[i];
    // A width cannot be scaled by zero, a negative or a non-finite factor.
    if (!(scale > 0) || !std::isfinite(scale)) {
      util::throwError("Camera %zu has invalid image scale (%s)", i,
                       util::numberText(scale).c_str());
    }

    bool rotated = false;
    int quarterTurns = 0;
    if (!imageRotation.empty() && imageRotation[0] != -1 && i < imageRotation.size()) {
      rotated = true;
      quarterTurns = imageRotation[i];
      camera.imuToCamera = imageRotationMatrix(quarterTurns) * camera.imuToCamera;
    }

    // The size frames must have; -1 when the calibration gives none. Bounded
    // before the conversion, which would be undefined for a huge product.
    const bool sideways = rotated && quarterTurns % 2 == 1;
    const int width = sideways ? camera.imageHeight : camera.imageWidth;
    const int height = sideways ? camera.imageWidth : camera.imageHeight;
    const double scaledWidth = std::round(width * scale);
    if (width > 0 && !(scaledWidth >= 1 && scaledWidth <= MAX_SCALED_IMAGE_SIDE)) {
      util::throwError("Camera %zu image width %d scaled by %s is %s pixels, outside 1 to %d.", i,
                       width, util::numberText(scale).c_str(),
                       util::numberText(scaledWidth).c_str(), MAX_SCALED_IMAGE_SIDE);
    }
    InputSize size;
    if (width > 0) {
      size.width = static_cast<int>(scaledWidth);
      size.calibratedWidth = camera.imageWidth;
      size.calibratedHeight = camera.imageHeight;
      // The height is only compared when it gives a size in range.
      const double scaledHeight = std::round(height * scale);
      if (height > 0 && scaledHeight <= MAX_SCALED_IMAGE_SIDE) {
        size.height = static_cast<int>(scaledHeight);
      }
    }
    inputSizes_.push_back(size);
    checkAndScale(documentName_, i, "focalLengthX", camera.focalLengthX, scale);
    checkAndScale(documentName_, i, "focalLengthY", camera.focalLengthY, scale);
    checkAndScale(documentName_, i, "principalPointX", camera.principalPointX, scale);
    checkAndScale(documentName_, i, "principalPointY", camera.principalPointY, scale);
    checkPrincipalPointInside(documentName_, i, cameras[i]);

    extrinsics_.push_back(camera.imuToCamera);
    rollingShutters_.push_back({camera.shutterRollTimeSeconds, camera.rollingShutterLeftToRight});
    cameras_.push_back(camera);
    shiftSum += camera.imuToCameraShiftSeconds;
  }

  if (n > 0 && shiftSum != 0 && parameters.odometry.imuToCameraTimeShift == 0) {
    parameters.odometry.imuToCameraTimeShift = shiftSum / static_cast<double>(n);
  }
}

}  // namespace

std::unique_ptr<Calibration> makeCalibration(const CameraCalibrationList &cameras,
                                             const std::vector<double> &scales,
                                             odometry::Parameters &parameters,
                                             const std::string &documentName) {
  return std::make_unique<CalibrationImpl>(cameras, scales, parameters, documentName);
}

}  // namespace api
