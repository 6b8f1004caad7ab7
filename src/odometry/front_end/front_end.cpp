/*
 * Answers timed requests with poses predicted from IMU samples on top of the newest applied
 * back-end output. Requests wait in a heap ordered by IMU time; samples, back-end outputs and,
 * once there is a base, requests all lead to update(), which first applies the back-end outputs
 * that are due and then tries the earliest request. apply() answers requests older than the new
 * output from the old base before it moves the base, and emit() queues each result for
 * popOutput(). Where both locks are held, inputLock_ is taken before outputLock_; keep that order
 * to avoid deadlock.
 */
#include "odometry/front_end/front_end.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "odometry/front_end/imu_predictor.hpp"
#include "odometry/output/output.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

constexpr double FRONT_END_FAR_PAST = -1e100;

struct FrontEndTrigger {
  // IMU clock; the heap key.
  double time = 0;
  // As requested (frame triggers: the camera clock).
  double requestedTime = 0;
  // Frame number, the caller's tag, or -1 for IMU-sample triggers.
  int tag = 0;
};

// The standard heap functions put the largest element in front, so comparing with greater-than
// puts the earliest time there. The order of equal times is unspecified.
struct LaterFrontEndTriggerFirst {
  bool operator()(const FrontEndTrigger &a, const FrontEndTrigger &b) const {
    return a.time > b.time;
  }
};

class FrontEndImpl final : public FrontEnd {
 public:
  explicit FrontEndImpl(const Parameters &parameters)
      : parameters_(parameters), predictor_(parameters_.odometry.gravity) {}

  void addImu(const ImuSample &sample) override {
    std::lock_guard<std::mutex> lock(inputLock_);
    latestImuTime_ = std::max(latestImuTime_, sample.time);
    predictor_.addSample(sample);
    update();
  }

  void addBackEndOutput(const Output &output) override {
    std::lock_guard<std::mutex> lock(inputLock_);
    backEndOutputs_.push_back(output);
    update();
  }

  // Until the next back-end output is applied there is no base, so new requests are dropped.
  // Requests already in the heap stay, and apply() then removes those older than that output.
  void markTrackingLost() override {
    std::lock_guard<std::mutex> inputLock(inputLock_);
    std::lock_guard<std::mutex> outputLock(outputLock_);
    // Before the first result there is nothing to repeat, so the call changes nothing and the base
    // stays.
    if (!hasEmitted_) return;
    hasBase_ = false;
    // Results not yet collected are discarded, so the next one popped is the loss report.
    outputQueue_.clear();
    Output lost = lastEmitted_;
    lost.trackingState = 3;
    outputQueue_.push_back(std::move(lost));
  }

  void setTimeShift(double seconds) override {
    std::lock_guard<std::mutex> lock(inputLock_);
    timeShift_ = seconds;
  }

  // The shift is applied once, on entry: a frame at 20.00 with a shift of 0.01 is queued at 19.99
  // and answered with time 20.00. A later setTimeShift() does not move queued requests.
  void addFrameTrigger(double frameTime, int frameNumber) override {
    std::lock_guard<std::mutex> lock(inputLock_);
    schedule(FrontEndTrigger{frameTime - timeShift_, frameTime, frameNumber});
  }

  void addTrigger(double time, int tag) override {
    std::lock_guard<std::mutex> lock(inputLock_);
    schedule(FrontEndTrigger{time, time, tag});
  }

  // Takes only outputLock_, so a reader does not wait for a prediction in progress. When the queue
  // is empty, output is left untouched.
  bool popOutput(Output &output) override {
    std::lock_guard<std::mutex> lock(outputLock_);
    if (outputQueue_.empty()) return false;
    output = std::move(outputQueue_.front());
    outputQueue_.pop_front();
    return true;
  }

 private:
  // The rest runs under inputLock_.

  void schedule(const FrontEndTrigger &entry) {
    if (!hasBase_) return;
    latestTriggerTime_ = std::max(latestTriggerTime_, entry.time);
    triggers_.push_back(entry);
    std::push_heap(triggers_.begin(), triggers_.end(), LaterFrontEndTriggerFirst());
    update();
  }

  void popTrigger() {
    std::pop_heap(triggers_.begin(), triggers_.end(), LaterFrontEndTriggerFirst());
    triggers_.pop_back();
  }

  void update() {
    const double delay = parameters_.odometry.frontEndFrameDelay;
    // With a delay of 0.05, an output at 5.00 is applied once IMU time is past 5.05. Before the
    // first sample the far-past start value keeps this false.
    while (!backEndOutputs_.empty() && latestImuTime_ - delay > backEndOutputs_.front().time) {
      apply(backEndOutputs_.front());
      backEndOutputs_.pop_front();
    }
    if (!hasBase_) return;
    // One output per input event at most: the rest wait for the next one.
    if (!triggers_.empty() && triggers_.front().time <= latestTriggerTime_) {
      // A false result is ignored here: the request stays in front and the next input event tries
      // it again.
      emit();
    } else {
      predictor_.advance(latestTriggerTime_);
    }
  }

