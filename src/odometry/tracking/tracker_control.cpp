/*
 * Takes one frame set at a time through a feature tracker and reports its tracks, stillness and
 * frame interval. apply fills trackingFrames_ first, because the overlaps, the pose prior, the
 * descriptor tracker and the stationarity check read it. It then lends one flow predictor to
 * trackDescriptors or trackFlow and feeds the resulting tracks to stationarity_. Both trackers are
 * created on first use, so overlapRects_ has to exist by then, and a debug interface set earlier
 * is connected at that moment.
 */
#include "odometry/tracking/tracker_control.hpp"

#include "odometry/tracking/flow_prediction.hpp"
#include "odometry/tracking/optical_flow_predictor_callbacks.hpp"
#include "odometry/tracking/visual_stationarity.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "tracker/tracking/descriptor_tracker.hpp"
#include "tracker/tracking/ransac_result.hpp"
#include "tracker/tracking/tracker.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// Odometry mode of the descriptor tracker.
constexpr int DESCRIPTOR_TRACKER_MODE = 1;

class TrackerControlImpl : public TrackerControl {
 public:
  explicit TrackerControlImpl(const Parameters &parameters)
      : parameters_(parameters), stationarity_(parameters) {}

  void apply(const OpticalFlowPredictorCallbacks &callbacks,
             const std::shared_ptr<tracker::FrameSet> &frameSet, const Input &input,
             Output &output) override {
    QUORVEX_ASSERT(frameSet != nullptr);
    output.clear();
    frameSet->getTrackingFrames(trackingFrames_);
    // Made once and not replaced afterwards, since the trackers hold on to this vector.
    if (!overlapRects_) overlapRects_ = makeOverlapRects();
    tracker::TrackerVisualization *visualization = frameSet->visualization.get();
    if (visualization != nullptr) visualization->cameraOverlaps = overlapRects_;

    // The predictor points at prediction, and the trackers are lent the predictor for one process
    // call. Both objects end with apply, so a tracker must not keep either.
    const FlowPrediction prediction(callbacks, parameters_, input.hasAltitude, input.altitude);
    const tracker::FlowPredictor predictor = prediction.function();

    if (frameSet->extraListMode() != 0) {
      trackDescriptors(*frameSet, predictor, output);
    } else {
      trackFlow(callbacks, frameSet, predictor, output);
    }
    if (visualization != nullptr) {
      // Appended rather than assigned, so tracks already in the visualization stay.
      visualization->tracks.insert(visualization->tracks.end(), output.tracks.begin(),
                                   output.tracks.end());
    }

    // Has to follow the tracking, since stillness is judged from this frame set's tracks. It works
    // on the frame set's time, while the interval below is taken from inputTime.
    const VisualStationarity::Result still =
        stationarity_.update(output.tracks, trackingFrames_, frameSet->time);
    output.visualStationarity = still.status;
    output.visuallyStationary = still.stationary;
    // previousInputTime_ starts at 0, so without firstFrame_ the first interval would be the whole
    // input time. Input times 12.50 and 12.55 give 0 and then 0.05. If a tracker throws, these
    // lines are not reached and the next interval counts from the last completed frame set.
    output.frameInterval = firstFrame_ ? 0.0 : frameSet->inputTime - previousInputTime_;
    previousInputTime_ = frameSet->inputTime;
    firstFrame_ = false;
  }

  void discardTrack(int trackId) override {
    if (tracker_) tracker_->dropTrack(trackId);
  }

  void resetStationarity() override { stationarity_.reset(); }

  void setDebugPublisher(DebugAPI *debugApi) override {
    debugApi_ = debugApi;
    if (tracker_) tracker_->connectDebugAPI(debugApi);
    if (descriptorTracker_) descriptorTracker_->connectDebugAPI(debugApi);
  }

 private:
  std::shared_ptr<std::vector<tracker::OverlapRect>> makeOverlapRects() {
    tracker::FrameSet::getOverlappingFramePairs(trackingFrames_, overlaps_);
    auto rects = std::make_shared<std::vector<tracker::OverlapRect>>();
    for (const tracker::FrameOverlap &o : overlaps_) {
      rects->push_back({o.frameIndex, o.otherFrameIndex, o.x0, o.y0, o.x1, o.y1});
    }
    return rects;
  }

