/*
 * Gathers the settings of a run in a builder and turns them into a running engine. The setters
 * only store values in the builder's data; build() parses them, checks them against each other and
 * against the file system, and constructs the engine. Its order matters: whatever can be refused
 * by reading alone is refused before folders are made or recording files written. After that point
 * a failure removes what the build added to the recording folder. The helpers in namespace api
 * each do one of these steps and report errors by throwing.
 */
#include <filesystem>
#include <set>
#include <sstream>
#include <utility>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "api/debug_parameters.hpp"
#include "api/internal_api_implementation.hpp"
#include "parameters/calibration_reader.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/setting_combinations.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recording_folder.hpp"
#include "slam/map/loaded_map.hpp"
#include "slam/markers/april_tag.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

namespace {

// Returns bare names, not paths, so that two listings of a folder can be compared. The error_code
// form makes a folder that cannot be opened give an empty set instead of an exception.
std::set<std::string> entriesOf(const std::string &folder) {
  std::set<std::string> names;
  if (folder.empty()) return names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Removes what a build wrote into the recording folder before it was
// refused: the entries that were not there before, then the folders made for
// the run, innermost first (a folder holding anything else stays).
void undoRecordingStart(const std::string &folder, const std::set<std::string> &before,
                        const std::vector<std::string> &madeFolders) {
  // Errors are collected and ignored: the caller is about to rethrow the failure that matters, and
  // a clean-up error must not replace it.
  std::error_code error;
  // Loops over a finished list of names, so removing entries does not disturb a directory
  // iteration.
  for (const std::string &name : entriesOf(folder)) {
    if (!before.count(name))
      std::filesystem::remove_all(std::filesystem::path(folder) / name, error);
  }
  for (auto made = madeFolders.rbegin(); made != madeFolders.rend(); ++made) {
    // Unlike remove_all above, remove refuses a folder that is not empty, which is what keeps a
    // folder with other contents.
    std::filesystem::remove(*made, error);
  }
}

// The files of the run's end go where they were checked and their folders
// made, however the working directory changes before the end.
void pinEndFiles(odometry::Parameters &parameters) {
  odometry::ParametersSlam &s = parameters.slam;
  for (std::string *path :
       {&s.mapSavePath, &s.meshSavePath, &s.keyframeJsonPath, &s.calibrationValidationPath}) {
    // An empty path means the file is not wanted and must stay empty; made absolute, it would name
    // the working directory.
    if (path->empty() || path->front() == '/') continue;
    std::error_code error;
    // With the working directory /work, "out/map.pcd" becomes "/work/out/map.pcd". The file need
    // not exist yet. If the working directory cannot be read, the path stays relative.
    const std::filesystem::path absolute = std::filesystem::absolute(*path, error);
    if (!error) *path = absolute.string();
  }
}

}  // namespace

namespace api {

// The way every setter and build() reach the settings. `call` is the name that the error message
// gives the application. The reference points into the builder's data and is valid only as long as
// that data lives.
BuilderData &builderData(const quorvex::Vio::Builder &builder, const char *call) {
  if (!builder.data()) {
    util::throwError(
        "%s: this Vio::Builder has no settings (it was made by Vio::Builder()); make builders "
        "with quorvex::Vio::builder().",
        call);
  }
  auto *data = dynamic_cast<BuilderData *>(builder.data().get());
  QUORVEX_ASSERT(data);
  return *data;
}

// Gives one scale per camera, from the first source that has one: the camera's target width, its
// explicit scale, the common scale of setCalibrationJSONScaled, else 1.
std::vector<double> cameraScalesOf(const BuilderData &data, const CameraCalibrationList &cameras) {
  double globalScale = -1.0;
  if (data.scaledImageWidth >= 1) {
    // An empty list gives -1, which the next test refuses, instead of reading cameras[0].
    const int32_t firstWidth = cameras.empty() ? -1 : cameras[0].imageWidth;
    if (firstWidth < 1) {
      util::throwError(
          "setCalibrationJSONScaled() requires image dimensions to be specified in the "
          "calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, "
          "\"imageWidth\": 1920");
    }
    // The first camera sets the scale for all. Scaled to 960 with a first camera of 1920, the
    // result is 0.5, and a second camera of 1280 is scaled by 0.5 too, not fitted to 960.
    globalScale = static_cast<double>(data.scaledImageWidth) / static_cast<double>(firstWidth);
  }
  std::vector<double> scales(cameras.size(), 1.0);
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    // targetWidths may be shorter than the camera list; a missing entry counts as -1, no target.
    const int32_t target = i < data.targetWidths.size() ? data.targetWidths[i] : -1;
    const int32_t width = cameras[i].imageWidth;
    if (width >= 1 && target >= 1) {
      // A target equal to the width keeps 1.0 and still ends the search, so a common scale cannot
      // override it. A target of 640 for a width of 1280 gives 0.5.
      if (target != width) scales[i] = static_cast<double>(target) / static_cast<double>(width);
    } else if (i < data.cameraScales.size() && data.cameraScales[i] >= 0.0) {
      // Negative entries mean not set and fall through to the common scale.
      scales[i] = data.cameraScales[i];
    } else if (globalScale >= 0.0) {
      scales[i] = globalScale;
    }
  }
  return scales;
}

// A path ending in "._" stands for two files: "out/map._" gives "out/map.pcd" and "out/map.bin".
// Other paths name one file and come back unchanged, and so does "._" alone, which has no base
// name.
std::vector<std::string> mapSaveFiles(const std::string &mapSavePath) {
  const std::string suffix = "._";
  if (mapSavePath.size() > suffix.size() &&
      mapSavePath.compare(mapSavePath.size() - suffix.size(), suffix.size(), suffix) == 0) {
    const std::string base = mapSavePath.substr(0, mapSavePath.size() - suffix.size());
    return {base + ".pcd", base + ".bin"};
  }
  return {mapSavePath};
}

void addSettingsFiles(util::FilePlan &plan, const odometry::Parameters &parameters) {
  const odometry::ParametersSlam &s = parameters.slam;
  plan.addRead("mapLoadPath", s.mapLoadPath);
  plan.addRead("aprilTagPath", s.aprilTagPath);
  plan.addRead("vpsMapPath", parameters.odometry.vpsMapPath);
  // mapSaveFiles returns one empty name for an empty path, so the loop is skipped when no map is
  // saved.
  if (!s.mapSavePath.empty()) {
    for (const std::string &file : mapSaveFiles(s.mapSavePath)) plan.addWrite("mapSavePath", file);
  }
  plan.addWrite("meshSavePath", s.meshSavePath);
  // Without the test for an empty path the names would come out as ".mtl" and ".png".
  if (!s.meshSavePath.empty() && s.reconstructionTexturing) {
    // Named as the mesh export names them: the base name up to its last dot.
    const std::string &path = s.meshSavePath;
    // A dot counts only inside the file name: "/out/mesh.obj" gives "/out/mesh", but
    // "/out.v1/mesh" has its last dot in the folder part and stays whole.
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    const std::string base =
        dot == std::string::npos || dot < nameStart ? path : path.substr(0, dot);
    plan.addWrite("meshSavePath's material file", base + ".mtl");
    plan.addWrite("meshSavePath's texture", base + ".png");
  }
  plan.addWrite("keyframeJsonPath", s.keyframeJsonPath);
  plan.addWrite("calibrationValidationPath", s.calibrationValidationPath);
}

// Builds the marker component once and throws it away, so that an unreadable tag file stops the
// build rather than the run. The file is left alone when visualMarkers is off, since the run would
// not need it.
void checkMarkerMap(const odometry::Parameters &parameters) {
  const odometry::ParametersSlam &s = parameters.slam;
  if (s.aprilTagPath.empty() || !s.visualMarkers) return;
  try {
    // The marker component reads the file the way the run would.
    slam::createAprilTag(parameters, nullptr);
  } catch (const std::exception &e) {
    util::throwUnboundedError("aprilTagPath %s: %s", s.aprilTagPath.c_str(),
                              util::errorReason(e).c_str());
  }
}

void noteMapperSwitchesSlamOn(const BuilderData &data, bool useSlam) {
  // `useSlam` is the value already read from the settings, so past this line it is false; what
  // remains is whether the user wrote it or it is only the default.
  if (!data.mapperCallback || useSlam) return;
  bool named = false;
  if (!data.configurationYaml.empty()) {
    try {
      const YAML::Node root = YAML::Load(data.configurationYaml);
      // Asks whether the key is present, not what it holds. The root must be a map first, since a
      // lookup in a plain scalar can throw.
      named = root.IsMap() && root["useSlam"];
    } catch (const YAML::Exception &) {
      // Refused with its reason when the settings are read.
    }
  }
  if (!named && !data.configurationJson.empty()) {
    // With exceptions turned off, malformed JSON gives a discarded value, for which is_object() is
    // false, so it counts as not naming the switch.
    const nlohmann::json root = nlohmann::json::parse(data.configurationJson, nullptr, false);
    named = root.is_object() && root.contains("useSlam");
  }
  if (named) {
    util::logWarn(
        "The configuration sets `useSlam: false`, but a mapper callback is given: the callback "
        "needs SLAM and switches it on (the callback wins).");
  }
}

// Reads the map while the build can still be refused without traces. Null means that no map was
// asked for; a map that cannot be read throws with its path and the reason and is never reported
// as null.
std::shared_ptr<const slam::LoadedMap> readMapToLoad(const odometry::Parameters &parameters) {
  const odometry::ParametersSlam &s = parameters.slam;
  if (s.mapLoadPath.empty()) return nullptr;
  try {
    return slam::LoadedMap::read(s.mapLoadPath, s.mapLoadIgnoreVersion);
  } catch (const std::exception &e) {
    util::throwUnboundedError("mapLoadPath %s cannot be loaded: %s", s.mapLoadPath.c_str(),
                              util::errorReason(e).c_str());
  }
}

// Collects the files of the run in one plan, which build() then uses for the check, the claim and
// the making of folders, so that all three see the same list.
util::FilePlan runFiles(const BuilderData &data, const odometry::Parameters &parameters) {
  util::FilePlan plan;
  addSettingsFiles(plan, parameters);
  const std::string &folder = data.recordingFolder;
  if (!folder.empty()) {
    recorder::checkVideoExtension(parameters);
    plan.addWrite("setRecordingFolder", folder, util::FilePlan::Kind::FOLDER);
    const std::string name = "setRecordingFolder's ";
    plan.addWrite(name + "data.jsonl", util::joinPath(folder, "data.jsonl"));
    plan.addWrite(name + "calibration.json", util::joinPath(folder, "calibration.json"));
    // The configuration copies are planned under the same conditions under which build() writes
    // them; the two places must change together.
    if (!data.configurationYaml.empty()) {
      plan.addWrite(name + "vio_config.yaml", util::joinPath(folder, "vio_config.yaml"));
    }
    if (!data.configurationJson.empty()) {
      plan.addWrite(name + "configuration.json", util::joinPath(folder, "configuration.json"));
    }
    // The videos and other files the recorder makes as frames come.
    plan.addWrittenNames("setRecordingFolder's", folder, [parameters](const std::string &file) {
      // The settings are captured by value because the plan outlives this function and may ask for
      // a file's role later.
      return recorder::recordingFileRole(file, parameters);
    });
  }
  // Files already listed in the builder's data join the plan, so they are checked and claimed with
  // the rest.
  plan.add(data.files);
  return plan;
}

}  // namespace api

