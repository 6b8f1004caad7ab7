// IMU pre-integration between two consecutive key frames of the factor-graph
// VIO: the IMU samples after a start key frame are accumulated into a Gaussian
// estimate of the end state given the start state, from which the end pose
// and velocity-bias state are predicted and the IMU factor linking the two key
// frames is formed (linear, world-frame or recovered form).
//
// Owned by the factor-graph key-frame creator, which resets it to every new
// key frame, integrates each IMU sample, and once hasIntegration() holds takes
// recoveredFactor() and predict(). Not synchronised: one thread at a time.
// integrate() works on fixed-size storage inside the object and allocates
// nothing.
#pragma once

#include <memory>

#include <Eigen/Core>

#include "aft/imu/linear_imu_factor.hpp"
#include "slam/map/key_frame_link.hpp"
#include "slam/map/recovered_imu_factor.hpp"
#include "slam/residuals/imu_step.hpp"
#include "util/se3.hpp"

namespace slam {
struct ResidualWeights;
}

namespace aft {

class ImuPreIntegrator {
 public:
  virtual ~ImuPreIntegrator() = default;
  // Starts a new interval at the start key frame's pose and velocity-bias
  // state (velocity, gyroscope bias, accelerometer bias).
  virtual void reset(const util::SE3d &pose, const slam::VelocityBias &velocityBiases) = 0;
  // Adds one sample held over dt seconds. A dt that is not greater than zero
  // (NaN included) changes nothing.
  virtual void integrate(double dt, const slam::LinkImuSample &sample) = 0;
  // The end state: start position plus the integrated displacement, the end
  // orientation (not renormalised), the end velocity and the biases.
  virtual void predict(util::SE3d &pose, slam::VelocityBias &velocityBiases) const = 0;
  // Copies of the 16 x 16 covariance and the 16-value mean, ordered position,
  // orientation quaternion (x, y, z, w), velocity, gyroscope bias,
  // accelerometer bias.
  virtual Eigen::MatrixXd covariance() const = 0;
  virtual Eigen::VectorXd mean() const = 0;
  // The IMU factor of the interval so far, zero residual at the start and end
  // states. Raise a Quorvex error when the pre-integrated covariance is not
  // positive definite (nothing integrated since reset()).
  virtual void recoveredFactor(NonLinearRecoveredImuFactor &out) const = 0;
  virtual void worldFrameFactor(WorldFrameImuFactor &out) const = 0;
  virtual void linearFactor(LinearImuFactor &out) const = 0;
  // True once the position uncertainty exceeds 1e-12 in any entry: motion has
  // been accumulated and a factor can be formed.
  virtual bool hasIntegration() const = 0;
};

// The start and end states shared by the implementations, and the factor
// conversions that only need them and linearFactor().
class ImuPreIntegratorBase : public ImuPreIntegrator {
 public:
  void reset(const util::SE3d &pose, const slam::VelocityBias &velocityBiases) override;
  void predict(util::SE3d &pose, slam::VelocityBias &velocityBiases) const override;
  void recoveredFactor(NonLinearRecoveredImuFactor &out) const override;
  void worldFrameFactor(WorldFrameImuFactor &out) const override;

 protected:
  // Called by reset() once the start state is set.
  virtual void resetState() = 0;
  // startPose moved by relativePosition, turned to orientation.
  util::SE3d endPose() const;

  slam::VelocityBias startVelocityBiases = slam::VelocityBias::Zero();
  slam::VelocityBias velocityBiases = slam::VelocityBias::Zero();
  util::SE3d startPose;
  // End position minus start position, world axes.
  Eigen::Vector3d relativePosition = Eigen::Vector3d::Zero();
  // End orientation, x, y, z, w.
  Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
  // Sum of the integrated time steps, seconds.
  float integratedTime = 0.0f;
};

// An extended-Kalman-filter style pre-integrator in double precision, with
// the noise levels of the weights (copied).
std::unique_ptr<ImuPreIntegrator> createImuPreIntegrator(const slam::ResidualWeights &weights);

}  // namespace aft
