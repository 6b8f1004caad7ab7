#include "api/internal_api_implementation.hpp"

#include <algorithm>
#include <utility>

#include <opencv2/core/utility.hpp>

#include "api/auto_exposure.hpp"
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

}  // namespace

void checkPythonBackend(const odometry::Parameters &parameters) {
  const bool slamNeeds = needsPythonDescriptor(parameters.slam.descriptorType) ||
                         parameters.slam.descriptorUtilsMode == 1;
  const odometry::ParametersOdometry &o = parameters.odometry;
  const bool odometryNeeds = o.backendFeatureEnabled && (needsPythonDescriptor(o.backendFeatureMode) ||
                                                         o.backendFeatureSubMode == 2);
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

    calibration_ = makeCalibration(cameras, debugParameters_.cameraScales, parameters);
    extrinsicsCache_.assign(calibration_->extrinsics().begin(), calibration_->extrinsics().end());
    if (frontend) {
      frontend_ = std::move(frontend);
      hasFrontend_ = true;
    }
    if (parameters.odometry.aeEnabled) {
      autoExposure_ = util::AutoExposure::create(parameters, debugParameters_.autoExposureCallback);
    }
    imageFactory_ = tracker::Image::Factory::create(parameters);
    frameSets_ = std::make_unique<util::Allocator<tracker::FrameSet>>(
        [] { return std::make_unique<tracker::FrameSet>(); }, "FrameSet", 0);
    scratchFrameSet_ = std::make_shared<tracker::FrameSet>();

    outputProcessor_ = OutputProcessor::create(parameters);
    cv::setNumThreads(std::min(parameters.tracker.openCvThreads, cv::getNumThreads()));

    if (!parameters.odometry.aeEnabled && debugParameters_.autoExposureCallback) {
      util::logWarn("Need to set `aeEnabled: true` to enable auto exposure.");
    }

    // The mapper callback is in place before anything can produce.
    outputProcessor_->setMapperCallback(debugParameters_.mapperCallback);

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
        recorder_ = recorder::Recorder::create(debugParameters_.recordingFolder, parameters,
                                               "data.jsonl");
      }
      for (int i = 0; i < 2; ++i) frameSetConfigs_.push_back(tracker::FrameSetConfig::create());
    } catch (...) {
      // The control object goes first, as in normal teardown.
      control_.reset();
      throw;
    }
    keepColorCopies_ = parameters.slam.produceMapperOutputs;
}

InternalAPIImplementation::~InternalAPIImplementation() {
  // The control object may deliver a last output while it stops: the
  // recorder and the output processor must still be there to take it.
  control_.reset();
  recorder_.reset();
  // What is still queued for the callbacks is delivered, not dropped.
  outputProcessor_->flush();
  outputProcessor_.reset();
}

void InternalAPIImplementation::setOutputCallback(const OutputCallback &callback) {
  outputProcessor_->setOutputCallback(callback);
}

std::unique_ptr<quorvex::Visualization> InternalAPIImplementation::createVisualization(
    const std::string &type) {
  util::throwError("Unsupported visualization type: %s.", type.c_str());
}

bool InternalAPIImplementation::hasOutput() const { return outputProcessor_->hasOutput(); }

std::shared_ptr<const quorvex::VioOutput> InternalAPIImplementation::getOutput() {
  return outputProcessor_->getOutput();
}

std::shared_ptr<const quorvex::VioOutput> InternalAPIImplementation::waitForOutput() {
  return outputProcessor_->waitForOutput();
}

void InternalAPIImplementation::connectDebugAPI(odometry::DebugAPI &debugApi) {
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

void InternalAPIImplementation::setFrameCallback(const FrameCallback &callback) {
  frameCallback_ = callback;
  keepColorCopies_ = true;
}

void InternalAPIImplementation::setVisualizationEnabled(bool enabled) {
  visualizationEnabled_ = enabled;
}

VisualizationHelper &InternalAPIImplementation::visualizationHelper() {
  if (!visualizationHelper_) {
    visualizationHelper_ = VisualizationHelper::create(kVisualizationWidth, kVisualizationHeight,
                                                       debugParameters_.parameters);
  }
  return *visualizationHelper_;
}

VisualizationHelper &InternalAPIImplementation::visualizationHelperForFrame(int width, int height) {
  if (!visualizationHelper_) {
    visualizationHelper_ =
        VisualizationHelper::create(width, height, debugParameters_.parameters);
  }
  return *visualizationHelper_;
}

}  // namespace api
