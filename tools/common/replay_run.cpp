#include "tools/common/replay_run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "quorvex/mapping.hpp"
#include "quorvex/replay.hpp"
#include "quorvex/types.hpp"
#include "replay/internal_replay.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "tools/common/key_frame_poses.hpp"
#include "tools/common/replay_judgement.hpp"
#include "util/logging.hpp"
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
    "                       alignment.json, ground_truth.txt and summary.json go\n"
    "                       (default: quorvex-output/replay-<time>)\n"
    "  --duration S         seconds of the sample when it is made (default 12)\n"
    "  --config FILE        engine settings (YAML) applied after the recording's own;\n"
    "                       they may name files to write, such as mapSavePath and\n"
    "                       meshSavePath. With useSlam the final map's key frames and\n"
    "                       loop closures are counted and its key-frame poses judged.\n";

std::string replaySampleFolder(double duration) {
  char name[64];
  std::snprintf(name, sizeof(name), "sample-%s-%gs", quorvex::getSdkVersion().c_str(), duration);
  return cacheFolder() + "/" + name;
}

std::string replayOutputFolder() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof(name), "quorvex-output/replay-%Y%m%d-%H%M%S", &local);
  return name;
}

// The text of the user's --config file, read as the engine will read it so
// that a mistake is reported before anything is replayed or written.
std::string readUserConfiguration(const std::string &path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    util::throwError("Cannot read the --config file %s", path.c_str());
  }
  const std::string text = util::readFile(path);
  odometry::Parameters check;
  std::istringstream stream(text);
  try {
    readParametersYaml(check, stream);
  } catch (const std::exception &e) {
    std::string reason = e.what();
    const std::string prefix = "Quorvex error: ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    util::throwError("--config %s: %s", path.c_str(), reason.c_str());
  }
  return text;
}

// Whether the replay maps: the recording's own settings, then the user's.
bool slamIsOn(const std::string &recording, const std::string &userConfiguration) {
  odometry::Parameters p;
  const std::string recordingConfiguration =
      util::findFileUpwards(util::joinPath(recording, "vio_config.yaml"), 1);
  if (!recordingConfiguration.empty()) {
    std::istringstream stream(util::readFile(recordingConfiguration));
    readParametersYaml(p, stream);
  }
  std::istringstream stream(userConfiguration);
  readParametersYaml(p, stream);
  return p.slam.useSlam;
}

// Only the user's settings may name the map file (the recording's are ignored).
std::string userMapSavePath(const std::string &userConfiguration) {
  odometry::Parameters p;
  std::istringstream stream(userConfiguration);
  readParametersYaml(p, stream);
  return p.slam.mapSavePath;
}

