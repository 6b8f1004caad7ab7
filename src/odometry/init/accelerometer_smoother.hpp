// The averaged accelerometer reading from which the VIO initialisation takes
// the direction of gravity.
//
// Readings are kept oldest first; the sum over the last
// accelerometerSmoothingWindow seconds stands for the mean (only its
// direction is used). A body at rest is ready after a short span; one in
// motion only after a whole window, whose readings are then turned into the
// newest reading's frame with the gyroscope. With initPoseAcceleration of
// exactly three values that vector is reported instead, with a warning on
// every such report. Owned by the VIO initialisation; the parameters are
// borrowed. No locking.
#pragma once

#include <memory>

#include <Eigen/Core>

namespace odometry {

struct Parameters;
struct SyncedSample;

class AccelerometerSmoother {
 public:
  virtual ~AccelerometerSmoother();
  virtual void clear() = 0;
  // Not empty, the oldest reading at least accelerometerSmoothingMinSpan
  // before `time`, and either a whole window of readings or a steady body
  // (no reading of the window turns or accelerates noticeably): a short span
  // of an accelerating body would give a tilted gravity.
  virtual bool isReady(double time) const = 0;
  // Appends the sample's time, accelerometer and gyroscope readings. Above
  // 2000 readings the ones older than the window are dropped.
  virtual void addSample(const SyncedSample &sample) = 0;
  // The sum of the readings within the window before `time` (of all readings
  // when none is), each turned into the newest reading's frame unless the
  // body is steady; or the fixed vector when one is configured and allowFixed.
  virtual Eigen::Vector3d acceleration(double time, bool allowFixed) const = 0;
  // Number of readings kept.
  virtual int size() const = 0;

  static std::unique_ptr<AccelerometerSmoother> create(const Parameters &parameters);
};

}  // namespace odometry
