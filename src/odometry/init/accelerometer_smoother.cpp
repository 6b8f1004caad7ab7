#include "odometry/init/accelerometer_smoother.hpp"

#include <optional>
#include <vector>

#include "odometry/sync/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/static_tables.hpp"

namespace odometry {

AccelerometerSmoother::~AccelerometerSmoother() = default;

namespace {

// Trimming only starts above this many readings, so a short window costs
// nothing per sample.
constexpr size_t TRIM_ABOVE = 2000;

class AccelerometerSmootherImpl : public AccelerometerSmoother {
 public:
  explicit AccelerometerSmootherImpl(const Parameters &parameters)
      : window_(parameters.odometry.accelerometerSmoothingWindow),
        minSpan_(parameters.odometry.accelerometerSmoothingMinSpan) {
    const std::vector<double> &fixed = parameters.odometry.initPoseAcceleration;
    if (fixed.size() == 3) fixed_ = Eigen::Vector3d(fixed[0], fixed[1], fixed[2]);
  }

  void clear() override { entries_.clear(); }

  bool isReady(double time) const override {
    return !entries_.empty() && time - entries_.front().time >= minSpan_;
  }

  void addSample(const SyncedSample &sample) override {
    entries_.push_back({sample.imu.time, sample.imu.accelerometer});
    if (entries_.size() <= TRIM_ABOVE) return;
    const double now = sample.imu.time;
    size_t first = 0;
    while (first < entries_.size() && !(now - entries_[first].time < window_)) ++first;
    // Nothing inside the window: keep everything.
    if (first < entries_.size()) entries_.erase(entries_.begin(), entries_.begin() + first);
  }

  Eigen::Vector3d acceleration(double time, bool allowFixed) const override {
    if (fixed_ && allowFixed) {
      util::logWarn("%s: -initPoseAcceleration=[%.2f, %.2f, %.2f]", util::vioInitLogTag,
                    fixed_->x(), fixed_->y(), fixed_->z());
      return *fixed_;
    }
    size_t first = 0;
    while (first < entries_.size() && !(time - entries_[first].time < window_)) ++first;
    if (first == entries_.size()) first = 0;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (size_t i = first; i < entries_.size(); ++i) sum += entries_[i].acceleration;
    return sum;
  }

  int size() const override { return static_cast<int>(entries_.size()); }

 private:
  struct Entry {
    double time;
    Eigen::Vector3d acceleration;
  };

  double window_;
  double minSpan_;
  std::optional<Eigen::Vector3d> fixed_;
  std::vector<Entry> entries_;
};

}  // namespace

std::unique_ptr<AccelerometerSmoother> AccelerometerSmoother::create(const Parameters &parameters) {
  return std::make_unique<AccelerometerSmootherImpl>(parameters);
}

}  // namespace odometry
