// The one concrete quorvex::Vio. It owns everything a VIO run needs on the
// API side: a private copy of the parameter block, the calibration, the
// optional auto-exposure controller, the image factory, the named object
// pools, the output processor, the VIO control object (absent in
// recording-only mode) and the optional recorder.
//
// Teardown stops the VIO control object first, so an output it still
// produces while stopping is recorded and delivered; then the recorder
// finishes its files and the output processor joins its delivery threads.
//
// Call rules. Every public call registers for its duration (ApiCall); a call
// made as a step of another (one input built on another) counts as that one.
// Frame inputs hold the frame slot: a frame input while another thread holds
// it, or re-entered from one of this object's callbacks inside a frame input,
// is refused. An output or mapper callback that threw is raised by the next
// call (see CallbackFailure), which is then not taken; a failure no call
// raised is reported at teardown. The files the run writes at its end are
// held apart while it ends (util::EarlierFiles): after a callback failed,
// before or during the teardown, the earlier ones stay; a callback failed
// before it, or an owner that gave the files up (giveUpEndFiles), and the
// end saves none of them. The destructor first
// refuses new calls ("the Vio is being destroyed"; polling calls answer as
// for a closing run) and waits for the calls in progress on other threads.
// On a delivery thread of the output processor, inside an output or mapper
// callback, it releases that thread and tears down there; on a thread inside
// this object's own processing (an input, or a callback run inside one) it
// cannot stop and ends the process with an error naming the call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <nlohmann/json.hpp>

#include "api/calibration.hpp"
#include "api/debug_parameters.hpp"
#include "api/gnss_vio_output.hpp"
#include "api/internal_api.hpp"
#include "api/vio_output.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/allocator.hpp"
#include "util/delivery_thread.hpp"
#include "util/file_plan.hpp"
#include "util/lidar_sample.hpp"

namespace odometry {
class Control;
class DebugPublisher;
class Output;
}  // namespace odometry

namespace recorder {
class Recorder;
}

namespace slam {
struct PoseSampleMaybeWgs;
}

namespace tracker {
class DepthFrame;
class FrameRectifier;
class FrameSetConfig;
}  // namespace tracker

namespace util {
class AutoExposure;
}

namespace api {

class OutputProcessor;

// Distance travelled by the IMU, measured between samples more than 0.5 s
// apart. The first accepted sample only anchors the measurement.
class TravelledDistanceTracker {
 public:
  void update(double time, const Eigen::Vector3d &position);
  double total() const { return total_; }
  double horizontal() const { return horizontal_; }

 private:
  bool anchored_ = false;
  double total_ = 0;
  double horizontal_ = 0;
  double lastTime_ = 0;
  Eigen::Vector3d lastPosition_ = Eigen::Vector3d::Zero();
};

class InternalAPIImplementation : public InternalAPI {
 public:
  // What a thread is inside of for a Vio: one of its calls, a frame input, or
  // one of its callbacks; a thread-local list, innermost first.
  struct ThreadMark {
    enum Kind { CALL, FRAME, CALLBACK };
    ThreadMark(const InternalAPIImplementation *owner, Kind kind, const char *name);
    ~ThreadMark();
    ThreadMark(const ThreadMark &) = delete;
    ThreadMark &operator=(const ThreadMark &) = delete;

    const InternalAPIImplementation *const owner;
    const Kind kind;
    const char *const name;
    const ThreadMark *const outer;
  };

  // A public call, registered for its duration: refused once the destructor
  // has begun, and for a frame input also by the frame-slot rule.
  class ApiCall {
   public:
    ApiCall(InternalAPIImplementation &owner, const char *name, bool frameInput = false);
    ~ApiCall();
    ApiCall(const ApiCall &) = delete;
    ApiCall &operator=(const ApiCall &) = delete;

   private:
    // Ends the registration (the count of calls in progress).
    void leave();

    InternalAPIImplementation &owner_;
    // A step of a call of this object further out on this thread.
    bool inner_ = false;
    // Set on the outermost frame input of this thread.
    bool holdsFrameSlot_ = false;
    ThreadMark mark_;
  };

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

