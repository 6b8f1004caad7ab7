// One synchronised input bundle: an IMU sample with everything the
// synchroniser releases together with it. The pose samples and triggers
// released with it travel beside it (see sample_sync.hpp).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/sync/sensor_samples.hpp"

namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

// A magnetometer sample turned into the IMU frame by the control object.
struct ProcessedMagnetometerSample {
  double time = 0;
  Eigen::Vector3d values = Eigen::Vector3d::Zero();
  double declinationDegrees = 0;
  Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();
};

struct SyncedSample {
  // Always set: the oldest queued IMU sample.
  ImuSample imu;
  // The frame set nearest to imu.time, its time moved to the IMU clock; null
  // for most records.
  std::shared_ptr<tracker::FrameSet> frameSet;
  std::optional<BarometerSample> barometer;
  std::optional<MagnetometerSample> magnetometer;
  std::optional<AltitudeSample> altitude;
  std::optional<HeadingSample> heading;
  std::optional<VelocitySample> velocity;
  std::optional<SpeedSample> speed;
  // Only with a frame set: the lidar scans of the 3 s before imu.time.
  std::vector<std::shared_ptr<util::LidarSample>> lidar;
  // Filled by the barometer fusion, never by the synchroniser.
  std::optional<AltitudeSample> barometerBiasKfAltitude;
  // Filled by the control object from `magnetometer`, never by the synchroniser.
  std::optional<ProcessedMagnetometerSample> processedMagnetometer;
};

}  // namespace odometry
