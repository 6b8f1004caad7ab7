// The filter against simulated inertial data: the normalised estimation error
// squared of a simulated flight with position fixes, with the noise of the
// EuRoC IMU. The real still IMU is in ekf_real_imu_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/ekf.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace {

using odometry::EKF;

constexpr double GRAVITY = 9.819;

// Continuous-time noise of the IMU as its sensor file gives it.
struct ImuNoise {
  double gyroscopeDensity = 0;         // rad / s / sqrt(Hz)
  double gyroscopeRandomWalk = 0;      // rad / s^2 / sqrt(Hz)
  double accelerometerDensity = 0;     // m / s^2 / sqrt(Hz)
  double accelerometerRandomWalk = 0;  // m / s^3 / sqrt(Hz)
  double rate = 0;                     // Hz
};

ImuNoise readImuNoise(const std::string &path) {
  std::ifstream file(path);
  EXPECT_TRUE(file.is_open()) << path;
  ImuNoise noise;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string key;
    double value = 0;
    if (!(fields >> key >> value)) continue;
    if (key == "gyroscope_noise_density:") noise.gyroscopeDensity = value;
    if (key == "gyroscope_random_walk:") noise.gyroscopeRandomWalk = value;
    if (key == "accelerometer_noise_density:") noise.accelerometerDensity = value;
    if (key == "accelerometer_random_walk:") noise.accelerometerRandomWalk = value;
    if (key == "rate_hz:") noise.rate = value;
  }
  return noise;
}

