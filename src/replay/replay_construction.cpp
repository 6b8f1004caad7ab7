// Construction of the replay: parameters, queue and statistics, calibration,
// the check of the run's files, recording and video inputs, the engine and
// the input chain, in this order.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "api/api_camera.hpp"
#include "api/builder_data.hpp"
#include "parameters/command_line.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_reader.hpp"
#include "recorder/input/video_input.hpp"
#include "replay/descriptor_filters.hpp"
#include "replay/image_filters.hpp"
#include "replay/internal_replay_impl.hpp"
#include "replay/jsonl_reader.hpp"
#include "replay/latency_tracker.hpp"
#include "replay/offset_filters.hpp"
#include "replay/record_dispatch.hpp"
#include "replay/replay_builder_data.hpp"
#include "replay/replay_construction.hpp"
#include "replay/sensor_kind_filters.hpp"
#include "replay/time_filters.hpp"
#include "replay/unread_frames.hpp"
#include "replay/video_setup.hpp"
#include "tracker/camera/camera.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"
#include "util/util.hpp"

namespace replay {

// Indices of the cameras to replay: all video inputs in stereo, camera 0 alone in mono. Without
// any video input the loop has nothing to add and the list is empty, also in mono, so no caller
// asks for a camera 0 that is not there.
std::vector<int> selectReplayCameras(const CommandLineParameters &parameters, int videoInputCount) {
  std::vector<int> cameras;
  if (parameters.parameters.tracker.useStereo || videoInputCount <= 0) {
    for (int i = 0; i < videoInputCount; ++i) cameras.push_back(i);
  } else {
    cameras.push_back(0);
  }
  return cameras;
}

// Gives how many recorded frames go into one replayed frame. An explicit stride of 2 or more wins;
// 1 counts as not chosen, so the frame rates are asked next. -1 means that neither source decided,
// which the caller treats as no subsampling.
int32_t decideFrameStride(int32_t trackerStride, double targetFrameRate,
                          double recordingFrameRate) {
  if (trackerStride >= 2) return trackerStride;
  if (targetFrameRate > 0 && recordingFrameRate > 0) {
    // A 30 fps recording with a target of 10 gives 3, and a target of 20 gives 1.5, rounded to 2.
    // A target of 120 gives 0.25, rounded to 0 and raised to 1 below, since frames cannot be
    // added.
    const double stride = std::round(recordingFrameRate / targetFrameRate);
    // Written as a negated comparison so that NaN and infinity also end here; converting those, or
    // a value beyond int32_t, to an integer would be undefined.
    if (!(stride < 1e6)) return 1000000;
    return std::max<int32_t>(1, static_cast<int32_t>(stride));
  }
  return -1;
}

// Scale from the video's width to the width the tracker gets. The upsampling width is asked first
// and may enlarge or shrink: 1280 for a 640 wide video gives 2.0 with `upsampling` set, 320 gives
// 0.5 without it. The target width can only shrink: 1280 for the same video stays at 1.0.
double decideCameraScale(int32_t upsamplingWidth, int32_t targetWidth, int32_t videoWidth,
                         bool &upsampling) {
  upsampling = false;
  // An unknown video width must not reach the divisions below; the images then keep their size.
  if (videoWidth <= 0) return 1.0;
  if (upsamplingWidth > 0) {
    const double scale = static_cast<double>(upsamplingWidth) / videoWidth;
    upsampling = scale > 1.0;
    return scale;
  }
  if (targetWidth > 0) return std::min(1.0, static_cast<double>(targetWidth) / videoWidth);
  return 1.0;
}

namespace {

// Settings that name files or command text: only a caller may give them.
struct CallerOnlySetting {
  const char *name;
  // Returns a reference into the given parameters, so one loop can both read and write settings
  // that lie in different parts of the structure (slam, odometry, tracker).
  std::string &(*field)(odometry::Parameters &);
};

// This table serves two places: restoreCallerOnlySettings undoes what a file set, and
// recordedConfiguration leaves the same names out of the written configuration. A new setting that
// names a file or command text needs a row here to be covered by both. The name must be the key as
// it stands in the YAML.
const CallerOnlySetting CALLER_ONLY_SETTINGS[] = {
    {"mapSavePath", [](odometry::Parameters &p) -> std::string & { return p.slam.mapSavePath; }},
    {"mapLoadPath", [](odometry::Parameters &p) -> std::string & { return p.slam.mapLoadPath; }},
    {"keyframeJsonPath",
     [](odometry::Parameters &p) -> std::string & { return p.slam.keyframeJsonPath; }},
    {"meshSavePath", [](odometry::Parameters &p) -> std::string & { return p.slam.meshSavePath; }},
    {"calibrationValidationPath",
     [](odometry::Parameters &p) -> std::string & { return p.slam.calibrationValidationPath; }},
    {"aprilTagPath", [](odometry::Parameters &p) -> std::string & { return p.slam.aprilTagPath; }},
    {"vpsMapPath", [](odometry::Parameters &p) -> std::string & { return p.odometry.vpsMapPath; }},
    {"videoFilter", [](odometry::Parameters &p) -> std::string & { return p.tracker.videoFilter; }},
    {"videoEncoderArgs",
     [](odometry::Parameters &p) -> std::string & { return p.odometry.videoEncoderArgs; }},
    {"losslessVideoEncoderArgs",
     [](odometry::Parameters &p) -> std::string & { return p.odometry.losslessVideoEncoderArgs; }},
    {"videoPixelFormat",
     [](odometry::Parameters &p) -> std::string & { return p.odometry.videoPixelFormat; }},
    {"losslessVideoExtension",
     [](odometry::Parameters &p) -> std::string & { return p.odometry.losslessVideoExtension; }},
};

bool isCallerOnlySetting(const std::string &name) {
  for (const CallerOnlySetting &setting : CALLER_ONLY_SETTINGS) {
    if (name == setting.name) return true;
  }
  return false;
}

}  // namespace

void restoreCallerOnlySettings(const odometry::Parameters &before, odometry::Parameters &configured,
                               bool warn) {
  // The accessors take a non-const reference, so the old values are read from a copy.
  odometry::Parameters was = before;
  for (const CallerOnlySetting &setting : CALLER_ONLY_SETTINGS) {
    std::string &now = setting.field(configured);
    const std::string &previous = setting.field(was);
    // Values are compared, not the presence of a key: a file that repeats the value already in
    // force causes no warning.
    if (now == previous) continue;
    if (warn) {
      util::logWarn("The recording's configuration cannot set `%s`; it is ignored.", setting.name);
    }
    now = previous;
  }
}

// Merges the recording's file and the caller's text into one YAML map. The caller's entries are
// added second and replace those of the same key: `useStereo: false` in the file and `useStereo:
// true` from the caller leave one line with true. Text whose root is not a map contributes
// nothing.
std::string recordedConfiguration(const std::string &fileText, const std::string &callerYaml) {
  YAML::Node merged(YAML::NodeType::Map);
  bool any = false;
  const auto add = [&](const std::string &text, bool fromFile) {
    if (text.empty()) return;
    const YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return;
    for (const auto &entry : root) {
      const std::string key = entry.first.Scalar();
      // The file's own names of files were not used by the run.
      if (fromFile && isCallerOnlySetting(key)) continue;
      merged[key] = entry.second;
      any = true;
    }
  };
  add(fileText, true);
  add(callerYaml, false);
  // An empty map would be written as "{}"; with no setting at all the result is an empty string
  // instead.
  if (!any) return "";
  YAML::Emitter out;
  out << merged;
  // The recorder ends the file with a line end.
  return out.c_str();
}

// Finds a file of the recording, or failing that the one in its parent folder, and returns "" when
// there is neither. The parent's file is announced in the log, because the recording then depends
// on something outside its own folder.
std::string findRecordingFile(const std::string &folder, const std::string &name) {
  const std::string own = util::joinPath(folder, name);
  // An entry of the recording's own that is no readable file (a folder, a
  // link that does not resolve) is named, so that reading refuses it instead
  // of the run going on without it or with the parent folder's.
  std::error_code error;
  const auto type = std::filesystem::symlink_status(own, error).type();
  // The two calls look at different things: symlink_status sees the link itself, while
  // is_regular_file follows it. A link to a regular file therefore goes on to the search below,
  // and a dangling link counts as an entry that is present but unusable.
  if (!error && type != std::filesystem::file_type::not_found &&
      !std::filesystem::is_regular_file(own, error)) {
    return own;
  }
  const std::string found = util::findFileUpwards(own, 1);
  if (found.empty() || found == own) return found;
  // The set is shared by all replays of the process, hence the lock. It is keyed by the file
  // found, so several recordings under one parent folder give one warning for that file, not one
  // each.
  static std::mutex mutex;
  static std::set<std::string> named;
  std::lock_guard<std::mutex> lock(mutex);
  if (named.insert(found).second) {
    util::logWarn("The recording %s has no %s of its own; it uses its parent folder's, %s.",
                  folder.c_str(), name.c_str(), found.c_str());
  }
  return found;
}

namespace {

// Something is at the path (a file, a folder, a link, a pipe): looked at
// without opening it, which would wait for a writer on a named pipe.
bool entryExists(const std::string &path) {
  std::error_code error;
  const auto type = std::filesystem::symlink_status(path, error).type();
  return !error && type != std::filesystem::file_type::not_found;
}

// One read of the recording checked alone, as the whole plan checks it later.
void checkRecordingRead(const std::string &owner, const std::string &path) {
  // An empty path means no file is in use, which is no error.
  if (path.empty()) return;
  util::FilePlan plan;
  plan.addRead(owner, path);
  plan.check();
}

}  // namespace

void addRecordingReads(util::FilePlan &plan, const std::string &folder,
                       const std::string &configurationFile, const std::string &calibrationFile) {
  using Kind = util::FilePlan::Kind;
  plan.addRead("the recording", folder, Kind::FOLDER);
  const std::string dataLog = util::joinPath(folder, "data.jsonl");
  // Whatever is there, so that a folder in its place is refused by name.
  if (entryExists(dataLog)) plan.addRead("the recording's data.jsonl", dataLog);
  bool isFrameFolder = false;
  // Cameras are asked for in index order and the first one without a video ends the loop.
  for (int camera = 0;; ++camera) {
    const std::string video = recorder::openFrameFolderInput(folder, camera, isFrameFolder);
    if (video.empty()) break;
    plan.addRead(util::formatString("the recording's video of camera #%d", camera), video,
                 isFrameFolder ? Kind::FOLDER : Kind::FILE);
  }
  const std::string rgbVideo = util::joinPath(folder, "rgb_video.mp4");
  if (entryExists(rgbVideo)) plan.addRead("the recording's rgb_video.mp4", rgbVideo);
  // Either path may point outside the recording folder, to its parent or to a file the caller
  // chose, so they are handed in instead of being derived from `folder`.
  plan.addRead("the recording's configuration", configurationFile);
  plan.addRead("the recording's calibration", calibrationFile);
}

namespace {

void readYamlText(odometry::Parameters &parameters, const std::string &text,
                  const std::string &source = ParameterParser::CONFIGURATION_TEXT) {
  // Parsing from memory means that the text which was checked is also the text applied, without
  // opening the file a second time.
  std::istringstream stream(text);
  readParametersYaml(parameters, stream, source);
}

// The configuration file of the recording (or the caller's custom one) must
// be YAML holding a map of settings, or nothing: a file that is not would
// otherwise fail with the YAML library's bare message, or (a lone scalar such
// as "useStereo false") be ignored without a word.
void checkConfigurationFile(const std::string &path, const std::string &text) {
  refuseNulInText(path, text);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception &e) {
    util::throwError("%s is not valid YAML: %s", path.c_str(), e.what());
  }
  // An empty file, or one with nothing but comments, loads as a null node and passes as "no
  // settings".
  if (!root.IsNull() && !root.IsMap()) {
    util::throwError("%s is not a YAML map of settings (name: value lines).", path.c_str());
  }
}

// The settings of a configuration file; a refused setting or value names the
// file and keeps its exception type.
void readConfigurationFile(odometry::Parameters &parameters, const std::string &path,
                           const std::string &text) {
  // The path is put in front unless the reason already contains it, so the message does not name
  // the file twice.
  const auto named = [&path](const std::exception &e) {
    const std::string reason = util::errorReason(e);
    return reason.find(path) == std::string::npos ? path + ": " + reason : reason;
  };
  try {
    readYamlText(parameters, text, path);
  } catch (const std::invalid_argument &e) {
    throw util::makeValueError(named(e));
  } catch (const std::runtime_error &e) {
    throw util::makeError(named(e));
  }
}

}  // namespace

