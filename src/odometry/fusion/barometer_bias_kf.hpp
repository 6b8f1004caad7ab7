// One-state Kalman filter over the barometer bias (barometric altitude minus
// true altitude). Barometric altitudes are buffered (at most 20 per second,
// for maxSideSampleDelay seconds); each reference altitude is paired with the
// buffered altitude nearest in time, within maxSideSampleDelay, and updates
// the bias. The first pairing sets the bias and makes the filter ready; until
// then the last reference is tried again after every new barometric altitude.
// Variances held are the physical ones times 100, as in BarometerKf.
//
// Owned by the barometer fusion, which recreates it on reset; the parameters
// are borrowed. Runs on the session's thread; no locks.
#pragma once

#include <memory>

#include "odometry/fusion/barometer_debug_state.hpp"
#include "odometry/sync/sensor_samples.hpp"

namespace odometry {

struct Parameters;

class BarometerBiasKf {
 public:
  virtual ~BarometerBiasKf();

  // Grows the bias variance by dt² times the process noise.
  virtual void predict(double time) = 0;
  // Chi-square gated when barometerBiasGateFactor > 0.
  virtual void addReference(const AltitudeSample &sample) = 0;
  virtual void addBarometerAltitude(const AltitudeSample &sample) = 0;
  // Subtracts the bias estimate once ready.
  virtual bool correct(double &altitude) const = 0;
  virtual bool isReady() const = 0;
  virtual BarometerDebugState debugState() const = 0;

  static std::unique_ptr<BarometerBiasKf> create(const Parameters &parameters);
};

}  // namespace odometry
