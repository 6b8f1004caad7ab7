// Records of the single sensor samples that the synchroniser queues and
// releases. Every record starts with its time in seconds; vectors are as the
// caller gave them (IMU frame for the inertial and magnetometer values).
#pragma once

#include <optional>

#include <Eigen/Core>

namespace odometry {

// A gyroscope sample paired with the accelerometer sample nearest in time.
struct ImuSample {
  // Time of the gyroscope sample, and of the whole record.
  double time = 0;
  double accelerometerTime = 0;
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
};

struct BarometerSample {
  double time = 0;
  double pressureHectopascals = 0;
  std::optional<double> temperatureKelvins;
};

struct MagnetometerSample {
  double time = 0;
  Eigen::Vector3d values = Eigen::Vector3d::Zero();
  // The world magnetic field last given when the sample was queued (zero
  // before the first).
  Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();
};

struct AltitudeSample {
  double time = 0;
  // Metres.
  float altitude = 0;
  // 0 when the caller gave none.
  double variance = 0;
};

struct HeadingSample {
  double time = 0;
  // Compass degrees, clockwise from north.
  float heading = 0;
};

struct VelocitySample {
  double time = 0;
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  // Set for velocities the odometry generates itself, never for inputs.
  bool flag = false;
};

struct SpeedSample {
  double time = 0;
  double speed = 0;
  // -1 when unknown.
  double variance = -1;
};

}  // namespace odometry
