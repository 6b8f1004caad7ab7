// Holds back short bursts of gyroscope or accelerometer samples that jump
// away from the last accepted value and drops them when the signal returns;
// a jump that persists past the held-sample limit is let through.
//
// Output keeps input order and waits while a possible anomaly is unresolved.
// No lock of its own: one thread at a time feeds and drains a filter.
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Core>

namespace odometry {

class ImuAnomalyFilter {
 public:
  // threshold: the size of a jump (rad/s or m/s^2) above which a sample is
  // suspicious; maxHeld: the suspicious samples held before a jump counts as real.
  static std::unique_ptr<ImuAnomalyFilter> create(double threshold, uint64_t maxHeld);
  virtual ~ImuAnomalyFilter();
  virtual void addSample(double time, const Eigen::Vector3d &value) = 0;
  // The oldest accepted sample; false while none is ready or one is held.
  virtual bool nextSample(double &time, Eigen::Vector3d &value) = 0;
};

}  // namespace odometry