Eigen::Vector4d wxyz(const Eigen::Quaterniond &q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Quaterniond quaternion(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

// Upper chi-square quantile by the Wilson-Hilferty approximation.
double chiSquareQuantile(double dof, double z) {
  const double a = 2.0 / (9.0 * dof);
  return dof * std::pow(1 - a + z * std::sqrt(a), 3);
}

// A flight along smooth rates and accelerations, simulated with the filter's
// own discrete motion model and the EuRoC IMU noise, with position fixes at
// 20 Hz. Averaged over the seeds, the NEES of position, velocity and attitude
// must stay within its two-sided 99 % chi-square bounds at every checkpoint:
// a covariance that is too small or too large shows up here even when each
// Jacobian is right.
TEST(EkfConsistency, EstimationErrorMatchesTheCovariance) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const ImuNoise noise = readImuNoise(dir + "/mav0/imu0/sensor.yaml");
  ASSERT_GT(noise.rate, 0);
  ASSERT_GT(noise.gyroscopeDensity, 0);
  const double dt = 1.0 / noise.rate;

  odometry::Parameters parameters;
  auto &o = parameters.odometry;
  o.cameraTrailLength = 1;
  o.initialAccelerometerTransformStd = 0;
  o.estimateTimeShift = false;
  // Per-sample white noise and per-step bias walks of the continuous model.
  o.imuNoiseStdA = noise.accelerometerDensity * std::sqrt(noise.rate);
  o.imuNoiseStdB = noise.gyroscopeDensity * std::sqrt(noise.rate);
  o.accelerometerBiasRandomWalk = noise.accelerometerRandomWalk * std::sqrt(dt);
  o.gyroscopeBiasRandomWalk = noise.gyroscopeRandomWalk * std::sqrt(dt);
  o.accelerometerBiasDecay = 0;
  o.gyroscopeBiasDecay = 0;
  o.initialAccelerometerBiasStd = 0.02;
  o.initialGyroscopeBiasStd = 0.002;
  // The initial orientation covariance: tight along the quaternion itself
  // (its norm is no error of the attitude), equal about all three axes.
  o.initialOrientationStd = 0.01;
  o.initialZRotationVarianceFactor = 1;
  const double scale = o.ekfVarianceScale;
  const double s2 = scale * scale;
  const double velocityStd = 0.1;
  const double fixStd = 0.02;

  const int seeds = 24;
  const int steps = static_cast<int>(8.0 * noise.rate);
  const int fixInterval = static_cast<int>(noise.rate / 20);
  const int checkpointInterval = static_cast<int>(noise.rate);
  const Eigen::Vector3d gravity(0, 0, -GRAVITY);
  auto rate = [](double t) {
    return Eigen::Vector3d(0.4 * std::sin(0.9 * t), 0.3 * std::cos(0.7 * t + 0.3),
                           0.5 * std::sin(0.5 * t + 1));
  };
  auto acceleration = [](double t) {
    return Eigen::Vector3d(0.8 * std::sin(1.1 * t), 0.6 * std::cos(0.9 * t),
                           0.3 * std::sin(1.7 * t));
  };

  std::vector<double> neesSums(steps / checkpointInterval, 0.0);
  for (int seed = 0; seed < seeds; ++seed) {
    std::mt19937 rng(1000 + seed);
    std::normal_distribution<double> normal;
    auto gaussian3 = [&](double std) {
      return Eigen::Vector3d(std * normal(rng), std * normal(rng), std * normal(rng));
    };

    // Truth, and an estimate drawn from the filter's prior around it.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity(0.5, -0.2, 0.1);
    Eigen::Vector4d orientation =
        wxyz(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized())));
    Eigen::Vector3d gyroscopeBias = gaussian3(o.initialGyroscopeBiasStd);
    Eigen::Vector3d accelerometerBias = gaussian3(o.initialAccelerometerBiasStd);
    // A rotation error q_est = q (1, e / 2) with e ~ N(0, (2 sigma)^2 I), the
    // attitude part of the initial orientation covariance.
    const Eigen::Vector3d e = gaussian3(2 * o.initialOrientationStd);
    const Eigen::Vector4d orientationEstimate =
        wxyz((quaternion(orientation) * Eigen::Quaterniond(1, e.x() / 2, e.y() / 2, e.z() / 2))
                 .normalized());

    auto ekf = EKF::create(parameters);
    // The velocity variance given to initialize is stored without the scale.
    ekf->initialize(position + gaussian3(o.initialPositionStd), orientationEstimate,
                    velocity + gaussian3(velocityStd), false, velocityStd * scale);
    ekf->setTime(0.0);

    for (int k = 0; k < steps; ++k) {
      const double t = k * dt;
      const Eigen::Vector3d omega = rate(t);
      Eigen::Matrix4d A;
      odometry::quaternionTransitionMatrix(omega, dt, A);
      const Eigen::Vector4d nextOrientation = A * orientation;
      const Eigen::Vector3d force =
          odometry::quaternionToRotationMatrix(nextOrientation) * (acceleration(t) - gravity);
      const Eigen::Vector3d gyroscope = omega + gyroscopeBias + gaussian3(o.imuNoiseStdB);
      const Eigen::Vector3d accelerometer = force + accelerometerBias + gaussian3(o.imuNoiseStdA);
      position += velocity * dt;
      velocity += acceleration(t) * dt;
      orientation = nextOrientation;
      gyroscopeBias += gaussian3(o.gyroscopeBiasRandomWalk);
      accelerometerBias += gaussian3(o.accelerometerBiasRandomWalk);

      ekf->predict(t + dt, gyroscope, accelerometer);
      ekf->normalizeQuaternions(true);
      if ((k + 1) % fixInterval == 0) {
        ekf->isotropicPositionUpdate(position + gaussian3(fixStd), fixStd * fixStd, -1);
      }
      if ((k + 1) % checkpointInterval != 0) continue;

      // Position, velocity and the attitude error 2 vec(q_est^* q_true),
      // which is linear in the quaternion error and blind to its norm. Only
      // POS, VEL and ORI (the first 10 state values) enter, so the Jacobian
      // stays fixed-size.
      const Eigen::Vector4d estimate = ekf->orientation();
      Eigen::Matrix<double, 9, 10> J = Eigen::Matrix<double, 9, 10>::Zero();
      J.block<6, 6>(0, 0).setIdentity();
      Eigen::Matrix4d conjugateProduct;  // q -> q_est^* q
      const double w = estimate(0), x = estimate(1), y = estimate(2), z = estimate(3);
      conjugateProduct << w, x, y, z,  //
          -x, w, z, -y,                //
          -y, -z, w, x,                //
          -z, y, -x, w;
      J.block<3, 4>(6, 6) = 2 * conjugateProduct.bottomRows<3>();
      const Eigen::Vector4d truthOrientation =
          orientation.dot(estimate) >= 0 ? orientation : Eigen::Vector4d(-orientation);
      Eigen::Matrix<double, 9, 1> error;
      error << position - ekf->position(), velocity - ekf->velocity(),
          J.block<3, 4>(6, 6) * (truthOrientation - estimate);
      const Eigen::Matrix<double, 10, 10> motion = ekf->covariance().topLeftCorner<10, 10>();
      const Eigen::Matrix<double, 9, 9> covariance = J * motion * J.transpose() / s2;
      neesSums[(k + 1) / checkpointInterval - 1] += error.dot(covariance.ldlt().solve(error));
    }
  }

  const double dof = 9.0 * seeds;
  const double lower = chiSquareQuantile(dof, -2.5758) / seeds;
  const double upper = chiSquareQuantile(dof, 2.5758) / seeds;
  for (size_t c = 0; c < neesSums.size(); ++c) {
    const double average = neesSums[c] / seeds;
    EXPECT_GT(average, lower) << "checkpoint " << c + 1 << " s";
    EXPECT_LT(average, upper) << "checkpoint " << c + 1 << " s";
  }
}

}  // namespace
