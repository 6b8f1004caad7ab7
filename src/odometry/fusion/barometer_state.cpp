/*
 * Converts pressure to altitude relative to a calibration point made of one pressure, one
 * temperature and one reference altitude. Samples and references may arrive in either order: each
 * side stores its latest value and calibrates when the other lies within maxSideSampleDelay of it.
 * Until that first happens addSample returns nothing.
 */
#include "odometry/fusion/barometer_state.hpp"

#include <cmath>

#include "odometry/debug_publisher.hpp"
#include "parameters/parameters.hpp"

namespace odometry {
namespace {

// Exponent R·L / (g·M) of the barometric formula for the troposphere.
constexpr double BAROMETRIC_EXPONENT = 0.19026666907849246;
constexpr double TEMPERATURE_LAPSE_RATE = 0.0065;  // K/m
constexpr double STANDARD_TEMPERATURE = 288.15;    // K
constexpr double STANDARD_PRESSURE = 101325.0;     // Pa
// STANDARD_TEMPERATURE / TEMPERATURE_LAPSE_RATE, as the standard atmosphere gives it.
constexpr double STANDARD_ATMOSPHERE_SCALE = 44330.76923076923;
constexpr double RECALIBRATION_SECONDS = 5.0;

class BarometerStateImplementation final : public BarometerState {
 public:
  explicit BarometerStateImplementation(const Parameters &parameters)
      : parameters_(parameters.odometry) {}

  std::optional<AltitudeSample> addSample(const BarometerSample &sample) override {
    latest_ = sample;
    // Temperature is optional per sample; the last one seen is kept for later calibrations.
    if (sample.temperatureKelvins) temperature_ = *sample.temperatureKelvins;
    if (debugPublisher_) {
      // Debug value only, independent of the calibration: 1013.25 hPa gives 0 m and 900 hPa about
      // 988 m.
      const double altitude =
          (1 - std::pow(100 * sample.pressureHectopascals / STANDARD_PRESSURE, BAROMETRIC_EXPONENT)) *
          STANDARD_ATMOSPHERE_SCALE;
      const double time = sample.time;
      debugPublisher_->publish([altitude, time](DebugPublisher::Output &out) {
        out.barometerTime = time;
        out.standardAtmosphereAltitude = altitude;
      });
    }
    // Runs before the conversion, so the sample that calibrates already gets an altitude: its
    // pressure ratio is 1 and the result is exactly the reference altitude.
    if (pending_ && std::abs(pending_->time - sample.time) <= parameters_.maxSideSampleDelay) {
      calibrate();
    }
    if (!calibrated_) return std::nullopt;
    AltitudeSample altitude;
    altitude.time = sample.time;
    // With a reference of 1000 hPa, 288.15 K and 200 m, a sample of 990 hPa gives 0.00191 *
    // 44330.77 + 200, about 284.7 m.
    altitude.altitude = static_cast<float>(
        (1 - std::pow(100 * sample.pressureHectopascals / referencePressure_, BAROMETRIC_EXPONENT)) *
            (referenceTemperature_ / TEMPERATURE_LAPSE_RATE) +
        referenceAltitude_);
    altitude.variance = 0;
    return altitude;
  }

  void setReference(double altitude, double time) override {
    // After calibrating with a reference at 100 s, those up to 105 s are ignored. A later one
    // waits in pending_ and replaces any older one still waiting.
    if (calibrated_ && time - referenceTime_ <= RECALIBRATION_SECONDS) return;
    pending_ = Reference{time, altitude};
    if (latest_ && std::abs(latest_->time - time) <= parameters_.maxSideSampleDelay) calibrate();
  }

  bool isCalibrated() const override { return calibrated_; }
  // Clears only the flag: a waiting reference, the latest sample and the temperature stay, and the
  // five-second limit no longer holds back the next reference.
  void resetCalibration() override { calibrated_ = false; }
  void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher_ = publisher; }

 private:
  struct Reference {
    double time;
    double altitude;
  };

  // Calibrates at the latest pressure against the pending reference.
  void calibrate() {
    // Needs both latest_ and pending_ to be set, which both callers ensure.
    referencePressure_ = 100 * latest_->pressureHectopascals;
    referenceTemperature_ = temperature_ ? *temperature_ : STANDARD_TEMPERATURE;
    referenceAltitude_ = pending_->altitude;
    referenceTime_ = pending_->time;
    calibrated_ = true;
    pending_.reset();
    // Each pair is used once; the next reference has to wait for a new pressure sample.
    latest_.reset();
  }

  // A copy, so this object does not depend on the lifetime of the parameters it was built from.
  const ParametersOdometry parameters_;
  DebugPublisher *debugPublisher_ = nullptr;
  std::optional<Reference> pending_;
  bool calibrated_ = false;
  double referencePressure_ = STANDARD_PRESSURE;
  double referenceTemperature_ = STANDARD_TEMPERATURE;
  double referenceAltitude_ = 0;
  double referenceTime_ = 0;
  std::optional<double> temperature_;
  std::optional<BarometerSample> latest_;
};

}  // namespace

BarometerState::~BarometerState() = default;

std::unique_ptr<BarometerState> BarometerState::create(const Parameters &parameters) {
  return std::make_unique<BarometerStateImplementation>(parameters);
}

}  // namespace odometry
