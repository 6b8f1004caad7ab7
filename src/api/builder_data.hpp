// What a chain of Vio::Builder setters accumulates. The replay fills the
// parameter store and the per-camera scale and width lists itself before it
// calls build().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/calibration.hpp"
#include "parameters/command_line.hpp"
#include "quorvex/vio.hpp"

namespace api {

struct BuilderData : quorvex::Vio::Builder::Data {
  std::string configurationYaml;
  std::string configurationJson;
  std::string calibrationJson;
  std::string recordingFolder;
  // Taken out by build().
  std::unique_ptr<quorvex::Frontend> frontend;
  // When set, build() parses no configuration text: the store's owner filled it.
  std::shared_ptr<CommandLineParameters> parameterStore;
  // From setCalibrationJSONScaled; below 1: not given.
  int32_t scaledImageWidth = -1;
  // Per camera index; a negative entry gives no scale.
  std::vector<double> cameraScales;
  // Per camera index; an entry below 1 gives no width.
  std::vector<int32_t> targetWidths;
  bool recordingOnly = false;
  quorvex::Vio::MapperCallback mapperCallback;
  quorvex::Vio::AutoExposureCallback autoExposureCallback;
};

// The builder's data; a builder without data is an internal error.
BuilderData &builderData(const quorvex::Vio::Builder &builder);

// The image scale of each camera (build step "per-camera scales"): a target
// width of the camera's own, else its scale entry, else the global scale
// (scaled width over the first camera's width), else 1.
std::vector<double> cameraScalesOf(const BuilderData &data, const CameraCalibrationList &cameras);

}  // namespace api
