// Variance of a repeated EKF measurement scaled by its arrival rate: samples
// that come faster than the nominal period carry no more information per
// second than samples at that period.
#pragma once

#include <memory>

namespace odometry {

class EkfUpdateUncertainty {
 public:
  // period in seconds.
  static std::unique_ptr<EkfUpdateUncertainty> create(double period, double baseVariance);
  virtual ~EkfUpdateUncertainty();
  // The variance of a measurement at time t: base when t is at least a period
  // after the previous query (or for the first query), else
  // base * period / max(1e-5, t - previous). Remembers t.
  virtual double uncertainty(double t) = 0;
};

}  // namespace odometry
