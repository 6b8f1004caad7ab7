// The engine's extension of the public API. quorvex::Vio is what
// applications see; PollingAPI adds output polling and InternalAPI the
// operations that the replay, the device plug-in and the Python module use.
// The one implementation is api::InternalAPIImplementation
// (api/internal_api_implementation.hpp), made only by Vio::Builder::build.
//
// The value types of the API (cameras and the pose output) are declared here
// and defined in their own headers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "odometry/sync/frame_drops.hpp"
#include "quorvex/vio.hpp"
#include "util/earlier_files.hpp"

namespace odometry {
class DebugAPI;
struct Parameters;
}  // namespace odometry

namespace tracker {
class FrameSet;
}

namespace util {
class Bitmap;
struct LidarSample;
}  // namespace util

namespace api {

class VisualizationHelper;

class PollingAPI : public quorvex::Vio {
 public:
  // True when an output is waiting, and once the run is closing.
  virtual bool hasOutput() const = 0;
  // Empty when no output is waiting; never waits.
  virtual std::shared_ptr<const quorvex::VioOutput> getOutput() = 0;
  // Waits for an output; empty only once the run is closing.
  virtual std::shared_ptr<const quorvex::VioOutput> waitForOutput() = 0;
  // The files the engine writes while it is destroyed (mapSavePath,
  // meshSavePath with its material and texture, keyframeJsonPath,
  // calibrationValidationPath), for an owner whose run fails to hold apart
  // (util::EarlierFiles) around the destruction. Any thread.
  virtual std::vector<util::EarlierFiles::File> endFiles() const { return {}; }
  // The owner's run failed or was given up before the engine is destroyed:
  // its end saves none of those files and says nothing of them (no "failed"
  // line for a save that was not due), and the files at those paths stay as
  // they are. Before the destruction; any thread.
  virtual void giveUpEndFiles() {}
};

class InternalAPI : public PollingAPI {
 public:
  // quorvex::Camera over an engine camera model (api/api_camera.hpp).
  class CameraImpl;
  // The same model presented at another image resolution (api/api_camera.hpp).
  class ScaledCamera;
  // The pooled implementation of quorvex::VioOutput (api/vio_output.hpp).
  class Output;

  // What the builder hands the implementation.
  struct DebugParameters;

  using FrameCallback = std::function<void(std::shared_ptr<const tracker::FrameSet>)>;

  // Does nothing in recording-only mode; otherwise the record (and its
  // publisher) must outlive the run.
  virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
  // Receives every finished frame set; switches colour copies of input images on.
  virtual void setFrameCallback(const FrameCallback &callback) = 0;
  // While on, frame inputs are handed to the visualization helper.
  virtual void setVisualizationEnabled(bool enabled) = 0;
  // Created at 320 x 200 on first use; owned by this object.
  virtual VisualizationHelper &visualizationHelper() = 0;

  // Copied into a pooled sample; never recorded.
  virtual void addLidarSample(const util::LidarSample &sample) = 0;
  // Written into the recording only.
  virtual void recordJson(const nlohmann::json &value) = 0;
  // A frame set whose frames carry bitmaps (or tracker images), not recorded:
  // the replay and the frame inputs' pooled route. Read during the call only.
  virtual void addFrameSetUnrecorded(const tracker::FrameSet &frameSet) = 0;
  // Recorded and never processed; needs a recording folder. The second time
  // and the format hint are not used.
  virtual void recordFrames(double time, double secondTime,
                            const quorvex::CameraParameters &leftCamera,
                            const quorvex::CameraParameters &rightCamera,
                            quorvex::ColorFormat colorFormat, int unused,
                            const util::Bitmap *first, const util::Bitmap *second) = 0;
  // Focal lengths only (principal points from the calibration).
  virtual void recordFrames(double time, double secondTime, double leftFocalLength,
                            double rightFocalLength, quorvex::ColorFormat colorFormat, int unused,
                            const util::Bitmap *first, const util::Bitmap *second) = 0;

  // What became of the frame sets the engine received (odometry::FrameDrops);
  // none in recording-only mode, which processes nothing.
  virtual std::optional<odometry::FrameDrops> frameDrops() const { return std::nullopt; }
  // The outputs the engine has made so far, delivered or still queued for
  // delivery: whether it processed anything, whatever its delivery threads
  // did with them by then.
  virtual uint64_t outputsMade() const { return 0; }
};

}  // namespace api
