// The option records that the calibration run hands to every optimisation
// iteration of the camera phase and of the camera-IMU phase. Both end with
// the Huber threshold of the reprojection residuals (pixels) and the
// convergence threshold of the iteration.
#pragma once

namespace calibcore {

struct CameraOptimizeOptions {
  bool optimize_intrinsics = true;
  bool optimize_extrinsic_translation = true;
  double huber_threshold = 4.0;
  double stop_threshold = 1e-8;
};

struct ImuOptimizeOptions {
  bool optimize_intrinsics = false;
  bool use_pose_terms = false;
  bool use_corner_terms = true;
  bool optimize_time_offset = false;
  bool optimize_imu_scale = false;
  bool use_mocap_terms = false;
  double huber_threshold = 4.0;
  double stop_threshold = 1e-8;
};

}  // namespace calibcore