// Key frames and loop closures of the final map, and the ATE of its
// key-frame poses.
nlohmann::json reportMap(const std::shared_ptr<const quorvex::mapping::Map> &finalMap,
                         const std::string &mapPath, const std::string &recording,
                         const ReplayRun &run, std::ostream &out) {
  if (!finalMap) {
    out << "SLAM: the run gave no final map\n";
    return {{"finalMap", false}};
  }
  std::size_t loopClosures = 0;
  std::unique_ptr<slam::Map> saved = slam::createMap();
  slam::loadMap(*saved, mapPath, false);
  for (const auto &entry : saved->keyFrames()) {
    for (const auto &closure : saved->loopClosures(entry.first)) {
      (void)closure;
      ++loopClosures;
    }
  }
  // Counted in the saved map: with a fixed map the mapper's final map holds
  // only what this run added.
  nlohmann::json report = {{"finalMap", true},
                           {"keyFrames", saved->keyFrameCount()},
                           {"loopClosures", loopClosures},
                           {"mapPoints", saved->mapPointCount()},
                           {"mapFile", mapPath}};
  out << util::formatString(
      "SLAM map: %zu key frames, %zu loop closures, %zu map points, saved in %s\n",
      saved->keyFrameCount(), loopClosures, saved->mapPointCount(), mapPath.c_str());
  const PoseList keyFrames = keyFramePoses(
      *finalMap, readImuToCamera(util::joinPath(recording, "calibration.json")));
  judgeKeyFrames(keyFrames, run, report, out);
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

ReplayRun replayRecording(const std::string &folder, const ReplayRunOptions &options) {
  ReplayRun run;
  std::mutex mutex;
  quorvex::Vio::Builder vio = quorvex::Vio::builder();
  if (!options.configurationYaml.empty()) vio.setConfigurationYAML(options.configurationYaml);
  if (options.mapperCallback) vio.setMapperCallback(options.mapperCallback);
  std::unique_ptr<quorvex::Replay> replay = quorvex::Replay::builder(folder, vio).build();
  // Opened once the recording is known to replay: a refused one leaves no
  // empty outputs file behind.
  std::unique_ptr<std::ofstream> outputs;
  if (!options.outputsPath.empty()) {
    const std::filesystem::path parent = std::filesystem::path(options.outputsPath).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    outputs = std::make_unique<std::ofstream>(options.outputsPath);
    if (!*outputs) util::throwError("Cannot write %s", options.outputsPath.c_str());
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
    if (outputs) *outputs << json << "\n";
    run.outputJson.push_back(std::move(json));
  });
  // The reader hands on one record per line of data.jsonl.
  run.dataPath = util::joinPath(folder, "data.jsonl");
  size_t line = 0;
  size_t malformedTruth = 0;
  internal->setDataCallback([&](const odometry::InputRecord &record) {
    ++line;
    TimedPose pose;
    std::string why;
    if (record.jsonLine && groundTruthPose(*record.jsonLine, pose, why)) {
      run.truth.push_back(pose);
      run.truthLines.push_back(line);
    } else if (!why.empty() && malformedTruth++ == 0) {
      util::logWarn("%s/data.jsonl line %zu: `groundTruth` is not a pose (%s); such lines are "
                    "skipped.",
                    folder.c_str(), line, why.c_str());
    }
    if (record.frames) ++run.frames;
  });
  const auto start = std::chrono::steady_clock::now();
  replay->runReplay();
  replay->close();
  run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

void writeTumPoses(const PoseList &poses, const std::string &path) {
  std::FILE *file = std::fopen(path.c_str(), "w");
  if (!file) util::throwError("Cannot write %s", path.c_str());
  for (const TimedPose &p : poses) {
    const Eigen::Quaterniond &q = p.orientation;
    std::fprintf(file, "%.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n", p.time, p.position.x(),
                 p.position.y(), p.position.z(), q.x(), q.y(), q.z(), q.w());
  }
  std::fclose(file);
}

int runReplayTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                  const SampleMaker &makeSample) {
  std::string recording, output, configPath;
  double duration = 12.0;
  bool durationGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--help" || a == "-h") {
      out << REPLAY_USAGE;
      return 0;
    }
    if (i + 1 >= args.size()) {
      err << "unknown or incomplete option `" << a << "`\n" << REPLAY_USAGE;
      return 2;
    }
    if (a == "--recording") {
      recording = args[++i];
    } else if (a == "--output") {
      output = args[++i];
    } else if (a == "--config") {
      configPath = args[++i];
    } else if (a == "--duration") {
      char *end = nullptr;
      duration = std::strtod(args[++i].c_str(), &end);
      durationGiven = true;
      if (!end || *end || !(duration > 0 && duration <= 600)) {
        err << "--duration needs seconds greater than 0 and at most 600\n";
        return 2;
      }
    } else {
      err << "unknown option `" << a << "`\n" << REPLAY_USAGE;
      return 2;
    }
  }
  // The duration only shapes the sample; a recording is replayed whole.
  if (durationGiven && !recording.empty()) {
    err << "--duration applies to the sample only, not to --recording\n";
    return 2;
  }
  // The user's settings are checked before anything is made or written.
  const std::string userConfiguration =
      configPath.empty() ? std::string() : readUserConfiguration(configPath);
  if (recording.empty()) {
    recording = replaySampleFolder(duration);
    out << "sample recording: " << recording << std::endl;
    if (makeSample(recording, duration)) {
      out << "  made from the synthetic sequence generator\n";
    }
  }
  if (!std::filesystem::is_directory(recording)) {
    util::throwError("The recording folder %s does not exist.", recording.c_str());
  }
  if (output.empty()) output = replayOutputFolder();

  ReplayRunOptions options;
  options.outputsPath = output + "/outputs.jsonl";
  options.configurationYaml = userConfiguration;
  std::shared_ptr<const quorvex::mapping::Map> finalMap;
  std::string mapPath;
  if (slamIsOn(recording, userConfiguration)) {
    // The final map gives the key frames; its file the loop closures.
    mapPath = userMapSavePath(userConfiguration);
    if (mapPath.empty()) {
      mapPath = output + "/map.bin";
      // A JSON string is a YAML scalar whatever the folder's name holds.
      options.configurationYaml += "\nmapSavePath: " + nlohmann::json(mapPath).dump() + "\n";
    }
    options.mapperCallback = [&finalMap](std::shared_ptr<const quorvex::mapping::MapperOutput> m) {
      if (m && m->finalMap) finalMap = m->map;
    };
  }
  const ReplayRun run = replayRecording(recording, options);
  writeTumPoses(run.estimate, output + "/trajectory.txt");
  writeTumPoses(run.truth, output + "/ground_truth.txt");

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
  judgeReplay(run, output, summary, out);
  if (options.mapperCallback) summary["slam"] = reportMap(finalMap, mapPath, recording, run, out);
  std::ofstream(output + "/summary.json") << summary.dump(2) << "\n";
  out << util::formatString("outputs and trajectory saved in %s\n", output.c_str());
  return 0;
}

}  // namespace tools
