// The filter on the real still IMU at the start of the EuRoC sequence V1_01.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/ekf.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace ekf_real_imu_test {

namespace {

using odometry::EKF;

struct ImuSample {
  double t;
  Eigen::Vector3d gyroscope, accelerometer;
};

std::vector<ImuSample> readImu(const std::string &path) {
  std::ifstream file(path);
  EXPECT_TRUE(file.is_open()) << path;
  std::vector<ImuSample> samples;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream fields(line);
    double ns = 0;
    ImuSample sample;
    fields >> ns >> sample.gyroscope.x() >> sample.gyroscope.y() >> sample.gyroscope.z() >>
        sample.accelerometer.x() >> sample.accelerometer.y() >> sample.accelerometer.z();
    sample.t = ns * 1e-9;
    samples.push_back(sample);
  }
  return samples;
}

Eigen::Vector4d wxyz(const Eigen::Quaterniond &q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Quaterniond quaternion(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

// The rotation that takes the world z axis to the measured up direction in
// the IMU frame: the orientation that the accelerometer mean implies.
// (Axis and angle directly: Eigen's two-vector constructor instantiates an SVD
// for the antiparallel case, which dominated the compile time of this file.)
Eigen::Quaterniond orientationFromGravity(const Eigen::Vector3d &accelerometerMean) {
  const Eigen::Vector3d up = accelerometerMean.normalized();
  const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ().cross(up);
  const double angle = std::atan2(axis.norm(), up.z());
  if (axis.norm() < 1e-12) {
    return up.z() > 0 ? Eigen::Quaterniond::Identity()
                      : Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()));
  }
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// The real still IMU as one stationary period, starting 5 degrees off: the
// end of the period aligns gravity with the averaged accelerometer reading.
TEST(EkfRealImu, StationaryPeriodFindsGravity) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const std::vector<ImuSample> samples = readImu(dir + "/mav0/imu0/data.csv");
  ASSERT_GT(samples.size(), 50u);
  Eigen::Vector3d accelerometerMean = Eigen::Vector3d::Zero();
  for (const ImuSample &sample : samples) accelerometerMean += sample.accelerometer;
  accelerometerMean /= static_cast<double>(samples.size());

  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  auto ekf = EKF::create(parameters);
  const Eigen::Quaterniond tilted =
      orientationFromGravity(accelerometerMean) *
      Eigen::AngleAxisd(5.0 * M_PI / 180, Eigen::Vector3d(1, 1, 0).normalized());
  ekf->initializePose(Eigen::Vector3d::Zero(), wxyz(tilted), false);
  ekf->setStationary(true);
  for (const ImuSample &sample : samples) {
    ekf->predict(sample.t, sample.gyroscope, sample.accelerometer);
    ekf->normalizeQuaternions(true);
  }
  ekf->setStationary(false);
  ekf->predict(samples.back().t + 0.005, samples.back().gyroscope, samples.back().accelerometer);
  ekf->normalizeQuaternions(true);

  const Eigen::Matrix3d imuToWorld = quaternion(ekf->orientation()).toRotationMatrix().transpose();
  const Eigen::Vector3d up =
      imuToWorld *
      (ekf->accelerometerTransform().cwiseProduct(accelerometerMean) - ekf->accelerometerBias());
  const double angle = std::acos(up.normalized().z()) * 180 / M_PI;
  EXPECT_LT(angle, 1.0);
  const double startAngle =
      std::acos((tilted.toRotationMatrix().transpose() * accelerometerMean).normalized().z()) *
      180 / M_PI;
  EXPECT_NEAR(startAngle, 5.0, 1e-6);
  EXPECT_LT(ekf->position().norm(), 1e-3);
  EXPECT_LT(ekf->speed(), 0.01);
}

// Initialised from the accelerometer mean with the gyroscope mean as its
// bias, half a second of the real still IMU drifts by millimetres.
TEST(EkfRealImu, StillImuDriftsLittle) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const std::vector<ImuSample> samples = readImu(dir + "/mav0/imu0/data.csv");
  ASSERT_GT(samples.size(), 50u);
  Eigen::Vector3d accelerometerMean = Eigen::Vector3d::Zero(),
                  gyroscopeMean = Eigen::Vector3d::Zero();
  for (const ImuSample &sample : samples) {
    accelerometerMean += sample.accelerometer;
    gyroscopeMean += sample.gyroscope;
  }
  accelerometerMean /= static_cast<double>(samples.size());
  gyroscopeMean /= static_cast<double>(samples.size());

  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  parameters.odometry.initialGyroscopeBias = {gyroscopeMean.x(), gyroscopeMean.y(),
                                              gyroscopeMean.z()};
  auto ekf = EKF::create(parameters);
  ekf->initializePose(Eigen::Vector3d::Zero(), wxyz(orientationFromGravity(accelerometerMean)),
                      false);
  for (const ImuSample &sample : samples) {
    if (sample.t > samples.front().t + 0.5 + 1e-6) break;
    ekf->predict(sample.t, sample.gyroscope, sample.accelerometer);
    ekf->normalizeQuaternions(true);
  }
  double t = 0;
  ASSERT_TRUE(ekf->currentTime(t));
  EXPECT_NEAR(t - samples.front().t, 0.5, 1e-6);
  std::printf("drift %g m, speed %g m/s\n", ekf->position().norm(), ekf->speed());
  EXPECT_LT(ekf->position().norm(), 0.03);
  EXPECT_LT(ekf->speed(), 0.1);
  EXPECT_TRUE(ekf->isPositiveSemiDefinite());
}

}  // namespace

}  // namespace ekf_real_imu_test