// Applies the file and then the caller's YAML to `parameters`, and returns the file's raw text,
// which construct() needs again for recordedConfiguration. An empty `file` skips the first part
// and gives an empty text.
std::string readReplayConfiguration(odometry::Parameters &parameters, const std::string &file,
                                    const std::string &callerYaml, bool warn) {
  const std::string text = file.empty() ? std::string() : util::readFile(file);
  if (!file.empty()) {
    checkConfigurationFile(file, text);
    // The file first, without the settings only the caller may give; then
    // the caller's text on top of it.
    const odometry::Parameters before = parameters;
    readConfigurationFile(parameters, file, text);
    // This has to run before the caller's text is applied. Later, a `mapSavePath` given by the
    // caller would also differ from `before` and be undone.
    restoreCallerOnlySettings(before, parameters, warn);
  }
  if (!callerYaml.empty()) readYamlText(parameters, callerYaml);
  return text;
}

namespace {

// The two output switches as they stood after the configuration file and before the caller's YAML,
// JSON and options.
struct OutputSettings {
  bool outputPolling;
  bool suppressOutputs;
};

// The replay hands every output to its callbacks: it neither polls for
// outputs nor suppresses them. A caller whose settings ask for either is told;
// the recording's own settings (a polling live session's) are dropped quietly.
void dropOutputSettings(odometry::Parameters &p, const OutputSettings &recorded) {
  // On now but off in the snapshot means that something after the file switched it on, which is
  // the caller. If the file had it on already, nothing is logged even when the caller asks for it
  // too.
  if (p.odometry.outputPolling && !recorded.outputPolling) {
    util::logWarn(
        "`outputPolling` is not used by a replay: it hands every output to its output callbacks.");
  }
  if (p.odometry.suppressOutputs && !recorded.suppressOutputs) {
    util::logWarn(
        "`suppressOutputs` is not used by a replay: it hands every output to its output "
        "callbacks.");
  }
  p.odometry.outputPolling = false;
  p.odometry.suppressOutputs = false;
}

// A component of a list for a camera: its own element, else the first.
int32_t perCamera(const std::vector<int32_t> &list, int camera) {
  // With the list {640}, cameras 0 and 1 both get 640; with {640, 320}, camera 1 gets 320. The -1
  // for an empty list is not positive, so decideCameraScale takes it as no width given.
  if (static_cast<size_t>(camera) < list.size()) return list[static_cast<size_t>(camera)];
  return list.empty() ? -1 : list[0];
}

// Chooses the cameras, notes calibrated ones that have no video, opens the inputs, derives the
// frame stride from camera 0 and sets the output sizes, in this order. `cameras` and
// `auxiliaryVideo` are results handed back through the arguments; everything else is in the
// returned setup. The parameters must be final by now, as they are copied into the input options.
std::unique_ptr<odometry::ReplayVideoSetup> setupVideoInputs(
    const ReplayBuilderData &data, const CommandLineParameters &store,
    const odometry::InputI &source, std::vector<int> &cameras,
    std::unique_ptr<recorder::VideoInput> &auxiliaryVideo, const nlohmann::json &calibration) {
  const odometry::Parameters &p = store.parameters;
  auto setup = std::make_unique<odometry::ReplayVideoSetup>();
  int frameLimit = store.options.maxFrames;
  // maxFrames counts frames after subsampling, while preloading counts frames of the video: 100
  // frames at a stride of 3 need 300. The product is formed in 64 bits and capped, so a large
  // limit cannot overflow. A limit below 1 is passed on as it is.
  if (frameLimit >= 1 && p.tracker.videoFrameStride >= 1) {
    frameLimit = static_cast<int>(std::min<int64_t>(
        INT32_MAX, static_cast<int64_t>(frameLimit) * p.tracker.videoFrameStride));
  }
  cameras = selectReplayCameras(store, source.videoInputCount());
  // Any other shape of the calibration counts as zero cameras here, so that no camera is reported
  // missing on the strength of a malformed entry.
  const size_t calibratedCameras = calibration.is_object() && calibration.contains("cameras") &&
                                           calibration["cameras"].is_array()
                                       ? calibration["cameras"].size()
                                       : 0;
  // The cameras the run would read if the recording had a video for each
  // calibrated one: those without any video lose the frames data.jsonl
  // lists for them, as a video cut short does (the image-reading filter
  // counts them).
  if (!p.odometry.replayWithoutImages) {
    const int calibrated = static_cast<int>(std::min<size_t>(calibratedCameras, INT_MAX));
    // The same choice as above, made for the larger count. One video and two calibrated cameras
    // give {0, 1} in stereo, so camera 1 is found missing; in mono the result is {0} and the
    // second camera is not missed.
    for (int camera : selectReplayCameras(store, std::max(source.videoInputCount(), calibrated))) {
      bool isFrameFolder = false;
      if (std::find(cameras.begin(), cameras.end(), camera) != cameras.end() ||
          !source.videoInputPath(camera, isFrameFolder).empty()) {
        continue;
      }
      // The pattern follows the naming of the videos: "data.*" for camera 0, "data2.*" for camera
      // 1.
      setup->missingVideos[camera] = util::joinPath(
          data.dataFolder,
          "data" + (camera == 0 ? std::string() : std::to_string(camera + 1)) + ".*");
    }
  }
  // One selected camera together with a missing camera 1 can only come from a stereo choice, since
  // the mono choice never holds index 1.
  if (cameras.size() == 1 && setup->missingVideos.count(1)) {
    // A stereo recording whose second video is missing would otherwise
    // replay as mono without a word.
    util::logWarn(
        "%s: stereo input, but no video for camera #1 (data2.*); only camera 0 is replayed.",
        data.dataFolder.c_str());
  } else if (!cameras.empty()) {
    for (const auto &missing : setup->missingVideos) {
      util::logWarn("%s: no video for camera #%d (data%d.*); its frames are not replayed.",
                    data.dataFolder.c_str(), missing.first, missing.first + 1);
    }
  }
  for (int i : cameras) {
    recorder::VideoInputOptions options;
    // Each level is tested before it is entered: operator[] on a const JSON value is undefined for
    // a missing key or an index past the end.
    if (calibration.is_object() && calibration.contains("cameras") &&
        calibration["cameras"].is_array() &&
        static_cast<size_t>(i) < calibration["cameras"].size()) {
      const nlohmann::json &camera = calibration["cameras"][static_cast<size_t>(i)];
      // The size is passed on when both numbers are integers. Otherwise the options keep their
      // defaults for both, never a width without its height.
      if (camera.is_object() && camera.contains("imageWidth") && camera.contains("imageHeight") &&
          camera["imageWidth"].is_number_integer() && camera["imageHeight"].is_number_integer()) {
        options.imageWidth = camera["imageWidth"].get<int>();
        options.imageHeight = camera["imageHeight"].get<int>();
      }
    }
    bool isFrameFolder = false;
    options.path = source.videoInputPath(i, isFrameFolder);
    options.colorVideo = p.slam.produceMapperOutputs;
    options.decodeAhead = p.tracker.videoReadAhead;
    options.useFfmpeg = data.useFfmpeg;
    options.videoFilter = p.tracker.videoFilter;
    options.verboseFfmpeg = p.odometry.ffmpegVerbose;
    options.isFrameFolder = isFrameFolder;
    options.preload = p.odometry.preloadVideo;
    options.preloadFrameLimit = frameLimit;
    setup->videoInputs[i] = recorder::createVideoInput(options);
    setup->videoPaths[i] = options.path;
    // Entered now so that the scaling loop below visits this camera; the real size is asked from
    // the input there.
    setup->sizes[i] = odometry::CameraVideoSize();
  }
  // Camera 0 sets the pace: its stride is the one used for the whole frame stream. Without it the
  // setup keeps its default stride.
  if (setup->videoInputs.count(0)) {
    double recordingRate = -1;
    // The rate of the recorded frames is preferred over the one the video states. If neither is
    // known it stays -1, and a target frame rate alone then cannot decide a stride.
    if (!source.scanFrames(recordingRate)) {
      if (!setup->videoInputs[0]->fps(recordingRate)) recordingRate = -1;
    }
    setup->frameStride =
        decideFrameStride(p.tracker.videoFrameStride, p.tracker.cameraFps, recordingRate);
    if (setup->frameStride >= 1 && recordingRate > 0) {
      // A 30 fps recording with a stride of 3 is treated as 10 fps.
      setup->effectiveFrameRate = recordingRate / setup->frameStride;
    }
  }
  for (auto &entry : setup->sizes) {
    const int camera = entry.first;
    odometry::CameraVideoSize &size = entry.second;
    recorder::VideoInput &input = *setup->videoInputs.at(camera);
    // The size comes from the opened input, not from the calibration, and has to be known before
    // the scale can be computed.
    input.resolution(size.videoWidth, size.videoHeight);
    size.width = size.videoWidth;
    size.height = size.videoHeight;
    bool upsampling = false;
    const double scale =
        decideCameraScale(perCamera(store.options.targetFrameWidthUpsample, camera),
                          perCamera(p.tracker.maxImageWidth, camera), size.videoWidth, upsampling);
    if (upsampling) util::logWarn("Upsampling algorithm frame input.");
    if (scale != 1.0) {
      // Both sides use the same factor: a 1280x720 video with a target width of 800 has scale
      // 0.625 and becomes 800x450. Rounding can shift the aspect ratio by a fraction of a pixel.
      size.width = static_cast<int32_t>(std::lround(size.videoWidth * scale));
      size.height = static_cast<int32_t>(std::lround(size.videoHeight * scale));
      size.scale = scale;
      input.setOutputSize(size.width, size.height);
    }
    // Preloading comes after setOutputSize, so the input knows its final size before it starts on
    // the frames.
    input.preload();
  }
  const std::string rgbVideo = util::joinPath(data.dataFolder, "rgb_video.mp4");
  // Without this file `auxiliaryVideo` is left untouched, and construct() takes a null pointer as
  // "no auxiliary camera".
  if (util::fileExists(rgbVideo)) {
    recorder::VideoInputOptions options;
    options.path = rgbVideo;
    options.colorVideo = p.slam.produceMapperOutputs;
    options.decodeAhead = false;
    options.useFfmpeg = data.useFfmpeg;
    options.verboseFfmpeg = p.odometry.ffmpegVerbose;
    options.preload = p.odometry.preloadVideo;
    options.preloadFrameLimit = store.options.maxFrames;
    auxiliaryVideo = recorder::createVideoInput(options);
  }
  return setup;
}

}  // namespace

