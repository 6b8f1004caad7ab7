/*
 * Sorts incoming samples into an accepted queue and a held queue by their distance from a
 * reference, the last accepted sample. Held samples are later either discarded or moved to the
 * accepted queue, and the reader gets nothing until that is decided.
 */
#include "odometry/fusion/imu_anomaly_filter.hpp"

#include <deque>

namespace odometry {
namespace {

struct ImuVectorSample {
  double time = 0;
  Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

class ImuAnomalyFilterImpl final : public ImuAnomalyFilter {
 public:
  ImuAnomalyFilterImpl(double threshold, uint64_t maxHeld)
      : thresholdSquared_(threshold * threshold), maxHeld_(maxHeld) {}

  void addSample(double time, const Eigen::Vector3d &value) override {
    const ImuVectorSample sample{time, value};
    // Deviation is measured against the last accepted sample, never a held one.
    if (hasReference_ && (value - reference_.value).squaredNorm() > thresholdSquared_) {
      // With maxHeld 2, two jumping samples are held and the third releases all three, oldest
      // first. With maxHeld 0 a jump is accepted at once.
      if (heldSamples_.size() >= maxHeld_) {
        // The jump persisted: it is real.
        acceptedSamples_.insert(acceptedSamples_.end(), heldSamples_.begin(), heldSamples_.end());
        heldSamples_.clear();
        acceptedSamples_.push_back(sample);
      } else {
        heldSamples_.push_back(sample);
      }
    } else {
      // The signal returned: the held samples were an anomaly.
      heldSamples_.clear();
      acceptedSamples_.push_back(sample);
    }
    if (heldSamples_.empty()) {
      // The reference stays put while samples are held. After a persistent jump it moves to the
      // new level, so the following samples are compared with that.
      reference_ = sample;
      hasReference_ = true;
    }
  }

  bool nextSample(double &time, Eigen::Vector3d &value) override {
    // Samples accepted before the jump also wait here until the held queue is empty.
    if (!heldSamples_.empty() || acceptedSamples_.empty()) return false;
    time = acceptedSamples_.front().time;
    value = acceptedSamples_.front().value;
    acceptedSamples_.pop_front();
    return true;
  }

 private:
  const double thresholdSquared_;
  const uint64_t maxHeld_;
  ImuVectorSample reference_;
  bool hasReference_ = false;
  std::deque<ImuVectorSample> acceptedSamples_;
  std::deque<ImuVectorSample> heldSamples_;
};

}  // namespace

ImuAnomalyFilter::~ImuAnomalyFilter() = default;

std::unique_ptr<ImuAnomalyFilter> ImuAnomalyFilter::create(double threshold, uint64_t maxHeld) {
  return std::make_unique<ImuAnomalyFilterImpl>(threshold, maxHeld);
}

}  // namespace odometry
