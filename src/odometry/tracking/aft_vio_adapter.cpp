/*
 * Answers pose, trail and landmark queries from one stored output, so a query reflects whichever
 * of setOutput and setPredictedPose ran last. setOutput replaces the stored output and, when it
 * carries a point list, rebuilds the landmark map. setPredictedPose then overwrites the latest
 * pose and swaps in a one-entry trail, which lasts until the next setOutput.
 */
#include "odometry/tracking/aft_vio_adapter.hpp"

#include <map>
#include <stdexcept>

#include "odometry/output/output.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// Internal tracking state of an output that has a usable pose.
constexpr int TRACKING_STATE = 2;

class AftVioAdapterImpl : public AftVioAdapter {
 public:
  AftVioAdapterImpl() : predictionTrail_(std::make_shared<Output::PoseTrail>()) {}

  bool isTracking() const override { return lastOutput_.trackingState == TRACKING_STATE; }

  Eigen::Vector3d velocity() const override { return lastOutput_.velocity(); }

  int trailSize() const override {
    return isTracking() ? static_cast<int>(lastOutput_.poseTrailSize()) : 0;
  }

  Eigen::Vector3d trailPosition(int index) const override {
    return readsTrail(index) ? trailEntry(index).position : lastOutput_.pose.position;
  }

  Eigen::Vector4d trailOrientation(int index) const override {
    return readsTrail(index) ? trailEntry(index).orientation : lastOutput_.pose.orientation;
  }

  // The fallback is the output's own time, which setPredictedPose moves together with the pose.
  double trailTime(int index) const override {
    return readsTrail(index) ? trailEntry(index).time : lastOutput_.time;
  }

  double trailInputTime(int) const override {
    // The factor-graph outputs keep no input times.
    QUORVEX_ASSERT(false);
    return 0;
  }

  int trailFrameNumber(int index) const override {
    return readsTrail(index) ? trailEntry(index).frameNumber : lastOutput_.pose.frameNumber;
  }

  bool landmarkPosition(int trackId, bool, double, double, double,
                        Eigen::Vector3d &worldPoint) const override {
    // On an unknown id, worldPoint keeps the caller's value.
    const auto found = landmarks_.find(trackId);
    if (found == landmarks_.end()) return false;
    worldPoint = found->second.position;
    return true;
  }

  void setPredictedPose(double time, const Eigen::Vector3d &position,
                        const Eigen::Vector4d &orientation) override {
    // Only this adapter holds the prediction trail, so it may be refilled.
    predictionTrail_->clear();
    // Must come before the pose is overwritten: with an estimate at 10.00 s and a prediction for
    // 10.03 s, index 0 then reads the estimate and -1 the prediction. Velocity, tracking state and
    // the pose's frame number stay those of the last output.
    predictionTrail_->push_back(lastOutput_.pose);
    lastOutput_.pose.position = position;
    lastOutput_.pose.orientation = orientation;
    lastOutput_.poseTrail = predictionTrail_;
    lastOutput_.time = time;
  }

  void setOutput(const Output &output) override {
    lastOutput_ = output;
    // A null list keeps the old landmarks, while an empty one clears them.
    if (!output.pointCloud) return;
    landmarks_.clear();
    for (const PointFeature &point : *output.pointCloud) {
      // If an id occurs twice, the later point wins.
      if (point.id >= 0) landmarks_[point.id] = point;
    }
  }

 private:
  // Every index but -1 reads the trail while it has entries.
  bool readsTrail(int index) const {
    return index != -1 && lastOutput_.poseTrail && !lastOutput_.poseTrail->empty();
  }

  const Output::PoseTrailPose &trailEntry(int index) const {
    // Reached for -2 and below, since readsTrail excludes only -1.
    if (index < 0) throw std::out_of_range("trail index");
    return lastOutput_.poseTrail->at(static_cast<std::size_t>(index));
  }

  Output lastOutput_;
  std::shared_ptr<Output::PoseTrail> predictionTrail_;
  std::map<int, PointFeature> landmarks_;
};

}  // namespace

std::unique_ptr<AftVioAdapter> AftVioAdapter::create(const Parameters &) {
  return std::make_unique<AftVioAdapterImpl>();
}

}  // namespace odometry
