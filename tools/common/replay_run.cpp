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
#include <system_error>

#include <nlohmann/json.hpp>

#include "quorvex/replay.hpp"
#include "quorvex/types.hpp"
#include "replay/internal_replay.hpp"
#include "util/logging.hpp"

namespace tools {

namespace {

bool groundTruthPose(const std::string &line, TimedPose &pose) {
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object() || !value.contains("groundTruth") || !value.contains("time")) {
    return false;
  }
  const nlohmann::json &truth = value["groundTruth"];
  const nlohmann::json &p = truth.at("position");
  const nlohmann::json &q = truth.at("orientation");
  pose.time = value["time"].get<double>();
  pose.position = {p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>()};
  pose.orientation = Eigen::Quaterniond(q.at("w").get<double>(), q.at("x").get<double>(),
                                        q.at("y").get<double>(), q.at("z").get<double>());
  return true;
}

const char *const REPLAY_USAGE =
    "usage: quorvex_replay [--recording FOLDER] [--output FOLDER] [--duration S]\n"
    "Replays a recording as fast as possible and reports ATE and RPE against its\n"
    "\"groundTruth\" lines, frames per second and milliseconds per frame.\n"
    "  --recording FOLDER   the recording (default: the bundled sample, made on first\n"
    "                       use in $XDG_CACHE_HOME/quorvex or ~/.cache/quorvex)\n"
    "  --output FOLDER      where outputs.jsonl, trajectory.txt, ground_truth.txt and\n"
    "                       summary.json go (default: quorvex-output/replay-<time>)\n"
    "  --duration S         seconds of the sample when it is made (default 12)\n";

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

nlohmann::json replaySummaryJson(const ErrorSummary &s) {
  return {{"count", s.count}, {"rms", s.rms}, {"mean", s.mean}, {"max", s.max}};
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
  std::unique_ptr<std::ofstream> outputs;
  if (!options.outputsPath.empty()) {
    outputs = std::make_unique<std::ofstream>(options.outputsPath);
    if (!*outputs) util::throwError("Cannot write %s", options.outputsPath.c_str());
  }
  quorvex::Vio::Builder vio = quorvex::Vio::builder();
  if (!options.configurationYaml.empty()) vio.setConfigurationYAML(options.configurationYaml);
  if (options.mapperCallback) vio.setMapperCallback(options.mapperCallback);
  std::unique_ptr<quorvex::Replay> replay = quorvex::Replay::builder(folder, vio).build();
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
  internal->setDataCallback([&](const odometry::InputRecord &record) {
    TimedPose pose;
    if (record.jsonLine && groundTruthPose(*record.jsonLine, pose)) run.truth.push_back(pose);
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
  std::string recording, output;
  double duration = 12.0;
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
    } else if (a == "--duration") {
      char *end = nullptr;
      duration = std::strtod(args[++i].c_str(), &end);
      if (!end || *end || !(duration > 0 && duration <= 600)) {
        err << "--duration needs seconds from 0 to 600\n";
        return 2;
      }
    } else {
      err << "unknown option `" << a << "`\n" << REPLAY_USAGE;
      return 2;
    }
  }
  if (recording.empty()) {
    recording = replaySampleFolder(duration);
    out << "sample recording: " << recording << std::endl;
    if (makeSample(recording, duration)) {
      out << "  made from the synthetic sequence generator\n";
    }
  }
  if (output.empty()) output = replayOutputFolder();
  std::filesystem::create_directories(output);

  ReplayRunOptions options;
  options.outputsPath = output + "/outputs.jsonl";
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
  if (run.truth.size() >= 3 && run.estimate.size() >= 3) {
    for (Alignment alignment : {Alignment::SE3, Alignment::POSITION_YAW}) {
      const AbsoluteError ate = absoluteTrajectoryError(run.estimate, run.truth, alignment);
      out << util::formatString("ATE (%s alignment): %.4f m rms, %.3f deg rms over %zu poses\n",
                                alignmentName(alignment), ate.translation.rms, ate.rotation.rms,
                                ate.translation.count);
      summary["ate"][alignmentName(alignment)] = {
          {"translation", replaySummaryJson(ate.translation)},
          {"rotation", replaySummaryJson(ate.rotation)}};
    }
    for (const RelativeError &rpe : relativePoseError(run.estimate, run.truth, {1.0, 2.0, 5.0})) {
      if (rpe.translationPercent.count == 0) continue;
      out << util::formatString(
          "RPE over %.0f m: %.2f %% translation rms, %.3f deg/m rotation rms\n", rpe.distance,
          rpe.translationPercent.rms, rpe.rotationDegreesPerMetre.rms);
      summary["rpe"].push_back(
          {{"distance", rpe.distance},
           {"translationPercent", replaySummaryJson(rpe.translationPercent)},
           {"rotationDegreesPerMetre", replaySummaryJson(rpe.rotationDegreesPerMetre)}});
    }
  } else {
    out << util::formatString("no ground truth in the recording: no trajectory errors\n");
  }
  std::ofstream(output + "/summary.json") << summary.dump(2) << "\n";
  out << util::formatString("outputs and trajectory saved in %s\n", output.c_str());
  return 0;
}

}  // namespace tools
