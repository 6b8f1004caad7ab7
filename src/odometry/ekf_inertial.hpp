// One inertial propagation step of the EKF: advances the inertial block of
// the mean over the time between two IMU samples and propagates the whole
// covariance with the linearised motion model and the process noise.
//
// The inertial block (POS, VEL, ORI, BGA, BAA and the optional BMA, BAT, SFT)
// has N values; every matrix of it is fixed-size, one implementation per
// supported N (16, 17, 19, 20, 22, 23).
#pragma once

#include <memory>

#include <Eigen/Core>

#include "odometry/ekf_state_layout.hpp"

namespace odometry {

struct Parameters;

class EKFInertial {
 public:
  // For inertial size N and a state covariance of the full dimension. The
  // parameters must outlive the object. Throws for an N without an
  // implementation.
  static std::unique_ptr<EKFInertial> create(int N, const Parameters &parameters,
                                             const Eigen::MatrixXd &covariance);
  virtual ~EKFInertial() = default;

  // One step of dt > 0 seconds with the raw readings (rad/s, m/s^2). While
  // `stationary` and holdMotionWhileStationary, the mean stays and only the
  // bias random walks enter the covariance. The orientation is not
  // renormalised here.
  virtual void propagate(double dt, const Eigen::Vector3d &gyroscope,
                         const Eigen::Vector3d &accelerometer, bool stationary,
                         Eigen::VectorXd &mean, Eigen::MatrixXd &covariance,
                         const EkfStateLayout &index) = 0;
  // The full-dimension identity with the transition Jacobian of the last
  // step in its top-left N x N block (zero before the first step).
  virtual Eigen::MatrixXd transitionMatrix() const = 0;
};

}  // namespace odometry
