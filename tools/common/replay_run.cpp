#include "tools/common/replay_run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "parameters/command_line.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "quorvex/mapping.hpp"
#include "quorvex/replay.hpp"
#include "quorvex/types.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_builder_data.hpp"
#include "replay/replay_construction.hpp"
#include "replay/unread_frames.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_save_watch.hpp"
#include "tools/common/arguments.hpp"
#include "tools/common/interruption.hpp"
#include "tools/common/key_frame_poses.hpp"
#include "tools/common/replay_files.hpp"
#include "tools/common/replay_judgement.hpp"
#include "tools/common/run_leftovers.hpp"
#include "tools/common/staged_lines.hpp"
#include "tools/common/staged_outputs.hpp"
#include "tools/common/tilde_paths.hpp"
#include "util/checked_file.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"
#include "util/save_failure.hpp"
#include "util/util.hpp"

namespace tools {

namespace {

// False for a line without ground truth, and for one whose ground truth is
// not a pose (`why` then says what is wrong).
bool groundTruthPose(const std::string &line, TimedPose &pose, std::string &why) {
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object() || !value.contains("groundTruth") || !value.contains("time")) {
    return false;
  }
  try {
    const nlohmann::json &truth = value["groundTruth"];
    const nlohmann::json &p = truth.at("position");
    const nlohmann::json &q = truth.at("orientation");
    pose.time = value["time"].get<double>();
    pose.position = {p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>()};
    pose.orientation = Eigen::Quaterniond(q.at("w").get<double>(), q.at("x").get<double>(),
                                          q.at("y").get<double>(), q.at("z").get<double>());
  } catch (const nlohmann::json::exception &e) {
    why = e.what();
    return false;
  }
  return true;
}

const char *const REPLAY_USAGE =
    "usage: quorvex_replay [--recording FOLDER] [--output FOLDER] [--duration S]\n"
    "                      [--config FILE]\n"
    "Replays a recording as fast as possible and reports ATE and RPE against its\n"
    "\"groundTruth\" lines, frames per second and milliseconds per frame.\n"
    "  --recording FOLDER   the recording (default: the bundled sample, made on first\n"
    "                       use in $XDG_CACHE_HOME/quorvex or ~/.cache/quorvex)\n"
    "  --output FOLDER      where outputs.jsonl, trajectory.txt, trajectory_aligned.txt,\n"
    "                       alignment.json, ground_truth.txt, summary.json (and map.bin)\n"
    "                       go (default: a new folder quorvex-output/replay-<time>).\n"
    "                       They are put in place when the run completes, and an\n"
    "                       earlier run's files of these names that it does not write\n"
    "                       again are removed then; a run that is refused, fails,\n"
    "                       gives no output or is interrupted (Ctrl-C, SIGTERM,\n"
    "                       SIGHUP) leaves the folder as it was\n"
    "  --duration S         seconds of the sample when it is made (default 12; from 1\n"
    "                       to the end of its ground truth, about 83)\n"
    "  --config FILE        engine settings (YAML) applied after the recording's own;\n"
    "                       they may name files to write, such as mapSavePath and\n"
    "                       meshSavePath (missing folders are made), which are put in\n"
    "                       place with the run's own files. With useSlam the\n"
    "                       final map's key frames and loop closures are counted and\n"
    "                       its key-frame poses judged. A replayRepeatCount below 1\n"
    "                       (repeat until stopped) is refused; with one above 1 only\n"
    "                       the first pass is judged.\n"
    "Each option is given at most once.\n";

std::string replaySampleFolder(double duration) {
  // Each duration its own folder: "%g" gave 12.0000001 s the 12 s sample's.
  return cacheFolder() + "/sample-" + quorvex::getSdkVersion() + "-" + util::numberText(duration) +
         "s";
}

// The default output folder's name; makeFreshFolder numbers it when taken.
std::string replayOutputStem() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof(name), "quorvex-output/replay-%Y%m%d-%H%M%S", &local);
  return name;
}

// The settings of the user's --config file, read as the engine will read
// them so that a mistake is reported before anything is replayed or written.
odometry::Parameters readUserConfiguration(const std::string &path, std::string &text) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) {
    util::throwError("Cannot read the --config file %s: it is a folder; name a YAML file.",
                     path.c_str());
  }
  if (status.type() == std::filesystem::file_type::not_found) {
    util::throwError("Cannot read the --config file %s: it does not exist.", path.c_str());
  }
  if (error) {
    util::throwError("Cannot read the --config file %s: %s.", path.c_str(),
                     error.message().c_str());
  }
  if (!std::filesystem::is_regular_file(status)) {
    // A named pipe, a socket or a device could keep the open or the read
    // waiting for good: refused by the library's rule before it is opened.
    util::FilePlan special;
    special.addRead("--config", path);
    special.check();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    util::throwError("Cannot read the --config file %s: %s.", path.c_str(), std::strerror(errno));
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) {
    util::throwError("Cannot read the --config file %s: %s.", path.c_str(), std::strerror(errno));
  }
  text = contents.str();
  odometry::Parameters settings;
  std::istringstream stream(text);
  // The reader's messages about the text as a whole name the file themselves.
  const std::string source = "--config " + path;
  try {
    readParametersYaml(settings, stream, source);
  } catch (const std::exception &e) {
    const std::string reason = util::errorReason(e);
    // Not util::throwError: its message is cut at 256 characters.
    if (reason.rfind(source, 0) == 0) throw util::makeError(reason);
    throw util::makeError(source + ": " + reason);
  }
  return settings;
}