  // Sensor inputs (api/sensor_inputs.cpp).
  void addAcc(double time, const quorvex::Vector3d &acceleration) override;
  void addGyro(double time, const quorvex::Vector3d &angularVelocity) override;
  void addBarometer(double time, double pressureHectopascals, double temperatureKelvins) override;
  void addMagnetometer(double time, const quorvex::Vector3d &field) override;
  void addWorldMagneticField(double time, const quorvex::Vector3d &field) override;
  void addAltitude(double time, float altitude) override;
  void addHeading(double time, float heading) override;
  void addGlobalPose(const quorvex::InputGlobalPose &pose) override;
  void addGlobalPose(double time, const quorvex::WgsCoordinates &coordinates,
                     const quorvex::Quaternion &enuOrientation,
                     const quorvex::Matrix3d &enuPositionCovariance,
                     double orientationVariance) override;
  void addGnss(double time, const quorvex::WgsCoordinates &coordinates,
               const quorvex::Matrix3d &enuPositionCovariance) override;
  void addAbsolutePose(const quorvex::Pose &pose, const quorvex::Matrix3d &positionCovariance,
                       double orientationVariance) override;
  void addVelocity(double time, const quorvex::Vector3d &velocity,
                   const quorvex::Matrix3d &covariance) override;
  void addSpeed(double time, double speed, double variance) override;
  void addTrigger(double time, int tag) override;
  void addFrameCameraRaysTo3D(double time, const std::vector<quorvex::CameraRayTo3DMatch> &matches,
                              int cameraIndex) override;
  void addFrameCameraRaysToWgs(double time,
                               const std::vector<quorvex::CameraRayToWgsMatch> &matches,
                               int cameraIndex) override;
  void addRecordingJsonString(const std::string &json) override;
  void addLidarSample(const util::LidarSample &sample) override;
  void recordJson(const nlohmann::json &value) override;
  std::optional<odometry::FrameDrops> frameDrops() const override;
  uint64_t outputsMade() const override { return outputsMade_.load(); }
  std::vector<util::EarlierFiles::File> endFiles() const override;
  void giveUpEndFiles() override;

  // Frame inputs (api/frame_inputs.cpp).
  void addFrameMono(double time, int width, int height, const std::uint8_t *data,
                    quorvex::ColorFormat colorFormat, int frameNumber) override;
  void addFrameMono(double time, const quorvex::CameraParameters &camera, int width, int height,
                    const std::uint8_t *data, quorvex::ColorFormat colorFormat,
                    int frameNumber) override;
  void addFrameStereo(double time, int width, int height, const std::uint8_t *left,
                      const std::uint8_t *right, quorvex::ColorFormat colorFormat,
                      int frameNumber) override;
  void addMonoFeatures(double time, int width, int height,
                       const quorvex::MonocularFeature *features, int count,
                       int frameNumber) override;
  void addFrameMonoWithFeatures(double time, int width, int height,
                                const quorvex::MonocularFeature *features, int count,
                                const std::uint8_t *image, quorvex::ColorFormat colorFormat,
                                int frameNumber) override;
  void addFrameMonoDepthWithFeatures(double time, int width, int height,
                                     const quorvex::MonocularFeature *features, int count,
                                     const std::uint8_t *depth, quorvex::ColorFormat depthFormat,
                                     const std::uint8_t *image, const std::uint8_t *secondImage,
                                     quorvex::ColorFormat colorFormat, double depthScale,
                                     int frameNumber) override;
  void addFrameUnalignedDepthWithFeatures(
      double time, int width, int height, const quorvex::MonocularFeature *features, int count,
      int depthWidth, int depthHeight, const std::uint8_t *depth, quorvex::ColorFormat depthFormat,
      double depthScale, const std::uint8_t *image, quorvex::ColorFormat colorFormat,
      int frameNumber) override;
  void addFrameStereoWithFeatures(double time, int width, int height,
                                  const quorvex::StereoFeature *features, int count,
                                  const std::uint8_t *left, const std::uint8_t *right,
                                  quorvex::ColorFormat colorFormat, int frameNumber) override;
  void addStereoFeatures(double time, int width, int height, const quorvex::StereoFeature *features,
                         int count, int frameNumber) override;
  void addFrameRGBD(double time, int width, int height, int depthWidth, int depthHeight,
                    const std::uint8_t *color, const std::uint8_t *depth,
                    quorvex::ColorFormat colorFormat, quorvex::ColorFormat depthFormat,
                    double depthScale, int frameNumber) override;
  void addFrameRGBD(double time, int width, int height, const std::uint8_t *color,
                    const std::uint8_t *depth, quorvex::ColorFormat colorFormat,
                    quorvex::ColorFormat depthFormat, double depthScale, int frameNumber) override;
  void addFrameRGBDUnaligned(double time, int width, int height, int depthWidth, int depthHeight,
                             const std::uint8_t *color, const std::uint8_t *depth,
                             quorvex::ColorFormat colorFormat, quorvex::ColorFormat depthFormat,
                             double depthScale, int frameNumber) override;
  void addFrameSet(const quorvex::InputFrameSet *frameSet) override;
  void recordFrames(double time, double secondTime, const quorvex::CameraParameters &leftCamera,
                    const quorvex::CameraParameters &rightCamera, quorvex::ColorFormat colorFormat,
                    int unused, const util::Bitmap *first, const util::Bitmap *second) override;
  void recordFrames(double time, double secondTime, double leftFocalLength, double rightFocalLength,
                    quorvex::ColorFormat colorFormat, int unused, const util::Bitmap *first,
                    const util::Bitmap *second) override;
  void addFrameRGBDMaybeAligned(double time, int width, int height, int depthWidth, int depthHeight,
                                const std::uint8_t *color, const std::uint8_t *depth,
                                quorvex::ColorFormat colorFormat, quorvex::ColorFormat depthFormat,
                                double depthScale, int frameNumber, bool aligned);

