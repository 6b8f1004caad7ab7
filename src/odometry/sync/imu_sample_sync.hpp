// IMU sample pairing: turns the separate gyroscope and accelerometer streams
// into one stream of ImuSample records, one per gyroscope sample, each with
// the accelerometer sample nearest in time (taken as it is, no interpolation;
// one accelerometer sample may serve several gyroscope samples).
//
// The gyroscope leads; the accelerometer follows. A stream that stops makes
// the other one's queue trimmed to 2 * imuPairingQueueLength + 500 entries,
// oldest first. All operations lock; any thread may call them. The parameter
// block must outlive the object.
#pragma once

#include <memory>

#include <Eigen/Core>

#include "odometry/sync/sensor_samples.hpp"

namespace odometry {

struct Parameters;

class ImuSampleSync {
 public:
  static std::unique_ptr<ImuSampleSync> create(const Parameters &parameters);
  virtual ~ImuSampleSync();

  // Samples with a non-finite time are dropped with a warning.
  virtual void addAccelerometer(double time, const Eigen::Vector3d &values) = 0;
  virtual void addGyroscope(double time, const Eigen::Vector3d &values) = 0;
  // The next paired record; false when the queues cannot pair yet.
  virtual bool popPaired(ImuSample &out) = 0;
};

}  // namespace odometry