// The map file a later run can load, or empty for a point-cloud export.
std::string loadableMapFile(const std::string &mapSavePath) {
  const std::string file = api::mapSaveFiles(mapSavePath).back();
  for (const char *cloud : {".csv", ".ply", ".pcd"}) {
    const std::string suffix = cloud;
    if (file.size() >= suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return std::string();
    }
  }
  return file;
}

// The command's own files besides the recording's and those the settings
// name: the --config file it reads and its results in the --output folder
// (when it is named), the map it saves there itself left out.
util::FilePlan commandFiles(const std::string &configPath, const std::string &output) {
  util::FilePlan plan;
  plan.addRead("--config", configPath);
  plan.addWrite("--output", output, util::FilePlan::Kind::FOLDER);
  if (output.empty()) return plan;
  for (const std::string &name : replayOutputFileNames()) {
    if (name != "map.bin") plan.addWrite("the command's " + name, output + "/" + name);
  }
  return plan;
}

// Every file of a run of the command, as far as it is known: the settings'
// (with the command's own map.bin when SLAM is on and they name no map), the
// recording's once it is there (`recording` and its configuration file) and
// the command's own.
util::FilePlan runFiles(const odometry::Parameters &settings, const std::string &configPath,
                        const std::string &output, const std::string &recording,
                        const std::string &recordingConfiguration) {
  util::FilePlan plan;
  api::addSettingsFiles(plan, settings);
  if (settings.slam.useSlam && settings.slam.mapSavePath.empty() && !output.empty()) {
    plan.addWrite("the command's map.bin", output + "/map.bin");
  }
  if (!recording.empty()) {
    replay::addRecordingReads(plan, recording, recordingConfiguration,
                              replay::findRecordingFile(recording, "calibration.json"));
  }
  plan.add(commandFiles(configPath, output));
  return plan;
}

// Points each setting that names a file to write at its name in `staged`, so
// that a run that does not complete creates or replaces none of them: adds
// the settings that say so to `overrides`, which replace the user's. `files`
// gets each file of api::addSettingsFiles for writing: the name it is
// written under and its path.
void stageSettingsFiles(const odometry::Parameters &settings, StagedFiles &staged,
                        nlohmann::json &overrides,
                        std::vector<std::pair<std::string, std::string>> &files) {
  odometry::Parameters moved = settings;
  for (const auto &setting :
       {std::make_pair("mapSavePath", &odometry::ParametersSlam::mapSavePath),
        std::make_pair("meshSavePath", &odometry::ParametersSlam::meshSavePath),
        std::make_pair("keyframeJsonPath", &odometry::ParametersSlam::keyframeJsonPath),
        std::make_pair("calibrationValidationPath",
                       &odometry::ParametersSlam::calibrationValidationPath)}) {
    std::string &path = moved.slam.*setting.second;
    if (path.empty()) continue;
    path = staged.path(setting.first, path);
    overrides[setting.first] = path;
  }
  util::FilePlan real, written;
  api::addSettingsFiles(real, settings);
  api::addSettingsFiles(written, moved);
  QUORVEX_ASSERT(real.writes().size() == written.writes().size());
  for (size_t i = 0; i < real.writes().size(); ++i) {
    files.emplace_back(written.writes()[i].path, real.writes()[i].path);
  }
}

// Settings this command cannot finish with, refused before anything is made
// or written; `source` names where they come from.
void checkRunEnds(const odometry::Parameters &p, const std::string &source) {
  if (p.odometry.replayRepeatCount <= 0) {
    util::throwError(
        "%s: replayRepeatCount %d repeats the recording until the replay is stopped, which "
        "this command cannot do; give a count of 1 or more.",
        source.c_str(), p.odometry.replayRepeatCount);
  }
}

// What the run's SLAM left: the final map a mapper output carried (none from
// the factor-graph back end, which hands out no mapper outputs) and whether
// the map file was written by this run.
struct SlamOutcome {
  std::shared_ptr<const quorvex::mapping::Map> finalMap;
  std::string mapPath;
  // By the user's settings; else the command's own map.bin.
  bool mapNamed = false;
  bool mapWritten = false;
  // Written in place (a device, such as /dev/null): not read back.
  bool mapInPlace = false;
  bool factorGraph = false;
  // What the engine's map held as it was saved (or was to be, when saving
  // it failed); null when the engine saved none.
  const slam::SavedMapCounts *savedCounts = nullptr;
};

