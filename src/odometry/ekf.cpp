// Construction, accessors, setters and the state dump of the filter.
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "odometry/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/static_tables.hpp"

namespace odometry {
namespace {

double square(double x) { return x * x; }

// A list parameter takes effect only with exactly three values.
bool hasThreeValues(const std::vector<double> &values) { return values.size() == 3; }

// Reads three elements without a bounds check, so each call has to sit behind hasThreeValues.
Eigen::Vector3d threeValues(const std::vector<double> &values) {
  return Eigen::Vector3d(values[0], values[1], values[2]);
}

}  // namespace

// Callers get only the abstract interface. The constructor's exceptions pass through here, so a
// refused parameter set yields no filter at all.
std::unique_ptr<EKF> EKF::create(const Parameters &parameters) {
  return std::make_unique<EKFImplementation>(parameters);
}

// Validates the parameters first, then derives the sizes from the layout, fills the mean and the
// covariance, and creates the inertial part last because it is handed the finished P_.
EKFImplementation::EKFImplementation(const Parameters &parameters)
    : s2_(square(parameters.odometry.ekfVarianceScale)),
      parameters_(parameters),
      layout_(parameters) {
  const ParametersOdometry &p = parameters.odometry;
  // The trail operations need at least one slot.
  if (p.cameraTrailLength < 1) {
    throw util::makeValueError(
        util::formatMessage("Invalid value for cameraTrailLength: %d", p.cameraTrailLength));
  }
  if (p.landmarkSlots < 0) {
    throw util::makeValueError(
        util::formatMessage("Invalid value for landmarkSlots: %d", p.landmarkSlots));
  }
  // The averages of a stationary period assume that the motion was held
  // during it; refused here rather than at the first stationary sample.
  if (p.useStationaryAverageUpdates && !p.holdMotionWhileStationary) {
    throw util::makeValueError(
        "useStationaryAverageUpdates requires holdMotionWhileStationary to be true");
  }
  // Indices of the interface are signed 32-bit.
  if (layout_.size() > std::numeric_limits<int32_t>::max()) {
    util::throwError("EKF state of %lld values is too large",
                     static_cast<long long>(layout_.size()));
  }
  // The trail starts right after the inertial state, so the offset of its first value is also the
  // number of inertial values N.
  inertialSize_ = offset(EkfVariable::CAM);
  poseCount_ = p.cameraTrailLength;
  landmarkWidth_ = 3 * p.landmarkSlots;
  n_ = static_cast<int>(layout_.size());

  mean_ = Eigen::VectorXd::Zero(n_);
  P_ = Eigen::MatrixXd::Zero(n_, n_);
  // Start of the oldest trail pose: landmarks end the state and a pose takes 7 values (position 3,
  // quaternion 4). With 20 inertial values, 3 poses and 2 landmark slots, n_ is 20 + 21 + 6 = 47
  // and this is 47 - 6 - 7 = 34. The two work matrices are sized here for the 7 values of that
  // pose against everything in front of it.
  const int oldestSlot = n_ - landmarkWidth_ - 7;
  poseCross_.resize(oldestSlot, 7);
  poseSolved_.resize(7, oldestSlot);
  // Reserves capacity only. The list starts empty, so trailTime throws for every trail slot until
  // a stamp has been stored.
  trailTimeStamps_.reserve(poseCount_ + 1);

  const int pos = offset(EkfVariable::POS);
  const int vel = offset(EkfVariable::VEL);
  const int ori = offset(EkfVariable::ORI);
  const int bga = offset(EkfVariable::BGA);
  const int baa = offset(EkfVariable::BAA);
  const int bma = offset(EkfVariable::BMA);
  const int bat = offset(EkfVariable::BAT);
  const int sft = offset(EkfVariable::SFT);

  // Initial mean; later steps overwrite earlier ones.
  mean_(ori) = 1;
  // Unused slots hold the identity rotation too, since an all-zero quaternion is no rotation and
  // could not be normalised. Their positions stay zero.
  for (int k = 0; k < poseCount_; ++k) mean_(layout_.poseOrientationIndex(k)) = 1;
  if (hasThreeValues(p.initialPosition)) mean_.segment<3>(pos) = threeValues(p.initialPosition);
  if (hasThreeValues(p.initialVelocity)) mean_.segment<3>(vel) = threeValues(p.initialVelocity);
  mean_.segment<3>(baa) = parameters.accelerometerAdditiveBias;
  mean_.segment<3>(bga) = parameters.gyroscopeAdditiveBias;
  // A list of any other length, including an empty one, leaves the general bias assigned just
  // above in force.
  if (hasThreeValues(p.initialGyroscopeBias)) {
    mean_.segment<3>(bga) = threeValues(p.initialGyroscopeBias);
  }
  if (hasThreeValues(p.initialAccelerometerBias)) {
    mean_.segment<3>(baa) = threeValues(p.initialAccelerometerBias);
  }
  if (hasThreeValues(p.initialAccelerometerMisalignment)) {
    // Stored even when the state has no BMA block, because magnetometerBias() then returns this
    // fixed value instead of a state estimate.
    fixedMagnetometerBias_ = threeValues(p.initialAccelerometerMisalignment);
    if (bma != -1) mean_.segment<3>(bma) = fixedMagnetometerBias_;
  }
  if (bat != -1) {
    // Ones are the neutral value here, the same that accelerometerTransform() reports when the
    // block is absent.
    mean_.segment<3>(bat).setOnes();
    if (hasThreeValues(p.initialAccelerometerTransform)) {
      mean_.segment<3>(bat) = threeValues(p.initialAccelerometerTransform);
    }
  }
  if (sft != -1) mean_(sft) = 0;

  // Initial covariance: isotropic blocks, no correlation, all scaled by s2.
  auto setBlock = [this](int start, int width, double variance) {
    // Touches only the diagonal of the block; everything else keeps the zero from the allocation
    // of P_.
    P_.block(start, start, width, width).diagonal().setConstant(variance);
  };
  if (bat != -1) setBlock(bat, 3, square(p.initialAccelerometerTransformStd));
  if (sft != -1) setBlock(sft, 1, square(p.initialTimeShiftStd));
  setBlock(pos, 3, square(p.initialPositionStd));
  setBlock(vel, 3, square(p.initialVelocityStd));
  // A variance of 1 on each component of a unit quaternion leaves the starting orientation
  // practically undetermined.
  setBlock(ori, 4, 1.0);
  setBlock(bga, 3, square(p.initialGyroscopeBiasStd));
  setBlock(baa, 3, square(p.initialAccelerometerBiasStd));
  if (bma != -1) setBlock(bma, 3, square(p.initialAccelerometerMisalignmentStd));
  for (int k = 0; k < poseCount_; ++k) {
    setBlock(layout_.posePositionIndex(k), 3, square(p.initialTrailPositionStd));
    setBlock(layout_.poseOrientationIndex(k), 4, square(p.initialTrailOrientationStd));
  }
  // Has to follow every setBlock call, which take physical variances. With ekfVarianceScale 10 and
  // a standard deviation of 0.1, the stored variance is 0.01 * 100 = 1. Landmark blocks were given
  // no variance and stay zero.
  P_ *= s2_;

  inertial_ = EKFInertial::create(inertialSize_, parameters, P_);
}

EKFImplementation::~EKFImplementation() = default;

Eigen::MatrixXd EKFImplementation::inertialTransitionMatrix() const {
  return inertial_->transitionMatrix();
}

// An offset of -1 marks a variable that this configuration leaves out of the state; using it as an
// index would read outside the mean.
Eigen::Vector3d EKFImplementation::meanBlock3(int start, const Eigen::Vector3d &fallback) const {
  if (start == -1) return fallback;
  return mean_.segment<3>(start);
}

// The values still contain the factor s2, so a caller wanting physical variances has to divide it
// out. Zero stands for an absent block, not for a perfectly known one.
Eigen::Vector3d EKFImplementation::varianceBlock3(int start) const {
  if (start == -1) return Eigen::Vector3d::Zero();
  return P_.block<3, 3>(start, start).diagonal();
}

// Accepts -1 for the current pose. The upper bound is the trail's capacity, not the number of
// poses recorded so far: a trail of 20 accepts -1 to 19 from the start.
void EKFImplementation::checkTrailIndex(int k) const {
  if (k < -1 || k >= poseCount_) {
    throw std::out_of_range(util::formatMessage(
        "Quorvex error: Invalid trail pose index %d for a trail of %d poses", k, poseCount_));
  }
}

void EKFImplementation::checkLandmarkSlot(int k) const {
  // Each slot takes three state values, so a width of 6 means two slots, numbered 0 and 1. Unlike
  // trail indices, -1 is refused here.
  const int count = landmarkWidth_ / 3;
  if (k < 0 || k >= count) {
    throw std::out_of_range(util::formatMessage(
        "Quorvex error: Invalid landmark slot %d for %d landmark slots", k, count));
  }
}

void EKFImplementation::checkClockSet() const { QUORVEX_ASSERT(!noTime_); }

Eigen::Vector3d EKFImplementation::position() const {
  return mean_.segment<3>(offset(EkfVariable::POS));
}

Eigen::Vector3d EKFImplementation::velocity() const {
  return mean_.segment<3>(offset(EkfVariable::VEL));
}

Eigen::Vector4d EKFImplementation::orientation() const {
  return mean_.segment<4>(offset(EkfVariable::ORI));
}

Eigen::Vector3d EKFImplementation::gyroscopeBias() const {
  return mean_.segment<3>(offset(EkfVariable::BGA));
}

Eigen::Vector3d EKFImplementation::accelerometerBias() const {
  return mean_.segment<3>(offset(EkfVariable::BAA));
}

Eigen::Vector3d EKFImplementation::magnetometerBias() const {
  return meanBlock3(offset(EkfVariable::BMA), fixedMagnetometerBias_);
}

Eigen::Vector3d EKFImplementation::accelerometerTransform() const {
  return meanBlock3(offset(EkfVariable::BAT), Eigen::Vector3d::Ones());
}

Eigen::Vector3d EKFImplementation::gyroscopeBiasVariance() const {
  return varianceBlock3(offset(EkfVariable::BGA));
}

Eigen::Vector3d EKFImplementation::accelerometerBiasVariance() const {
  return varianceBlock3(offset(EkfVariable::BAA));
}

Eigen::Vector3d EKFImplementation::magnetometerBiasVariance() const {
  return varianceBlock3(offset(EkfVariable::BMA));
}

Eigen::Vector3d EKFImplementation::accelerometerTransformVariance() const {
  return varianceBlock3(offset(EkfVariable::BAT));
}

Eigen::Matrix3d EKFImplementation::positionCovariance() const {
  const int pos = offset(EkfVariable::POS);
  return P_.block<3, 3>(pos, pos);
}

Eigen::Matrix3d EKFImplementation::velocityCovariance() const {
  const int vel = offset(EkfVariable::VEL);
  return P_.block<3, 3>(vel, vel);
}

int EKFImplementation::camPoseCount() const { return poseCount_; }

Eigen::Vector3d EKFImplementation::trailPosition(int k) const {
  checkTrailIndex(k);
  return mean_.segment<3>(layout_.posePositionIndex(k));
}

Eigen::Vector4d EKFImplementation::trailOrientation(int k) const {
  checkTrailIndex(k);
  return mean_.segment<4>(layout_.poseOrientationIndex(k));
}

// The upper bound is the number of stored stamps, not the trail length, so trailPosition(k) can
// succeed where this throws for the same k.
double EKFImplementation::trailTime(int k) const {
  if (k == -1) {
    checkClockSet();
    return originTime_ + elapsedTime_;
  }
  if (k < 0 || k >= static_cast<int>(trailTimeStamps_.size())) {
    throw std::out_of_range(
        util::formatMessage("Quorvex error: No time stamp for trail pose %d (%d stored)", k,
                            static_cast<int>(trailTimeStamps_.size())));
  }
  return trailTimeStamps_[k];
}

double EKFImplementation::speed() const { return velocity().norm(); }

// World z points up, so the first two velocity components are the horizontal ones.
double EKFImplementation::horizontalSpeed() const { return velocity().head<2>().norm(); }

void EKFImplementation::inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const {
  mean = mean_.head(inertialSize_);
  covariance = P_.topLeftCorner(inertialSize_, inertialSize_);
}

// Larger inputs are allowed and only their leading N values and N x N corner are used. The size
// check comes before any write, so a refused call leaves the filter unchanged.
void EKFImplementation::setInertialState(const Eigen::VectorXd &mean,
                                         const Eigen::MatrixXd &covariance) {
  const int N = inertialSize_;
  if (mean.size() < N || covariance.rows() < N || covariance.cols() < N) {
    util::throwError(
        "setInertialState needs %d values and a %d x %d covariance, got %d and %d x %d", N, N, N,
        static_cast<int>(mean.size()), static_cast<int>(covariance.rows()),
        static_cast<int>(covariance.cols()));
  }
  mean_.head(N) = mean.head(N);
  P_.topLeftCorner(N, N) = covariance.topLeftCorner(N, N);
  // Counts replacements of P_, so that anything derived from an earlier covariance can be
  // recognised as outdated.
  ++covarianceVersion_;
  // From here trailTime throws for every trail slot and storedPoseCount() returns 1, until new
  // stamps are stored.
  trailTimeStamps_.clear();
}

double EKFImplementation::timeShift() const {
  const int sft = offset(EkfVariable::SFT);
  return sft == -1 ? 0.0 : mean_(sft);
}

// The three times must change together: the filter time is the origin plus the elapsed time, so
// setTime(100) followed by 0.5 s of prediction reads 100.5. State, covariance and trail stamps are
// not touched.
void EKFImplementation::setTime(double t) {
  originTime_ = t;
  lastPredictTime_ = t;
  elapsedTime_ = 0;
  noTime_ = false;
}

// Values are taken as given, without normalising the quaternions. The covariance version stays as
// it is because P_ does not change.
void EKFImplementation::setMean(const Eigen::VectorXd &mean) {
  if (mean.size() != n_) {
    util::throwError("setMean needs %d values, got %d", n_, static_cast<int>(mean.size()));
  }
  mean_ = mean;
}

// The matrix must already contain the factor s2; nothing is scaled or symmetrised here.
void EKFImplementation::setCovariance(const Eigen::MatrixXd &covariance) {
  if (covariance.rows() != n_ || covariance.cols() != n_) {
    util::throwError("setCovariance needs a %d x %d matrix, got %d x %d", n_, n_,
                     static_cast<int>(covariance.rows()), static_cast<int>(covariance.cols()));
  }
  P_ = covariance;
  ++covarianceVersion_;
}

bool EKFImplementation::currentTime(double &t) const {
  // Written even when the function returns false, so the caller must check the result before using
  // t.
  t = originTime_ + elapsedTime_;
  return !noTime_;
}

// Counts the current pose as well, so the result is 1 with an empty trail and 4 with three stamps.
// camPoseCount() gives the capacity instead.
int EKFImplementation::storedPoseCount() const {
  return static_cast<int>(trailTimeStamps_.size()) + 1;
}

const Eigen::VectorXd &EKFImplementation::mean() const { return mean_; }

Eigen::MatrixXd EKFImplementation::covarianceCopy() const { return P_; }

const Eigen::MatrixXd &EKFImplementation::covariance() const { return P_; }

int EKFImplementation::stateSize() const { return n_; }

// Only records the flag; the updates tied to its start and stop run in predict.
void EKFImplementation::setStationary(bool stationary) { stationary_ = stationary; }

bool EKFImplementation::isStationary() const { return stationary_; }

const EkfStateLayout &EKFImplementation::stateIndex() const { return layout_; }

std::string EKFImplementation::printState() const {
  struct Block {
    EkfVariable variable;
    int width;
  };
  // Widths must agree with the layout, as they decide how many values are read from each offset.
  // Trail and landmarks are left out of the dump.
  static constexpr Block blocks[] = {
      {EkfVariable::POS, 3}, {EkfVariable::VEL, 3}, {EkfVariable::ORI, 4}, {EkfVariable::BGA, 3},
      {EkfVariable::BAA, 3}, {EkfVariable::BMA, 3}, {EkfVariable::BAT, 3}, {EkfVariable::SFT, 1},
  };
  std::ostringstream out;
  for (const Block &block : blocks) {
    const int start = offset(block.variable);
    if (start == -1) continue;
    out << util::ekfVariableNames.at(block.variable) << " ";
    bool negative = false;
    // Starting at minus infinity lets the first variance replace it even when that variance is
    // negative.
    double largest = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < block.width; ++i) {
      out << std::setprecision(3) << mean_(start + i) << " ";
      const double variance = P_(start + i, start + i);
      if (variance < 0) negative = true;
      largest = std::max(largest, variance);
    }
    if (negative) out << " [NEGATIVE VARIANCE] ";
    // One figure per block, the root of its largest variance: 0.01, 0.04 and 0.09 print as 0.3.
    // The factor s2 is included, so this is the physical deviation times ekfVarianceScale.
    out << " [" << std::setprecision(2) << std::sqrt(largest) << "], ";
    if (block.variable == EkfVariable::ORI) out << "\n ";
  }
  // Fixed notation starts only here, so the precision now means three decimals, whereas for the
  // blocks above it meant significant digits.
  out << std::fixed << std::setprecision(3) << "t " << elapsedTime_;
  if (stationary_) out << " [stat.]";
  return out.str();
}

}  // namespace odometry