// Builds the members in the order in which they depend on each other: the engine needs the
// settings, calibration and camera scales, the dispatch needs the engine, and the filters need the
// source and the chosen cameras. It can throw at many points with the earlier members already set.
// A request for help returns early, before queue, engine and chain exist.
void InternalReplayImpl::construct(const ReplayBuilderData &data) {
  // Parameters.
  store_ = data.parameterStore ? data.parameterStore
                               : std::make_shared<CommandLineParameters>(0, nullptr, true);
  odometry::Parameters &p = store_->parameters;
  if (data.stopTimeSet) store_->options.runUntilSeconds = data.stopTime;
  // These values go in before any text is read. For parameters, the order of precedence from weak
  // to strong is therefore builder setter, configuration file, caller's YAML, caller's JSON,
  // options.
  if (data.startTimeSet) p.odometry.replaySkipUntil = data.startTime;
  if (data.targetFrameRate > 0) p.tracker.cameraFps = data.targetFrameRate;
  if (!data.targetWidths.empty()) p.tracker.maxImageWidth = data.targetWidths;

  std::string configurationFile;
  if (!data.ignoreFolderConfiguration) {
    configurationFile = findRecordingFile(data.dataFolder, "vio_config.yaml");
  }
  // The custom file takes the place of the folder's file and is not merged with it. It is used
  // also when the folder's configuration is ignored.
  if (!data.customParametersPath.empty()) {
    if (!util::fileExists(data.customParametersPath)) {
      util::throwError("Custom parameters not found at %s.", data.customParametersPath.c_str());
    }
    configurationFile = data.customParametersPath;
  }
  // Looked at before it is opened: the open of a named pipe would wait.
  checkRecordingRead("the recording's configuration", configurationFile);
  const api::BuilderData &callerData = api::builderData(data.vioBuilder);
  // As readReplayConfiguration, with the file's output settings noted.
  const std::string fileText = readReplayConfiguration(p, configurationFile, "", true);
  // Must stay between the file and the caller's text; moved down, it would note the caller's
  // wishes as the recording's, and dropOutputSettings would not warn about them.
  const OutputSettings recorded{p.odometry.outputPolling, p.odometry.suppressOutputs};
  if (!callerData.configurationYaml.empty()) readYamlText(p, callerData.configurationYaml);
  // Set after both YAML texts, so neither can change these three. The caller's JSON and options
  // come later and still can.
  p.odometry.vioThread = false;
  p.odometry.dropOutputsWhenFull = false;
  p.slam.useSlamResultsWhenReady = false;
  if (!callerData.configurationJson.empty()) {
    std::istringstream stream(callerData.configurationJson);
    readParametersJson(p, stream);
  }
  // The recording's vio_config.yaml (a VIO-only session's) is not the
  // caller speaking: only the caller's own configuration is asked.
  api::noteMapperSwitchesSlamOn(callerData, p.slam.useSlam);
  if (!data.options.empty()) {
    // The parser takes an argument vector with the program name first, which data.options does not
    // contain. The other pointers borrow from the strings in data.options, which outlive the call.
    std::vector<const char *> argv{"replay"};
    for (const std::string &option : data.options) argv.push_back(option.c_str());
    if (parseCommandLineParameters(*store_, static_cast<int>(argv.size()), argv.data(), true)) {
      // Help was asked for and the listing is written. As from the other
      // readers, the caller learns it from the store; the replay opens and
      // builds nothing and has nothing to play.
      store_->helpRequested = true;
      ended_ = true;
      finished_ = true;
      return;
    }
  }
  // Placed after the last source of settings, so nothing read later can switch these outputs on
  // again.
  dropOutputSettings(p, recorded);
  // Turns the three switches on together and overrides whatever the JSON or the options said about
  // them.
  if (p.odometry.replayThreads) {
    p.odometry.vioThread = true;
    p.odometry.dropOutputsWhenFull = true;
    p.slam.useSlamResultsWhenReady = true;
  }
  // The display options decide these three flags outright; a value from the configuration is
  // overwritten, also with false.
  p.tracker.debugFlowPredictions = store_->options.displayOpticalFlow;
  p.tracker.debugEpipolarCurves = store_->options.displayStereoEpipolarCurves;
  p.tracker.exportDetectionMask = store_->options.displayFeatureDetectionMask;
  // A log level of 2 gives verbosity 2, and 3 or more gives 3. Level 1 and below leave the
  // configured verbosity alone.
  if (store_->options.logLevel > 1) p.verbosity = store_->options.logLevel > 2 ? 3 : 2;

  // The engine is built from a copy: the caller's builder stays as it was.
  auto vioData = std::make_shared<api::BuilderData>();
  // What a recording of this run holds as its vio_config.yaml: each setting once.
  vioData->configurationYaml = recordedConfiguration(fileText, callerData.configurationYaml);
  vioData->configurationJson = callerData.configurationJson;
  vioData->recordingFolder = callerData.recordingFolder;
  vioData->frontend = std::move(api::builderData(data.vioBuilder).frontend);
  // The same store, not a copy: the engine works on the parameters resolved above.
  vioData->parameterStore = store_;
  vioData->scaledImageWidth = callerData.scaledImageWidth;
  vioData->recordingOnly = callerData.recordingOnly;
  vioData->mapperCallback = callerData.mapperCallback;
  vioData->autoExposureCallback = callerData.autoExposureCallback;
  quorvex::Vio::Builder vioBuilder(vioData);

  // Queue and statistics.
  queue_ =
      std::make_unique<util::BoundedProcessingQueue>(p.odometry.replayQueueLength, "replayQueue");
  // One record slot more than the queue length: a length of 10 gives 11 slots. recordFeeds_ is
  // kept at the same size, with each entry starting at 1.
  records_.resize(static_cast<size_t>(p.odometry.replayQueueLength) + 1);
  recordFeeds_.assign(records_.size(), 1);
  if (p.odometry.replayTimingStatistics) {
    const bool history = p.odometry.replayTimingPercentiles;
    // SPARE marks the end of the slots used and gets no statistics itself. The slots do not belong
    // to this replay, so one that is already filled is reset in place; otherwise its earlier
    // figures would mix with this run's.
    for (int slot = 0; slot < static_cast<int>(util::StatisticsSlot::SPARE); ++slot) {
      const auto s = static_cast<util::StatisticsSlot>(slot);
      std::unique_ptr<util::Statistics> &statistics = util::statisticsSlot(s);
      if (statistics) {
        statistics->reset(history);
      } else {
        statistics = std::make_unique<util::Statistics>(util::statisticsSlotName(s), history);
      }
    }
    statistics_ = std::make_unique<util::Statistics>("Replay", history);
    latency_ = std::make_unique<LatencyTracker>(history);
  }

  // Calibration.
  std::string calibrationPath;
  // A path from the options must exist. The recording's own file may be absent here, because the
  // caller may have supplied the calibration as text.
  if (!store_->options.calibrationPath.empty()) {
    calibrationPath = store_->options.calibrationPath;
    if (!util::fileExists(calibrationPath)) {
      util::throwError("Custom calibration not found at %s.", calibrationPath.c_str());
    }
  } else {
    calibrationPath = findRecordingFile(data.dataFolder, "calibration.json");
  }
  // The caller's text wins over any file. The file is read, and noted as the calibration's source,
  // when there is no such text.
  std::string calibrationText = callerData.calibrationJson;
  if (calibrationText.empty() && !calibrationPath.empty()) {
    checkRecordingRead("the recording's calibration", calibrationPath);
    calibrationText = util::readFile(calibrationPath);
    store_->calibrationSource = calibrationPath;
  }
  // Still empty with a path at hand means that the file was read and held nothing. The check after
  // this one then covers the case of no file at all, so each gets its own message.
  if (calibrationText.empty() && !calibrationPath.empty()) {
    util::throwError("The calibration %s is empty.", calibrationPath.c_str());
  }
  if (calibrationText.empty()) {
    util::throwError("No calibration found. Place `calibration.json` in the data folder %s.",
                     data.dataFolder.c_str());
  }
  // With exceptions switched off the parser returns a discarded value for bad input, which lets
  // the error name the file, or leave it out when the text came from the caller.
  const nlohmann::json calibration = nlohmann::json::parse(calibrationText, nullptr, false);
  if (calibration.is_discarded()) {
    if (callerData.calibrationJson.empty()) {
      util::throwError("The calibration %s is not valid JSON.", calibrationPath.c_str());
    }
    util::throwError("The calibration is not valid JSON.");
  }

  // The run's files, before the videos are opened (build() checks them
  // again, as for any engine).
  vioData->files = callerData.files;
  // With calibration text from the caller the file is not read, so an empty path is listed in its
  // place and the unused file cannot fail the check.
  addRecordingReads(vioData->files, data.dataFolder, configurationFile,
                    callerData.calibrationJson.empty() ? calibrationPath : std::string());
  vioData->files.add(data.files);
  api::runFiles(*vioData, p).check();

  // Recording and video inputs.
  source_ = odometry::createInputJSONL(data.dataFolder, *store_,
                                       store_->options.recordingInitSeconds >= 0);
  // Shared with the dispatch and the image-reading filter. setupVideoInputs fills it before either
  // of them receives it.
  cameras_ = std::make_shared<std::vector<int>>();
  std::unique_ptr<odometry::ReplayVideoSetup> videoSetup =
      setupVideoInputs(data, *store_, *source_, *cameras_, auxiliaryVideo_, calibration);
  // Copied now, because the setup is moved into the image-reading filter before the subsampling
  // filter is made.
  const int32_t frameStride = videoSetup->frameStride;
  // vioBuilder was made from this shared data, so what is added here still reaches build() below.
  vioData->calibrationJson = calibrationText;
  vioData->cameraScales.clear();
  vioData->targetWidths.clear();
  // The entries have to come in ascending camera order: resizing to index + 1 for a lower index
  // would cut off elements already set. A camera 1 without a camera 0 gives the scales {-1, its
  // scale}.
  for (const auto &entry : videoSetup->sizes) {
    // Indices without a video keep the defaults (no scale, no width).
    vioData->cameraScales.resize(static_cast<size_t>(entry.first) + 1, -1.0);
    vioData->targetWidths.resize(static_cast<size_t>(entry.first) + 1, -1);
    vioData->cameraScales[static_cast<size_t>(entry.first)] = entry.second.scale;
    vioData->targetWidths[static_cast<size_t>(entry.first)] = entry.second.width;
  }
  // The auxiliary calibration is looked at only when there is a video to go with it, so a
  // recording without rgb_video.mp4 is not refused for a malformed `auxiliary` entry.
  if (auxiliaryVideo_) readAuxiliaryCamera(calibrationText);

  vio_ = vioBuilder.build();
  // vio_ owns the engine; api_ and the dispatch refer to the same object through its internal
  // interface and must not be used after vio_ is released.
  api::InternalAPI *engine = dynamic_cast<api::InternalAPI *>(vio_.get());
  QUORVEX_ASSERT(engine);
  api_.store(engine);
  // As the engine writes them: where they were checked when it was built.
  endFiles_ = engine->endFiles();
  // Without timing statistics the tracker and statistics pointers handed over are null. They are
  // borrowed, so both members have to outlive the dispatch.
  dispatch_ =
      std::make_unique<RecordDispatch>(*engine, p, cameras_, latency_.get(), statistics_.get(),
                                       auxiliaryVideo_ != nullptr, data.switches);
  if (source_->videoInputCount() == 0 && !p.odometry.replayWithoutImages) {
    dispatch_->setVideoFolder(data.dataFolder);
  }

  // Input chain.
  chain_ = std::make_unique<odometry::InputChain>(source_, p.tracker.simulatedOcclusionFactor);
  auto append = [this](std::unique_ptr<odometry::InputFilter> filter) {
    chain_->append(std::move(filter));
  };
  const CommandLineOptions &o = store_->options;
  // A count of 1 is plain playback and needs no filter.
  if (p.odometry.replayRepeatCount != 1) {
    append(odometry::createFilterRepeatInput(chain_->head(), p.odometry.replayRepeatCount));
  }
  // Held by both this object and the filter, so what the filter notes about unread frames can be
  // looked up from here.
  unread_ = std::make_shared<UnreadFrameLog>();
  append(odometry::createFilterReadImages(chain_->head(), std::move(videoSetup), cameras_, *store_,
                                          data.switches.inputFrameSets, unread_));
  // Sits ahead of the subsampling, so it sees the frame sequence before frames are dropped on
  // purpose.
  if (p.odometry.replayRepeatCount == 1 && !data.switches.inputFrameSets) {
    append(odometry::createFilterConsecutiveCheck(chain_->head()));
  }
  // Both -1 (undecided) and 1 mean that each frame is used.
  if (frameStride > 1) append(odometry::createFilterFrameSub(chain_->head(), frameStride));
  if (p.tracker.imuSubsamplingFactor > 1) {
    append(odometry::createFilterImuSub(chain_->head(), p.tracker.imuSubsamplingFactor));
  }
  if (!p.odometry.replayPauseData.empty()) {
    append(odometry::createFilterPauseData(chain_->head(), p.odometry.replayPauseData,
                                           p.tracker.simulatedOcclusionFactor));
  }
  // Shifting comes before the run-until and skip-until filters, so those two compare times that
  // are already shifted.
  if (!p.odometry.replayShiftTime.empty()) {
    append(odometry::createFilterShiftTime(chain_->head(), p.odometry.replayShiftTime));
  }
  if (!o.poseOffset.empty()) append(odometry::createFilterPoseOffset(chain_->head(), o.poseOffset));
  if (o.headingOffset != 0) {
    append(odometry::createFilterHeadingOffset(chain_->head(), o.headingOffset));
  }
  if (!o.velocityOffset.empty()) {
    append(odometry::createFilterVelocityOffset(chain_->head(), o.velocityOffset));
  }
  if (o.runUntilSeconds > 0)
    append(odometry::createFilterRunUntil(chain_->head(), o.runUntilSeconds));
  if (p.odometry.replaySkipUntil > 0) {
    append(odometry::createFilterSkipUntil(chain_->head(), p.odometry.replaySkipUntil));
  }
  // Zero is a real limit; a negative number means none. As the filter stands behind subsampling
  // and skipping, it counts the frames those let through: 100 frames at a stride of 3 span about
  // 300 recorded ones.
  if (o.maxFrames >= 0) {
    append(odometry::createFilterMaxFrames(chain_->head(), static_cast<uint64_t>(o.maxFrames)));
  }
  if (p.tracker.temporalIntensityMatching > 0) {
    append(odometry::createFilterMatchIntensities(chain_->head(),
                                                  odometry::IntensityMatching::TEMPORAL,
                                                  p.tracker.temporalIntensityMatching));
  }
  // The stereo setting alone is not enough: with the second video missing, one camera is left and
  // there is nothing to match it against.
  if (p.tracker.useStereo && cameras_->size() >= 2 && p.tracker.matchStereoIntensities) {
    append(odometry::createFilterMatchIntensities(chain_->head(),
                                                  odometry::IntensityMatching::STEREO, 1.0));
  }
  // The pointer made here refers to the parameters but shares ownership of the whole store, so the
  // store lives at least as long as the filter holds it.
  if (p.tracker.useOrbTracking) {
    // The filter shares the engine's parameter block.
    append(odometry::createFilterOrbDetector(
        chain_->head(), std::shared_ptr<const odometry::Parameters>(store_, &store_->parameters)));
  }
  // Recorded descriptors (`useFreakDescriptors`) are read before the cached
  // detector output that FREAK tracking (`useFreakTracking`) computes.
  if (p.tracker.useFreakDescriptors) {
    append(odometry::createFilterFreakParser(chain_->head(), data.dataFolder));
  }
  if (p.tracker.useFreakTracking) {
    append(odometry::createFilterFreakDetector(chain_->head(), data.dataFolder));
  }
  // These two options are refused with an error, so a run does not go on silently without what was
  // asked for.
  if (o.openvx) util::throwError("Compiled without OpenVX support.");
  if (o.openCvFrontend) util::throwError("Compiled without OpenCV frontend support.");
  if (o.keyframeBitmapFilter > 1) {
    append(odometry::createFilterKeyframeBitmaps(chain_->head(), o.keyframeBitmapFilter));
  }
  // The same condition was given to createInputJSONL above, so source and filter agree on whether
  // initialization timing is in use. Being appended last, this filter is the head of the chain.
  if (o.recordingInitSeconds >= 0) {
    append(odometry::createFilterRecordingInitTiming(chain_->head(), o.recordingInitSeconds,
                                                     o.recordingInitUseVelocity,
                                                     o.recordingInitUseOrientation));
  }

  // The worker is pinned before it processes any record; a refused CPU list
  // fails the construction.
  const std::string cpus = p.odometry.vioThreadCpuAffinity;
  // The lambda carries its own copy of the list because it runs on the queue's thread. An empty
  // setting leaves the worker unpinned.
  if (!cpus.empty()) queue_->enqueue([cpus] { util::setCpuAffinity(cpus); }, true);
}

