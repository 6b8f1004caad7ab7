// Two-state Kalman filter over (altitude, barometer bias), the bias being
// barometric altitude minus true altitude. Reference altitudes observe the
// altitude; barometric altitudes observe altitude + bias. Every variance the
// filter holds (state, process and measurement) is the physical variance
// times 100, and queries return the held value.
//
// Owned by the barometer fusion; the parameters are borrowed. Runs on the
// session's thread; no locks.
#pragma once

#include <memory>

#include "odometry/fusion/barometer_debug_state.hpp"
#include "odometry/sync/sensor_samples.hpp"

namespace odometry {

struct Parameters;

class BarometerKf {
 public:
  virtual ~BarometerKf();

  // Grows the covariance by dt² times the process noise; the first call only
  // starts the filter. Measurements before it are ignored.
  virtual void predict(double time) = 0;
  // A reference altitude with its variance (only with useBarometerBiasFilter);
  // chi-square gated when barometerBiasGateFactor > 0.
  virtual void addReference(const AltitudeSample &sample) = 0;
  virtual void addBarometerAltitude(const AltitudeSample &sample) = 0;
  // The altitude estimate, once initialised.
  virtual bool altitude(double &altitude) const = 0;
  // Subtracts the bias estimate, once the bias is initialised.
  virtual bool correct(double &altitude) const = 0;
  virtual double altitudeVariance() const = 0;
  virtual void setAltitude(double altitude) = 0;
  virtual bool isStarted() const = 0;
  virtual BarometerDebugState debugState() const = 0;

  static std::unique_ptr<BarometerKf> create(const Parameters &parameters);
};

}  // namespace odometry
