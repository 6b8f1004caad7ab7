// The weights with which the mapping side's optimisation problems scale their
// residual kinds, derived once from the noise settings of the parameter block
// and copied by value into each problem adapter, the map optimiser and the
// factor-graph key-frame creator.
//
// Every noise value is divided by the scale s = residualScale /
// (visualUpdateNoise x 0.0021835300140082836) (about 109.914 with the
// defaults), so that weights stay comparable with the visual residuals.
#pragma once

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace slam {

struct ResidualWeights {
  using Information = Eigen::Matrix<float, 9, 9>;
  using Offset = Eigen::Matrix<float, 9, 1>;

  // Threshold of the robust (Huber) loss.
  float huberThreshold = 0.0f;
  float residualScale = 0.0f;
  // m/s^2; taken by the IMU step.
  float gravity = 0.0f;
  // 10000 / (s x min(imu noise A, B)).
  float combinedNoiseWeight = 0.0f;
  float noiseWeightA = 0.0f;
  float noiseWeightB = 0.0f;
  // s x accelerometer / gyroscope bias random walk.
  float scaledC = 0.0f;
  float scaledD = 0.0f;
  // Information of the velocity-and-biases prior.
  float velocityWeight = 0.0f;
  float accelerometerBiasWeight = 0.0f;
  float gyroscopeBiasWeight = 0.0f;
  // The gauge-fix residual's weight, gaugeWeight / residualSigmaB.
  float gaugeFixWeight = 0.0f;
  float gaugeWeight = 0.0f;
  float slamInverseWeight = 0.0f;
  // Information of the velocity-only prior of a stationary start.
  float velocityOnlyWeight = 0.0f;

  explicit ResidualWeights(const odometry::Parameters &parameters);

  // The scale s, rounded to float.
  static float scale(const odometry::Parameters &parameters);

  // Diagonal over velocity (0-2), gyroscope bias (3-5), accelerometer bias
  // (6-8): velocityWeight, gyroscopeBiasWeight, accelerometerBiasWeight.
  Information velocityBiasInformation() const;
  // velocityOnlyWeight on the velocity diagonal, zero elsewhere.
  Information velocityInformation() const;
  // The offset of the velocity-and-biases prior: zero.
  static Offset velocityBiasPriorOffset();
};

}  // namespace slam
