// Replaying a recording folder through quorvex::Replay and judging it against
// the recording's own "groundTruth" lines: shared by the main command, the
// end-to-end test and the replay benchmark.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/replay.hpp"
#include "quorvex/vio.hpp"
#include "slam/map/map_save_watch.hpp"
#include "tools/common/evaluation.hpp"
#include "util/file_plan.hpp"
#include "util/save_failure.hpp"

namespace tools {

struct ReplayRunOptions {
  // Appended to the engine's configuration.
  std::string configurationYaml;
  // Settings read after those of configurationYaml, each replacing its
  // value there (a JSON object); empty: none.
  std::string configurationJson;
  // Records reach the engine; a dry run only reads, decodes and filters.
  bool feedEngine = true;
  // Where outputs are written as JSON lines; empty: nowhere.
  std::string outputsPath;
  // Receives the mapper's outputs (with useSlam); empty: no mapper callback.
  quorvex::Vio::MapperCallback mapperCallback;
  // Called on the replay's worker before each record is handed on: what it
  // throws ends the replay and is thrown from the run (an interrupted run).
  std::function<void()> interruption;
  // Files of the caller's run besides the recording's and those the settings
  // name, checked with them when the replay is built.
  util::FilePlan files;
};

struct ReplayRun {
  // Body-to-world poses of the outputs and of the recording's ground truth.
  PoseList estimate;
  // As recorded: unchecked, orientations not normalised (see truthFault).
  // With replayRepeatCount above 1 only the first pass's: each later pass
  // replays the recording, and so its truth, again from its start, while the
  // engine goes on from where the pass before left it, so no recorded pose
  // is the truth of that pass's outputs.
  PoseList truth;
  // The data.jsonl the truth comes from and the line of each truth pose.
  std::string dataPath;
  std::vector<std::size_t> truthLines;
  // The replay's replayRepeatCount: passes over the recording.
  int passes = 1;
  std::size_t frames = 0;
  std::size_t outputs = 0;
  double wallSeconds = 0;
  // Every output's JSON, in delivery order.
  std::vector<std::string> outputJson;
  // Files the engine could not save at the end of the run, the other results
  // complete (util::SaveFailure without its prefix); empty when none.
  std::string saveFailure;
  // The same, one by one.
  std::vector<util::SaveFailure::File> saveFailures;
  // What the maps the engine saved held, as it saved them.
  std::vector<slam::SavedMapCounts> savedMaps;
};

// A replay built, and with it the engine, but not yet run: settings the
// engine refuses and recordings it cannot open are errors of the
// constructor, before any file is written.
class PreparedReplay {
 public:
  PreparedReplay(const std::string &folder, const ReplayRunOptions &options);
  ~PreparedReplay();
  PreparedReplay(const PreparedReplay &) = delete;
  PreparedReplay &operator=(const PreparedReplay &) = delete;

  // Replays as fast as possible on the calling thread; once.
  ReplayRun run();

 private:
  const std::string folder_;
  const ReplayRunOptions options_;
  std::unique_ptr<quorvex::Replay> replay_;
};

// Builds and runs a replay. Errors are "Quorvex error: ..." runtime errors;
// a file the engine could not save at the end of the run is not one (see
// ReplayRun::saveFailure).
ReplayRun replayRecording(const std::string &folder, const ReplayRunOptions &options);

// One line per pose: "time x y z qx qy qz qw" (TUM).
void writeTumPoses(const PoseList &poses, const std::string &path);

// Where recordings made on first use are kept: $XDG_CACHE_HOME/quorvex, else
// ~/.cache/quorvex.
std::string cacheFolder();

// Writes the sample recording of `duration` seconds into `folder` unless a
// finished one is there; true when it was written. The generator that makes
// the sample is test tooling, so the program passes it in.
using SampleMaker = std::function<bool(const std::string &folder, double duration)>;

// The longest sample the maker can make, in seconds (as long as the ground
// truth it follows lasts); raises when it cannot tell, and the maker then
// says why it cannot make one.
using SampleLength = std::function<double()>;

// The shortest --duration of the sample: a shorter sample gives the engine
// too few frames for outputs that can be judged.
constexpr double SHORTEST_SAMPLE_SECONDS = 1.0;

// quorvex_replay, the main command: replays a recording (by default the
// sample, made on first use by `makeSample` and cached under
// $XDG_CACHE_HOME/quorvex or ~/.cache/quorvex), prints ATE, RPE, frames per
// second and ms per frame and writes outputs.jsonl, trajectory.txt,
// ground_truth.txt and summary.json to the output folder. Settings it or the
// engine cannot finish with and paths it cannot read or write are refused
// before anything is made or written. The run's files, those the settings
// name included, are written under temporary names and put in place only
// when it completes; then an earlier run's files of the command's names that
// it did not write again are removed. A run that is refused, fails, gives no
// output or is interrupted (SIGINT, SIGTERM, SIGHUP) leaves the output folder and the
// files the settings name as they were; the staging folders that a killed
// run leaves are removed by the next run into the same folders. `args` excludes the
// program name; returns the exit code (0, 1 when a file the settings name
// could not be saved at the end, 2 on a usage error, 128 + the signal when
// interrupted before the run's files were put in place, whatever the run then
// raised; a signal after that changes nothing, and one ignored when the run
// began stays ignored: see interruption.hpp); other errors are "Quorvex
// error: ..." runtime errors. A sample that cannot be made is refused before
// anything is made in the cache, and one interrupted leaves nothing there.
// A --duration below SHORTEST_SAMPLE_SECONDS or above `longestSample` (when
// given) is refused before anything is said or made.
int runReplayTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                  const SampleMaker &makeSample, const SampleLength &longestSample = nullptr);

}  // namespace tools
