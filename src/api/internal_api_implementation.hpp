// The one concrete quorvex::Vio. It owns everything a VIO run needs on the
// API side: a private copy of the parameter block, the calibration, the
// optional auto-exposure controller, the image factory, the named object
// pools, the output processor, the VIO control object (absent in
// recording-only mode) and the optional recorder.
//
// Teardown stops the VIO control object first, so an output it still
// produces while stopping is recorded and delivered; then the recorder
// finishes its files and the output processor joins its delivery threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/calibration.hpp"
#include "api/debug_parameters.hpp"
#include "api/gnss_vio_output.hpp"
#include "api/internal_api.hpp"
#include "api/vio_output.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "util/allocator.hpp"
#include "util/lidar_sample.hpp"

namespace odometry {
class Control;
class DebugPublisher;
class Output;
}  // namespace odometry

namespace recorder {
class Recorder;
}

namespace tracker {
class DepthFrame;
class FrameSetConfig;
}  // namespace tracker

namespace util {
class AutoExposure;
}

namespace api {

class OutputProcessor;

class InternalAPIImplementation : public InternalAPI {
 public:
  using ControlFactory = std::function<std::unique_ptr<odometry::Control>(
      const odometry::Parameters &, const std::function<void(const odometry::Output &)> &,
      OutputProcessor *)>;

  // Made by Vio::Builder::build. Refuses parameter sets that need a Python
  // back end before anything is started.
  InternalAPIImplementation(const DebugParameters &debugParameters,
                            std::unique_ptr<quorvex::Frontend> frontend,
                            const CameraCalibrationList &cameras);
  ~InternalAPIImplementation() override;

  void setOutputCallback(const OutputCallback &callback) override;
  std::unique_ptr<quorvex::Visualization> createVisualization(const std::string &type) override;

  bool hasOutput() const override;
  std::shared_ptr<const quorvex::VioOutput> getOutput() override;
  std::shared_ptr<const quorvex::VioOutput> waitForOutput() override;

  void connectDebugAPI(odometry::DebugAPI &debugApi) override;
  void setFrameCallback(const FrameCallback &callback) override;
  void setVisualizationEnabled(bool enabled) override;
  VisualizationHelper &visualizationHelper() override;

  // The helper for a frame input while visualization is on: created at the
  // frame's size when there is none yet.
  VisualizationHelper &visualizationHelperForFrame(int width, int height);

  // The odometry result of the control object, converted into a public
  // output and delivered.
  void onOdometryOutput(const odometry::Output &output);

  const DebugParameters &debugParameters() const { return debugParameters_; }
  const odometry::Parameters &parameters() const { return debugParameters_.parameters; }
  bool hasControl() const { return control_ != nullptr; }
  bool hasRecorder() const { return recorder_ != nullptr; }
  bool hasAutoExposure() const { return autoExposure_ != nullptr; }
  bool keepsColorCopies() const { return keepColorCopies_; }
  bool visualizationEnabled() const { return visualizationEnabled_; }
  OutputProcessor &outputProcessor() { return *outputProcessor_; }

  // Replaces how the VIO control object is made (tests); an empty function
  // restores odometry::Control::create. Returns the previous factory.
  static ControlFactory setControlFactory(ControlFactory factory);

 private:
  // Extended-output template.
  nlohmann::json extendedOutput_;
  // Connected through connectDebugAPI; not owned.
  odometry::DebugPublisher *debugPublisher_ = nullptr;
  std::int64_t frameCounter_ = 0;
  bool visualizationEnabled_ = false;
  bool keepColorCopies_ = true;
  bool warnHeading_ = true;
  DebugParameters debugParameters_;
  std::unique_ptr<Calibration> calibration_;
  std::vector<std::shared_ptr<tracker::FrameSetConfig>> frameSetConfigs_;
  std::unique_ptr<quorvex::Frontend> frontend_;
  bool hasFrontend_ = false;
  std::unique_ptr<util::AutoExposure> autoExposure_;
  // Held by the output conversion for each odometry result.
  std::mutex outputMutex_;
  std::unique_ptr<tracker::Image::Factory> imageFactory_;
  // Made on first use.
  std::unique_ptr<VisualizationHelper> visualizationHelper_;
  util::Allocator<util::LidarSample> lidarSamples_;
  util::Allocator<GnssVioOutputImpl> gnssOutputs_;
  util::Allocator<InternalAPI::Output> apiOutputs_;
  std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSets_;
  util::Allocator<tracker::DepthFrame> depthFrames_;
  std::shared_ptr<tracker::FrameSet> scratchFrameSet_;
  FrameCallback frameCallback_;
  std::unique_ptr<OutputProcessor> outputProcessor_;
  std::unique_ptr<odometry::Control> control_;
  std::unique_ptr<recorder::Recorder> recorder_;
};

// Fails with "Compiled without Python backend support." when the parameters
// ask for a feature that needs a Python back end.
void checkPythonBackend(const odometry::Parameters &parameters);

}  // namespace api
