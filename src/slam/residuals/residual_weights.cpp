/*
 * Turns noise settings into the weights of the residuals and priors. The constructor computes one
 * common scale and derives most weights from it as reciprocals of scaled noise. The information
 * methods then arrange stored weights into 9 x 9 diagonal matrices, so they reflect the settings
 * as they were at construction.
 */
#include "slam/residuals/residual_weights.hpp"

#include <algorithm>

#include "parameters/parameters.hpp"

namespace slam {
namespace {

// The visual-update noise that the scale of 1 refers to, in the units of the
// residual scale.
constexpr double REFERENCE_NOISE_UNIT = 0.0021835300140082836;

}  // namespace

float ResidualWeights::scale(const odometry::Parameters &parameters) {
  // The product is formed in double and the quotient rounded to float; visualUpdateNoise must be
  // nonzero.
  return static_cast<float>(static_cast<double>(parameters.slam.residualScale) /
                            (parameters.odometry.visualUpdateNoise * REFERENCE_NOISE_UNIT));
}

ResidualWeights::ResidualWeights(const odometry::Parameters &parameters) {
  const odometry::ParametersOdometry &o = parameters.odometry;
  const odometry::ParametersSlam &m = parameters.slam;
  const double s = scale(parameters);
  huberThreshold = m.robustLossThreshold;
  residualScale = m.residualScale;
  gravity = static_cast<float>(o.gravity);
  // The smaller noise yields the larger weight. With s = 100 and noises 0.01 and 0.02 this is 1,
  // so combinedNoiseWeight is 10000.
  const float smallestNoise = static_cast<float>(s * std::min(o.imuNoiseStdA, o.imuNoiseStdB));
  combinedNoiseWeight = static_cast<float>(10000.0 / static_cast<double>(smallestNoise));
  noiseWeightA = static_cast<float>(1.0 / (s * o.imuNoiseStdA));
  noiseWeightB = static_cast<float>(1.0 / (s * o.imuNoiseStdB));
  // These two are scaled noises, not reciprocals: a larger random walk makes them larger.
  scaledC = static_cast<float>(s * o.accelerometerBiasRandomWalk);
  scaledD = static_cast<float>(s * o.gyroscopeBiasRandomWalk);
  velocityWeight = static_cast<float>(1.0 / (s * o.initialVelocityStd));
  // The divisor has an extra factor of 1000: s = 100 and a deviation of 0.01 give 0.001, where the
  // gyroscope formula gives 1.
  accelerometerBiasWeight = static_cast<float>(1.0 / (s * 1000.0 * o.initialAccelerometerBiasStd));
  gyroscopeBiasWeight = static_cast<float>(1.0 / (s * o.initialGyroscopeBiasStd));
  gaugeWeight = static_cast<float>(0.5 / (s * o.factorGraphPositionNoise));
  // Reads gaugeWeight, so it must follow the line above.
  gaugeFixWeight = gaugeWeight / m.residualSigmaB;
  // This weight does not depend on s.
  slamInverseWeight = 1.0f / m.cameraIntrinsicsPriorSigma;
  velocityOnlyWeight = static_cast<float>(1.0 / (s * o.stationaryVelocityVariance));
}

ResidualWeights::Information ResidualWeights::velocityBiasInformation() const {
  Information information = Information::Zero();
  for (int i = 0; i < 3; ++i) {
    // The gyroscope block precedes the accelerometer block; i = 1 fills diagonal entries 1, 4 and
    // 7.
    information(i, i) = velocityWeight;
    information(3 + i, 3 + i) = gyroscopeBiasWeight;
    information(6 + i, 6 + i) = accelerometerBiasWeight;
  }
  return information;
}

ResidualWeights::Information ResidualWeights::velocityInformation() const {
  Information information = Information::Zero();
  // The bias rows stay zero, so this prior leaves the biases free and the matrix has no inverse.
  for (int i = 0; i < 3; ++i) information(i, i) = velocityOnlyWeight;
  return information;
}

ResidualWeights::Offset ResidualWeights::velocityBiasPriorOffset() { return Offset::Zero(); }

}  // namespace slam
