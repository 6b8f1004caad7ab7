/*
 * Makes a synthetic recording once, replays it through the engine and collects the estimated poses
 * beside the ground truth stored in the recording. The recording is built in a staging folder and
 * moved into place when complete, so later calls can reuse it. During a replay two callbacks fill
 * one result: engine outputs give the estimate, input records give the truth poses and the frame
 * count. A pose list can then be written as text, one pose per line.
 */
#include "synthetic/replay_run.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "quorvex/replay.hpp"
#include "replay/internal_replay.hpp"
#include "synthetic/recording_writer.hpp"
#include "util/logging.hpp"

namespace synthetic {

namespace {

// The last file the writer finishes; its presence marks a complete folder.
constexpr const char *COMPLETE_MARK = "sample-complete";

bool groundTruthPose(const std::string &line, TimedPose &pose) {
  // With exceptions off, a malformed line parses to a discarded value, which is no object, so it
  // returns false like a line without ground truth.
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object() || !value.contains("groundTruth") || !value.contains("time")) {
    return false;
  }
  const nlohmann::json &truth = value["groundTruth"];
  // From here on a missing key throws instead of returning false.
  const nlohmann::json &p = truth.at("position");
  const nlohmann::json &q = truth.at("orientation");
  pose.time = value["time"].get<double>();
  pose.position = {p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>()};
  // Eigen's constructor takes w first.
  pose.orientation = Eigen::Quaterniond(q.at("w").get<double>(), q.at("x").get<double>(),
                                        q.at("y").get<double>(), q.at("z").get<double>());
  return true;
}

}  // namespace

SequenceConfig sampleSequenceConfig(double duration) {
  SequenceConfig config;
  config.duration = duration;
  return config;
}

bool ensureSampleRecording(const std::string &folder, const SequenceConfig &config) {
  namespace fs = std::filesystem;
  // The mark alone decides: a folder that has it is kept even when `config` differs from the one
  // it was made with.
  if (fs::exists(fs::path(folder) / COMPLETE_MARK)) return false;
  const fs::path target(folder);
  const fs::path partial = target.string() + ".partial";
  std::error_code error;
  fs::remove_all(partial, error);
  fs::create_directories(partial);
  const std::unique_ptr<Sequence> sequence = Sequence::create(config);
  writeRecordingFolder(*sequence, partial.string(), 2);
  std::ofstream(partial / COMPLETE_MARK) << "complete\n";
  fs::remove_all(target, error);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // For "data/run" this moves "data/run.partial", mark included. The old target has to be gone by
  // now, since renaming onto a non-empty folder fails.
  fs::rename(partial, target);
  return true;
}

ReplayRun replayRecording(const std::string &folder, const ReplayRunOptions &options) {
  // The callbacks hold references to these locals, so they are declared before the replay and
  // outlive it.
  ReplayRun run;
  std::mutex mutex;
  std::unique_ptr<std::ofstream> outputs;
  if (!options.outputsPath.empty()) {
    outputs = std::make_unique<std::ofstream>(options.outputsPath);
    if (!*outputs) util::throwError("Cannot write %s", options.outputsPath.c_str());
  }
  quorvex::Vio::Builder vio = quorvex::Vio::builder();
  if (!options.configurationYaml.empty()) vio.setConfigurationYAML(options.configurationYaml);
  std::unique_ptr<quorvex::Replay> replay = quorvex::Replay::builder(folder, vio).build();
  // The data callback is set through this interface, so a replay of another type cannot be used
  // here.
  auto *internal = dynamic_cast<replay::InternalReplay *>(replay.get());
  if (!internal) util::throwError("The replay has no internal interface.");
  replay->setPlaybackSpeed(-1);
  replay->setDryRun(!options.feedEngine);
  replay->setOutputCallback([&](std::shared_ptr<const quorvex::VioOutput> output) {
    // Serialised before taking the lock, which then covers only the appends and the file write.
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
  run.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

void writeTumPoses(const PoseList &poses, const std::string &path) {
  std::FILE *file = std::fopen(path.c_str(), "w");
  if (!file) util::throwError("Cannot write %s", path.c_str());
  for (const TimedPose &p : poses) {
    const Eigen::Quaterniond &q = p.orientation;
    // The quaternion goes out with w last, and a time of 1.5 prints as 1.500000000.
    std::fprintf(file, "%.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n", p.time, p.position.x(),
                 p.position.y(), p.position.z(), q.x(), q.y(), q.z(), q.w());
  }
  std::fclose(file);
}

}  // namespace synthetic
