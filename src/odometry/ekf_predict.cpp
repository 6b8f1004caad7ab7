// The prediction step: the filter clock, the stationary mode and the inertial
// propagation of one IMU sample.
//
// While the caller reports the device at rest, the start of the period applies
// a zero-velocity and a gyroscope-bias update, and the readings of the period
// are averaged (exponentially weighted with the gyroscope-bias decay rate);
// the sample that ends the period first applies updates from those averages.
#include <cmath>

#include "odometry/ekf_implementation.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

void EKFImplementation::predict(double t, const Eigen::Vector3d &gyroscope,
                                const Eigen::Vector3d &accelerometer) {
  if (!std::isfinite(t) || !gyroscope.allFinite() || !accelerometer.allFinite()) {
    util::logWarn("predict: IMU sample at time %g is not finite, skipped", t);
    return;
  }
  // The first sample only starts the clock.
  if (noTime_) {
    originTime_ = t;
    lastPredictTime_ = t;
    elapsedTime_ = 0;
    noTime_ = false;
    return;
  }
  // A sample that is not newer leaves the clock where it is, so that no
  // interval is integrated twice.
  const double dt = t - lastPredictTime_;
  if (!(dt > 0)) return;
  elapsedTime_ = t - originTime_;
  lastPredictTime_ = t;

  const ParametersOdometry &p = parameters_.odometry;
  // Refused when the filter is built; the parameters could have changed since.
  QUORVEX_ASSERT(!p.useStationaryAverageUpdates || p.holdMotionWhileStationary);
  if (stationary_) {
    if (!previousStationary_) {
      zeroVelocityUpdate(p.imuStationaryVelocityVariance);
      if (p.imuStationaryGyroBiasVariance > 0) {
        gyroscopeBiasUpdate(gyroscope, p.imuStationaryGyroBiasVariance);
      }
      normalizeQuaternions(false);
    }
    if (p.useStationaryAverageUpdates) {
      if (!previousStationary_) {
        stationaryGyroscopeSum_.setZero();
        stationaryAccelerometerSum_.setZero();
        stationaryWeight_ = 0;
      }
      stationaryWeight_ += dt;
      stationaryGyroscopeSum_ += dt * gyroscope;
      stationaryAccelerometerSum_ += dt * accelerometer;
      // The sample just added is discounted too, so that weight and sums
      // carry the same factors.
      const double discount = std::exp(-dt * p.gyroscopeBiasDecay);
      stationaryWeight_ *= discount;
      stationaryGyroscopeSum_ *= discount;
      stationaryAccelerometerSum_ *= discount;
    }
  } else if (previousStationary_ && stationaryWeight_ > 0 && p.useStationaryAverageUpdates) {
    stationaryAccelerometerUpdate(stationaryAccelerometerSum_ / stationaryWeight_,
                                  p.imuStationaryVelocityVariance);
    if (p.imuStationaryGyroBiasVariance > 0) {
      gyroscopeBiasUpdate(stationaryGyroscopeSum_ / stationaryWeight_,
                          p.imuStationaryGyroBiasVariance);
    }
    zeroVelocityUpdate(p.imuStationaryVelocityVariance);
    normalizeQuaternions(false);
  }
  previousStationary_ = stationary_;
  ++covarianceVersion_;
  inertial_->propagate(dt, gyroscope, accelerometer, stationary_, mean_, P_, layout_);
}

}  // namespace odometry
