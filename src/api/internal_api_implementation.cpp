#include "api/internal_api_implementation.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <opencv2/core/utility.hpp>

#include "api/auto_exposure.hpp"
#include "api/builder_data.hpp"
#include "api/output_processor.hpp"
#include "api/visualization_helper.hpp"
#include "odometry/control.hpp"
#include "recorder/recorder.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame_rectifier.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "util/logging.hpp"

namespace api {

namespace {

// The extended JSON document every conversion starts from.
constexpr const char *kExtendedOutputTemplate = R"({
  "positionCovariance": null,
  "velocityCovariance": null,
  "focalLength": 0.0,
  "travelledDistance": 0.0,
  "travelledDistanceXY": 0.0,
  "biasMean": {
    "gyroscopeAdditive": null,
    "accelerometerAdditive": null,
    "accelerometerTransform": null
  },
  "biasCovarianceDiagonal": {
    "gyroscopeAdditive": null,
    "accelerometerAdditive": null,
    "accelerometerTransform": null
  },
  "stationary": false,
  "stationaryVisual": false,
  "poseTrail": []
})";

constexpr int kVisualizationWidth = 320;
constexpr int kVisualizationHeight = 200;

InternalAPIImplementation::ControlFactory &controlFactoryOverride() {
  static InternalAPIImplementation::ControlFactory factory;
  return factory;
}

bool needsPythonDescriptor(int32_t kind) { return kind >= 3 && kind <= 7; }

// The innermost mark of the calling thread.
thread_local const InternalAPIImplementation::ThreadMark *innermostMark = nullptr;

}  // namespace

InternalAPIImplementation::ThreadMark::ThreadMark(const InternalAPIImplementation *owner, Kind kind,
                                                  const char *name)
    : owner(owner), kind(kind), name(name), outer(innermostMark) {
  innermostMark = this;
}

InternalAPIImplementation::ThreadMark::~ThreadMark() { innermostMark = outer; }

InternalAPIImplementation::ApiCall::ApiCall(InternalAPIImplementation &owner, const char *name,
                                            bool frameInput)
    : owner_(owner), mark_(&owner, frameInput ? ThreadMark::FRAME : ThreadMark::CALL, name) {
  // A call of this object further out on this thread, with no callback in
  // between, is the call this one is a step of: it was admitted already.
  bool inCallback = false;
  bool frameFurtherOut = false;
  for (const ThreadMark *m = mark_.outer; m; m = m->outer) {
    if (m->kind == ThreadMark::CALLBACK) {
      inCallback = true;
    } else if (m->owner == &owner) {
      if (!inCallback) {
        inner_ = true;
        return;
      }
      frameFurtherOut = frameFurtherOut || m->kind == ThreadMark::FRAME;
    }
  }
  if (frameInput && frameFurtherOut) {
    util::throwError(
        "%s: called from a callback inside another frame input of the same Vio; frame inputs "
        "do not nest (give the frame after that input has returned)",
        name);
  }
  {
    std::lock_guard<std::mutex> lock(owner.callMutex_);
    if (owner.closing_) util::throwError("%s: the Vio is being destroyed", name);
    ++owner.activeCalls_;
  }
  // A callback that failed since the last call: raised here, so the call is
  // not taken.
  try {
    owner.outputProcessor_->callbackFailure().raise(name);
  } catch (...) {
    leave();
    throw;
  }
  if (!frameInput) return;
  std::thread::id none;
  if (!owner.frameThread_.compare_exchange_strong(none, std::this_thread::get_id())) {
    leave();
    util::throwError(
        "%s: another thread is inside a frame input of this Vio; frame inputs of one Vio must "
        "come from one thread at a time",
        name);
  }
  holdsFrameSlot_ = true;
}

InternalAPIImplementation::ApiCall::~ApiCall() {
  if (inner_) return;
  if (holdsFrameSlot_) owner_.frameThread_.store(std::thread::id());
  leave();
}

