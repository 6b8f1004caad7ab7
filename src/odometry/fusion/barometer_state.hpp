// Barometric altitude: pressure readings become altitudes with the barometric
// formula once the state has been calibrated against a reference altitude
// (a pressure sample within maxSideSampleDelay of the reference). A later
// reference recalibrates only when it comes more than 5 s after the previous
// calibration.
//
// Owned by the barometer fusion; keeps a copy of the parameters it reads and
// borrows the debug publisher. Runs on the session's thread; no locks.
#pragma once

#include <memory>
#include <optional>

#include "odometry/sync/sensor_samples.hpp"

namespace odometry {

class DebugPublisher;
struct Parameters;

class BarometerState {
 public:
  virtual ~BarometerState();

  // Once calibrated: the altitude of the sample's pressure (variance 0);
  // nothing before. The last temperature given is kept and used for the
  // next calibration (288.15 K while none was given).
  virtual std::optional<AltitudeSample> addSample(const BarometerSample &sample) = 0;
  // Altitude in metres at `time`.
  virtual void setReference(double altitude, double time) = 0;
  virtual bool isCalibrated() const = 0;
  // Uncalibrated again; the temperature is kept.
  virtual void resetCalibration() = 0;
  virtual void setDebugPublisher(DebugPublisher *publisher) = 0;

  static std::unique_ptr<BarometerState> create(const Parameters &parameters);
};

}  // namespace odometry
