#include "odometry/init/accelerometer_smoother.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include <Eigen/Geometry>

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

// A window whose readings all stay within these limits is taken as free of
// body acceleration, so that a short span already gives gravity: a turn rate
// (rad/s) and a departure of the specific force's norm from gravity (m/s^2)
// well above what a device at rest or in steady motion reads.
constexpr double STEADY_TURN_RATE = 0.1;
constexpr double STEADY_FORCE_DEPARTURE = 0.5;

class AccelerometerSmootherImpl : public AccelerometerSmoother {
 public:
  explicit AccelerometerSmootherImpl(const Parameters &parameters)
      : window_(parameters.odometry.accelerometerSmoothingWindow),
        minSpan_(parameters.odometry.accelerometerSmoothingMinSpan),
        gravity_(parameters.odometry.gravity) {
    const std::vector<double> &fixed = parameters.odometry.initPoseAcceleration;
    if (fixed.size() == 3) fixed_ = Eigen::Vector3d(fixed[0], fixed[1], fixed[2]);
  }

  void clear() override { entries_.clear(); }

  bool isReady(double time) const override {
    if (entries_.empty()) return false;
    const double span = time - entries_.front().time;
    if (span < minSpan_) return false;
    // An accelerating body's mean specific force is gravity plus its mean
    // acceleration: a short span gives gravity only while the body is steady;
    // otherwise a whole window has to average the acceleration out.
    return span >= window_ || isSteady(time);
  }

  void addSample(const SyncedSample &sample) override {
    entries_.push_back({sample.imu.time, sample.imu.accelerometer, sample.imu.gyroscope});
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
    const size_t first = firstInWindow(time);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    if (isSteady(time)) {
      // At rest the body does not turn: the plain sum, which turning the
      // readings with the gyroscope's noise and bias could only blur.
      for (size_t i = first; i < entries_.size(); ++i) sum += entries_[i].acceleration;
      return sum;
    }
    // A body in motion turns within the window: each reading is turned into
    // the newest reading's frame with the gyroscope, so that the mean is the
    // specific force in the frame whose orientation is being initialised.
    Eigen::Matrix3d toNewest = Eigen::Matrix3d::Identity();
    for (size_t i = entries_.size(); i-- > first;) {
      if (i + 1 < entries_.size()) {
        const Entry &e = entries_[i];
        const double dt = entries_[i + 1].time - e.time;
        const Eigen::Vector3d angle = e.gyroscope * dt;
        const double norm = angle.norm();
        if (dt > 0 && norm > 0) {
          toNewest = toNewest * Eigen::AngleAxisd(-norm, angle / norm).toRotationMatrix();
        }
      }
      sum += toNewest * entries_[i].acceleration;
    }
    return sum;
  }

  int size() const override { return static_cast<int>(entries_.size()); }

 private:
  struct Entry {
    double time;
    Eigen::Vector3d acceleration;
    Eigen::Vector3d gyroscope;
  };

  // The first reading less than a window older than `time`; 0 when none is.
  size_t firstInWindow(double time) const {
    size_t first = 0;
    while (first < entries_.size() && !(time - entries_[first].time < window_)) ++first;
    return first == entries_.size() ? 0 : first;
  }

  // Steady: no reading of the window turns faster or senses a specific force
  // further from gravity than the limits.
  bool isSteady(double time) const {
    for (size_t i = firstInWindow(time); i < entries_.size(); ++i) {
      const Entry &e = entries_[i];
      if (e.gyroscope.norm() > STEADY_TURN_RATE ||
          std::abs(e.acceleration.norm() - gravity_) > STEADY_FORCE_DEPARTURE) {
        return false;
      }
    }
    return true;
  }

  double window_;
  double minSpan_;
  double gravity_;
  std::optional<Eigen::Vector3d> fixed_;
  std::vector<Entry> entries_;
};

}  // namespace

std::unique_ptr<AccelerometerSmoother> AccelerometerSmoother::create(const Parameters &parameters) {
  return std::make_unique<AccelerometerSmootherImpl>(parameters);
}

}  // namespace odometry