void InternalAPIImplementation::ApiCall::leave() {
  // The destructor may go on as soon as the count is down: nothing of the
  // owner is touched after this.
  std::lock_guard<std::mutex> lock(owner_.callMutex_);
  if (--owner_.activeCalls_ == 0) owner_.callsEnded_.notify_all();
}

const char *InternalAPIImplementation::callName() const {
  const char *name = "Vio";
  for (const ThreadMark *m = innermostMark; m; m = m->outer) {
    if (m->kind == ThreadMark::CALLBACK) break;
    if (m->owner == this) name = m->name;
  }
  return name;
}

class InternalAPIImplementation::PollCall {
 public:
  explicit PollCall(const InternalAPIImplementation &owner) : owner_(owner) {
    std::lock_guard<std::mutex> lock(owner_.callMutex_);
    active_ = !owner_.closing_;
    if (active_) ++owner_.activePolls_;
  }
  ~PollCall() {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(owner_.callMutex_);
    if (--owner_.activePolls_ == 0) owner_.callsEnded_.notify_all();
  }
  PollCall(const PollCall &) = delete;
  PollCall &operator=(const PollCall &) = delete;

  // False once the destructor has begun: the processor must not be touched.
  explicit operator bool() const { return active_; }

 private:
  const InternalAPIImplementation &owner_;
  bool active_ = false;
};

void checkPythonBackend(const odometry::Parameters &parameters) {
  const bool slamNeeds = needsPythonDescriptor(parameters.slam.descriptorType) ||
                         parameters.slam.descriptorUtilsMode == 1;
  const odometry::ParametersOdometry &o = parameters.odometry;
  const bool odometryNeeds =
      o.backendFeatureEnabled &&
      (needsPythonDescriptor(o.backendFeatureMode) || o.backendFeatureSubMode == 2);
  if (slamNeeds || odometryNeeds) util::throwError("Compiled without Python backend support.");
}

InternalAPIImplementation::ControlFactory InternalAPIImplementation::setControlFactory(
    ControlFactory factory) {
  ControlFactory previous = std::move(controlFactoryOverride());
  controlFactoryOverride() = std::move(factory);
  return previous;
}

InternalAPIImplementation::InternalAPIImplementation(const DebugParameters &debugParameters,
                                                     std::unique_ptr<quorvex::Frontend> frontend,
                                                     const CameraCalibrationList &cameras)
    : extendedOutput_(nlohmann::json::parse(kExtendedOutputTemplate)),
      debugParameters_(debugParameters),
      lidarSamples_([] { return std::make_unique<util::LidarSample>(); }, "LidarSample", 0),
      gnssOutputs_([] { return makeGnssVioOutput(); }, "GNSS VIO output store", 0),
      apiOutputs_([] { return std::make_unique<InternalAPI::Output>(); }, "API output store", 0),
      depthFrames_([this] { return tracker::DepthFrame::create(debugParameters_.parameters); },
                   "API DepthFrame", 0) {
  odometry::Parameters &parameters = debugParameters_.parameters;
  // Refused before anything starts a thread or opens a file.
  checkPythonBackend(parameters);

  calibration_ = makeCalibration(cameras, debugParameters_.cameraScales, parameters,
                                 debugParameters_.calibrationName);
  extrinsicsCache_.assign(calibration_->extrinsics().begin(), calibration_->extrinsics().end());
  if (frontend) {
    frontend_ = std::move(frontend);
    hasFrontend_ = true;
  }
  if (parameters.odometry.aeEnabled) {
    autoExposure_ = util::AutoExposure::create(
        parameters,
        markedCallback(debugParameters_.autoExposureCallback, "auto-exposure callback"));
  }
  imageFactory_ = tracker::Image::Factory::create(parameters);
  frameSets_ = std::make_unique<util::Allocator<tracker::FrameSet>>(
      [] { return std::make_unique<tracker::FrameSet>(); }, "FrameSet", 0);
  scratchFrameSet_ = std::make_shared<tracker::FrameSet>();

  outputProcessor_ = OutputProcessor::create(parameters);
  // Read when the engine was built: SLAM takes it from here, never from the file.
  outputProcessor_->setMapToLoad(debugParameters_.mapToLoad);
  cv::setNumThreads(std::min(parameters.tracker.openCvThreads, cv::getNumThreads()));

  if (!parameters.odometry.aeEnabled && debugParameters_.autoExposureCallback) {
    util::logWarn("Need to set `aeEnabled: true` to enable auto exposure.");
  }

  // The mapper callback is in place before anything can produce.
  outputProcessor_->setMapperCallback(
      markedCallback(debugParameters_.mapperCallback, "mapper callback"));

  if (!debugParameters_.recordingOnly) {
    const std::function<void(const odometry::Output &)> onOutput =
        [this](const odometry::Output &output) { onOdometryOutput(output); };
    const ControlFactory &factory = controlFactoryOverride();
    control_ = factory ? factory(parameters, onOutput, outputProcessor_.get())
                       : odometry::Control::create(parameters, onOutput, outputProcessor_.get());
    QUORVEX_ASSERT(control_);
  }
  try {
    if (!debugParameters_.recordingFolder.empty()) {
      recorder_ =
          recorder::Recorder::create(debugParameters_.recordingFolder, parameters, "data.jsonl");
    }
    for (int i = 0; i < 2; ++i) frameSetConfigs_.push_back(tracker::FrameSetConfig::create());
  } catch (...) {
    // The control object goes first, as in normal teardown.
    control_.reset();
    throw;
  }
  keepColorCopies_ = parameters.slam.produceMapperOutputs;
}

