// Velocity pseudo-measurements from external positions: when the application
// gives poses but no velocity, the generator differences two stored pose
// positions about velocityGeneratorWindow seconds apart and fills the
// synchronised sample's velocity slot with the result, which the session then
// applies as an ordinary velocity update. The first synchronised sample that
// carries a real velocity input switches it off for the rest of the run.
//
// Owned by the odometry session; the parameters are borrowed and must outlive
// it. Runs on the session's thread; takes no locks.
#pragma once

#include <memory>
#include <optional>

#include "odometry/sync/sensor_samples.hpp"

namespace slam {
struct PoseSample;
}

namespace odometry {

struct Parameters;

class VelocityGenerator {
 public:
  virtual ~VelocityGenerator();

  // Stores the sample's time and position. A time not after the newest stored
  // one is ignored; records older than the horizon (3 x window + the maximum
  // side-sample delay) before it are dropped.
  virtual void addPose(const slam::PoseSample &sample) = 0;
  // A filled slot (a real velocity input) disables the generator for good.
  // Otherwise, while enabled, fills the slot from the newest stored position
  // and the newest older one at least a window and at most three windows
  // before it: velocity = difference / time difference, identity covariance,
  // generated flag set, time = the newest record's.
  virtual void generate(double time, std::optional<VelocitySample> &velocity) = 0;
  virtual void setEnabled(bool enabled) = 0;

  static std::unique_ptr<VelocityGenerator> create(const Parameters &parameters);
};

}  // namespace odometry