// The part of the replay's report said once the run's files are put in
// place, so that it says the map was saved only when it was; said without
// that claim when the run ends otherwise (an error, a signal, a set of files
// that cannot all be put in place).
class DeferredReport {
 public:
  explicit DeferredReport(std::ostream &out) : out_(out) {}
  ~DeferredReport() { say(false); }
  DeferredReport(const DeferredReport &) = delete;
  DeferredReport &operator=(const DeferredReport &) = delete;

  std::ostringstream &stream() { return text_; }
  // What follows in the report claims that the map is saved in its place.
  void claimSaved(const std::string &claim) {
    claimAt_ = static_cast<std::size_t>(text_.tellp());
    text_ << claim;
    claim_ = claim;
  }
  void placed() { say(true); }

 private:
  void say(bool placed) {
    if (said_) return;
    said_ = true;
    std::string text = text_.str();
    if (!placed && claimAt_ != std::string::npos) text.replace(claimAt_, claim_.size(), "\n");
    out_ << text;
  }
  std::ostream &out_;
  std::ostringstream text_;
  std::size_t claimAt_ = std::string::npos;
  std::string claim_;
  bool said_ = false;
};

// What a path that is no folder is, as an error says it; null when unnamed.
const char *kindOf(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::regular:
      return "a file";
    case std::filesystem::file_type::fifo:
      return "a named pipe";
    case std::filesystem::file_type::socket:
      return "a socket";
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block:
      return "a device";
    default:
      return nullptr;
  }
}

// A reason without its closing full stop, to go inside a sentence.
std::string withoutFullStop(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Key frames and loop closures of the final map, and the ATE of its
// key-frame poses. A map that was not saved (`failure` says why, with the
// real names), or that cannot be read back, is reported on `err` and sets
// `failed`. The map is read from `writtenTo`, where the engine saved it (a
// temporary name until the run completes); one that cannot be read back (a
// device, a point-cloud export) is counted as the engine saved it.
// `realPaths` puts the real names into the reasons said. `otherEndFiles`
// names the other files the settings write at the run's end, which keep
// their earlier ones with the map's.
nlohmann::json reportMap(const SlamOutcome &slam, const std::string &writtenTo,
                         const std::string &failure, const std::string &otherEndFiles,
                         const std::function<std::string(const std::string &)> &realPaths,
                         const std::string &recording, const ReplayRun &run,
                         DeferredReport &deferred, std::ostream &err, bool &failed) {
  std::ostream &out = deferred.stream();
  const std::string &mapPath = slam.mapPath;
  nlohmann::json report = {{"finalMap", slam.finalMap || slam.mapWritten},
                           {"mapFile", mapPath},
                           {"mapSaved", slam.mapWritten}};
  if (!slam.finalMap && !slam.mapWritten && failure.empty()) {
    out << "SLAM: the run gave no final map\n";
    if (slam.mapNamed) {
      err << util::formatString(
          "Quorvex error: the run saved no map to %s: it gave no final map.\n",
          openablePath(mapPath).c_str());
      failed = true;
    }
    return report;
  }
  // Counted in the saved map where there is one: with a fixed map the
  // mapper's final map holds only what this run added.
  std::unique_ptr<slam::Map> saved;
  const std::string loadable = loadableMapFile(writtenTo);
  if (slam.mapWritten && !loadable.empty() && !slam.mapInPlace) {
    saved = slam::createMap();
    try {
      slam::loadMap(*saved, loadable, false);
    } catch (const std::exception &e) {
      err << util::formatString("Quorvex error: the map saved to %s cannot be read back: %s\n",
                                openablePath(loadableMapFile(mapPath)).c_str(),
                                realPaths(util::errorReason(e)).c_str());
      failed = true;
      saved.reset();
      report["mapSaved"] = false;
    }
  }
  std::size_t keyFrames = 0, mapPoints = 0;
  if (saved) {
    std::size_t loopClosures = 0;
    for (const auto &entry : saved->keyFrames()) {
      loopClosures += saved->loopClosures(entry.first).size();
    }
    keyFrames = saved->keyFrameCount();
    mapPoints = saved->mapPointCount();
    report["loopClosures"] = loopClosures;
    out << util::formatString("SLAM map: %zu key frames, %zu loop closures, %zu map points",
                              keyFrames, loopClosures, mapPoints);
  } else if (slam.savedCounts) {
    // Not read back: the engine's map as it was saved, or as it was to be
    // saved when that failed.
    keyFrames = slam.savedCounts->keyFrames;
    mapPoints = slam.savedCounts->mapPoints;
    report["loopClosures"] = slam.savedCounts->loopClosures;
    out << util::formatString("SLAM map: %zu key frames, %zu loop closures, %zu map points",
                              keyFrames, slam.savedCounts->loopClosures, mapPoints);
  } else if (slam.finalMap) {
    keyFrames = slam.finalMap->keyFrames.size();
    mapPoints = slam.finalMap->mapPoints.size();
    // The mapper's map carries no loop closures; only a map the engine saved
    // (or tried to) counts them.
    out << util::formatString(
        "SLAM map: %zu key frames, %zu map points (loop closures not counted: no saved map to "
        "count them in)",
        keyFrames, mapPoints);
  } else {
    out << "SLAM map";
  }
  if (saved || slam.finalMap || report.contains("loopClosures")) {
    report["keyFrames"] = keyFrames;
    report["mapPoints"] = mapPoints;
  }
  if (slam.mapWritten && report["mapSaved"].get<bool>()) {
    const std::string saved = util::formatString(", saved in %s\n", openablePath(mapPath).c_str());
    // A device is written where it is, not put in place.
    if (slam.mapInPlace) {
      out << saved;
    } else {
      deferred.claimSaved(saved);
    }
  } else {
    out << "\n";
    // The engine gives up the files of a run's end together.
    const std::string others =
        otherEndFiles.empty()
            ? "the other results are saved"
            : "the other files of the run's end (" + otherEndFiles +
                  ") keep their earlier ones too, as those files are put in place together or "
                  "not at all; the outputs are saved";
    if (!failed && failure.empty() && !run.saveFailures.empty()) {
      // Not put in place because another of them could not be saved.
      err << util::formatString(
          "Quorvex error: the map was not saved to %s: another file of the run's end could not "
          "be saved (below), and those files are put in place together or not at all; the "
          "outputs are saved.\n",
          openablePath(mapPath).c_str());
      failed = true;
    } else if (!failed) {
      err << util::formatString("Quorvex error: saving the map to %s failed%s%s; %s.\n",
                                openablePath(mapPath).c_str(), failure.empty() ? "" : ": ",
                                failure.c_str(), others.c_str());
      failed = true;
    }
  }
  if (slam.finalMap) {
    judgeKeyFrames(keyFramePoses(*slam.finalMap,
                                 readImuToCamera(util::joinPath(recording, "calibration.json"))),
                   run, report, out);
  } else if (saved && slam.factorGraph) {
    // The factor-graph back end hands out no mapper output; its saved key
    // frames hold the body's own poses.
    judgeKeyFrames(savedKeyFramePoses(*saved), run, report, out);
  } else {
    out << "key-frame poses not judged: no mapper output carried the final map\n";
  }
  return report;
}

}  // namespace

