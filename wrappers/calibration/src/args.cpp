#include "quorvex/calibration/args.hpp"

#include <cmath>
#include <string>

#include "calibcore/camera/camera_model_name.hpp"
#include "calibcore/utils/error.hpp"
#include "quorvex/calibration/pattern_setup.hpp"
#include "util/number_text.hpp"

namespace quorvex {
namespace calibration {

void checkArgValues(const Args &args) {
  // Any size given must be one a target can have: 0, a negative or a
  // subnormal size would be written into the calibration as if it were
  // measured.
  if (args.tag_size && !(std::isnormal(*args.tag_size) && *args.tag_size > 0.0f)) {
    const float size = *args.tag_size;
    // The size is a float: a larger value given arrives as infinity, which
    // is no figure to show.
    const std::string shown =
        std::isnan(size)   ? ": it is not a number"
        : std::isinf(size) ? ": it lies beyond the range a tag size holds (3.4e+38 either way)"
                           : " " + util::numberText(size);
    calibcore::raiseError(
        "Invalid --tag_size%s: give the target's tag size in metres, a positive number.",
        shown.c_str());
  }
  if (!std::isfinite(args.shift_frame_timestamps_seconds))
    calibcore::raiseError("Invalid --shift_frame_timestamps_seconds %g: give a number of seconds.",
                          args.shift_frame_timestamps_seconds);
  // A target file takes the pattern's place.
  if (args.calib_pattern_path.empty()) checkPatternType(args.pattern_type);
  // Each name of the list; their count is the dataset's to judge.
  for (size_t start = 0;;) {
    const size_t comma = args.cam_model.find(',', start);
    const std::string name = args.cam_model.substr(start, comma - start);
    if (!calibcore::isCameraModelName(name))
      calibcore::raiseError(
          "Invalid --cam_model %s: `%s` names no camera model; give kb2, kb3, kb4, kb18, "
          "pinhole, pinhole-radtan4, pinhole-radtan6, pinhole-radtan8, eucm or ds, or one per "
          "camera, comma-separated.",
          args.cam_model.c_str(), name.c_str());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // An infinite threshold would pass any fit, however far off.
  if (!(args.huber_threshold > 0) || std::isinf(args.huber_threshold))
    calibcore::raiseError("Invalid --huber_threshold %g: it must be a positive number of pixels.",
                          args.huber_threshold);
  if (args.max_iterations_camera == 0)
    calibcore::raiseError(
        "Invalid --max_iterations_camera 0: the camera phase needs at least one "
        "iteration.");
  if (args.visual_only) return;
  if (args.max_iterations_imu == 0)
    calibcore::raiseError(
        "Invalid --max_iterations_imu 0: the camera-IMU phase needs at least one "
        "iteration (or use --visual_only).");
  for (double deviation : args.imu_noise_std) {
    if (!(deviation > 0) || !std::isfinite(deviation))
      calibcore::raiseError(
          "Invalid --imu_noise_std value %g: the IMU noise and bias figures must "
          "be positive numbers.",
          deviation);
  }
}

CornerReportMap makeCornerReportMap() {
  CornerReportMap map(8);
  map.max_load_factor(1.0f);
  return map;
}

calibcore::CameraOptimizeOptions cameraOptimizeOptions(const Args &args) {
  calibcore::CameraOptimizeOptions options;
  options.optimize_intrinsics = true;
  options.optimize_extrinsic_translation = true;
  options.huber_threshold = args.huber_threshold;
  options.stop_threshold = args.convergence_threshold;
  return options;
}

calibcore::ImuOptimizeOptions imuOptimizeOptions(const Args &args) {
  calibcore::ImuOptimizeOptions options;
  options.optimize_intrinsics = false;
  options.use_pose_terms = false;
  options.use_corner_terms = true;
  options.optimize_time_offset = args.opt_cam_time_offset;
  options.optimize_imu_scale = args.opt_imu_bias_scale;
  options.use_mocap_terms = args.use_mocap;
  options.huber_threshold = args.huber_threshold;
  options.stop_threshold = args.convergence_threshold;
  return options;
}

}  // namespace calibration
}  // namespace quorvex
