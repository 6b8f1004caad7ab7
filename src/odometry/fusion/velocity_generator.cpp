/*
 * Turns timed positions into velocities by finite differences. addPose appends to a time-ordered
 * queue, and generate searches it backwards from the newest record for a partner far enough away;
 * both trim the old end. generate writes only into an empty slot, and a filled one clears the
 * enabled flag, so later calls do nothing until setEnabled(true).
 */
#include "odometry/fusion/velocity_generator.hpp"

#include <deque>

#include "parameters/parameters.hpp"
#include "util/pose_sample.hpp"

namespace odometry {
namespace {

class VelocityGeneratorImpl final : public VelocityGenerator {
 public:
  explicit VelocityGeneratorImpl(const Parameters &parameters)
      : parameters_(parameters),
        horizon_(3 * parameters.odometry.velocityGeneratorWindow +
                 parameters.odometry.maxSideSampleDelay) {}

  void addPose(const slam::PoseSample &sample) override {
    // Strictly increasing times keep each difference d in generate positive.
    if (!poses_.empty() && sample.time <= poses_.back().time) return;
    poses_.push_back({sample.time, sample.position});
    dropOld(sample.time);
  }

  void generate(double time, std::optional<VelocitySample> &velocity) override {
    if (velocity) enabled_ = false;
    if (!enabled_) return;
    dropOld(time);
    if (poses_.size() < 2) return;

    const double spacing = parameters_.odometry.velocityGeneratorWindow;
    const Record &newest = poses_.back();
    // The newest older record at least one spacing back; none when the first
    // record that far back is more than three spacings away.
    for (auto it = poses_.rbegin() + 1; it != poses_.rend(); ++it) {
      // With a spacing of 0.25 s and positions every 0.1 s, d runs 0.1, 0.2, 0.3: the first two
      // are skipped and 0.3 is used. Beyond 0.75 s the search ends, since the remaining records
      // are older still.
      const double d = newest.time - it->time;
      if (d > 3 * spacing) return;
      if (d < spacing) continue;
      VelocitySample generated;
      generated.time = newest.time;
      generated.velocity = (newest.position - it->position) / d;
      generated.covariance = Eigen::Matrix3d::Identity();
      generated.flag = true;
      velocity = generated;
      return;
    }
  }

  void setEnabled(bool enabled) override { enabled_ = enabled; }

 private:
  struct Record {
    double time;
    Eigen::Vector3d position;
  };

  void dropOld(double time) {
    while (!poses_.empty() && time - poses_.front().time > horizon_) poses_.pop_front();
  }

  const Parameters &parameters_;
  const double horizon_;
  bool enabled_ = true;
  // Strictly increasing in time, oldest first.
  std::deque<Record> poses_;
};

}  // namespace

VelocityGenerator::~VelocityGenerator() = default;

std::unique_ptr<VelocityGenerator> VelocityGenerator::create(const Parameters &parameters) {
  return std::make_unique<VelocityGeneratorImpl>(parameters);
}

}  // namespace odometry
