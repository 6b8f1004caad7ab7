// The extended Kalman filter of the odometry back end.
//
// One state vector (layout in ekf_state_layout.hpp) with a dense covariance:
// the inertial state, a trail of past poses and optional landmark slots.
// Quaternions are (w, x, y, z); their rotation matrix takes world-frame
// vectors into the IMU frame; the world z axis points up.
//
// Every variance the filter stores or builds carries the factor s2 =
// ekfVarianceScale^2; the gates divide it out again. The mean is unscaled.
// Operations that take a trail index k use -1 for the current pose and 0 for
// the newest trail pose. A filter is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include <Eigen/Core>

#include "odometry/ekf_state_layout.hpp"

namespace odometry {

struct Parameters;

class EKF {
 public:
  // The parameters must outlive the filter. Throws for a trail shorter than
  // one pose or a negative landmark count.
  static std::unique_ptr<EKF> create(const Parameters &parameters);
  virtual ~EKF() = default;

  virtual Eigen::Vector3d position() const = 0;
  virtual Eigen::Vector3d velocity() const = 0;
  virtual Eigen::Vector4d orientation() const = 0;
  virtual Eigen::Vector3d gyroscopeBias() const = 0;
  virtual Eigen::Vector3d accelerometerBias() const = 0;
  // The BMA block, or the fixed magnetometer bias when the state has none.
  virtual Eigen::Vector3d magnetometerBias() const = 0;
  // The BAT block, or (1, 1, 1) when the state has none.
  virtual Eigen::Vector3d accelerometerTransform() const = 0;
  // Diagonals of the bias blocks of the covariance; zeros for an absent block.
  virtual Eigen::Vector3d gyroscopeBiasVariance() const = 0;
  virtual Eigen::Vector3d accelerometerBiasVariance() const = 0;
  virtual Eigen::Vector3d magnetometerBiasVariance() const = 0;
  virtual Eigen::Vector3d accelerometerTransformVariance() const = 0;
  virtual Eigen::Matrix3d positionCovariance() const = 0;
  virtual Eigen::Matrix3d velocityCovariance() const = 0;

  virtual int camPoseCount() const = 0;
  // Pose k of the trail (k = -1: the current pose). std::out_of_range for an
  // index outside [-1, camPoseCount()).
  virtual Eigen::Vector3d trailPosition(int k) const = 0;
  virtual Eigen::Vector4d trailOrientation(int k) const = 0;
  // Time of trail pose k; k = -1 is the filter time, which must be set.
  // std::out_of_range for a trail pose without a time stamp.
  virtual double trailTime(int k) const = 0;

  virtual double speed() const = 0;
  virtual double horizontalSpeed() const = 0;

  // Chi-square gate of a linear measurement with residual y, Jacobian H over
  // the first H.cols() state values and noise covariance R (already scaled by
  // s2): 3 when the measurement is an outlier (including a distance that is
  // not finite), 0 otherwise. Changes neither mean nor covariance.
  // std::out_of_range for more than 200 rows.
  virtual int outlierTest(const Eigen::VectorXd &y, const Eigen::MatrixXd &H,
                          const Eigen::MatrixXd &R) = 0;

  // The first N mean values and the top-left N x N covariance block.
  virtual void inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const = 0;
  // Replaces them from at least N values and an at least N x N matrix and
  // empties the trail time stamps.
  virtual void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) = 0;
  // SFT, 0 when the state has none.
  virtual double timeShift() const = 0;

  // Copies the current pose into trail slot 0, moving slots 0 to k - 1 one
  // slot older and dropping the pose of slot k (k = -1: the oldest slot).
  // The filter time must be set.
  virtual void augmentTrail(int k) = 0;
  // Undoes the last augmentation: slots 1 onwards move one slot newer and the
  // oldest slot becomes zero in mean and covariance.
  virtual void removeNewestTrailPose() = 0;

  // Landmark slot k (0 <= k < landmark count).
  virtual Eigen::Vector3d landmarkPosition(int k) const = 0;
  // Sets the slot's mean, uncorrelated, with variance initialLandmarkStd^2 s2.
  virtual void initializeLandmark(int k, const Eigen::Vector3d &position) = 0;
  // State offset of landmark slot k; -1 for -1.
  virtual int landmarkIndex(int k) const = 0;

  // Releases the oldest trail pose of a full trail: conditions the rest of
  // the inertial and trail state on it and gives it a wide isotropic prior.
  virtual void conditionOnLastPose() = 0;
  // Zeroes the rows and columns of BGA, BAA and BAT.
  virtual void clearBiasCovariances() = 0;
  // Normalises ORI, and unless currentOnly every trail orientation too.
  virtual void normalizeQuaternions(bool currentOnly) = 0;
  // Starts the filter clock at t, as the first prediction does.
  virtual void setTime(double t) = 0;
  virtual bool isPositiveSemiDefinite() = 0;
  virtual void symmetrizeCovariance() = 0;
  // Replace the whole mean / covariance; the sizes must match the state.
  virtual void setMean(const Eigen::VectorXd &mean) = 0;
  virtual void setCovariance(const Eigen::MatrixXd &covariance) = 0;
  // Writes the filter time; false while the clock is not yet set.
  virtual bool currentTime(double &t) const = 0;
  // Trail time stamps plus one for the current pose.
  virtual int storedPoseCount() const = 0;
  // Live state; valid until the next operation that changes the filter.
  virtual const Eigen::VectorXd &mean() const = 0;
  virtual Eigen::MatrixXd covarianceCopy() const = 0;
  virtual const Eigen::MatrixXd &covariance() const = 0;
  // The matrix that augmentTrail(-1) applies, as a dense n x n matrix.
  virtual Eigen::MatrixXd trailShiftMatrix() const = 0;
  // Text dump of the inertial state with the time since the clock origin.
  virtual std::string printState() const = 0;
  virtual int stateSize() const = 0;
  virtual void setStationary(bool stationary) = 0;
  virtual bool isStationary() const = 0;
  virtual const EkfStateLayout &stateIndex() const = 0;
};

}  // namespace odometry