// Reads the first entry of the calibration's `auxiliary` list into auxiliaryToPrimary_ and
// auxiliaryCamera_. A calibration without that key is accepted and sets neither; a key that is
// present must hold a usable camera. The text has already been parsed once by construct(), so
// syntax errors are reported there.
void InternalReplayImpl::readAuxiliaryCamera(const std::string &calibrationText) {
  const nlohmann::json calibration = nlohmann::json::parse(calibrationText);
  if (!calibration.is_object() || !calibration.contains("auxiliary")) return;
  const nlohmann::json &auxiliary = calibration["auxiliary"];
  if (!auxiliary.is_array()) {
    util::throwError("calibration `auxiliary`: type must be array, but is %s",
                     auxiliary.type_name());
  }
  if (auxiliary.empty() || !auxiliary[0].is_object()) {
    util::throwError("calibration `auxiliary` must hold a camera object.");
  }
  const nlohmann::json &camera = auxiliary[0];
  // at() and get() throw the JSON library's exceptions for a missing key or a wrong type; the
  // handler below turns them into one message about the auxiliary camera.
  try {
    const nlohmann::json &rows = camera.at("rgbToPrimary");
    if (!rows.is_array()) {
      util::throwError("calibration `rgbToPrimary`: type must be array, but is %s",
                       rows.type_name());
    }
    const size_t n = rows.size();
    auto refuse = [] {
      util::throwError("calibration `rgbToPrimary` must be 3 rows of 3 or 4 rows of 4 numbers.");
    };
    if (n != 3 && n != 4) refuse();
    // Starting from identity makes a 3x3 input complete: it fills the upper left block, and the
    // last row and column stay 0, 0, 0, 1, a rotation without translation. A 4x4 input overwrites
    // all elements.
    auxiliaryToPrimary_.setIdentity();
    for (size_t r = 0; r < n; ++r) {
      // Every row must be as long as there are rows, so 3 rows of 4 numbers are refused.
      if (!rows[r].is_array() || rows[r].size() != n) refuse();
      for (size_t c = 0; c < n; ++c) {
        auxiliaryToPrimary_(static_cast<int>(r), static_cast<int>(c)) = rows[r][c].get<double>();
      }
    }
    const int width = camera.at("imageWidth").get<int>();
    const int height = camera.at("imageHeight").get<int>();
    tracker::Camera::Definition definition;
    definition.focalLengthX = camera.at("focalLengthX").get<double>();
    definition.focalLengthY = camera.at("focalLengthY").get<double>();
    definition.principalPointX = camera.at("principalPointX").get<double>();
    definition.principalPointY = camera.at("principalPointY").get<double>();
    // The distortion model is switched together with its coefficients; without them the definition
    // keeps its default model.
    if (camera.contains("distortionCoefficients")) {
      definition.model = tracker::CameraModel::BROWN_CONRADY;
      definition.distortionCoefficients =
          camera["distortionCoefficients"].get<std::vector<double>>();
    }
    definition.fieldOfView = 180.0f;
    std::shared_ptr<const tracker::Camera> model =
        tracker::Camera::create(definition, width, height);
    // Set last: if the camera cannot be created, auxiliaryCamera_ keeps its former value although
    // the matrix has already been written.
    auxiliaryCamera_ = std::make_shared<api::InternalAPI::CameraImpl>(std::move(model));
  } catch (const nlohmann::json::exception &e) {
    util::throwError("Malformed auxiliary camera in the calibration: %s", e.what());
  }
}

}  // namespace replay
