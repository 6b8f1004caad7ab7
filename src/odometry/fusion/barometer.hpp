// Barometer fusion: barometer samples become altitude samples for the back
// end. Pressure turns into altitude through the barometer state (once it has
// been calibrated against a reference), and the slowly varying bias of that
// altitude is removed by the bias filter, which is fed absolute altitude
// references (GNSS altitudes, the filter's own height, VPS results). The
// result is written into the synchronised sample as barometerBiasKfAltitude
// before the back end sees it.
//
// The control object owns one (built with useAltitude) and calls process for
// every synchronised sample; the EKF session borrows it to reset it and to
// feed references. Runs on the thread that processes synchronised samples,
// under the control mutex; no locks of its own.
#pragma once

#include <memory>
#include <optional>

#include "odometry/sync/synced_sample.hpp"

namespace odometry {

class DebugPublisher;
struct Parameters;

// The part of the barometer fusion that reference sources see.
class BarometerCalibration {
 public:
  // Forgets the bias estimate (a new bias filter) and the pressure
  // calibration; hasReference stays as it was.
  virtual void reset() = 0;
  // An absolute altitude (metres) at `time`. Its variance is that of the
  // mode's update uncertainty (mode 1: the secondary source, period 2 s,
  // barometerUncertaintyB; otherwise period 1 s, barometerUncertaintyA),
  // times `varianceScale` when positive. Only mode 0 calibrates the pressure
  // conversion.
  virtual void addAltitudeReference(double altitude, double time, double varianceScale,
                                    int mode) = 0;
  virtual bool hasReference() const = 0;

 protected:
  ~BarometerCalibration() = default;
};

class Barometer : public BarometerCalibration {
 public:
  virtual ~Barometer();

  // Takes the altitude of s.barometer (through the barometer state, when
  // there is one) or else s.altitude, and writes its bias-corrected form
  // (variance -1) into s.barometerBiasKfAltitude once the bias filter is
  // ready; without a bias filter the altitude passes unchanged.
  virtual void process(SyncedSample &s) = 0;
  // The last bias-corrected altitude.
  virtual std::optional<AltitudeSample> lastCorrectedAltitude() const = 0;
  virtual void setDebugPublisher(DebugPublisher *publisher) = 0;

  // The bias filter is built with useBarometerBiasFilter, the barometer
  // state with useBarometer and useAltitude. The parameters are borrowed and
  // must outlive the object.
  static std::unique_ptr<Barometer> create(const Parameters &parameters);
};

}  // namespace odometry