std::string cacheFolder() {
  const char *xdg = std::getenv("XDG_CACHE_HOME");
  const char *home = std::getenv("HOME");
  std::string cache;
  if (xdg && *xdg) {
    cache = xdg;
  } else if (home && *home) {
    cache = std::string(home) + "/.cache";
  } else {
    cache = std::filesystem::temp_directory_path().string();
  }
  return cache + "/quorvex";
}

namespace {

// The engine names the files of its end by the absolute paths it took them
// as when it was built; the command may hold them relative.
bool samePath(const std::string &a, const std::string &b) {
  if (a == b) return true;
  std::error_code error;
  const std::filesystem::path first = std::filesystem::absolute(a, error).lexically_normal();
  if (error) return false;
  const std::filesystem::path second = std::filesystem::absolute(b, error).lexically_normal();
  return !error && first == second;
}

// The lines of a file, as std::getline counts them.
std::size_t countLines(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::size_t lines = 0;
  char last = '\n';
  char buffer[1 << 16];
  while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) {
    const std::streamsize got = file.gcount();
    for (std::streamsize i = 0; i < got; ++i) lines += buffer[i] == '\n';
    last = buffer[got - 1];
  }
  return lines + (last != '\n' ? 1 : 0);
}

}  // namespace

PreparedReplay::PreparedReplay(const std::string &folder, const ReplayRunOptions &options)
    : folder_(folder), options_(options) {
  quorvex::Vio::Builder vio = quorvex::Vio::builder();
  if (!options.configurationYaml.empty()) vio.setConfigurationYAML(options.configurationYaml);
  // The replay reads it after the YAML.
  if (!options.configurationJson.empty()) vio.setConfigurationJSON(options.configurationJson);
  if (options.mapperCallback) vio.setMapperCallback(options.mapperCallback);
  quorvex::Replay::Builder builder = quorvex::Replay::builder(folder, vio);
  replay::replayBuilderData(builder).files = options.files;
  replay_ = builder.build();
}

PreparedReplay::~PreparedReplay() = default;

