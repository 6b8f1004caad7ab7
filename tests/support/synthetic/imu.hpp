// Inertial samples: synthesised from a trajectory, or read from a EuRoC file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "synthetic/trajectory.hpp"

namespace synthetic {

// One IMU sample in the body frame.
struct ImuSample {
  // Seconds; for a synthetic sample the IMU clock, which is the trajectory's.
  double time = 0.0;
  // rad/s and m/s².
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
  // The true biases contained in the sample (synthetic samples only).
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
};

// Continuous-time noise densities of the EuRoC sensor.yaml ("gyroscope_noise_density",
// ...); the defaults are those of the EuRoC ADIS16448.
struct ImuNoise {
  double gyroscopeNoiseDensity = 1.6968e-04;     // rad / s / sqrt(Hz)
  double gyroscopeRandomWalk = 1.9393e-05;       // rad / s^2 / sqrt(Hz)
  double accelerometerNoiseDensity = 2.0000e-3;  // m / s^2 / sqrt(Hz)
  double accelerometerRandomWalk = 3.0000e-3;    // m / s^3 / sqrt(Hz)
};

// The four densities of an IMU sensor.yaml (OpenCV's YAML dialect). Missing,
// negative or non-finite values are errors.
ImuNoise readImuSensorYaml(const std::string &path);

// Rows "timestamp [ns], w x, y, z, a x, y, z" of a EuRoC imu0/data.csv; times
// in seconds since originNs (samples before it get negative times).
std::vector<ImuSample> readEurocImu(const std::string &path, std::int64_t originNs);

struct ImuConfig {
  double rate = 200.0;
  // Off: the samples are the true values plus the initial biases, which then
  // stay constant.
  bool noise = true;
  ImuNoise densities;
  Eigen::Vector3d initialGyroscopeBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d initialAccelerometerBias = Eigen::Vector3d::Zero();
  // m/s², along world -z. The engine's default.
  double gravity = 9.819;
  std::uint64_t seed = 1;
};

// Samples at start + k / rate for every k with a time <= end: gyroscope =
// angular velocity + bias + white noise, accelerometer = R^T (a - g) + bias +
// white noise; the biases random walks. White noise of density d has the
// per-sample standard deviation d sqrt(rate), a bias of random walk r steps by
// r sqrt(1 / rate).
std::vector<ImuSample> synthesizeImu(const Trajectory &trajectory, double start, double end,
                                     const ImuConfig &config);

// The noise-free specific force R^T (a - g) of a state.
Eigen::Vector3d specificForce(const BodyState &state, double gravity);

}  // namespace synthetic
