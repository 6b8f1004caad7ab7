// The calibration tool's record of everything it estimates: per camera the
// camera-to-IMU transform, the camera model and the image size; for the IMU
// its bias and scale calibration, sample rate and noise figures; and the
// camera-IMU time offset. Both optimisers work on one record held by shared
// pointer; the phases take copies of it at their boundaries.
//
// A plain value: copying copies every list deeply, and no field refers to
// another record. T_x_y maps y coordinates into x coordinates (i: IMU,
// c: camera).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "calibcore/calib_bias.hpp"
#include "calibcore/camera/camera_variant.hpp"
#include "calibcore/lie/se3.hpp"
#include "calibcore/vignette_spline.hpp"

namespace calibcore {

template <typename Scalar>
struct Calibration {
  using Ptr = std::shared_ptr<Calibration>;
  using Vec3 = Eigen::Matrix<Scalar, 3, 1>;

  // Camera-to-IMU transform per camera.
  std::vector<SE3<Scalar>> T_i_c;
  // Maps output-frame coordinates into the IMU frame.
  SE3<Scalar> T_i_output;
  // Camera model per camera, in camera index order.
  std::vector<CameraVariant> intrinsics;
  // Image size per camera: (width, height) in pixels.
  std::vector<Eigen::Vector2i> resolution;
  // Vignetting curve per camera, when the base calibration has one.
  std::vector<VignetteSpline<Scalar>> vignette;
  // A camera frame stamped t is at t + offset on the IMU clock.
  int64_t camera_time_offset_ns = 0;
  CalibAccelBias<Scalar> accel_calibration;
  GyroBiasCalibration<Scalar> gyro_calibration;
  Scalar imu_rate_hz = Scalar(200);
  // White-noise densities per axis (per square root of a hertz) and bias
  // standard deviations per axis.
  Vec3 gyroscope_noise_std = Vec3::Constant(Scalar(2.82e-4));
  Vec3 accelerometer_noise_std = Vec3::Constant(Scalar(0.016));
  Vec3 gyroscope_bias_std = Vec3::Constant(Scalar(1e-4));
  Vec3 accelerometer_bias_std = Vec3::Constant(Scalar(0.001));
};

// The motion-capture alignment, held next to the calibration by the spline
// optimiser.
template <typename Scalar>
struct MocapCalibration {
  using Ptr = std::shared_ptr<MocapCalibration>;

  // Target (world) frame into the motion-capture frame.
  SE3<Scalar> T_moc_w;
  // Marker frame into the IMU frame.
  SE3<Scalar> T_i_mark;
  // Added to motion-capture sample times to put them on the IMU clock.
  int64_t mocap_time_offset_ns = 0;
  // Stored and copied; no operation gives it a meaning yet.
  int64_t mocap_extra_offset_ns = 0;
};

}  // namespace calibcore
