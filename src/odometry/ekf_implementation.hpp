// The filter behind odometry::EKF. Only the filter's own sources include this.
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Dense>

#include "odometry/ekf.hpp"
#include "odometry/ekf_inertial.hpp"
#include "util/logging.hpp"

namespace odometry {

// Unit vector of the world-horizontal part of R(q)^T v (the world x and y of a
// body-frame vector). False, writing nothing, when that part is shorter than
// 0.01. When J is given it gets 2 rows and max(a + 4, b + 3) columns, zero
// except the derivative over the quaternion at columns a to a + 3 and, for
// b >= 0, over a vector subtracted from v at columns b to b + 2.
bool horizontalDirection(const Eigen::Vector3d &v, const Eigen::Vector4d &q,
                         Eigen::Vector2d &direction, int a, Eigen::MatrixXd *J, int b);

// The strictly upper triangle of a square matrix set to the transpose of its
// strictly lower one, tile by tile.
void copyLowerToUpper(Eigen::Ref<Eigen::MatrixXd> matrix);

class EKFImplementation final : public EKF {
 public:
  explicit EKFImplementation(const Parameters &parameters);
  ~EKFImplementation() override;

  void initialize(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                  const Eigen::Vector3d &velocity, bool isotropicOrientation,
                  double velocityStd) override;
  void initializePose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                      bool isotropicOrientation) override;
  void predict(double t, const Eigen::Vector3d &gyroscope,
               const Eigen::Vector3d &accelerometer) override;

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
  void linearUpdate(const Eigen::VectorXd &z, const Eigen::MatrixXd &H,
                    const Eigen::MatrixXd &R) override;
  void residualUpdate(const Eigen::VectorXd &r, const Eigen::MatrixXd &H,
                      const Eigen::MatrixXd &R) override;
  void magnetometerUpdate(const Eigen::Vector3d &magnetometer, double headingDegrees,
                          double variance, int k) override;
  void headingUpdate(float headingDegrees, double variance, int k) override;
  void headingUpdateForAxis(double headingDegrees, const Eigen::Vector3d &axis, double variance,
                            int k, double gateFactor, bool useMagnetometerBias) override;
  void velocityUpdate(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) override;
  void speedUpdate(double speed, double variance) override;
  void horizontalSpeedUpdate(double speed, double variance) override;
  void zeroVelocityUpdate(double variance) override;
  void earlyVelocityPrior() override;
  void gyroscopeBiasUpdate(const Eigen::Vector3d &gyroscope, double variance) override;
  void positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance,
                      int k) override;
  void isotropicPositionUpdate(const Eigen::Vector3d &position, double variance, int k) override;
  void horizontalPositionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix2d &covariance,
                                int k) override;
  void altitudeUpdate(float altitude, double standardDeviation, int k) override;
  void verticalVelocityUpdate(float verticalVelocity, double standardDeviation) override;
  void orientationUpdate(const Eigen::Vector4d &orientation, double variance, int k) override;
  void poseListUpdate(const std::vector<PoseRecord> &poses, double variance,
                      bool useOrientation) override;
  void posePairsUpdate(const std::vector<PoseRecord> &poses, double variance,
                       bool useOrientation) override;
  void inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const override;
  void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) override;
  double timeShift() const override;
  void shiftPosition(const Eigen::Vector3d &p) override;
  void setPose(const Eigen::Vector3d &p, const Eigen::Vector4d &q, int k) override;
  int outlierTestIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                           const Eigen::VectorXd &measured, double standardDeviation,
                           double rmsLimit) override;
  void updateIsotropic(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                       const Eigen::VectorXd &measured, double standardDeviation) override;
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
  Eigen::MatrixXd inertialTransitionMatrix() const override;
  std::string printState() const override;
  int stateSize() const override;
  void setStationary(bool stationary) override;
  bool isStationary() const override;
  const EkfStateLayout &stateIndex() const override;

  // A device at rest whose averaged accelerometer reading is `accelerometer`:
  // the calibrated reading must equal gravity seen in the IMU frame. Standard
  // covariance form, no renormalisation (predict does that).
  void stationaryAccelerometerUpdate(const Eigen::Vector3d &accelerometer, double variance);

 private:
  // Of findSparsity: per row group its first row, row count and its range of
  // column runs; each run its first column and width.
  struct RowGroup {
    Eigen::Index row, rows;
    size_t firstRun, endRun;
  };
  struct ColumnRun {
    Eigen::Index column, width;
  };
  // Rows of H with the same non-zero columns, kept as runs of adjacent
  // columns: a visual measurement's rows touch only the trail poses, the
  // inertial values and the landmark of its track.
  void findSparsity(const Eigen::MatrixXd &H);
  // hp_ = H P[0..m-1, all columns] for m = H.cols(), from the non-zero columns
  // of H only, without heap storage; then findSparsity's groups hold for H.
  // Unless `allColumns`, only the columns of hp_ at non-zero columns of H are
  // formed (all that a gate needs), the others are zero.
  void multiplyLeadingRows(const Eigen::MatrixXd &H, bool allColumns);
  // hp_ at the given sorted column ranges += H P there, per row group and
  // column run of findSparsity.
  void multiplyColumns(const Eigen::MatrixXd &H, const std::vector<ColumnRun> &columns);
  // For an update: when the last gate had this H and the covariance has not
  // changed since, hp_ and innovationCovariance_ (without noise) from the
  // gate's work, completed, and true. The kept work is used at most once.
  bool resumeFromGate(const Eigen::MatrixXd &H);
  // The lower triangle of innovationCovariance_ = H P H^T from hp_, over the
  // non-zero columns; the strict upper triangle is zero.
  void multiplyInnovationCovariance(const Eigen::MatrixXd &H);
  // The update core. S = H P H^T + R for the first H.cols() state values,
  // factorised; `noise` null means R = isotropicVariance * I. For a gate
  // alone, only the columns of H P that S needs are formed, and the work is
  // kept in gate_; an update resumes from it where resumeFromGate allows.
  void factorInnovationCovariance(const Eigen::MatrixXd &H, const Eigen::MatrixXd *noise,
                                  double isotropicVariance, bool gateOnly = false);
  // Factorises the lower triangle of innovationCovariance_: if `cholesky`,
  // by Cholesky when it is positive definite with pivots above the smallest
  // normal double, otherwise by the pivoted LDLT.
  void factorLowerTriangle(bool cholesky);
  // values <- S^-1 values with the factors of factorLowerTriangle.
  void solveInnovation(Eigen::Ref<Eigen::MatrixXd> values) const;
  // r^T S^-1 r with those factors.
  double innovationDistance(const Eigen::VectorXd &r);
  // After factorInnovationCovariance: gain, mean step with `innovation_`, and
  // the covariance in the standard or the Joseph form.
  void applyGain(const Eigen::MatrixXd &H, const Eigen::MatrixXd *noise, double isotropicVariance,
                 bool joseph);
  // Shape checks (throw) shared by the generic updates.
  void checkUpdateShapes(const char *operation, Eigen::Index values, const Eigen::MatrixXd &H,
                         const Eigen::MatrixXd *noise) const;
  // Warn and return false unless the variance is positive and finite.
  static bool acceptVariance(const char *operation, double variance);
  // Warn and return false unless the matrix is finite and positive definite.
  static bool acceptCovariance(const char *operation, const Eigen::Ref<const Eigen::MatrixXd> &C);
  // Warn and return false unless every value is finite.
  static bool acceptValues(const char *operation, const Eigen::Ref<const Eigen::VectorXd> &values);
  // Measurement of `width` state values from column `column`, as a z
  // (already in measurement_) with H = I at that column and R = s2 C.
  void blockUpdate(int column, const Eigen::Ref<const Eigen::MatrixXd> &covariance);
  // The speed updates over the first `width` velocity components.
  void speedUpdateOf(const char *operation, int width, double speed, double variance);
  // The two pose-list updates after the records are checked.
  void poseMeasurementUpdate(double variance);
  // The orientation as measured: q or -q, whichever is nearer to pose k.
  Eigen::Vector4d nearerSign(const Eigen::Vector4d &q, int k) const;
  // ORI and every trail orientation set to q, with the ORI covariance block.
  void setOrientation(const Eigen::Vector4d &q, bool isotropic);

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

  // Inertial propagation for this state's inertial size.
  std::unique_ptr<EKFInertial> inertial_;
  // Variance scale: ekfVarianceScale^2.
  double s2_;
  // Weighted sample sums of the stationary mode.
  Eigen::Vector3d stationaryGyroscopeSum_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d stationaryAccelerometerSum_ = Eigen::Vector3d::Zero();
  Eigen::VectorXd mean_;
  // Dense, column-major. Every write to it bumps covarianceVersion_, which
  // tells a gate's kept work from stale work without comparing P.
  Eigen::MatrixXd P_;
  uint64_t covarianceVersion_ = 0;

  // Scratch of the gates and updates, kept so that repeated operations of the
  // same shape do not allocate.
  Eigen::MatrixXd hp_;
  std::vector<RowGroup> rowGroups_;
  std::vector<ColumnRun> columnRuns_;
  // Sorted, disjoint column ranges of hp_ that multiplyLeadingRows forms.
  std::vector<ColumnRun> coveredColumns_;
  std::vector<unsigned char> rowStartsGroup_;
  // What the last gate formed, for an update with the same H and covariance
  // (resumeFromGate): H, the covariance's change count, H P (at `columns`),
  // H P H^T without noise and the sparsity of H; `kept` until any other
  // update or gate. Nothing else outside one operation is carried over.
  struct GateWork {
    Eigen::MatrixXd jacobian, product, innovation;
    uint64_t covarianceVersion = 0;
    std::vector<ColumnRun> columns, columnRuns;
    std::vector<RowGroup> rowGroups;
    bool kept = false;
  } gate_;
  // Columns of hp_ that an update resumed from a gate still forms.
  std::vector<ColumnRun> missingColumns_;
  Eigen::MatrixXd innovationCovariance_;
  Eigen::VectorXd solved_;
  Eigen::LLT<Eigen::MatrixXd> llt_;
  Eigen::LDLT<Eigen::MatrixXd> ldlt_;
  // Whether llt_ (otherwise ldlt_) holds the factors of S.
  bool cholesky_ = false;
  // Updates: the gain transposed (S^-1 H P, d x n) and the gain, the innovation, the
  // Joseph-form work matrices, and the measurement built by the specific
  // updates (H, z, R).
  Eigen::MatrixXd gainTransposed_;
  Eigen::MatrixXd gain_;
  Eigen::VectorXd innovation_;
  // Standard form after LDLT: L^-1 Perm HP of S's factors (d x n) scaled by D^-1.
  Eigen::MatrixXd scaledFactor_;
  // L^-1 of S's factors and the inverses of the LDLT pivots (0 for a zero pivot).
  Eigen::MatrixXd unitLowerInverse_;
  Eigen::VectorXd pivotInverses_;
  Eigen::MatrixXd josephFactor_;
  Eigen::MatrixXd josephWork_;
  Eigen::MatrixXd measurementJacobian_;
  Eigen::VectorXd measurement_;
  Eigen::MatrixXd measurementNoise_;
  // Conditioning on the oldest trail pose: its cross-covariance with the
  // states before it, the same solved against its own 7 x 7 block.
  Eigen::Matrix<double, Eigen::Dynamic, 7> poseCross_;
  Eigen::Matrix<double, 7, Eigen::Dynamic> poseSolved_;
  Eigen::LDLT<Eigen::Matrix<double, 7, 7>> poseLdlt_;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigenSolver_;
  // Rows of P moved by setPose.
  Eigen::MatrixXd poseRows_;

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
