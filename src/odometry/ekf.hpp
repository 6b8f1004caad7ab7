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

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/ekf_state_layout.hpp"

namespace odometry {

struct Parameters;

class EKF {
 public:
  // One absolute pose of the current pose (trailIndex -1) or of a trail pose.
  struct PoseRecord {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // (w, x, y, z), the convention of the state.
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    int32_t trailIndex = -1;
  };

  // The parameters must outlive the filter. Throws for a trail shorter than
  // one pose, a negative landmark count, and for stationary averaging
  // (useStationaryAverageUpdates) without holding the motion while stationary
  // (holdMotionWhileStationary).
  static std::unique_ptr<EKF> create(const Parameters &parameters);
  virtual ~EKF() = default;

  // Sets the orientation (also of every trail pose) with its covariance:
  // isotropic, or tight along the quaternion's norm and about the world z
  // axis; then re-anchors the state on the pose (setPose) and sets the
  // velocity, with variance velocityStd^2 (stored as given, without s2) when
  // velocityStd > 0.
  virtual void initialize(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                          const Eigen::Vector3d &velocity, bool isotropicOrientation,
                          double velocityStd) = 0;
  // initialize with zero velocity, keeping the velocity covariance.
  virtual void initializePose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                              bool isotropicOrientation) = 0;
  // Advances the filter to the time t of an IMU sample (raw readings, biases
  // not removed). The first sample only starts the clock; a sample that is
  // not newer than the last one, or that is not finite, changes nothing. Runs
  // the stationary-mode updates when the stationary flag starts or stops.
  virtual void predict(double t, const Eigen::Vector3d &gyroscope,
                       const Eigen::Vector3d &accelerometer) = 0;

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

  // Measurement updates. Variances and standard deviations are physical
  // values; the filter multiplies them by s2. An update whose variance is not
  // positive and finite, or whose measured values are not finite, is refused
  // with a warning and changes nothing. Jacobians H cover the first H.cols()
  // state values; wrong sizes throw; a measurement of no rows changes nothing.
  //
  // z = H x + noise with covariance R (already scaled by s2).
  virtual void linearUpdate(const Eigen::VectorXd &z, const Eigen::MatrixXd &H,
                            const Eigen::MatrixXd &R) = 0;
  // The same with the innovation r computed by the caller.
  virtual void residualUpdate(const Eigen::VectorXd &r, const Eigen::MatrixXd &H,
                              const Eigen::MatrixXd &R) = 0;
  // Heading of the horizontal magnetic field (degrees, clockwise from north)
  // against the magnetometer reading minus its bias.
  virtual void magnetometerUpdate(const Eigen::Vector3d &magnetometer, double headingDegrees,
                                  double variance, int k) = 0;
  // Heading of the calibration's forward axis (imuForward) of pose k.
  virtual void headingUpdate(float headingDegrees, double variance, int k) = 0;
  // Heading (degrees, clockwise from world +y) of an IMU-frame axis of pose
  // k; the variance is that of the direction perpendicular to the heading. A
  // gate factor > 0 applies the chi-square gate with the noise scaled by it.
  // No update when the axis is nearly vertical or the predicted heading is
  // more than 90 degrees off.
  virtual void headingUpdateForAxis(double headingDegrees, const Eigen::Vector3d &axis,
                                    double variance, int k, double gateFactor,
                                    bool useMagnetometerBias) = 0;
  virtual void velocityUpdate(const Eigen::Vector3d &velocity,
                              const Eigen::Matrix3d &covariance) = 0;
  // No update while the estimated (horizontal) speed is at most 1e-7.
  virtual void speedUpdate(double speed, double variance) = 0;
  virtual void horizontalSpeedUpdate(double speed, double variance) = 0;
  // Velocity towards zero; from then on earlyVelocityPrior never applies.
  virtual void zeroVelocityUpdate(double variance) = 0;
  // Velocity towards zero during the first startupPriorDuration seconds, at
  // most every startupPriorInterval seconds, loosening with time.
  virtual void earlyVelocityPrior() = 0;
  virtual void gyroscopeBiasUpdate(const Eigen::Vector3d &gyroscope, double variance) = 0;
  virtual void positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance,
                              int k) = 0;
  virtual void isotropicPositionUpdate(const Eigen::Vector3d &position, double variance, int k) = 0;
  // x and y of the position.
  virtual void horizontalPositionUpdate(const Eigen::Vector3d &position,
                                        const Eigen::Matrix2d &covariance, int k) = 0;
  virtual void altitudeUpdate(float altitude, double standardDeviation, int k) = 0;
  virtual void verticalVelocityUpdate(float verticalVelocity, double standardDeviation) = 0;
  // q and -q are the same measurement.
  virtual void orientationUpdate(const Eigen::Vector4d &orientation, double variance, int k) = 0;
  // Every record as a 7-value measurement of its pose (positions only unless
  // useOrientation).
  virtual void poseListUpdate(const std::vector<PoseRecord> &poses, double variance,
                              bool useOrientation) = 0;
  // Only the differences between consecutive records; a pair naming one
  // pose twice carries no measurement.
  virtual void posePairsUpdate(const std::vector<PoseRecord> &poses, double variance,
                               bool useOrientation) = 0;

  // The first N mean values and the top-left N x N covariance block.
  virtual void inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const = 0;
  // Replaces them from at least N values and an at least N x N matrix and
  // empties the trail time stamps.
  virtual void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) = 0;
  // SFT, 0 when the state has none.
  virtual double timeShift() const = 0;
  // Translates every pose so that the current position becomes p.
  virtual void shiftPosition(const Eigen::Vector3d &p) = 0;
  // Moves the whole estimate rigidly (poses, velocity and their covariance;
  // landmarks stay) so that pose k takes position p and orientation q.
  virtual void setPose(const Eigen::Vector3d &p, const Eigen::Vector4d &q, int k) = 0;
  // Gate of an isotropic measurement (the visual updates): 2 when the RMS of
  // measured - predicted exceeds rmsLimit (a negative limit switches this
  // test off), 3 when the chi-square test with noise standard deviation
  // `standardDeviation` fails (negative: off), 0 otherwise.
  virtual int outlierTestIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                                   const Eigen::VectorXd &measured, double standardDeviation,
                                   double rmsLimit) = 0;
  // Update with isotropic noise; normalises every orientation afterwards.
  virtual void updateIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                               const Eigen::VectorXd &measured, double standardDeviation) = 0;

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
  // n x n identity with the inertial transition of the last prediction in
  // its top-left N x N block (zero before the first one).
  virtual Eigen::MatrixXd inertialTransitionMatrix() const = 0;
  // Text dump of the inertial state with the time since the clock origin.
  virtual std::string printState() const = 0;
  virtual int stateSize() const = 0;
  virtual void setStationary(bool stationary) = 0;
  virtual bool isStationary() const = 0;
  virtual const EkfStateLayout &stateIndex() const = 0;
};

}  // namespace odometry
