// What a chain of Vio::Builder setters accumulates. The replay fills the
// parameter store, the per-camera scale and width lists and the files of its
// recording itself before it calls build().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/calibration.hpp"
#include "parameters/command_line.hpp"
#include "quorvex/vio.hpp"
#include "util/file_plan.hpp"

namespace slam {
class LoadedMap;
}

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
  // Files of the caller's run besides those the settings name (a replay's
  // recording, a program's results): checked with them by build().
  util::FilePlan files;
};

// The builder's data; a builder without data (a default-made one) is refused,
// naming `call`, the operation that needed it.
BuilderData &builderData(const quorvex::Vio::Builder &builder, const char *call = "Vio::Builder");

// The image scale of each camera (build step "per-camera scales"): a target
// width of the camera's own, else its scale entry, else the global scale
// (scaled width over the first camera's width), else 1.
std::vector<double> cameraScalesOf(const BuilderData &data, const CameraCalibrationList &cameras);

// The files saveMap writes for a mapSavePath: both halves of an "x._" map
// (x.pcd and x.bin), else the path itself.
std::vector<std::string> mapSaveFiles(const std::string &mapSavePath);

// Adds the files the settings name, each under its setting: for reading
// mapLoadPath, aprilTagPath and vpsMapPath; for writing mapSavePath (its
// files, see mapSaveFiles), meshSavePath (with the material and texture
// files beside it when the mesh is textured), keyframeJsonPath and
// calibrationValidationPath.
void addSettingsFiles(util::FilePlan &plan, const odometry::Parameters &parameters);

// Reads the marker map of aprilTagPath (with visualMarkers) as the run's
// marker component will, refusing one it would refuse, named after the
// setting: the component is made only with SLAM's first key frame.
void checkMarkerMap(const odometry::Parameters &parameters);

// Reads the map of mapLoadPath, once, refusing one SLAM would refuse, named
// after the setting; null without a mapLoadPath. The engine hands it to each
// SLAM it starts (which would otherwise read the file with its first frame
// and blame a failure on the input that brought that frame, and a second read
// of a pipe finds nothing).
std::shared_ptr<const slam::LoadedMap> readMapToLoad(const odometry::Parameters &parameters);

// A mapper callback switches SLAM on whatever the configuration says: when
// the caller's own configuration in `data` (YAML or JSON) switches it off,
// says once that the callback wins. `useSlam` is the configuration's value.
void noteMapperSwitchesSlamOn(const BuilderData &data, bool useSlam);

// The files of a run built from `data` with `parameters` (build step
// "files"): the settings' files, the recording folder of setRecordingFolder
// with the header files the recorder writes into it and the names of the
// videos and other files it makes there as frames come, then data.files.
util::FilePlan runFiles(const BuilderData &data, const odometry::Parameters &parameters);

}  // namespace api
