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
#include <string>
#include <vector>

#include "quorvex/vio.hpp"

namespace odometry {
class DebugAPI;
struct Parameters;
}  // namespace odometry

namespace tracker {
class FrameSet;
}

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
};

}  // namespace api
