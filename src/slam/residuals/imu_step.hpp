// One IMU sample of dead reckoning for a key frame's pose and its
// velocity-and-biases state: how the factor-graph key-frame creator predicts
// a new key frame from the previous one when no pre-integrator is in use.
#pragma once

#include <Eigen/Core>

#include "slam/map/key_frame_link.hpp"
#include "util/se3.hpp"

namespace slam {

struct ResidualWeights;

// Velocity (3), gyroscope bias (3), accelerometer bias (3).
using VelocityBias = Eigen::Matrix<double, 9, 1>;

// Advances the pose (IMU to world, gravity along -z) and the velocity by one
// sample over dt seconds: position first with the old velocity, then the
// orientation by the bias-corrected rotation (not renormalised), then the
// velocity by the rotated bias-corrected acceleration less weights.gravity.
// The biases are unchanged.
void integrateImuStep(util::SE3d &pose, VelocityBias &velocityBias, double dt,
                      const LinkImuSample &sample, const ResidualWeights &weights);

}  // namespace slam
