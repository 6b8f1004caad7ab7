/*
 * Tracks altitude and barometer bias together in x_, with covariance P_. Both measurement kinds go
 * through the same update and differ only in the row h: (1, 0) for a reference, (1, 1) for a
 * barometric altitude, which sees the sum. predict must run once before either is accepted. The
 * altitude is set from whichever measurement comes first; the bias needs a reference followed by a
 * barometric altitude.
 */
#include "odometry/fusion/barometer_kf.hpp"

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "util/static_tables.hpp"

namespace odometry {
namespace {

// Every variance is held multiplied by this, which keeps the tiny bias
// variances well away from the altitude's 1e8 in the same matrix.
constexpr double BAROMETER_KF_VARIANCE_SCALE = 100.0;

class BarometerKfImpl final : public BarometerKf {
 public:
  explicit BarometerKfImpl(const Parameters &parameters) : o_(parameters.odometry) {
    const double s = BAROMETER_KF_VARIANCE_SCALE;
    P_ = Eigen::Vector2d(o_.ahrsBarometerInitialStdA1 * o_.ahrsBarometerInitialStdA1,
                         o_.barometerBiasInitialStd * o_.barometerBiasInitialStd)
             .asDiagonal();
    P_ *= s;
    // Despite its name, ahrsBarometerInitialStdB1 is used here as the altitude's process noise;
    // the starting spread is ahrsBarometerInitialStdA1 above.
    Q_ = Eigen::Vector2d(o_.ahrsBarometerInitialStdB1 * o_.ahrsBarometerInitialStdB1,
                         o_.barometerBiasDriftStd * o_.barometerBiasDriftStd)
             .asDiagonal();
    Q_ *= s;
  }

  void predict(double time) override {
    if (!started_) {
      started_ = true;
      lastTime_ = time;
      return;
    }
    const double dt = time - lastTime_;
    lastTime_ = time;
    if (dt <= 0) return;
    // The two states grow independently because Q_ is diagonal; any correlation in P_ comes from
    // barometric updates.
    P_ += dt * dt * Q_;
  }

  void addReference(const AltitudeSample &sample) override {
    if (!o_.useBarometerBiasFilter || !started_) return;
    // A first reference becomes the altitude itself, so its residual is 0 and it cannot fail the
    // gate.
    if (!altitudeInitialized_) {
      x_(0) = sample.altitude;
      altitudeInitialized_ = true;
    }
    referenceSeen_ = true;
    lastReference_ = sample.altitude;
    const Eigen::RowVector2d h(1, 0);
    const double r = sample.variance * BAROMETER_KF_VARIANCE_SCALE;
    const double y = sample.altitude - x_(0);
    const double g = o_.barometerBiasGateFactor;
    // Returning here leaves x_ and P_ untouched. The first term is the altitude's own variance, as
    // h picks out P_(0, 0).
    if (g > 0 && y * y / (h * P_ * h.transpose() + g * r) > util::chiSquared95[1]) return;
    update(h, r, y);
  }

  void addBarometerAltitude(const AltitudeSample &sample) override {
    if (!started_) return;
    if (!altitudeInitialized_) {
      x_(0) = sample.altitude;
      altitudeInitialized_ = true;
    }
    hasBarometerAltitude_ = true;
    lastBarometerAltitude_ = sample.altitude;
    // Done once, from the latest reference: after a reference of 100, a barometric 105 sets the
    // bias to 5. Later changes come through update alone.
    if (!biasInitialized_ && referenceSeen_) {
      x_(1) = static_cast<double>(sample.altitude) - lastReference_;
      biasInitialized_ = true;
    }
    const Eigen::RowVector2d h(1, 1);
    // The residual is split between the states by their variances, so even before the bias is
    // initialised this moves x_(1), though correct still refuses to use it.
    update(h, sample.variance * BAROMETER_KF_VARIANCE_SCALE, sample.altitude - (x_(0) + x_(1)));
  }

  bool altitude(double &altitude) const override {
    if (!altitudeInitialized_) return false;
    altitude = x_(0);
    return true;
  }

  bool correct(double &altitude) const override {
    if (!biasInitialized_) return false;
    altitude -= x_(1);
    return true;
  }

  double altitudeVariance() const override { return P_(0, 0); }

  // Overwrites the estimate but not P_, so the next measurement is weighed as if nothing had been
  // set. Works before the first predict too.
  void setAltitude(double altitude) override {
    x_(0) = altitude;
    altitudeInitialized_ = true;
  }

  bool isStarted() const override { return started_; }

  BarometerDebugState debugState() const override {
    BarometerDebugState state;
    state.time = lastTime_;
    state.referenceAltitude = referenceSeen_ ? lastReference_ : 0;
    state.barometerAltitude = hasBarometerAltitude_ ? lastBarometerAltitude_ : 0;
    state.correctedAltitude = state.barometerAltitude - x_(1);
    return state;
  }

 private:
  // y must be computed from x_ before this call. With P_ = diag(400, 100), h = (1, 1), r = 0 and y
  // = 1, s is 500 and k is (0.8, 0.2). P_ then gets -80 off the diagonal, so a later reference
  // that raises the altitude lowers the bias.
  void update(const Eigen::RowVector2d &h, double r, double y) {
    const double s = h * P_ * h.transpose() + r;
    const Eigen::Vector2d k = P_ * h.transpose() / s;
    x_ += k * y;
    P_ -= k * (h * P_);
  }

  const ParametersOdometry &o_;
  bool started_ = false;
  bool altitudeInitialized_ = false;
  bool referenceSeen_ = false;
  bool biasInitialized_ = false;
  double lastTime_ = 0;
  float lastReference_ = 0;
  bool hasBarometerAltitude_ = false;
  float lastBarometerAltitude_ = 0;
  Eigen::Vector2d x_ = Eigen::Vector2d::Zero();
  Eigen::Matrix2d P_;
  Eigen::Matrix2d Q_;
};

}  // namespace

BarometerKf::~BarometerKf() = default;

std::unique_ptr<BarometerKf> BarometerKf::create(const Parameters &parameters) {
  return std::make_unique<BarometerKfImpl>(parameters);
}

}  // namespace odometry