  // Frame-set assembly (api/frame_set_assembly.cpp).
  void addFrameSetUnrecorded(const tracker::FrameSet &frameSet) override;
  // Refuses a frame slot that the calibration gives no camera, naming the
  // camera that calibration.json lacks (or the short `frameToCameraInd`).
  void checkFrameHasCamera(int frame) const;
  // The camera definition of a camera index for an image of width x height:
  // caller values, else the calibration's, else the image centre as the
  // principal point; the configured image rotation applied.
  tracker::Camera::Definition buildCameraDefinition(const quorvex::CameraParameters &parameters,
                                                    int width, int height, int cameraIndex) const;
  // The camera of an index, built when the cache has none or `rebuild` is set.
  std::shared_ptr<const tracker::Camera> cachedCamera(int cameraIndex,
                                                      const tracker::Camera::Definition &definition,
                                                      int width, int height, bool rebuild);
  // Pooled copies: 3-channel colour (red and blue swapped for BGR sources)
  // and 1-channel grey.
  std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap &bitmap,
                                                 quorvex::ColorFormat colorFormat);
  std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &bitmap);

  // The camera bookkeeping every output copies, taken under one lock.
  void cameraSnapshot(std::vector<std::shared_ptr<const quorvex::Camera>> &cameras,
                      std::vector<quorvex::Matrix4d> &cameraToOutput) const;
  std::size_t frameSetConfigCount() const { return frameSetConfigs_.size(); }
  std::int64_t frameCounter() const { return frameCounter_; }

  // The helper for a frame input while visualization is on: created at the
  // frame's size when there is none yet.
  VisualizationHelper &visualizationHelperForFrame(int width, int height);

  // The odometry result of the control object, converted into a public
  // output and delivered. When the application holds every pooled output,
  // the output is allocated (one warning), not dropped.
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

  // The claim on the files this engine writes (Vio::Builder::build); kept
  // until the engine is gone, after its last save.
  void holdWriteClaim(std::shared_ptr<util::FilePlan::Claim> claim) {
    writeClaim_ = std::move(claim);
  }

 private:
  // A polling call, registered for its duration; inactive once the
  // destructor has begun (the call then answers as for a closing run).
  class PollCall;

  // The callback with this object's callback mark around each call.
  template <typename... Args>
  std::function<void(Args...)> markedCallback(const std::function<void(Args...)> &callback,
                                              const char *name) {
    if (!callback) return nullptr;
    return [this, callback, name](Args... args) {
      const ThreadMark mark(this, ThreadMark::CALLBACK, name);
      // Application code: a close() of any object from there only asks.
      const util::DeliveryThreadMark delivery;
      callback(std::forward<Args>(args)...);
    };
  }
  // Ends the process when the calling thread is inside this object's own
  // processing (see the call rules); true on a delivery thread inside a
  // callback, which the teardown must release.
  bool checkDestroyingThread();

  // The caller's call on this thread: the outermost call of this object, not
  // counting calls made from its callbacks.
  const char *callName() const;
  // Argument checks of the frame inputs, before anything is recorded or
  // allocated (api/frame_inputs.cpp). A processing run holds frames to the
  // calibration's sizes here already.
  void checkCalibratedSize(int frame, int width, int height) const;
  void checkFeatureFrame(double time, int width, int height, const void *features, int count,
                         int frameNumber) const;
  // Refuses an image input that would bypass the front end of setFrontend.
  void checkNoFrontend() const;
  // A depth frame input's depthScale: finite and within the input bound, and
  // above 0 when a depth image comes with it.
  void checkDepthScale(double depthScale, bool withDepth) const;

  bool recording() const { return recorder_ && debugParameters_.recordInputs; }
  // The one warning that outputs are allocated because the application holds
  // the pooled ones; `type` names the output class.
  void warnOutputsHeld(const char *type);
  void forwardPose(const slam::PoseSampleMaybeWgs &pose);
  // Auto exposure and the frame-skip count; false when the frame is dropped.
  bool countFrame(double time, int width, int height, const std::uint8_t *data,
                  quorvex::ColorFormat colorFormat, int frameNumber, bool gate);
  // A pooled frame set reset for the newest configuration.
  std::shared_ptr<tracker::FrameSet> nextFrameSet(double time, int frameNumber);
  void finishFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet);
  void addFrameSetInternal(const std::shared_ptr<tracker::FrameSet> &frameSet, bool copy);
  void handOver(const std::shared_ptr<tracker::FrameSet> &frameSet);
  void addFrame(double time, const util::Bitmap &bitmap, quorvex::ColorFormat colorFormat,
                const quorvex::CameraParameters &camera, int frameNumber, bool rebuildCamera);
  void addStereoFrames(double leftTime, double rightTime, const util::Bitmap &left,
                       const util::Bitmap &right, quorvex::ColorFormat colorFormat,
                       const quorvex::CameraParameters &leftCamera,
                       const quorvex::CameraParameters &rightCamera, int frameNumber);
  void addFrameGeneric(double time, int width, int height,
                       const quorvex::MonocularFeature *features, int count, int depthWidth,
                       int depthHeight, const std::uint8_t *depth, quorvex::ColorFormat depthFormat,
                       double depthScale, const std::uint8_t *image,
                       const std::uint8_t *secondImage, quorvex::ColorFormat colorFormat,
                       bool aligned, int frameNumber);
  void addStereoFeaturesCommon(double time, int width, int height, const std::uint8_t *left,
                               const std::uint8_t *right, quorvex::ColorFormat colorFormat,
                               int frameNumber);
  void recordFramesOnly(double time, const quorvex::CameraParameters &leftCamera,
                        const quorvex::CameraParameters *rightCamera, const util::Bitmap *first,
                        const util::Bitmap *second, quorvex::ColorFormat colorFormat);
  const std::vector<Eigen::Matrix4d> &calibrationExtrinsics() const;
  std::shared_ptr<util::Bitmap> pooledCopy(std::unique_ptr<util::Allocator<util::Bitmap>> &pool,
                                           const char *name, const util::Bitmap &source);
  // Fills the output's pose from an IMU pose in odometry convention.
  quorvex::Pose outputPose(double time, const Eigen::Vector3d &position,
                           const Eigen::Vector4d &orientation) const;

  // First, so that it goes last.
  std::shared_ptr<util::FilePlan::Claim> writeClaim_;
  // Extended-output template.
  nlohmann::json extendedOutput_;
  // Connected through connectDebugAPI; not owned.
  odometry::DebugPublisher *debugPublisher_ = nullptr;
  std::int64_t frameCounter_ = 0;
  // Setters may run while another thread is inside a frame input.
  std::atomic<bool> visualizationEnabled_{false};
  std::atomic<bool> keepColorCopies_{true};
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
  // Camera cache: per camera index the API camera, its camera-to-output
  // matrix and (per-camera output) the API camera of the frames' own model.
  // Written on the frame thread, copied by the output conversion.
  mutable std::mutex cameraMutex_;
  std::vector<std::shared_ptr<InternalAPI::CameraImpl>> cameraEntries_;
  std::vector<quorvex::Matrix4d> cameraToOutput_;
  std::vector<std::shared_ptr<InternalAPI::CameraImpl>> frameCameras_;
  // Made on first use.
  std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedFactory_;
  std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory_;
  std::unique_ptr<tracker::Image::FrontendFactory> frontendFactory_;
  std::unique_ptr<tracker::FrameRectifier> frameRectifier_;
  std::unique_ptr<util::Allocator<util::Bitmap>> colorPool_;
  std::unique_ptr<util::Allocator<util::Bitmap>> grayPool_;
  std::unique_ptr<util::Allocator<util::Bitmap>> inputCopyPool_;
  std::vector<tracker::Feature> scratchFeatures_;
  std::vector<Eigen::Matrix4d> extrinsicsCache_;
  // Output conversion state, under outputMutex_.
  TravelledDistanceTracker travelledDistance_;
  std::atomic<bool> warnedOutputsHeld_{false};
  // The call rules (see the top of this file).
  mutable std::mutex callMutex_;
  mutable std::condition_variable callsEnded_;
  // Inputs and setters in progress, and polling calls in progress.
  int activeCalls_ = 0;
  mutable int activePolls_ = 0;
  bool closing_ = false;
  // Set by giveUpEndFiles.
  std::atomic<bool> endFilesGivenUp_{false};
  std::atomic<uint64_t> outputsMade_{0};
  // The thread inside a frame input, if any.
  std::atomic<std::thread::id> frameThread_{};
  // Guards frameCallback_ and the creation of visualizationHelper_.
  mutable std::mutex setterMutex_;
  std::unique_ptr<OutputProcessor> outputProcessor_;
  std::unique_ptr<odometry::Control> control_;
  std::unique_ptr<recorder::Recorder> recorder_;
};

// Fails with "Compiled without Python backend support." when the parameters
// ask for a feature that needs a Python back end.
void checkPythonBackend(const odometry::Parameters &parameters);

}  // namespace api
