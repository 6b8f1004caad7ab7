/*
 * Turns a calibration result that cannot be used into an error naming the fault and its likely
 * causes. The helpers return a fault as text, an empty string meaning none, and the check
 * functions hand the first one found to raiseError. checkCameraViews looks at view counts before a
 * fit is judged, while checkCameraFit and checkCameraImuFit both test the mean error first and the
 * parameters after it.
 */
#include "quorvex/calibration/fit_check.hpp"

#include <cmath>
#include <cstdio>

#include "calibcore/utils/error.hpp"

namespace quorvex {
namespace calibration {
namespace {

// The first fault of the cameras, or "" when they are sound.
std::string cameraFault(const calibcore::Calibration<double> &calibration) {
  char text[160];
  for (size_t i = 0; i < calibration.intrinsics.size(); ++i) {
    // The tests below rely on this order: entries 0 and 1 are the focal lengths, 2 and 3 the
    // principal point.
    const Eigen::VectorXd p = calibration.intrinsics[i].parameterVector();
    // A value that is no figure is said in words, never printed.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) {
      std::snprintf(text, sizeof(text), "camera %zu's focal lengths are not finite", i);
      return text;
    }
    if (!(p[0] > 0) || !(p[1] > 0)) {
      std::snprintf(text, sizeof(text), "camera %zu's focal lengths (%g, %g) are not positive", i,
                    p[0], p[1]);
      return text;
    }
    if (!p.allFinite()) {
      std::snprintf(text, sizeof(text), "camera %zu's intrinsics are not finite", i);
      return text;
    }
    // resolution may hold fewer entries than intrinsics; a camera without one skips the bounds
    // test.
    if (i < calibration.resolution.size()) {
      const Eigen::Vector2i &size = calibration.resolution[i];
      // Both edges count as inside: in a 640x480 image a principal point at x = 640 passes and
      // 640.5 fails.
      if (!(p[2] >= 0 && p[2] <= size.x() && p[3] >= 0 && p[3] <= size.y())) {
        std::snprintf(text, sizeof(text),
                      "camera %zu's principal point (%g, %g) lies outside its %dx%d image", i, p[2],
                      p[3], size.x(), size.y());
        return text;
      }
    }
  }
  for (size_t i = 0; i < calibration.T_i_c.size(); ++i) {
    if (!calibration.T_i_c[i].matrix().allFinite()) {
      std::snprintf(text, sizeof(text), "camera %zu's transform is not finite", i);
      return text;
    }
  }
  return "";
}

// Said in words: an error that is no figure is not printed as one.
std::string errorFault(double meanReprojectionError) {
  if (std::isfinite(meanReprojectionError)) return "";
  if (std::isnan(meanReprojectionError))
    return "no mean reprojection error could be computed (no corner was reprojected into an "
           "image)";
  // NaN is handled above, so what gets here is an infinity.
  return "the mean reprojection error grew without bound";
}

// The target as the run was told it: the causes a user can mend.
[[noreturn]] void raiseCameraFailure(const std::string &fault, size_t views, const Args &args) {
  // With a target file the pattern type and tag size had no part in the run, so the message names
  // the file instead of those options.
  if (!args.calib_pattern_path.empty()) {
    calibcore::raiseError(
        "Camera calibration failed: %s. Likely causes: the target file %s does not describe "
        "the target seen, or too few views show it (%zu used).",
        fault.c_str(), args.calib_pattern_path.c_str(), views);
  }
  calibcore::raiseError(
      "Camera calibration failed: %s. Likely causes: --pattern_type %s or %s does not match the "
      "target seen, or too few views show it (%zu used).",
      fault.c_str(), args.pattern_type.c_str(), tagSizeText(args).c_str(), views);
}

}  // namespace

// tag_size is empty when a target file was given, hence value_or: the text would then show 0
// instead of dereferencing an empty optional.
std::string tagSizeText(const Args &args) {
  char text[96];
  if (args.tag_size_defaulted) {
    std::snprintf(text, sizeof(text), "the tag size %g (the default, as no --tag_size was given)",
                  static_cast<double>(args.tag_size.value_or(0.0f)));
  } else {
    std::snprintf(text, sizeof(text), "--tag_size %g",
                  static_cast<double>(args.tag_size.value_or(0.0f)));
  }
  return text;
}

void checkCameraViews(const std::vector<size_t> &views, size_t frames, const Args &args) {
  for (size_t i = 0; i < views.size(); ++i) {
    // Stops at the first camera that falls short: counts of 5 and 1 report camera 1 with 1 view.
    // The figure that closes the message comes from frames, not from this camera's count.
    if (views[i] >= 2) continue;
    char text[96];
    std::snprintf(text, sizeof(text),
                  "camera %zu has corners and a pose in %zu views, 2 are needed", i, views[i]);
    raiseCameraFailure(text, frames, args);
  }
}

void checkCameraFit(const calibcore::Calibration<double> &calibration, double meanReprojectionError,
                    size_t views, const Args &args) {
  std::string fault = errorFault(meanReprojectionError);
  // The optimiser weighs a corner further off than the Huber threshold as an
  // outlier: when the mean corner is one, the model explains nothing.
  if (fault.empty() && meanReprojectionError > args.huber_threshold) {
    // Equality passes: with a threshold of 1, a mean of 1 is accepted and 1.5 becomes a fault.
    char text[120];
    std::snprintf(text, sizeof(text),
                  "the mean reprojection error %.3g px is above the Huber threshold %g px",
                  meanReprojectionError, args.huber_threshold);
    fault = text;
  }
  if (fault.empty()) fault = cameraFault(calibration);
  if (!fault.empty()) raiseCameraFailure(fault, views, args);
}

void checkCameraImuFit(const calibcore::Calibration<double> &calibration,
                       double meanReprojectionError) {
  // There is no Huber test here: a finite mean error, however large, passes on to the camera and
  // bias tests.
  std::string fault = errorFault(meanReprojectionError);
  if (fault.empty()) fault = cameraFault(calibration);
  if (fault.empty() && !(calibration.gyro_calibration.getParam().allFinite() &&
                         calibration.accel_calibration.getParam().allFinite()))
    fault = "the IMU biases are not finite";
  if (fault.empty()) return;
  calibcore::raiseError(
      "Camera-IMU calibration failed: %s. Likely causes: camera and IMU times do not match "
      "(--shift_frame_timestamps_seconds), or too little motion or IMU data.",
      fault.c_str());
}

}  // namespace calibration
}  // namespace quorvex
