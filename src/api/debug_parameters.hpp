// The record that Vio::Builder::build fills and the internal API object copies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/internal_api.hpp"
#include "parameters/parameters.hpp"

namespace slam {
class LoadedMap;
}

namespace api {

struct InternalAPI::DebugParameters {
  // The complete parameter block of the run.
  odometry::Parameters parameters;
  // May be empty.
  quorvex::Vio::MapperCallback mapperCallback;
  quorvex::Vio::AutoExposureCallback autoExposureCallback;
  // Empty: no recording.
  std::string recordingFolder;
  // Inputs are recorded and not processed.
  bool recordingOnly = false;
  // Consulted by the inputs before recording; the builder always sets it.
  bool recordInputs = true;
  // Image scale of each camera (run image width over calibrated width).
  std::vector<double> cameraScales;
  // How errors name the calibration document (calibrationName).
  std::string calibrationName = "the calibration text";
  // API cameras per camera index from the frames' own (rectified) models,
  // and colour copies from the tracker images' own bitmaps.
  bool perCameraOutput = false;
  // Every frame of an assembled set is marked (preferred for tracking) and
  // the frames are rectified.
  bool markFrames = false;
  // The map of mapLoadPath, read when the engine was built; null without one.
  std::shared_ptr<const slam::LoadedMap> mapToLoad;
};

}  // namespace api
