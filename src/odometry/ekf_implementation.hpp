// The filter behind odometry::EKF. Only the filter's own sources include this.
#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/Dense>

#include "odometry/ekf.hpp"
#include "util/logging.hpp"

namespace odometry {

// Unit vector of the world-horizontal part of R(q)^T v (the world x and y of a
// body-frame vector). False, writing nothing, when that part is shorter than
// 0.01. When J is given it gets 2 rows and max(a + 4, b + 3) columns, zero
// except the derivative over the quaternion at columns a to a + 3 and, for
// b >= 0, over a vector subtracted from v at columns b to b + 2.
bool horizontalDirection(const Eigen::Vector3d &v, const Eigen::Vector4d &q,
                         Eigen::Vector2d &direction, int a, Eigen::MatrixXd *J, int b);

class EKFImplementation final : public EKF {
 public:
  explicit EKFImplementation(const Parameters &parameters);

  Eigen::Vector3d position() const override;
  Eigen::Vector3d velocity() const override;
  Eigen::Vector4d orientation() const override;
  Eigen::Vector3d gyroscopeBias() const override;
  Eigen::Vector3d accelerometerBias() const override;
  Eigen::Vector3d magnetometerBias() const override;
  Eigen::Vector3d accelerometerTransform() const override;
  Eigen::Vector3d gyroscopeBiasVariance() const override;
  Eigen::Vector3d accelerometerBiasVariance() const override;
  Eigen::Vector3d magnetometerBiasVariance() const override;
  Eigen::Vector3d accelerometerTransformVariance() const override;
  Eigen::Matrix3d positionCovariance() const override;
  Eigen::Matrix3d velocityCovariance() const override;
  int camPoseCount() const override;
  Eigen::Vector3d trailPosition(int k) const override;
  Eigen::Vector4d trailOrientation(int k) const override;
  double trailTime(int k) const override;
  double speed() const override;
  double horizontalSpeed() const override;
  int outlierTest(const Eigen::VectorXd &y, const Eigen::MatrixXd &H,
                  const Eigen::MatrixXd &R) override;
  void inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const override;
  void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) override;
  double timeShift() const override;
  void augmentTrail(int k) override;
  void removeNewestTrailPose() override;
  Eigen::Vector3d landmarkPosition(int k) const override;
  void initializeLandmark(int k, const Eigen::Vector3d &position) override;
  int landmarkIndex(int k) const override;
  void conditionOnLastPose() override;
  void clearBiasCovariances() override;
  void normalizeQuaternions(bool currentOnly) override;
  void setTime(double t) override;
  bool isPositiveSemiDefinite() override;
  void symmetrizeCovariance() override;
  void setMean(const Eigen::VectorXd &mean) override;
  void setCovariance(const Eigen::MatrixXd &covariance) override;
  bool currentTime(double &t) const override;
  int storedPoseCount() const override;
  const Eigen::VectorXd &mean() const override;
  Eigen::MatrixXd covarianceCopy() const override;
  const Eigen::MatrixXd &covariance() const override;
  Eigen::MatrixXd trailShiftMatrix() const override;
  std::string printState() const override;
  int stateSize() const override;
  void setStationary(bool stationary) override;
  bool isStationary() const override;
  const EkfStateLayout &stateIndex() const override;

 private:
  int offset(EkfVariable variable) const { return layout_.offsets[static_cast<int>(variable)]; }
  // Three mean values from `start`, or `fallback` when the block is absent (-1).
  Eigen::Vector3d meanBlock3(int start, const Eigen::Vector3d &fallback) const;
  // Three diagonal entries of P from `start`; zeros when the block is absent.
  Eigen::Vector3d varianceBlock3(int start) const;
  // std::out_of_range unless -1 <= k < camPoseCount().
  void checkTrailIndex(int k) const;
  // std::out_of_range unless 0 <= k < landmark count.
  void checkLandmarkSlot(int k) const;
  void normalizeQuaternionAt(int start);
  void checkClockSet() const;

  // Variance scale: ekfVarianceScale^2.
  double s2_;
  // Weighted sample sums of the stationary mode.
  Eigen::Vector3d stationaryGyroscopeSum_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d stationaryAccelerometerSum_ = Eigen::Vector3d::Zero();
  Eigen::VectorXd mean_;
  // Dense, column-major.
  Eigen::MatrixXd P_;

  // Scratch of the gates and updates, kept so that repeated operations of the
  // same shape do not allocate. Their contents never carry state from one
  // operation to the next.
  Eigen::MatrixXd hp_;
  Eigen::MatrixXd innovationCovariance_;
  Eigen::VectorXd solved_;
  Eigen::LDLT<Eigen::MatrixXd> ldlt_;
  // Conditioning on the oldest trail pose: its cross-covariance with the
  // states before it, the same solved against its own 7 x 7 block.
  Eigen::Matrix<double, Eigen::Dynamic, 7> poseCross_;
  Eigen::Matrix<double, 7, Eigen::Dynamic> poseSolved_;
  Eigen::LDLT<Eigen::Matrix<double, 7, 7>> poseLdlt_;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigenSolver_;

  // Reported as the magnetometer bias when BMA is not part of the state.
  Eigen::Vector3d fixedMagnetometerBias_ = Eigen::Vector3d::Zero();
  const Parameters &parameters_;
  EkfStateLayout layout_;
  // Inertial size N, trail length M, 3 x landmark count, state size n.
  int inertialSize_;
  int poseCount_;
  int landmarkWidth_;
  int n_;
  // One per filled trail slot, newest first; never more than poseCount_.
  std::vector<double> trailTimeStamps_;

  // Filter clock: time = origin + elapsed, valid once noTime_ is cleared.
  double elapsedTime_ = 0;
  double lastEarlyVelocityPriorTime_ = -1;
  bool stationary_ = false;
  bool previousStationary_ = false;
  bool zeroVelocityUpdateApplied_ = false;
  double stationaryWeight_ = 0;
  double lastPredictTime_ = -1;
  double originTime_ = -1;
  bool noTime_ = true;
};

}  // namespace odometry
