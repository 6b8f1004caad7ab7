#include "quorvex/calibration/args.hpp"

namespace quorvex {
namespace calibration {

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
