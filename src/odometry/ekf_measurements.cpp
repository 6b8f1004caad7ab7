// Measurement updates of single quantities: positions, altitude and
// orientation of a pose, velocity, speed, headings, and the pseudo-
// measurements of a device at rest. Each builds H over the leading state
// columns it needs, R = s2 * (the given variance) and z or the innovation,
// and ends in the update core.
#include <cmath>

#include "odometry/ekf_implementation.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"
#include "util/eigen_diagnostics.hpp"

namespace odometry {
namespace {

constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;
constexpr double HALF_PI = 1.5707963267948966;
// Variance factor of the heading component along the measured direction:
// practically free, only the perpendicular component carries information.
constexpr double ALONG_HEADING_VARIANCE = 100000;
// Below this estimated speed the direction of a speed measurement is undefined.
constexpr double MIN_SPEED = 1e-7;

// Infinity passes the sign test, so finiteness is tested as well. The check must come before a
// caller squares the value: -0.5 squared is a plausible 0.25, and the wrong sign would be lost.
bool acceptStandardDeviation(const char *operation, double standardDeviation) {
  if (std::isfinite(standardDeviation) && standardDeviation > 0) return true;
  util::logWarn("%s: standard deviation %g is not positive and finite, update skipped", operation,
                standardDeviation);
  return false;
}

bool acceptScalar(const char *operation, double value) {
  if (std::isfinite(value)) return true;
  util::logWarn("%s: measurement is not finite, update skipped", operation);
  return false;
}

}  // namespace

// Measures consecutive state values directly; their number is the size of the covariance. The
// caller must have stored a vector of that length in measurement_ first. H stops at the last
// measured column: column 3 with a 3x3 covariance gives a 3x6 H with the identity in columns 3 to
// 5.
void EKFImplementation::blockUpdate(int column,
                                    const Eigen::Ref<const Eigen::MatrixXd> &covariance) {
  const int width = static_cast<int>(covariance.rows());
  measurementJacobian_.setZero(width, column + width);
  measurementJacobian_.block(0, column, width, width).setIdentity();
  measurementNoise_ = s2_ * covariance;
  linearUpdate(measurement_, measurementJacobian_, measurementNoise_);
}

// The pose index k is -1 for the current pose and otherwise a slot of the trail. It is checked
// before anything else because it selects the columns that H addresses.
void EKFImplementation::positionUpdate(const Eigen::Vector3d &position,
                                       const Eigen::Matrix3d &covariance, int k) {
  checkTrailIndex(k);
  if (!acceptValues("positionUpdate", position) ||
      !acceptCovariance("positionUpdate", covariance)) {
    return;
  }
  measurement_ = position;
  blockUpdate(layout_.posePositionIndex(k), covariance);
  symmetrizeCovariance();
}

// The variance is checked here, before it is spread over the diagonal, so that a bad one is
// handled under this method's name. positionUpdate checks the position itself.
void EKFImplementation::isotropicPositionUpdate(const Eigen::Vector3d &position, double variance,
                                                int k) {
  checkTrailIndex(k);
  if (!acceptVariance("isotropicPositionUpdate", variance)) return;
  positionUpdate(position, variance * Eigen::Matrix3d::Identity(), k);
}

// Uses x and y only. The z component is never read, so it may hold anything, even NaN.
void EKFImplementation::horizontalPositionUpdate(const Eigen::Vector3d &position,
                                                 const Eigen::Matrix2d &covariance, int k) {
  checkTrailIndex(k);
  if (!acceptValues("horizontalPositionUpdate", position.head<2>()) ||
      !acceptCovariance("horizontalPositionUpdate", covariance)) {
    return;
  }
  measurement_ = position.head<2>();
  blockUpdate(layout_.posePositionIndex(k), covariance);
  symmetrizeCovariance();
}

// A one-row update of the third position component. For the current pose the column is 0 + 2, so H
// is the row (0, 0, 1); a standard deviation of 0.5 enters as variance 0.25, which blockUpdate
// then scales by s2_.
void EKFImplementation::altitudeUpdate(float altitude, double standardDeviation, int k) {
  checkTrailIndex(k);
  if (!acceptScalar("altitudeUpdate", altitude) ||
      !acceptStandardDeviation("altitudeUpdate", standardDeviation)) {
    return;
  }
  measurement_.setConstant(1, altitude);
  const double variance = standardDeviation * standardDeviation;
  blockUpdate(layout_.posePositionIndex(k) + 2, Eigen::Matrix<double, 1, 1>(variance));
  symmetrizeCovariance();
}

QUORVEX_SMALL_EIGEN_ASSIGNMENTS_BEGIN
void EKFImplementation::orientationUpdate(const Eigen::Vector4d &orientation, double variance,
                                          int k) {
  checkTrailIndex(k);
  if (!acceptValues("orientationUpdate", orientation) ||
      !acceptVariance("orientationUpdate", variance)) {
    return;
  }
  // q and -q are the same rotation, but the update subtracts component by component. Without
  // picking the sign nearer to the estimate, a matching orientation could give an innovation of
  // length 2.
  measurement_ = nearerSign(orientation, k);
  blockUpdate(layout_.poseOrientationIndex(k), variance * Eigen::Matrix4d::Identity());
  // The linear correction moves the four components without regard to their norm, so unit length
  // has to be restored afterwards.
  normalizeQuaternions(false);
  symmetrizeCovariance();
}
QUORVEX_SMALL_EIGEN_ASSIGNMENTS_END

void EKFImplementation::velocityUpdate(const Eigen::Vector3d &velocity,
                                       const Eigen::Matrix3d &covariance) {
  if (!acceptValues("velocityUpdate", velocity) ||
      !acceptCovariance("velocityUpdate", covariance)) {
    return;
  }
  measurement_ = velocity;
  blockUpdate(offset(EkfVariable::VEL), covariance);
}

// Besides updating, this sets the flag that ends earlyVelocityPrior for good. A rejected variance
// returns before the flag is set, so the prior stays active.
void EKFImplementation::zeroVelocityUpdate(double variance) {
  if (!acceptVariance("zeroVelocityUpdate", variance)) return;
  zeroVelocityUpdateApplied_ = true;
  velocityUpdate(Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

void EKFImplementation::verticalVelocityUpdate(float verticalVelocity, double standardDeviation) {
  if (!acceptScalar("verticalVelocityUpdate", verticalVelocity) ||
      !acceptStandardDeviation("verticalVelocityUpdate", standardDeviation)) {
    return;
  }
  measurement_.setConstant(1, verticalVelocity);
  const double variance = standardDeviation * standardDeviation;
  blockUpdate(offset(EkfVariable::VEL) + 2, Eigen::Matrix<double, 1, 1>(variance));
  symmetrizeCovariance();
}

// At rest the true rotation rate is zero, so the reading itself serves as a measurement of the
// bias. Call it only for a still device. Quaternions are not renormalized here; predict does that
// after its group of stationary updates.
void EKFImplementation::gyroscopeBiasUpdate(const Eigen::Vector3d &gyroscope, double variance) {
  if (!acceptValues("gyroscopeBiasUpdate", gyroscope) ||
      !acceptVariance("gyroscopeBiasUpdate", variance)) {
    return;
  }
  measurement_ = gyroscope;
  blockUpdate(offset(EkfVariable::BGA), variance * Eigen::Matrix3d::Identity());
}

// A repeated weak pull of the velocity towards zero during startup, until a real zero-velocity
// update has been applied. The variance grows by e squared, about 7.4 times, for each
// startupPriorGrowthTime elapsed, so the standard deviation grows by e.
void EKFImplementation::earlyVelocityPrior() {
  if (zeroVelocityUpdateApplied_) return;
  const ParametersOdometry &p = parameters_.odometry;
  const double elapsed = elapsedTime_;
  if (elapsed > p.startupPriorDuration ||
      p.startupPriorInterval > elapsed - lastEarlyVelocityPriorTime_) {
    return;
  }
  // Tight at the start, loosening exponentially.
  const double variance = p.startupPriorVariance * std::exp(2 * elapsed / p.startupPriorGrowthTime);
  if (!acceptVariance("earlyVelocityPrior", variance)) return;
  // Recorded only once the variance is accepted, so a rejected prior does not use up the interval.
  lastEarlyVelocityPriorTime_ = elapsed;
  measurement_.setZero(3);
  blockUpdate(offset(EkfVariable::VEL), variance * Eigen::Matrix3d::Identity());
}

// Linearizes the norm of the first width velocity components around the estimate; its gradient is
// the unit vector of the velocity. An estimate of (3, 4, 0) has speed 5 and gives H = (0.6, 0.8,
// 0) in the velocity columns; a measured 6 then gives the innovation 1.
void EKFImplementation::speedUpdateOf(const char *operation, int width, double speed,
                                      double variance) {
  if (!acceptScalar(operation, speed) || !acceptVariance(operation, variance)) return;
  const int vel = offset(EkfVariable::VEL);
  const double estimate = mean_.segment(vel, width).norm();
  // The estimate is the divisor of the gradient below.
  if (estimate <= MIN_SPEED) return;
  measurementJacobian_.setZero(1, vel + width);
  measurementJacobian_.block(0, vel, 1, width) = mean_.segment(vel, width).transpose() / estimate;
  measurementNoise_.setConstant(1, 1, s2_ * variance);
  factorInnovationCovariance(measurementJacobian_, &measurementNoise_, 0);
  innovation_.setConstant(1, speed - estimate);
  // Always the standard form.
  applyGain(measurementJacobian_, &measurementNoise_, 0, false);
  normalizeQuaternionAt(offset(EkfVariable::ORI));
}

void EKFImplementation::speedUpdate(double speed, double variance) {
  speedUpdateOf("speedUpdate", 3, speed, variance);
}

// With width 2 the vertical velocity enters neither the estimated speed nor H.
void EKFImplementation::horizontalSpeedUpdate(double speed, double variance) {
  speedUpdateOf("horizontalSpeedUpdate", 2, speed, variance);
}

// At rest the accelerometer senses only gravity, turned into the device frame by R(q), plus the
// bias. The update therefore corrects tilt, BAA and, if it is in the state, the scale BAT
// together. Rotation about the vertical leaves R(q) g unchanged and is not observed.
QUORVEX_SMALL_EIGEN_ASSIGNMENTS_BEGIN
void EKFImplementation::stationaryAccelerometerUpdate(const Eigen::Vector3d &accelerometer,
                                                      double variance) {
  if (!acceptValues("stationaryAccelerometerUpdate", accelerometer) ||
      !acceptVariance("stationaryAccelerometerUpdate", variance)) {
    return;
  }
  const int ori = offset(EkfVariable::ORI);
  const int baa = offset(EkfVariable::BAA);
  const int bat = offset(EkfVariable::BAT);
  const Eigen::Vector3d gravity(0, 0, -parameters_.odometry.gravity);
  RotationDerivatives<double> dR;
  const Eigen::Matrix3d R = rotationMatrixWithDerivatives(mean_.segment<4>(ori), dR);
  Eigen::Vector3d force = accelerometer;
  if (bat != -1) force = force.cwiseProduct(mean_.segment<3>(bat));

  // Model BAA - f - R(q) g, measured as zero.
  measurementJacobian_.setZero(3, std::max(baa, bat) + 3);
  measurementJacobian_.block<3, 3>(0, baa).setIdentity();
  if (bat != -1) measurementJacobian_.block<3, 3>(0, bat) = (-accelerometer).asDiagonal();
  // Each column is the derivative of -R(q) g by one quaternion component.
  for (int c = 0; c < 4; ++c) measurementJacobian_.col(ori + c) = -(dR[c] * gravity);
  measurementNoise_ = (s2_ * variance) * Eigen::Matrix3d::Identity();
  factorInnovationCovariance(measurementJacobian_, &measurementNoise_, 0);
  // Zero minus the model value, hence the signs opposite to those in H.
  innovation_ = force + R * gravity - mean_.segment<3>(baa);
  applyGain(measurementJacobian_, &measurementNoise_, 0, false);
}
QUORVEX_SMALL_EIGEN_ASSIGNMENTS_END

QUORVEX_SMALL_EIGEN_ASSIGNMENTS_BEGIN
void EKFImplementation::headingUpdateForAxis(double headingDegrees, const Eigen::Vector3d &axis,
                                             double variance, int k, double gateFactor,
                                             bool useMagnetometerBias) {
  checkTrailIndex(k);
  if (!acceptScalar("headingUpdateForAxis", headingDegrees) ||
      !acceptValues("headingUpdateForAxis", axis) ||
      !acceptVariance("headingUpdateForAxis", variance)) {
    return;
  }
  const int column = layout_.poseOrientationIndex(k);
  // -1 means that the bias has no columns in H, either because the caller did not ask for it or
  // because it is not in the state.
  const int biasColumn = useMagnetometerBias ? offset(EkfVariable::BMA) : -1;
  Eigen::Vector2d predicted;
  if (!horizontalDirection(axis, mean_.segment<4>(column), predicted, column, &measurementJacobian_,
                           biasColumn)) {
    return;
  }
  // Compass heading (clockwise from north, world +y) to the angle from +x.
  const double angle = HALF_PI - headingDegrees * DEGREES_TO_RADIANS;
  // Heading 0 gives the angle 90 degrees and along = (0, 1), north; heading 90 gives (1, 0), the
  // +x axis. For heading 0 the noise below is s2_ times diag(variance, 100000), so only x corrects
  // the estimate.
  const Eigen::Vector2d along(std::cos(angle), std::sin(angle));
  const Eigen::Vector2d across(-std::sin(angle), std::cos(angle));
  // A single heading never reverses the estimate.
  if (along.dot(predicted) < 0) return;
  measurementNoise_ = s2_ * (ALONG_HEADING_VARIANCE * along * along.transpose() +
                             variance * across * across.transpose());
  measurement_ = along - predicted;
  // A gateFactor of zero or less disables the outlier test. The factor scales the noise for the
  // test alone; the update uses the unscaled noise.
  if (gateFactor > 0 &&
      outlierTest(measurement_, measurementJacobian_, gateFactor * measurementNoise_) == 3) {
    return;
  }
  residualUpdate(measurement_, measurementJacobian_, measurementNoise_);
}
QUORVEX_SMALL_EIGEN_ASSIGNMENTS_END

void EKFImplementation::headingUpdate(float headingDegrees, double variance, int k) {
  headingUpdateForAxis(headingDegrees, parameters_.imuForward, variance, k, -1, false);
}

// The current bias estimate is subtracted from the reading, and the remaining vector is the axis
// whose horizontal direction should match the heading. If BMA is in the state, the same update
// also corrects it.
void EKFImplementation::magnetometerUpdate(const Eigen::Vector3d &magnetometer,
                                           double headingDegrees, double variance, int k) {
  const bool biasInState = offset(EkfVariable::BMA) != -1;
  headingUpdateForAxis(headingDegrees, magnetometer - magnetometerBias(), variance, k, -1,
                       biasInState);
}

}  // namespace odometry