ReplayRun PreparedReplay::run() {
  if (!replay_) util::throwError("The replay of %s has run already.", folder_.c_str());
  const std::unique_ptr<quorvex::Replay> replay = std::move(replay_);
  const std::string &folder = folder_;
  const ReplayRunOptions &options = options_;
  ReplayRun run;
  std::mutex mutex;
  // Opened once the recording is known to replay: a refused one leaves no
  // empty outputs file behind.
  std::unique_ptr<util::CheckedFile> outputs;
  if (!options.outputsPath.empty()) {
    const std::filesystem::path parent = std::filesystem::path(options.outputsPath).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    outputs = std::make_unique<util::CheckedFile>(options.outputsPath);
  }
  auto *internal = dynamic_cast<replay::InternalReplay *>(replay.get());
  if (!internal) util::throwError("The replay has no internal interface.");
  replay->setPlaybackSpeed(-1);
  replay->setDryRun(!options.feedEngine);
  replay->setOutputCallback([&](std::shared_ptr<const quorvex::VioOutput> output) {
    std::string json = output->asJson();
    std::lock_guard<std::mutex> lock(mutex);
    run.estimate.push_back(fromPose(output->pose));
    ++run.outputs;
    if (outputs) outputs->stream() << json << "\n";
    run.outputJson.push_back(std::move(json));
  });
  // The reader hands on one record per line of data.jsonl, pass after pass
  // when the recording is repeated.
  run.dataPath = util::joinPath(folder, "data.jsonl");
  run.passes = std::max(1, internal->getParameters().parameters.odometry.replayRepeatCount);
  const size_t linesPerPass = run.passes > 1 ? countLines(run.dataPath) : 0;
  size_t line = 0;
  size_t malformedTruth = 0;
  internal->setDataCallback([&](const odometry::InputRecord &record) {
    if (options.interruption) options.interruption();
    ++line;
    TimedPose pose;
    std::string why;
    const bool firstPass = linesPerPass == 0 || line <= linesPerPass;
    if (record.jsonLine && groundTruthPose(*record.jsonLine, pose, why)) {
      if (firstPass) {
        run.truth.push_back(pose);
        run.truthLines.push_back(line);
      }
    } else if (!why.empty() && malformedTruth++ == 0) {
      util::logWarn(
          "%s/data.jsonl line %zu: `groundTruth` is not a pose (%s); such lines are "
          "skipped.",
          folder.c_str(), linesPerPass ? (line - 1) % linesPerPass + 1 : line, why.c_str());
    }
    if (record.frames) ++run.frames;
  });
  const auto start = std::chrono::steady_clock::now();
  {
    // The engine saves its map on this thread as the replay ends.
    const slam::MapSaveWatch savedMaps;
    try {
      replay->runReplay();
    } catch (const util::SaveFailure &e) {
      // Everything else of the run is complete.
      run.saveFailure = util::errorReason(e);
      run.saveFailures = e.files();
    }
    replay->close();
    run.savedMaps = savedMaps.saved();
  }
  // Frames whose images could not be read (a video cut short, its decoder
  // stopped) leave a run that no figure may judge.
  replay::refusePartialRun(*replay, folder);
  run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (outputs) outputs->commit();
  return run;
}

ReplayRun replayRecording(const std::string &folder, const ReplayRunOptions &options) {
  return PreparedReplay(folder, options).run();
}

void writeTumPoses(const PoseList &poses, const std::string &path) {
  std::string text;
  for (const TimedPose &p : poses) {
    const Eigen::Quaterniond &q = p.orientation;
    text += util::formatString("%.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n", p.time, p.position.x(),
                               p.position.y(), p.position.z(), q.x(), q.y(), q.z(), q.w());
  }
  util::writeFile(path, text);
}