bool InternalAPIImplementation::checkDestroyingThread() {
  const ThreadMark *own = nullptr;
  bool onlyCallbacks = true;
  for (const ThreadMark *m = innermostMark; m; m = m->outer) {
    if (m->owner != this) continue;
    if (!own) own = m;
    onlyCallbacks = onlyCallbacks && m->kind == ThreadMark::CALLBACK;
  }
  if (!own) return false;
  if (onlyCallbacks && outputProcessor_->onDeliveryThread()) return true;
  // Below this call on the stack run the control object and this object's
  // own code, which the teardown would pull away from under them.
  util::logError(
      "~Vio: the Vio is destroyed inside its own %s, which runs inside its processing on this "
      "thread; it cannot stop there. Destroy it after that call has returned (an output callback "
      "on a delivery thread, the default `outputThreads: true`, may destroy it).",
      own->name);
  std::abort();
}

InternalAPIImplementation::~InternalAPIImplementation() {
  const bool onDeliveryThread = checkDestroyingThread();
  {
    std::lock_guard<std::mutex> lock(callMutex_);
    closing_ = true;
  }
  // Nothing may wait for this thread's deliveries or join it; a producer
  // waiting for this thread to make room wakes.
  if (onDeliveryThread) outputProcessor_->releaseDeliveryThread();
  {
    // Later calls are refused; calls in progress on other threads end first.
    std::unique_lock<std::mutex> lock(callMutex_);
    callsEnded_.wait(lock, [this] { return activeCalls_ == 0; });
  }
  // The files of the run's end are written while the control object stops;
  // they stand only if no callback failed (before or while it ends). A run
  // already failed or given up by its owner saves none of them.
  CallbackFailure &failure = outputProcessor_->callbackFailure();
  const bool givenUp = endFilesGivenUp_.load() || failure.failed();
  util::EarlierFiles earlier(
      endFiles(), givenUp ? util::EarlierFiles::Start::GIVEN_UP : util::EarlierFiles::Start::HOLD);
  // The control object may deliver a last output while it stops: the
  // recorder and the output processor must still be there to take it.
  control_.reset();
  recorder_.reset();
  // What is still queued for the callbacks is delivered, not dropped.
  outputProcessor_->flush();
  // Wakes the pollers still waiting; they leave before the processor goes.
  outputProcessor_->close();
  {
    std::unique_lock<std::mutex> lock(callMutex_);
    callsEnded_.wait(lock, [this] { return activePolls_ == 0; });
  }
  failure.reportUnraised();
  if (failure.failed()) {
    earlier.restore();
    const std::string restored = earlier.restoredText();
    if (!restored.empty()) {
      util::logWarn(
          "The %s failed, so the files the run writes at its end were not put in place: %s.",
          failure.callback().c_str(), restored.c_str());
    }
  } else if (givenUp) {
    // The owner says what became of them.
    earlier.restore();
  } else {
    earlier.keep();
  }
  outputProcessor_.reset();
}

