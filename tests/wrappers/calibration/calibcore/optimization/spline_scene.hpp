// A synthetic camera-IMU scene with known truth for the spline optimiser: an
// IMU trajectory that is itself an order-5 spline on the optimiser's knot
// grid (so the optimiser can represent it exactly), one camera watching the
// scene's AprilGrid target, the IMU samples that trajectory produces (with
// biases and optional white noise), the target corners the camera sees, pose
// samples of the trajectory and motion-capture samples of a marker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calibcore/calibration.hpp"
#include "calibcore/optimization/spline_optimization.hpp"

namespace calibcore_test {

using SplineOpt = calibcore::SplineOptimization<5, double>;

struct SplineSceneOptions {
  double duration_s = 1.0;
  double imu_rate_hz = 200.0;
  double frame_rate_hz = 20.0;
  std::string model = "pinhole";
  // A frame stamped t on the camera clock was taken at t + offset (IMU clock).
  int64_t camera_time_offset_ns = 0;
  int64_t mocap_time_offset_ns = 0;
  // White-noise densities (per square root of a hertz); 0 gives exact samples.
  double gyro_noise_density = 0.0;
  double accel_noise_density = 0.0;
  uint32_t seed = 5;
  // Amplitude (radians) of a turn about the camera's optical axis, which the
  // sweep over the target otherwise hardly has.
  double roll_amplitude = 0.0;
};

struct SplineScene {
  SplineSceneOptions options;
  int64_t dt_ns = 10000000;
  int64_t start_ns = 1000000000;
  // Measurements lie in [start_ns, end_ns].
  int64_t end_ns = 0;
  calibcore::Se3Spline<5, double> trajectory{10000000, 0};
  calibcore::Calibration<double> truth;
  calibcore::MocapCalibration<double> mocap_truth;
  Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
  std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> corners3d;
  int width = 752, height = 480;
};

SplineScene makeSplineScene(const SplineSceneOptions &options);

// Sets up an optimiser with the scene's truth as its calibration (the caller
// perturbs it), adds poses and corners at the frame times, IMU samples and,
// when `mocap` is set, motion-capture samples at the IMU times. No init.
void loadSplineScene(SplineOpt &opt, const SplineScene &scene, bool mocap = false);

}  // namespace calibcore_test