namespace quorvex {

Vio::~Vio() = default;
Vio::Builder::Data::~Data() = default;

// The way to get a usable builder: it comes with its data, which builderData demands on every
// call.
Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

// Only stores the text; a malformed one is reported by build(). The value goes into the builder's
// data, and the returned builder continues with the same data, which is how chained calls add up.
Vio::Builder Vio::Builder::setConfigurationYAML(const std::string &yaml) {
  api::builderData(*this, "Vio::Builder::setConfigurationYAML").configurationYaml = yaml;
  return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string &json) {
  api::builderData(*this, "Vio::Builder::setConfigurationJSON").configurationJson = json;
  return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string &json) {
  api::builderData(*this, "Vio::Builder::setCalibrationJSON").calibrationJson = json;
  return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string &json, int imageWidth,
                                                    int imageHeight) {
  const char *call = "Vio::Builder::setCalibrationJSONScaled";
  api::BuilderData &data = api::builderData(*this, call);
  // Scaling follows image widths alone; a height must still be one.
  if (imageWidth < 1 || imageHeight < 1) {
    util::throwError(
        "%s: the image size %dx%d is no image size; give the width and height of the images, 1 "
        "or more.",
        call, imageWidth, imageHeight);
  }
  data.calibrationJson = json;
  // Only the width is kept: cameraScalesOf divides it by the first camera's imageWidth once the
  // calibration has been read.
  data.scaledImageWidth = imageWidth;
  return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string &folder) {
  api::builderData(*this, "Vio::Builder::setRecordingFolder").recordingFolder = folder;
  return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
  api::builderData(*this, "Vio::Builder::setRecordingOnly").recordingOnly = recordingOnly;
  return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(const MapperCallback &callback) {
  api::builderData(*this, "Vio::Builder::setMapperCallback").mapperCallback = callback;
  return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(const AutoExposureCallback &callback) {
  api::builderData(*this, "Vio::Builder::setAutoExposureCallback").autoExposureCallback = callback;
  return *this;
}

// Takes ownership. build() moves the front end out again, so it serves one build, and a second
// build from the same builder has none.
Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
  api::builderData(*this, "Vio::Builder::setFrontend").frontend = std::move(frontend);
  return *this;
}

std::unique_ptr<Vio> Vio::Builder::build() {
  api::BuilderData &data = api::builderData(*this, "Vio::Builder::build");
  // From here on the front end is ours; a failure destroys it.
  std::unique_ptr<Frontend> frontend = std::move(data.frontend);
  const std::string yaml = data.configurationYaml;
  const std::string json = data.configurationJson;

  // A store given with the data already holds the settings, so the texts are not parsed again;
  // they still configure the front end and are copied into the recording. Without a store and
  // without texts the defaults apply.
  std::shared_ptr<CommandLineParameters> store = data.parameterStore;
  if (!store) {
    store = std::make_shared<CommandLineParameters>(0, nullptr, true);
    if (!yaml.empty()) {
      std::istringstream stream(yaml);
      readParametersYaml(store->parameters, stream);
      if (!json.empty()) util::throwError("must have either calibration YAML or JSON");
    } else if (!json.empty()) {
      std::istringstream stream(json);
      readParametersJson(store->parameters, stream);
    }
  }

  // A front end reads its settings from the YAML text itself, so settings given only as JSON are
  // refused. With neither text it is used without a configure call.
  if (frontend) {
    if (!yaml.empty()) {
      frontend->configure(yaml);
    } else if (!json.empty()) {
      util::throwError("must use YAML config with frontend");
    }
  }

  const std::string calibration = data.calibrationJson;
  if (calibration.empty()) util::throwError("no calibration JSON data");
  {
    // Fills store->cameras, on which the test for an empty list and the scales below depend.
    std::istringstream stream(calibration);
    readCalibrationJson(*store, stream);
  }
  store->parameters.calibrationJson = calibration;

  api::InternalAPI::DebugParameters debugParameters;
  // A copy: the pinned paths and the mapper switches further down change this block and leave the
  // store, which the caller may still hold, without them.
  debugParameters.parameters = store->parameters;
  if (store->cameras.empty()) {
    util::throwUnboundedError(
        "No cameras defined in calibration file. The `cameras` list of %s is missing or empty.",
        calibrationName(*store).c_str());
  }
  debugParameters.cameraScales = api::cameraScalesOf(data, store->cameras);
  debugParameters.calibrationName = calibrationName(*store);
  debugParameters.recordingOnly = data.recordingOnly;
  debugParameters.recordingFolder = data.recordingFolder;

  // Refused before the header files are written.
  if (data.recordingOnly && data.recordingFolder.empty()) {
    util::throwError(
        "recordingOnly (setRecordingOnly) records the inputs instead of processing them, but no "
        "recordingFolder (setRecordingFolder) is set: set a recording folder, or leave "
        "recordingOnly off.");
  }
  api::checkPythonBackend(debugParameters.parameters);
  // A replay's engine gets the settings in a store: the replay asked its caller.
  if (!data.parameterStore) {
    api::noteMapperSwitchesSlamOn(data, debugParameters.parameters.slam.useSlam);
  }
  {
    // As the run will have them: a mapper callback switches SLAM on below.
    odometry::Parameters effective = debugParameters.parameters;
    // Set on a temporary copy: the real block is switched only after the header files of the
    // recording are written.
    if (data.mapperCallback) effective.slam.useSlam = true;
    checkSettingCombinations(effective, data.recordingOnly, static_cast<bool>(data.mapperCallback),
                             !data.recordingFolder.empty());
  }
  // Held by the engine: while it lives no other engine of this process
  // writes its files.
  std::shared_ptr<util::FilePlan::Claim> writeClaim;
  std::vector<std::string> madeFolders;
  {
    // Every file the run reads and writes, before anything is made or
    // written; then the folders the writes need.
    const util::FilePlan files = api::runFiles(data, debugParameters.parameters);
    files.check();
    api::checkMarkerMap(debugParameters.parameters);
    debugParameters.mapToLoad = api::readMapToLoad(debugParameters.parameters);
    // One recording per folder: an earlier recording is never overwritten.
    recorder::checkRecordingFolder(data.recordingFolder, "setRecordingFolder",
                                   debugParameters.parameters);
    // Claimed before the folders are made, so that a clash with another engine is refused while
    // there is nothing to undo. If the build fails later, the local pointer releases the claim.
    writeClaim = files.claimWrites("Vio");
    madeFolders = files.makeFolders();
  }
  pinEndFiles(debugParameters.parameters);
  // What the recording folder held before, so that an engine that cannot be
  // made leaves it, and the folders made for the run, as they were.
  const std::set<std::string> before = entriesOf(debugParameters.recordingFolder);
  // Captures by reference and serves both catch blocks below, which rethrow after calling it.
  const auto undo = [&] {
    undoRecordingStart(debugParameters.recordingFolder, before, madeFolders);
  };

  if (!debugParameters.recordingFolder.empty()) {
    try {
      // This recorder writes only the header files. It is destroyed at the end of the try block,
      // before the engine is constructed for the same folder.
      std::unique_ptr<recorder::Recorder> header = recorder::Recorder::create(
          debugParameters.recordingFolder, debugParameters.parameters, "data.jsonl");
      if (!calibration.empty()) header->writeCalibration(calibration);
      if (!yaml.empty()) header->writeConfigurationYaml(yaml);
      if (!json.empty()) header->writeConfigurationJson(json);
    } catch (...) {
      undo();
      throw;
    }
  }

  // The callback is handed over only now, together with the settings it forces, so the engine
  // never sees one without the other.
  debugParameters.mapperCallback = data.mapperCallback;
  if (debugParameters.mapperCallback) {
    // Mapping needs SLAM, colour images and one uninterrupted session.
    debugParameters.parameters.slam.useSlam = true;
    debugParameters.parameters.slam.produceMapperOutputs = true;
    debugParameters.parameters.odometry.restartOnLostTracking = false;
  }
  debugParameters.autoExposureCallback = data.autoExposureCallback;

  std::unique_ptr<api::InternalAPIImplementation> engine;
  try {
    engine = std::make_unique<api::InternalAPIImplementation>(debugParameters, std::move(frontend),
                                                              store->cameras);
  } catch (...) {
    // Also removes the header files written above, as they are not in `before`. The write claim is
    // still held during the clean-up, so no other engine of this process can start writing there
    // meanwhile.
    undo();
    throw;
  }
  // Handed over before the engine becomes a plain Vio pointer. From here the engine keeps the
  // files claimed, and nothing after this line needs undoing.
  engine->holdWriteClaim(std::move(writeClaim));
  std::unique_ptr<Vio> vio = std::move(engine);
  store.reset();
  return vio;
}

}  // namespace quorvex
