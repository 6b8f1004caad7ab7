// An EKF that forwards every operation to an inner filter: tests and
// benchmarks derive from it to record or time a few operations.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "odometry/ekf.hpp"

namespace synthetic {

// Holds no filter state of its own: arguments and results pass unchanged, so a derived class
// overrides just the operations it watches and still calls the inner filter to have the work done.
// Only calls made through the wrapper are seen; when the inner filter calls one of its own
// methods, the derived override does not run. A virtual added to the base with a default body
// needs a forwarder here, or the wrapper would run that default on itself instead of on the inner
// filter.
class ForwardingEkf : public odometry::EKF {
 public:
  // Takes over ownership, leaving the caller's pointer empty. The filter must not be null, as the
  // forwarders dereference it without a check.
  explicit ForwardingEkf(std::unique_ptr<odometry::EKF> filter) : inner(std::move(filter)) {}

  // The int is the caller's only result, so an override that records or times this test has to
  // return it as well.
  int outlierTestIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                           const Eigen::VectorXd &measured, double standardDeviation,
                           double rmsLimit) override {
    return inner->outlierTestIsotropic(H, predicted, measured, standardDeviation, rmsLimit);
  }
  // Forwarded independently of outlierTestIsotropic: the wrapper neither remembers a test's result
  // nor requires one before the update.
  void updateIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                       const Eigen::VectorXd &measured, double standardDeviation) override {
    inner->updateIsotropic(H, predicted, measured, standardDeviation);
  }
  // Acts on the same inner object, which is not replaced; counters or records kept by a derived
  // class survive this call unless it overrides it to clear them.
  void initialize(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                  const Eigen::Vector3d &velocity, bool isotropicOrientation,
                  double velocityStd) override {
    inner->initialize(position, orientation, velocity, isotropicOrientation, velocityStd);
  }
  void initializePose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                      bool isotropicOrientation) override {
    inner->initializePose(position, orientation, isotropicOrientation);
  }
  // The time is passed on unchecked, so any rule about its order is the inner filter's to enforce.
  void predict(double t, const Eigen::Vector3d &gyroscope,
               const Eigen::Vector3d &accelerometer) override {
    inner->predict(t, gyroscope, accelerometer);
  }
  // The getters query the inner filter on each call and cache nothing, so they also reflect
  // changes made directly through `inner`.
  Eigen::Vector3d position() const override { return inner->position(); }
  Eigen::Vector3d velocity() const override { return inner->velocity(); }
  Eigen::Vector4d orientation() const override { return inner->orientation(); }
  Eigen::Vector3d gyroscopeBias() const override { return inner->gyroscopeBias(); }
  Eigen::Vector3d accelerometerBias() const override { return inner->accelerometerBias(); }
  Eigen::Vector3d magnetometerBias() const override { return inner->magnetometerBias(); }
  Eigen::Vector3d accelerometerTransform() const override {
    return inner->accelerometerTransform();
  }
  Eigen::Vector3d gyroscopeBiasVariance() const override { return inner->gyroscopeBiasVariance(); }
  Eigen::Vector3d accelerometerBiasVariance() const override {
    return inner->accelerometerBiasVariance();
  }
  Eigen::Vector3d magnetometerBiasVariance() const override {
    return inner->magnetometerBiasVariance();
  }
  Eigen::Vector3d accelerometerTransformVariance() const override {
    return inner->accelerometerTransformVariance();
  }
  Eigen::Matrix3d positionCovariance() const override { return inner->positionCovariance(); }
  Eigen::Matrix3d velocityCovariance() const override { return inner->velocityCovariance(); }
  int camPoseCount() const override { return inner->camPoseCount(); }
  // Indices are not range-checked here; which k are valid depends on the inner filter's current
  // trail.
  Eigen::Vector3d trailPosition(int k) const override { return inner->trailPosition(k); }
  Eigen::Vector4d trailOrientation(int k) const override { return inner->trailOrientation(k); }
  double trailTime(int k) const override { return inner->trailTime(k); }
  double speed() const override { return inner->speed(); }
  double horizontalSpeed() const override { return inner->horizontalSpeed(); }
  // Matrices travel by const reference, so forwarding adds a virtual call but no copy, which keeps
  // the overhead small in timings.
  int outlierTest(const Eigen::VectorXd &y, const Eigen::MatrixXd &H,
                  const Eigen::MatrixXd &R) override {
    return inner->outlierTest(y, H, R);
  }
  void linearUpdate(const Eigen::VectorXd &z, const Eigen::MatrixXd &H,
                    const Eigen::MatrixXd &R) override {
    inner->linearUpdate(z, H, R);
  }
  // A separate entry beside linearUpdate: neither forwarder goes through the other, so recording
  // both kinds of update takes two overrides.
  void residualUpdate(const Eigen::VectorXd &r, const Eigen::MatrixXd &H,
                      const Eigen::MatrixXd &R) override {
    inner->residualUpdate(r, H, R);
  }
  void magnetometerUpdate(const Eigen::Vector3d &magnetometer, double headingDegrees,
                          double variance, int k) override {
    inner->magnetometerUpdate(magnetometer, headingDegrees, variance, k);
  }
  // The heading is a float here but a double in the neighbouring heading updates. A derived
  // override must repeat the exact type, or `override` will not compile.
  void headingUpdate(float headingDegrees, double variance, int k) override {
    inner->headingUpdate(headingDegrees, variance, k);
  }
  void headingUpdateForAxis(double headingDegrees, const Eigen::Vector3d &axis, double variance,
                            int k, double gateFactor, bool useMagnetometerBias) override {
    inner->headingUpdateForAxis(headingDegrees, axis, variance, k, gateFactor, useMagnetometerBias);
  }
  void velocityUpdate(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) override {
    inner->velocityUpdate(velocity, covariance);
  }
  void speedUpdate(double speed, double variance) override { inner->speedUpdate(speed, variance); }
  void horizontalSpeedUpdate(double speed, double variance) override {
    inner->horizontalSpeedUpdate(speed, variance);
  }
  void zeroVelocityUpdate(double variance) override { inner->zeroVelocityUpdate(variance); }
  void earlyVelocityPrior() override { inner->earlyVelocityPrior(); }
  void gyroscopeBiasUpdate(const Eigen::Vector3d &gyroscope, double variance) override {
    inner->gyroscopeBiasUpdate(gyroscope, variance);
  }
  void positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance,
                      int k) override {
    inner->positionUpdate(position, covariance, k);
  }
  void isotropicPositionUpdate(const Eigen::Vector3d &position, double variance, int k) override {
    inner->isotropicPositionUpdate(position, variance, k);
  }
  // The position keeps three components although the covariance is 2x2; it is handed over whole,
  // without dropping the third here.
  void horizontalPositionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix2d &covariance,
                                int k) override {
    inner->horizontalPositionUpdate(position, covariance, k);
  }
  // Takes a standard deviation, as verticalVelocityUpdate does, where isotropicPositionUpdate
  // takes a variance: an uncertainty of 0.5 is passed as 0.5 here and as 0.25 there.
  void altitudeUpdate(float altitude, double standardDeviation, int k) override {
    inner->altitudeUpdate(altitude, standardDeviation, k);
  }
  void verticalVelocityUpdate(float verticalVelocity, double standardDeviation) override {
    inner->verticalVelocityUpdate(verticalVelocity, standardDeviation);
  }
  void orientationUpdate(const Eigen::Vector4d &orientation, double variance, int k) override {
    inner->orientationUpdate(orientation, variance, k);
  }
  void poseListUpdate(const std::vector<PoseRecord> &poses, double variance,
                      bool useOrientation) override {
    inner->poseListUpdate(poses, variance, useOrientation);
  }
  void posePairsUpdate(const std::vector<PoseRecord> &poses, double variance,
                       bool useOrientation) override {
    inner->posePairsUpdate(poses, variance, useOrientation);
  }
  // Both arguments are outputs filled by the inner filter; the wrapper does not size or clear them
  // first.
  void inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const override {
    inner->inertialState(mean, covariance);
  }
  void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) override {
    inner->setInertialState(mean, covariance);
  }
  double timeShift() const override { return inner->timeShift(); }
  void shiftPosition(const Eigen::Vector3d &p) override { inner->shiftPosition(p); }
  void setPose(const Eigen::Vector3d &p, const Eigen::Vector4d &q, int k) override {
    inner->setPose(p, q, k);
  }
  void augmentTrail(int k) override { inner->augmentTrail(k); }
  void removeNewestTrailPose() override { inner->removeNewestTrailPose(); }
  Eigen::Vector3d landmarkPosition(int k) const override { return inner->landmarkPosition(k); }
  void initializeLandmark(int k, const Eigen::Vector3d &position) override {
    inner->initializeLandmark(k, position);
  }
  int landmarkIndex(int k) const override { return inner->landmarkIndex(k); }
  void conditionOnLastPose() override { inner->conditionOnLastPose(); }
  void clearBiasCovariances() override { inner->clearBiasCovariances(); }
  void normalizeQuaternions(bool currentOnly) override { inner->normalizeQuaternions(currentOnly); }
  void setTime(double t) override { inner->setTime(t); }
  // Not const, unlike the plain getters, so it cannot be called through a const reference to the
  // wrapper.
  bool isPositiveSemiDefinite() override { return inner->isPositiveSemiDefinite(); }
  void symmetrizeCovariance() override { inner->symmetrizeCovariance(); }
  void setMean(const Eigen::VectorXd &mean) override { inner->setMean(mean); }
  void setCovariance(const Eigen::MatrixXd &covariance) override {
    inner->setCovariance(covariance);
  }
  // The time comes back through `t` and the bool is returned separately; an override has to pass
  // on both.
  bool currentTime(double &t) const override { return inner->currentTime(t); }
  int storedPoseCount() const override { return inner->storedPoseCount(); }
  // The reference comes from the inner filter, so it must not be used after `inner` is replaced or
  // destroyed. Copy the vector to compare the state before and after an update.
  const Eigen::VectorXd &mean() const override { return inner->mean(); }
  // Returned by value, so unlike the reference from covariance() it stays unchanged through later
  // updates.
  Eigen::MatrixXd covarianceCopy() const override { return inner->covarianceCopy(); }
  const Eigen::MatrixXd &covariance() const override { return inner->covariance(); }
  Eigen::MatrixXd trailShiftMatrix() const override { return inner->trailShiftMatrix(); }
  Eigen::MatrixXd inertialTransitionMatrix() const override {
    return inner->inertialTransitionMatrix();
  }
  std::string printState() const override { return inner->printState(); }
  int stateSize() const override { return inner->stateSize(); }
  void setStationary(bool stationary) override { inner->setStationary(stationary); }
  bool isStationary() const override { return inner->isStationary(); }
  // Also a reference obtained from the inner filter, with the same limit on its lifetime as
  // mean().
  const odometry::EkfStateLayout &stateIndex() const override { return inner->stateIndex(); }

  // Public, so a test can reach the wrapped filter; calls made through it bypass the overrides of
  // a derived class. Being a unique_ptr, it makes the wrapper non-copyable and destroys the filter
  // along with it.
  std::unique_ptr<odometry::EKF> inner;
};

}  // namespace synthetic