  void apply(const Output &out) {
    // Read before the loop below, because emit() changes lastEmittedTriggerTime_.
    const bool wasEmitting = lastEmittedTriggerTime_ >= 0;
    // Without a base the limit is the new output's own time, so the loop below finds nothing to
    // answer and emit() is not reached before baseOutput_ is set.
    const double baseTime = hasBase_ ? baseOutput_.time : out.time;
    // The heap keeps its order when entries are removed through pops only.
    std::vector<FrontEndTrigger> kept;
    for (const FrontEndTrigger &entry : triggers_) {
      if (!(entry.time < baseTime)) kept.push_back(entry);
    }
    triggers_ = std::move(kept);
    std::make_heap(triggers_.begin(), triggers_.end(), LaterFrontEndTriggerFirst());

    // With the base at 10.0 and the new output at 10.1, a request at 9.9 is already gone, one at
    // 10.05 is answered from the old base, and one at 10.2 waits for the new base. Each pass
    // removes one request, through emit() or popTrigger(), so the loop ends.
    while (!triggers_.empty() && triggers_.front().time < out.time) {
      if (triggers_.front().time < lastEmittedTriggerTime_) {
        util::logWarn("unexpected trigger time, discarding");
        popTrigger();
      } else if (!emit()) {
        util::logWarn("discarding trigger %.6f", triggers_.front().time);
        popTrigger();
      }
    }

    double blendDuration = 0;
    if (parameters_.odometry.frontEndUseFrameInterval && wasEmitting) {
      // Outputs 0.1 s apart with a scale of 2 give 0.05 s. This must be computed before
      // baseOutput_ is replaced.
      blendDuration = (out.time - baseOutput_.time) / parameters_.odometry.frontEndIntervalScale;
    }
    predictor_.rebase(out, blendDuration, parameters_.odometry.frontEndMotionLimit);
    baseOutput_ = out;
    hasBase_ = true;
  }

  // Answers the earliest request; false (the request stays) when the IMU
  // data does not reach it yet.
  bool emit() {
    // A copy, since popTrigger() below removes the heap's front element while entry is still
    // needed.
    const FrontEndTrigger entry = triggers_.front();
    const PredictedState s = predictor_.predict(entry.time);
    if (!s.valid() || entry.time > latestImuTime_) return false;

    Output output = baseOutput_;
    output.time = entry.requestedTime;
    output.tag = entry.tag;
    output.setPosition(s.position);
    output.setOrientation(s.orientation);
    output.setVelocity(s.velocity);
    output.angularVelocity = s.angularVelocity.cast<float>();
    output.acceleration = s.acceleration.cast<float>();

    // Own copies: outputs already handed on must not change.
    if (parameters_.odometry.frontEndImu && output.poseTrail && !output.poseTrail->empty()) {
      auto trail = std::make_shared<Output::PoseTrail>(*output.poseTrail);
      double trailTime = entry.requestedTime + timeShift_;
      // Keeps the newest pose from being dated before the one behind it.
      if (trail->size() >= 2) trailTime = std::max(trailTime, (*trail)[1].time);
      Output::PoseTrailPose &newest = (*trail)[0];
      newest.time = trailTime;
      newest.frameNumber = -1;
      newest.position = s.position;
      newest.orientation = s.orientation;
      output.poseTrail = std::move(trail);
    }
    if (output.pointCloud) {
      auto points = std::make_shared<std::vector<PointFeature>>(*output.pointCloud);
      for (PointFeature &point : *points) {
        point.pixelX = -1;
        point.pixelY = -1;
      }
      output.pointCloud = std::move(points);
    }

    lastEmittedTriggerTime_ = entry.time;
    popTrigger();

    std::lock_guard<std::mutex> lock(outputLock_);
    lastEmitted_ = output;
    hasEmitted_ = true;
    outputQueue_.push_back(std::move(output));
    return true;
  }

  // Must stay declared before predictor_, whose initialiser reads it.
  const Parameters parameters_;
  ImuPredictor predictor_;
  // Min-heap on time.
  std::vector<FrontEndTrigger> triggers_;
  double latestImuTime_ = FRONT_END_FAR_PAST;
  double latestTriggerTime_ = FRONT_END_FAR_PAST;
  double lastEmittedTriggerTime_ = FRONT_END_FAR_PAST;
  double timeShift_ = 0;
  Output baseOutput_;
  std::deque<Output> backEndOutputs_;
  bool hasBase_ = false;
  std::mutex inputLock_;

  // Under outputLock_.
  std::deque<Output> outputQueue_;
  bool hasEmitted_ = false;
  Output lastEmitted_;
  std::mutex outputLock_;
};

}  // namespace

FrontEnd::~FrontEnd() = default;

std::unique_ptr<FrontEnd> FrontEnd::create(const Parameters &parameters) {
  return std::make_unique<FrontEndImpl>(parameters);
}

}  // namespace odometry
