/*
 * Moves a pose and its velocity forward in place by one IMU sample, so samples have to be fed in
 * time order and a call starts from whatever state the last one left.
 */
#include "slam/residuals/imu_step.hpp"

#include <cmath>

#include "slam/residuals/residual_weights.hpp"

namespace slam {

void integrateImuStep(util::SE3d &pose, VelocityBias &velocityBias, double dt,
                      const LinkImuSample &sample, const ResidualWeights &weights) {
  pose.translation += velocityBias.head<3>() * dt;

  // The rotation increment in single precision, with the series form near
  // zero where sin(n/2)/n loses its digits.
  const Eigen::Vector3f gyroscope(sample.gyroscope[0], sample.gyroscope[1], sample.gyroscope[2]);
  const Eigen::Vector3f w =
      (gyroscope - velocityBias.segment<3>(3).cast<float>()) * static_cast<float>(dt);
  const float a = w.squaredNorm();
  float k;
  float c;
  // a is the squared angle, so the series covers angles below 1e-5 rad, including exactly zero,
  // where sin(n/2)/n would be 0/0 and turn the orientation into NaN.
  if (a < 1e-10f) {
    k = 0.5f - a / 48.0f;
    c = 1.0f - a * 0.125f;
  } else {
    const float n = std::sqrt(a);
    k = std::sin(n / 2.0f) / n;
    c = std::cos(n / 2.0f);
  }
  const Eigen::Quaterniond increment(c, k * w.x(), k * w.y(), k * w.z());
  pose.rotation = pose.rotation * increment;

  const Eigen::Vector3d accelerometer(sample.accelerometer[0], sample.accelerometer[1],
                                      sample.accelerometer[2]);
  // Uses the orientation just updated. With zero bias, a level sensor at rest reads (0, 0,
  // weights.gravity) and gets zero acceleration.
  const Eigen::Vector3d acceleration =
      pose.rotationMatrix() * (accelerometer - velocityBias.segment<3>(6)) -
      Eigen::Vector3d(0.0, 0.0, weights.gravity);
  velocityBias.head<3>() += acceleration * dt;
}

}  // namespace slam
