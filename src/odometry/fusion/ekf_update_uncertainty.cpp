/*
 * Inflates a measurement's variance when queries follow each other faster than a nominal period,
 * keeping only the time of the previous query.
 */
#include "odometry/fusion/ekf_update_uncertainty.hpp"

#include <algorithm>
#include <limits>

namespace odometry {
namespace {

// Smallest interval counted, so that repeated times give a large finite variance.
constexpr double MIN_INTERVAL_SECONDS = 1e-5;

class EkfUpdateUncertaintyImpl final : public EkfUpdateUncertainty {
 public:
  EkfUpdateUncertaintyImpl(double period, double baseVariance)
      : base_(baseVariance), period_(period) {}

  double uncertainty(double t) override {
    const double dt = t - previous_;
    previous_ = t;
    if (dt >= period_) return base_;
    // With period 1 and base variance 4, a query 0.25 s after the last gives 16. A repeated or
    // earlier time is clamped to the smallest interval and gives 400000.
    return base_ * period_ / std::max(MIN_INTERVAL_SECONDS, dt);
  }

 private:
  const double base_;
  const double period_;
  // Minus infinity makes the first interval infinite, so the first query returns the base
  // variance.
  double previous_ = -std::numeric_limits<double>::infinity();
};

}  // namespace

EkfUpdateUncertainty::~EkfUpdateUncertainty() = default;

std::unique_ptr<EkfUpdateUncertainty> EkfUpdateUncertainty::create(double period,
                                                                   double baseVariance) {
  return std::make_unique<EkfUpdateUncertaintyImpl>(period, baseVariance);
}

}  // namespace odometry