void InternalAPIImplementation::setOutputCallback(const OutputCallback &callback) {
  const ApiCall call(*this, "setOutputCallback");
  outputProcessor_->setOutputCallback(markedCallback(callback, "output callback"));
}

std::unique_ptr<quorvex::Visualization> InternalAPIImplementation::createVisualization(
    const std::string &type) {
  const ApiCall call(*this, "createVisualization");
  util::throwError("Unsupported visualization type: %s.", type.c_str());
}

bool InternalAPIImplementation::hasOutput() const {
  const PollCall poll(*this);
  return !poll || outputProcessor_->hasOutput();
}

std::shared_ptr<const quorvex::VioOutput> InternalAPIImplementation::getOutput() {
  const PollCall poll(*this);
  return poll ? outputProcessor_->getOutput() : nullptr;
}

std::shared_ptr<const quorvex::VioOutput> InternalAPIImplementation::waitForOutput() {
  const PollCall poll(*this);
  return poll ? outputProcessor_->waitForOutput() : nullptr;
}

void InternalAPIImplementation::connectDebugAPI(odometry::DebugAPI &debugApi) {
  const ApiCall call(*this, "connectDebugAPI");
  if (debugParameters_.recordingOnly) return;
  QUORVEX_ASSERT(control_);
  if (debugApi.publisher) debugPublisher_ = debugApi.publisher;
  control_->connectDebugAPI(debugApi);
  // The auto-exposure controller publishes through the same record.
  if (autoExposure_ && debugApi.publisher) autoExposure_->connectDebugAPI(&debugApi);
}

std::optional<odometry::FrameDrops> InternalAPIImplementation::frameDrops() const {
  if (!control_) return std::nullopt;
  return control_->frameDrops();
}

std::vector<util::EarlierFiles::File> InternalAPIImplementation::endFiles() const {
  util::FilePlan plan;
  addSettingsFiles(plan, parameters());
  std::vector<util::EarlierFiles::File> files;
  for (const util::FilePlan::Entry &entry : plan.writes())
    files.push_back({entry.name, entry.path});
  return files;
}

void InternalAPIImplementation::giveUpEndFiles() { endFilesGivenUp_.exchange(true); }

void InternalAPIImplementation::setFrameCallback(const FrameCallback &callback) {
  const ApiCall call(*this, "setFrameCallback");
  {
    // The frame thread calls a copy: the callback may be replaced meanwhile,
    // also from inside itself.
    std::lock_guard<std::mutex> lock(setterMutex_);
    frameCallback_ = markedCallback(callback, "frame callback");
  }
  keepColorCopies_ = true;
}

void InternalAPIImplementation::setVisualizationEnabled(bool enabled) {
  const ApiCall call(*this, "setVisualizationEnabled");
  visualizationEnabled_ = enabled;
}

VisualizationHelper &InternalAPIImplementation::visualizationHelper() {
  const ApiCall call(*this, "visualizationHelper");
  std::lock_guard<std::mutex> lock(setterMutex_);
  if (!visualizationHelper_) {
    visualizationHelper_ = VisualizationHelper::create(kVisualizationWidth, kVisualizationHeight,
                                                       debugParameters_.parameters);
  }
  return *visualizationHelper_;
}

VisualizationHelper &InternalAPIImplementation::visualizationHelperForFrame(int width, int height) {
  std::lock_guard<std::mutex> lock(setterMutex_);
  if (!visualizationHelper_) {
    visualizationHelper_ = VisualizationHelper::create(width, height, debugParameters_.parameters);
  }
  return *visualizationHelper_;
}

}  // namespace api
