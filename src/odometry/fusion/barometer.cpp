/*
 * Turns each synchronised sample's barometer or altitude reading into the altitude the back end
 * uses, with two optional helpers that are null when their parameters are off. process converts
 * pressure through barometerState_, then lets biasFilter_ predict, take the measurement and remove
 * the bias, in that order. References arrive separately through addAltitudeReference and feed both
 * helpers, so until one has been paired with a barometric altitude the helpers yield nothing.
 */
#include "odometry/fusion/barometer.hpp"

#include "odometry/debug_publisher.hpp"
#include "odometry/fusion/barometer_bias_kf.hpp"
#include "odometry/fusion/barometer_state.hpp"
#include "odometry/fusion/ekf_update_uncertainty.hpp"
#include "parameters/parameters.hpp"

namespace odometry {
namespace {

class BarometerImpl final : public Barometer {
 public:
  explicit BarometerImpl(const Parameters &parameters)
      : parameters_(parameters),
        biasFilter_(parameters.odometry.useBarometerBiasFilter ? BarometerBiasKf::create(parameters)
                                                               : nullptr),
        barometerState_(parameters.odometry.useBarometer && parameters.odometry.useAltitude
                            ? BarometerState::create(parameters)
                            : nullptr),
        referenceUncertainty_(
            EkfUpdateUncertainty::create(1.0, parameters.odometry.barometerUncertaintyA)),
        secondaryReferenceUncertainty_(
            EkfUpdateUncertainty::create(2.0, parameters.odometry.barometerUncertaintyB)) {}

  // The bias filter is rebuilt from parameters_, the reason they are borrowed for the object's
  // lifetime. lastCorrectedAltitude_ survives, so a reader can still see a value from before the
  // reset.
  void reset() override {
    if (biasFilter_) biasFilter_ = BarometerBiasKf::create(parameters_);
    if (barometerState_) barometerState_->resetCalibration();
  }

  void addAltitudeReference(double altitude, double time, double varianceScale, int mode) override {
    // Only the selected source is asked, so the other one's state is not touched by this
    // reference.
    double variance =
        (mode == 1 ? *secondaryReferenceUncertainty_ : *referenceUncertainty_).uncertainty(time);
    // A factor of 4 doubles the standard deviation; 0 or a negative factor leaves the variance as
    // it is.
    if (varianceScale > 0) variance *= varianceScale;
    if (biasFilter_) {
      AltitudeSample reference;
      reference.time = time;
      reference.altitude = static_cast<float>(altitude);
      reference.variance = variance;
      biasFilter_->addReference(reference);
    }
    // Other modes still correct the bias above but leave the pressure conversion alone.
    if (barometerState_ && mode == 0) barometerState_->setReference(altitude, time);
    hasReference_ = true;
  }

  bool hasReference() const override { return hasReference_; }

  void process(SyncedSample &s) override {
    std::optional<AltitudeSample> altitude;
    // A barometer reading takes precedence even while the state is uncalibrated: the result is
    // then empty and s.altitude is not used in its place.
    if (barometerState_ && s.barometer) {
      altitude = barometerState_->addSample(*s.barometer);
    } else if (s.altitude) {
      altitude = s.altitude;
    }
    if (altitude && debugPublisher_) {
      const AltitudeSample copy = *altitude;
      debugPublisher_->publish(
          [copy](DebugPublisher::Output &out) { out.barometerAltitude = copy; });
    }
    if (biasFilter_) {
      // Predicts for every sample, with or without an altitude, so the bias variance grows with
      // IMU time before the measurement is used.
      biasFilter_->predict(s.imu.time);
      if (altitude) {
        const double sigma = parameters_.odometry.altitudeNoise;
        AltitudeSample measured = *altitude;
        // Replaces the variance that came with the altitude, which is 0 when it comes from the
        // barometer state.
        measured.variance = sigma * sigma;
        biasFilter_->addBarometerAltitude(measured);
        double h = altitude->altitude;
        // False until the first reference has been paired; barometerBiasKfAltitude is then left as
        // it came in.
        if (biasFilter_->correct(h)) {
          AltitudeSample corrected;
          corrected.time = altitude->time;
          corrected.altitude = static_cast<float>(h);
          corrected.variance = -1;
          s.barometerBiasKfAltitude = corrected;
          lastCorrectedAltitude_ = corrected;
        }
      }
    } else if (altitude) {
      s.barometerBiasKfAltitude = altitude;
    }
    if (debugPublisher_) {
      std::optional<AltitudeSample> raw = s.altitude;
      std::optional<BarometerDebugState> bias;
      // Limited to samples with an altitude or a frame set, so the bias state is not published at
      // the full IMU rate.
      if (biasFilter_ && biasFilter_->isReady() && (s.altitude || s.frameSet)) {
        bias = biasFilter_->debugState();
      }
      debugPublisher_->publish([raw, bias](DebugPublisher::Output &out) {
        if (raw) out.rawAltitude = raw;
        if (bias) out.barometerBias = bias;
      });
    }
  }

  std::optional<AltitudeSample> lastCorrectedAltitude() const override {
    return lastCorrectedAltitude_;
  }

  void setDebugPublisher(DebugPublisher *publisher) override {
    debugPublisher_ = publisher;
    if (barometerState_) barometerState_->setDebugPublisher(publisher);
  }

 private:
  const Parameters &parameters_;
  DebugPublisher *debugPublisher_ = nullptr;
  std::unique_ptr<BarometerBiasKf> biasFilter_;
  std::unique_ptr<BarometerState> barometerState_;
  std::unique_ptr<EkfUpdateUncertainty> referenceUncertainty_;
  std::unique_ptr<EkfUpdateUncertainty> secondaryReferenceUncertainty_;
  std::optional<AltitudeSample> lastCorrectedAltitude_;
  bool hasReference_ = false;
};

}  // namespace

Barometer::~Barometer() = default;

std::unique_ptr<Barometer> Barometer::create(const Parameters &parameters) {
  return std::make_unique<BarometerImpl>(parameters);
}

}  // namespace odometry