namespace {

// What an interrupted run leaves, said after "interrupted by ...: ": an
// earlier run's results only where the output folder holds some.
std::string leftByInterruption(const std::string &output) {
  std::error_code error;
  if (output.empty() || !std::filesystem::is_directory(output, error)) {
    return "the run stopped and nothing of it is left.";
  }
  for (const std::string &name : replayOutputFileNames()) {
    if (std::filesystem::exists(std::filesystem::symlink_status(output + "/" + name, error))) {
      return "the run stopped and its files are removed; an earlier run's results are as they "
             "were.";
    }
  }
  return "the run stopped and its files are removed; " + openablePath(output) +
         " holds no results, as before.";
}

int runReplay(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
              const SampleMaker &makeSample, const SampleLength &longestSample) {
  // Every step of the run, the sample made on first use included, stops at
  // a signal; before the sample, nothing was made or written.
  const InterruptGuard interrupt;
  const Arguments arguments(args, {"recording", "output", "config", "duration"}, {"help"});
  if (arguments.flag("help")) {
    out << REPLAY_USAGE;
    return 0;
  }
  std::string recording = arguments.text("recording");
  std::string output = arguments.text("output");
  setAfterInterruption(leftByInterruption(output));
  const std::string configPath = arguments.text("config");
  // The duration only shapes the sample; a recording is replayed whole.
  if (arguments.has("duration") && !recording.empty()) {
    err << "--duration applies to the sample only, not to --recording\n";
    return 2;
  }
  // A wrong --duration is said in one line, without the usage text.
  double duration = 12.0;
  if (arguments.has("duration")) {
    const std::string text = arguments.text("duration");
    char *end = nullptr;
    duration = std::strtod(text.c_str(), &end);
    if (text.empty() || !end || *end || !std::isfinite(duration)) {
      err << "--duration needs a number of seconds, got `" << text << "`\n";
      return 2;
    }
    // Without the ground truth the maker says why no sample can be made.
    double longest = 0;
    try {
      if (longestSample) longest = longestSample();
    } catch (const std::exception &) {
      longest = 0;
    }
    // In milliseconds, and taken with the generator's own tolerance, so that
    // the bound said is one that is taken.
    const std::string most = util::numberText(std::round(longest * 1000) / 1000);
    const std::string least = util::numberText(SHORTEST_SAMPLE_SECONDS);
    const char *const tooShort = "a shorter sample gives too few outputs to judge";
    if (longest > 0 && !(duration >= SHORTEST_SAMPLE_SECONDS && duration <= longest + 1e-9)) {
      err << "--duration must be " << least << " to " << most << " seconds (" << tooShort
          << ", and the ground truth the sample follows ends " << most
          << " s after its start), got `" << text << "`\n";
      return 2;
    }
    if (!(duration >= SHORTEST_SAMPLE_SECONDS)) {
      err << "--duration must be at least " << least << " second (" << tooShort << "), got `"
          << text << "`\n";
      return 2;
    }
  }
  // The user's settings are checked before anything is made or written.
  std::string userConfiguration;
  const odometry::Parameters userSettings =
      configPath.empty() ? odometry::Parameters()
                         : readUserConfiguration(configPath, userConfiguration);
  checkRunEnds(userSettings, "--config " + configPath);
  // Only the user's settings may name files (the recording's are ignored).
  // The recording's files are checked with them once it is known to be there.
  const util::FilePlan userFiles =
      runFiles(userSettings, configPath, output, std::string(), std::string());
  {
    util::FilePlan named = userFiles;
    named.addRead("--recording", recording, util::FilePlan::Kind::FOLDER);
    warnAboutTildePaths(named);
  }
  userFiles.check();
  // The run's files must be able to take the places of the earlier ones.
  if (!output.empty()) checkStagedNames("--output", output, replayOutputFileNames());
  if (recording.empty()) {
    recording = replaySampleFolder(duration);
    if (!std::filesystem::exists(recording)) {
      util::FilePlan cache;
      cache.addWrite("the sample's cache folder ($XDG_CACHE_HOME/quorvex or ~/.cache/quorvex)",
                     cacheFolder(), util::FilePlan::Kind::FOLDER);
      cache.check();
    }
    out << "sample recording: " << openablePath(recording) << std::endl;
    bool made = false;
    try {
      made = makeSample(recording, duration);
    } catch (const Interrupted &) {
      throw;
    } catch (const std::exception &e) {
      // The maker refuses a sample its ground truth cannot hold before it
      // makes anything in the cache.
      util::throwUnboundedError("The sample recording %s cannot be made%s: %s", recording.c_str(),
                                arguments.has("duration")
                                    ? (" (--duration " + arguments.text("duration") + ")").c_str()
                                    : "",
                                util::errorReason(e).c_str());
    }
    if (made) out << "  made from the synthetic sequence generator\n";
  }
  if (!std::filesystem::is_directory(recording)) {
    std::error_code ignored;
    const std::filesystem::file_status status = std::filesystem::status(recording, ignored);
    if (std::filesystem::exists(status)) {
      const char *kind = kindOf(status.type());
      if (!kind) util::throwError("The recording %s is not a folder.", recording.c_str());
      util::throwError("The recording %s is %s, not a folder.", recording.c_str(), kind);
    }
    util::throwError("The recording folder %s does not exist.", recording.c_str());
  }
  // The settings the replay runs with: the recording's own, then the user's.
  // The recording's files are checked before any is read (a named pipe in
  // its vio_config.yaml's place would keep the read waiting).
  odometry::Parameters settings;
  const std::string recordingConfiguration =
      replay::findRecordingFile(recording, "vio_config.yaml");
  {
    util::FilePlan recordingFiles;
    replay::addRecordingReads(recordingFiles, recording, recordingConfiguration,
                              replay::findRecordingFile(recording, "calibration.json"));
    recordingFiles.check();
  }
  replay::readReplayConfiguration(settings, recordingConfiguration, userConfiguration, false);
  checkRunEnds(settings, recordingConfiguration);
  const util::FilePlan files =
      runFiles(settings, configPath, output, recording, recordingConfiguration);
  files.check();

  interrupt.check();
  // The engine's lines that name its staged files wait for the run's end.
  StagedLines engineLines;
  // The default folder is new and made at once, so that no other run takes
  // it; it goes again unless the run completes (a hurried end too: made
  // while a hurried end waits).
  std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  std::vector<std::string> madeOutput;
  if (output.empty()) output = makeFreshFolder(replayOutputStem(), madeOutput);
  StagedOutputs staged(output);
  staged.madeFolders(madeOutput);
  // Building the engine makes the missing folders of the run's files; they
  // go again, when empty, unless the run completes.
  staged.madeFolders(files.missingFolders());
  hold.unlock();
  // The files the settings name are written beside their places, and put
  // there with the command's own.
  StagedFiles stagedSettings;
  util::FilePlan settingsFiles;
  api::addSettingsFiles(settingsFiles, settings);
  std::vector<std::pair<std::string, std::string>> settingsWrites;
  const auto realPaths = [&stagedSettings, &staged](const std::string &text) {
    return staged.realPaths(stagedSettings.realPaths(text));
  };

  ReplayRunOptions options;
  options.files = commandFiles(configPath, output);
  options.outputsPath = staged.path("outputs.jsonl");
  options.configurationYaml = userConfiguration;
  nlohmann::json overrides = nlohmann::json::object();
  stageSettingsFiles(settings, stagedSettings, overrides, settingsWrites);
  options.interruption = [&interrupt] { interrupt.check(); };
  SlamOutcome slam;
  std::string mapWrittenTo;
  if (settings.slam.useSlam) {
    // The final map gives the key frames; its file the loop closures.
    slam.mapPath = settings.slam.mapSavePath;
    slam.mapNamed = !slam.mapPath.empty();
    slam.factorGraph = settings.slam.useFactorGraphBackEnd;
    mapWrittenTo = slam.mapNamed ? stagedSettings.path("mapSavePath", slam.mapPath) : slam.mapPath;
    if (slam.mapPath.empty()) {
      // Saved among the run's other files, and put in place with them.
      slam.mapPath = output + "/map.bin";
      mapWrittenTo = staged.path("map.bin");
      overrides["mapSavePath"] = mapWrittenTo;
    }
    options.mapperCallback = [&slam](std::shared_ptr<const quorvex::mapping::MapperOutput> m) {
      if (m && m->finalMap) slam.finalMap = m->map;
    };
  }
  if (!overrides.empty()) options.configurationJson = overrides.dump();
  // Built before any folder is prepared: the engine's own refusals of the
  // settings come first, like the command's.
  PreparedReplay prepared(recording, options);
  interrupt.check();

  staged.prepare("--output");
  staged.madeFolders(files.makeFolders());
  stagedSettings.prepare();
  std::unique_ptr<FileStamp> mapStamp, keyFrameStamp;
  std::string emptyMap;
  if (settings.slam.useSlam) {
    mapStamp = std::make_unique<FileStamp>(api::mapSaveFiles(mapWrittenTo).back());
    if (!settings.slam.keyframeJsonPath.empty()) {
      keyFrameStamp = std::make_unique<FileStamp>(
          stagedSettings.path("keyframeJsonPath", settings.slam.keyframeJsonPath));
    }
  }
  const ReplayRun run = [&] {
    try {
      return prepared.run();
    } catch (const Interrupted &) {
      throw;
    } catch (const std::exception &e) {
      // The engine names the files of the settings by their staged names.
      util::throwUnboundedError("%s", realPaths(util::errorReason(e)).c_str());
    }
  }();
  interrupt.check();
  if (run.frames == 0) {
    // The decoder reads every frame through the filter: one it refuses
    // leaves none, and the reader can only tell that the video ended.
    const std::string &filter = settings.tracker.videoFilter;
    const std::string hint =
        filter.empty() ? std::string()
                       : " The settings give videoFilter `" + filter +
                             "`: when ffmpeg refuses it as a -vf filter graph (such as "
                             "`scale=640:-1`), no frame is decoded; check it, or leave it out.";
    util::throwUnboundedError(
        "No frame of the recording %s was replayed, so there are no results; nothing is written "
        "to %s.%s",
        recording.c_str(), openablePath(output).c_str(), hint.c_str());
  }
  if (run.outputs == 0) {
    util::throwError(
        "The engine gave no output for the %zu frames of the recording %s, so there are no "
        "results; nothing is written to %s.",
        run.frames, recording.c_str(), openablePath(output).c_str());
  }
  writeTumPoses(run.estimate, staged.path("trajectory.txt"));
  writeTumPoses(run.truth, staged.path("ground_truth.txt"));

  const double fps = run.wallSeconds > 0 ? run.frames / run.wallSeconds : 0;
  const double msPerFrame = run.frames ? 1000.0 * run.wallSeconds / run.frames : 0;
  out << util::formatString(
      "replayed %zu frames, %zu outputs in %.2f s: %.1f frames per second, %.2f ms per "
      "frame\n",
      run.frames, run.outputs, run.wallSeconds, fps, msPerFrame);
  nlohmann::json summary = {{"recording", recording}, {"frames", run.frames},
                            {"outputs", run.outputs}, {"seconds", run.wallSeconds},
                            {"framesPerSecond", fps}, {"msPerFrame", msPerFrame}};
  summary["units"] = {{"seconds", "s"},
                      {"framesPerSecond", "1/s"},
                      {"msPerFrame", "ms"},
                      {"translation", "m"},
                      {"rotation", "deg"},
                      {"distance", "m"},
                      {"translationPercent", "% of distance"},
                      {"rotationDegreesPerMetre", "deg/m"},
                      {"truthMotion", {{"distance", "m"}, {"degrees", "deg"}}}};
  DeferredReport report(out);
  judgeReplay(run, staged.folder(), summary, report.stream());
  // Saving fails only at the end of the run: what the run computed is still
  // written, and the failure makes the exit status.
  bool saveFailed = false;
  // Why the engine did not save `what` to `path` (as it was told the path),
  // with the real names; "" when it said nothing of it.
  std::vector<bool> said(run.saveFailures.size(), false);
  const auto failureOf = [&](const char *what, const std::string &path) {
    for (size_t i = 0; i < run.saveFailures.size(); ++i) {
      const util::SaveFailure::File &file = run.saveFailures[i];
      if (file.what != what || !samePath(file.path, path)) continue;
      said[i] = true;
      return withoutFullStop(realPaths(file.reason));
    }
    return std::string();
  };
  // A file written in place (/dev/null) shows no sign of the write: it was
  // written unless the engine said that writing it failed.
  const auto written = [](const FileStamp &stamp, const std::string &failure) {
    return failure.empty() && (stamp.inPlace() || stamp.writtenSince());
  };
  if (mapStamp) {
    const std::string failure = failureOf("saving the map", mapWrittenTo);
    slam.mapInPlace = mapStamp->inPlace();
    slam.mapWritten = written(*mapStamp, failure);
    for (const slam::SavedMapCounts &counts : run.savedMaps) {
      if (samePath(counts.path, mapWrittenTo)) slam.savedCounts = &counts;
    }
    std::vector<std::string> otherEndFiles;
    for (const util::FilePlan::Entry &write : settingsFiles.writes()) {
      if (write.name != "mapSavePath") otherEndFiles.push_back(openablePath(write.path));
    }
    summary["slam"] = reportMap(slam, mapWrittenTo, failure, joinList(otherEndFiles), realPaths,
                                recording, run, report, err, saveFailed);
    // The engine left this warning to the command, which names the file as
    // the user gave it (the engine saved it under a temporary name); said
    // once the map is in place.
    if (slam.savedCounts && !slam.savedCounts->noKeyFrames.empty() &&
        summary["slam"]["mapSaved"].get<bool>()) {
      emptyMap = slam::emptyMapWarning(openablePath(slam.mapPath), slam.savedCounts->noKeyFrames);
    }
  }
  if (keyFrameStamp) {
    const std::string failure = failureOf("exporting the key frames", keyFrameStamp->path());
    if (!written(*keyFrameStamp, failure)) {
      err << util::formatString("Quorvex error: the key frames were not exported to %s%s%s.\n",
                                openablePath(settings.slam.keyframeJsonPath).c_str(),
                                failure.empty() ? "" : ": ", failure.c_str());
      saveFailed = true;
    }
  }
  // Other files the engine could not save (a mesh, say); the map and the
  // key frames are said above.
  for (size_t i = 0; i < run.saveFailures.size(); ++i) {
    if (said[i]) continue;
    const util::SaveFailure::File &file = run.saveFailures[i];
    err << util::formatString("Quorvex error: %s to %s failed: %s.\n", file.what.c_str(),
                              openablePath(realPaths(file.path)).c_str(),
                              withoutFullStop(realPaths(file.reason)).c_str());
    saveFailed = true;
  }
  if (!run.saveFailure.empty() && !saveFailed) {
    err << "Quorvex error: " << realPaths(run.saveFailure) << "\n";
    saveFailed = true;
  }
  util::writeFile(staged.path("summary.json"), summary.dump(2) + "\n");
  // The run's moment of completion: a signal before it leaves the earlier
  // results, one after it changes nothing. Its files take their places, and
  // the earlier run's that it did not write again go, so that the folder
  // holds one run's results; all of them or, when one cannot, none. Files
  // the settings name are the user's.
  interrupt.complete();
  std::vector<std::string> keep;
  for (const util::FilePlan::Entry &read : files.reads()) keep.push_back(read.path);
  for (const util::FilePlan::Entry &write : settingsFiles.writes()) keep.push_back(write.path);
  const std::vector<std::string> removed =
      commitRun(staged, replayOutputFileNames(), keep, stagedSettings, settingsWrites);
  report.placed();
  // The engine's lines of the files now in place, but for the failures said
  // above in the command's words.
  std::vector<std::string> failedPaths;
  for (const util::SaveFailure::File &file : run.saveFailures) failedPaths.push_back(file.path);
  engineLines.release(err, failedPaths);
  if (!emptyMap.empty()) err << "Quorvex WARN: " << emptyMap << "\n";
  if (!removed.empty()) {
    out << "removed an earlier run's " << joinList(removed) << " from " << openablePath(output)
        << "\n";
  }
  out << util::formatString("outputs and trajectory saved in %s\n", openablePath(output).c_str());
  return saveFailed ? 1 : 0;
}

}  // namespace

int runReplayTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                  const SampleMaker &makeSample, const SampleLength &longestSample) {
  try {
    // Nothing is made before the output folder is known.
    return runInterruptibly([&] { return runReplay(args, out, err, makeSample, longestSample); },
                            leftByInterruption(""));
  } catch (const UsageError &e) {
    err << e.what() << "\n" << REPLAY_USAGE;
    return 2;
  } catch (const Interrupted &e) {
    err << e.what() << ": " << afterInterruption() << "\n";
    return 128 + e.signal;
  } catch (const std::filesystem::filesystem_error &e) {
    // The paths are checked first; this names what still went wrong.
    std::string paths = e.path1().string();
    if (!e.path2().empty()) paths += ", " + e.path2().string();
    util::throwError("%s: %s", paths.c_str(), e.code().message().c_str());
  }
}

}  // namespace tools