  void trackDescriptors(const tracker::FrameSet &frameSet, const tracker::FlowPredictor &predictor,
                        Output &output) {
    // The list mode and the overlaps are read only at creation; a later frame set with another
    // non-zero mode goes to the same tracker.
    if (!descriptorTracker_) {
      descriptorTracker_ = tracker::DescriptorTracker::create(
          frameSet.extraListMode(), DESCRIPTOR_TRACKER_MODE, *overlapRects_, parameters_);
      if (debugApi_ != nullptr) descriptorTracker_->connectDebugAPI(debugApi_);
    }
    // The descriptor tracker takes its frames by reference; one captured
    // pointer keeps the wrapper free of heap storage.
    const tracker::FlowPredictor *flow = &predictor;
    const tracker::DescriptorTracker::PointPredictor pointPredictor =
        [flow](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &ids,
               const tracker::Frame &frameA, const tracker::Frame &frameB, int previousA,
               int previousB, std::vector<tracker::Feature::Point> &predicted) {
          (*flow)(points, ids, &frameA, &frameB, previousA, previousB, predicted);
        };
    descriptorOutput_.features.clear();
    descriptorOutput_.descriptors.clear();
    descriptorTracker_->process(trackingFrames_, pointPredictor, frameSet.index, descriptorOutput_,
                                frameSet.visualization.get());
    // Copying leaves descriptorOutput_ its buffers for the next frame set, where moving would give
    // them away.
    output.tracks = descriptorOutput_.features;
    output.descriptors = descriptorOutput_.descriptors;
  }

  void trackFlow(const OpticalFlowPredictorCallbacks &callbacks,
                 const std::shared_ptr<tracker::FrameSet> &frameSet,
                 const tracker::FlowPredictor &predictor, Output &output) {
    const bool usePoses = parameters_.tracker.useUprightStereoRansac;
    if (usePoses) {
      const tracker::Frame *first = trackingFrames_.at(0);
      // An absent first frame (partial frame sets) has no pose to give.
      if (first != nullptr) {
        const Eigen::Matrix4d imuToCamera = first->imuToCamera();
        // Element 0 is the previous pose and element 1 the latest, both camera-to-world for the
        // first tracking camera. They are fetched without asking isTracking, so the disabled
        // predictor yields two identities here.
        posePair_[0] = callbacks.previousCameraPose(imuToCamera);
        posePair_[1] = callbacks.latestCameraPose(imuToCamera);
      }
    }
    // posePair_ outlives the call and would still hold an earlier frame set's poses when the first
    // frame is absent, so in that case no prior is passed.
    const bool havePoses = usePoses && trackingFrames_.at(0) != nullptr;
    output.clear();
    if (!tracker_) {
      tracker_ = tracker::Tracker::create(parameters_);
      if (debugApi_ != nullptr) tracker_->connectDebugAPI(debugApi_);
    }
    tracker::Tracker::Input trackerInput;
    trackerInput.frameSet = frameSet;
    trackerInput.cameraPairs = overlapRects_.get();
    trackerInput.flowPredictor = &predictor;
    trackerInput.posePrior = havePoses ? &posePair_ : nullptr;
    tracker_->process(trackerInput, output.tracks);
  }

  const Parameters &parameters_;
  DebugAPI *debugApi_ = nullptr;
  // Declared before the trackers, which keep references to it.
  std::shared_ptr<std::vector<tracker::OverlapRect>> overlapRects_;
  std::unique_ptr<tracker::Tracker> tracker_;
  std::unique_ptr<tracker::DescriptorTracker> descriptorTracker_;
  VisualStationarity stationarity_;
  bool firstFrame_ = true;
  double previousInputTime_ = 0;
  tracker::DescriptorTracker::Output descriptorOutput_;
  // Refilled by each apply. Elements can be null in a partial frame set, so test one before using
  // it.
  std::vector<const tracker::Frame *> trackingFrames_;
  std::vector<tracker::FrameOverlap> overlaps_;
  tracker::CameraPosePair posePair_;
};

}  // namespace

void TrackerControl::Output::clear() {
  // The stationarity fields and frameInterval are left alone: they keep the previous frame set's
  // values until apply reaches its end.
  tracks.clear();
  descriptors.clear();
}

TrackerControl::~TrackerControl() = default;

std::unique_ptr<TrackerControl> TrackerControl::create(const Parameters &parameters) {
  return std::make_unique<TrackerControlImpl>(parameters);
}

}  // namespace odometry
