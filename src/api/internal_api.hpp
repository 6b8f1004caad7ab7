// The engine's extension of the public API. Its value types (cameras and the
// pose output) are declared here and defined in their own headers.
#pragma once

namespace api {

class InternalAPI {
 public:
  // quorvex::Camera over an engine camera model (api/api_camera.hpp).
  class CameraImpl;
  // The same model presented at another image resolution (api/api_camera.hpp).
  class ScaledCamera;
  // The pooled implementation of quorvex::VioOutput (api/vio_output.hpp).
  class Output;

  virtual ~InternalAPI() = default;
};

}  // namespace api
