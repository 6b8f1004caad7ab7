/*
 * Shows the borrowed take-off trail through the VioAdapter interface without copying it, so a
 * reader sees the states of the latest rebuild. The indexed accessors answer for an empty trail
 * themselves and otherwise go through `entry`, which converts the index and checks its range.
 */
#include <stdexcept>

#include "odometry/init/take_off_init.hpp"
#include "odometry/tracking/vio_adapter.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

class Visualizer : public VioAdapter {
 public:
  explicit Visualizer(const std::vector<TakeOffInit::TrailState> &trail) : trail_(trail) {}

  bool isTracking() const override { return !trail_.empty(); }

  bool landmarkPosition(int, bool, double, double, double, Eigen::Vector3d &) const override {
    // The take-off trail has no landmarks.
    QUORVEX_ASSERT(false);
    return false;
  }

  Eigen::Vector3d velocity() const override {
    return trail_.empty() ? Eigen::Vector3d::Zero() : trail_.back().velocity;
  }

  // Leaves out the newest entry, which index -1 reads: three entries give 2, and the valid indices
  // are -1, 0 and 1.
  int trailSize() const override {
    return trail_.empty() ? 0 : static_cast<int>(trail_.size()) - 1;
  }

  Eigen::Vector3d trailPosition(int index) const override {
    return trail_.empty() ? Eigen::Vector3d::Zero() : entry(index).position;
  }

  Eigen::Vector4d trailOrientation(int index) const override {
    return trail_.empty() ? Eigen::Vector4d(1, 0, 0, 0) : entry(index).orientation;
  }

  double trailTime(int index) const override { return trail_.empty() ? -1.0 : entry(index).time; }

  double trailInputTime(int) const override {
    // The take-off frames keep no input times.
    QUORVEX_ASSERT(false);
    return 0;
  }

  int trailFrameNumber(int index) const override {
    return trail_.empty() ? 0 : entry(index).frameNumber;
  }

 private:
  // The trail is oldest first: -1 is its last entry, k the one k + 1 before.
  const TakeOffInit::TrailState &entry(int index) const {
    // The size turns signed before the subtraction, so too large an index gives a negative
    // position instead of wrapping. With three entries, -1 maps to 2, 1 to 0, and 2 to -1, which
    // throws.
    const long position = static_cast<long>(trail_.size()) - 2 - index;
    if (index < -1 || position < 0) {
      throw std::out_of_range("take-off trail index out of range");
    }
    return trail_[static_cast<size_t>(position)];
  }

  const std::vector<TakeOffInit::TrailState> &trail_;
};

}  // namespace

std::unique_ptr<VioAdapter> createTakeOffTrailAdapter(
    const std::vector<TakeOffInit::TrailState> &trail) {
  return std::make_unique<Visualizer>(trail);
}

}  // namespace odometry
