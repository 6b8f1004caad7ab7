/*
 * Estimates the offset between barometric and reference altitude as one scalar, bias_, with
 * variance P_. Barometric altitudes only go into a ring buffer; the estimate moves when a
 * reference arrives and referenceUpdate finds the buffered altitude nearest to it in time. Callers
 * run predict first, so that P_ has grown before a measurement is weighed. Before the filter is
 * ready, a reference that found no partner is kept and tried again.
 */
#include "odometry/fusion/barometer_bias_kf.hpp"

#include <cmath>
#include <vector>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/static_tables.hpp"

namespace odometry {
namespace {

// The scale cancels in the gain P / (P + r), but the residual in the gate is not scaled, so
// changing this value also changes which references are rejected.
constexpr double BAROMETER_BIAS_VARIANCE_SCALE = 100.0;
// Barometric altitudes closer than this to the newest buffered one are
// dropped: at most 20 per second are kept.
constexpr double BAROMETER_BIAS_MIN_SPACING = 0.05;

class BarometerBiasKfImpl final : public BarometerBiasKf {
 public:
  explicit BarometerBiasKfImpl(const Parameters &parameters)
      : o_(parameters.odometry),
        // The small epsilon keeps 1.2 / 0.05 at 24 despite its binary rounding.
        buffer_(static_cast<std::size_t>(
                    std::floor(o_.maxSideSampleDelay / BAROMETER_BIAS_MIN_SPACING + 1e-9)) +
                2),
        P_(o_.barometerBiasInitialStd * o_.barometerBiasInitialStd * BAROMETER_BIAS_VARIANCE_SCALE),
        Q_(o_.barometerBiasDriftStd * o_.barometerBiasDriftStd * BAROMETER_BIAS_VARIANCE_SCALE) {
    QUORVEX_ASSERT(!buffer_.empty());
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
    // Growth depends on the step length: ten steps of 0.1 s add 0.1 * Q_, one step of 1 s adds 1 *
    // Q_.
    P_ += dt * dt * Q_;
  }

  void addReference(const AltitudeSample &sample) override {
    referenceUpdate(sample);
    // Stored whether or not it was used, but tried again only while the filter is not ready;
    // later, a reference without a partner has no effect on the bias.
    storedReference_ = sample;
    hasStoredReference_ = true;
  }

  void addBarometerAltitude(const AltitudeSample &sample) override {
    // Also drops altitudes older than the newest, which keeps the buffer in time order.
    if (count_ > 0 && sample.time - newest().time < BAROMETER_BIAS_MIN_SPACING) return;
    buffer_[write_] = sample;
    write_ = (write_ + 1) % buffer_.size();
    if (count_ < buffer_.size()) ++count_;
    if (!ready_ && hasStoredReference_) referenceUpdate(storedReference_);
  }

  bool correct(double &altitude) const override {
    if (!ready_) return false;
    altitude -= bias_;
    return true;
  }

  bool isReady() const override { return ready_; }

  BarometerDebugState debugState() const override {
    BarometerDebugState state;
    state.time = lastTime_;
    state.referenceAltitude = hasStoredReference_ ? storedReference_.altitude : 0;
    state.barometerAltitude = count_ > 0 ? newest().altitude : 0;
    state.correctedAltitude = state.barometerAltitude - bias_;
    return state;
  }

 private:
  // Buffered entry i, oldest first.
  const AltitudeSample &entry(std::size_t i) const {
    // Adding the size first keeps the unsigned difference from wrapping. With 26 slots, all
    // filled, and write_ at 3, entry 0 is slot 3 (the oldest) and entry 25 is slot 2 (the newest).
    return buffer_[(write_ + buffer_.size() - count_ + i) % buffer_.size()];
  }
  // Needs count_ > 0; callers check it first.
  const AltitudeSample &newest() const { return entry(count_ - 1); }

  void referenceUpdate(const AltitudeSample &reference) {
    const AltitudeSample *nearest = nullptr;
    double nearestDistance = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      const double distance = std::abs(entry(i).time - reference.time);
      // The strict comparison lets the older of two equally distant altitudes win.
      if (!nearest || distance < nearestDistance) {
        nearest = &entry(i);
        nearestDistance = distance;
      }
    }
    if (!nearest || nearestDistance > o_.maxSideSampleDelay) return;
    const double e = nearest->altitude;
    // The first pair sets the bias outright, so y below is 0: it passes the gate and only shrinks
    // P_.
    if (!ready_) {
      bias_ = e - reference.altitude;
      ready_ = true;
    }
    const double r = (nearest->variance + reference.variance) * BAROMETER_BIAS_VARIANCE_SCALE;
    const double y = e - reference.altitude - bias_;
    const double g = o_.barometerBiasGateFactor;
    // A larger factor widens the gate; 0 or less turns it off.
    if (g > 0 && y * y / (P_ + g * r) > util::chiSquared95[1]) return;
    // With P_ = 400, r = 100 and y = 0.5, k is 0.8: the bias moves by 0.4 and P_ falls to 80.
    const double k = P_ / (P_ + r);
    bias_ += k * y;
    P_ -= k * P_;
  }

  const ParametersOdometry &o_;
  std::vector<AltitudeSample> buffer_;
  std::size_t write_ = 0;
  std::size_t count_ = 0;
  bool started_ = false;
  bool ready_ = false;
  double lastTime_ = 0;
  bool hasStoredReference_ = false;
  AltitudeSample storedReference_;
  double bias_ = 0;
  double P_;
  const double Q_;
};

}  // namespace

BarometerBiasKf::~BarometerBiasKf() = default;

std::unique_ptr<BarometerBiasKf> BarometerBiasKf::create(const Parameters &parameters) {
  return std::make_unique<BarometerBiasKfImpl>(parameters);
}

}  // namespace odometry
