// Replaying a recording folder through quorvex::Replay and judging it against
// the recording's own "groundTruth" lines: shared by the main command, the
// end-to-end test and the replay benchmark.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "quorvex/vio.hpp"
#include "synthetic/evaluation.hpp"
#include "synthetic/sequence.hpp"

namespace synthetic {

// The bundled sample: a short stretch of the EuRoC V1 motion in the textured
// room, stereo at 20 Hz with 200 Hz IMU.
SequenceConfig sampleSequenceConfig(double duration = 12.0);

// Writes the sample recording into `folder` unless a finished one is there;
// it is written beside the folder and moved into place when complete, so an
// interrupted run never leaves a half recording. True when it was written.
bool ensureSampleRecording(const std::string &folder, const SequenceConfig &config);

struct ReplayRunOptions {
  // Appended to the engine's configuration.
  std::string configurationYaml;
  // Records reach the engine; a dry run only reads, decodes and filters.
  bool feedEngine = true;
  // Where outputs are written as JSON lines; empty: nowhere.
  std::string outputsPath;
  // Receives the mapper's outputs (with useSlam); empty: no mapper callback.
  quorvex::Vio::MapperCallback mapperCallback;
};

struct ReplayRun {
  // Body-to-world poses of the outputs and of the recording's ground truth.
  PoseList estimate;
  PoseList truth;
  std::size_t frames = 0;
  std::size_t outputs = 0;
  double wallSeconds = 0;
  // Every output's JSON, in delivery order.
  std::vector<std::string> outputJson;
};

// Replays as fast as possible on the calling thread. Errors are "Quorvex
// error: ..." runtime errors.
ReplayRun replayRecording(const std::string &folder, const ReplayRunOptions &options);

// One line per pose: "time x y z qx qy qz qw" (TUM).
void writeTumPoses(const PoseList &poses, const std::string &path);

// quorvex_replay, the main command: replays a recording (by default the
// sample, made on first use and cached under $XDG_CACHE_HOME/quorvex or
// ~/.cache/quorvex), prints ATE, RPE, frames per second and ms per frame and
// writes outputs.jsonl, trajectory.txt, ground_truth.txt and summary.json to
// the output folder. `args` excludes the program name; returns the exit code
// (0, 1 on an error, 2 on a usage error).
int runReplayTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace synthetic
