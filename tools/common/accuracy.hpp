// The accuracy table: a recording replayed through one back-end mode of the
// engine and judged against the recording's ground truth, and the table of
// such cells that quorvex_accuracy prints. The accuracy tests measure their
// cells with the same code.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/common/evaluation.hpp"
#include "tools/common/replay_run.hpp"
#include "tools/common/run_leftovers.hpp"

namespace tools {

// A back-end configuration, as a user would choose it.
struct AccuracyMode {
  // Short name for the command line, such as "ekf-slam".
  std::string name;
  // What the table shows.
  std::string label;
  // Appended to the engine's configuration.
  std::string configurationYaml;
  // The mode runs SLAM, so the final map's key frames are measured. Only
  // then is a mapper callback installed: one switches SLAM on by itself.
  bool maps = false;
  // The mode's SLAM side gives no mapper output (the factor-graph back end):
  // its final map is read back from the map file it saves at the end.
  bool mapInFile = false;
  // The engine refuses this mode when it is built, by design: a row that
  // ends with an error starting so shows that refusal and fails no run.
  std::string refusal;
};

// The modes of the table, in table order.
const std::vector<AccuracyMode> &accuracyModes();
// Null for an unknown name.
const AccuracyMode *findAccuracyMode(const std::string &name);

// RPE distances of the table, metres.
constexpr double ACCURACY_RPE_DISTANCES[] = {1.0, 2.0, 5.0};

// The figures of one cell. Lengths in metres, angles in degrees; a figure
// that cannot be measured (no poses, a path shorter than the RPE distance,
// no key frames, a rotation error where the matched truth does not determine
// the alignment's rotation) is NaN.
struct AccuracyFigures {
  // After SE(3) alignment.
  double ateRms = 0, ateMax = 0, ateRotationRms = 0;
  // After position-plus-yaw alignment.
  double yawAteRms = 0, yawAteMax = 0;
  // Translation error in percent of the distance, rms, at each RPE distance.
  double rpePercent[3] = {0, 0, 0};
  std::size_t frames = 0, outputs = 0;
  // Wall time of the replay (video decoding included) per frame.
  double msPerFrame = 0;
  // Key frames of the final map (0: the mode made no map) and their ATE
  // after SE(3) alignment.
  std::size_t keyFrames = 0;
  double keyFrameAteRms = 0, keyFrameAteMax = 0;
};

nlohmann::json toJson(const AccuracyFigures &figures);
// "Quorvex error: ..." for a malformed object.
AccuracyFigures accuracyFiguresFromJson(const nlohmann::json &value);

// Replays the recording folder through the mode on the calling thread as
// fast as possible. Errors of the engine or the replay propagate, and so
// does what `interruption` throws (called before each record, see
// ReplayRunOptions).
AccuracyFigures measureAccuracy(const std::string &recording, const AccuracyMode &mode,
                                const std::function<void()> &interruption = {});

// The figures of a replay's outputs, and of the final map's key-frame poses
// when there is a map, against its ground truth. A missing truth, or one
// that a pose file could not hold, is an error.
AccuracyFigures accuracyFigures(const ReplayRun &run, const PoseList *keyFrames);

// One row of the table: the figures, or why there are none.
struct AccuracyRow {
  std::string sequence;
  std::string mode;
  // Empty when the figures are valid; otherwise what happened ("stopped after
  // 600 s", an error text).
  std::string failure;
  AccuracyFigures figures;
};

// The rows as a Markdown table, one line per row.
std::string formatAccuracyTable(const std::vector<AccuracyRow> &rows);

// A temporary folder of the caller's own (mkdtemp: no name another user could
// plant first), removed with everything in it, by a hurried end of the
// program too (see run_leftovers.hpp).
class PrivateFolder {
 public:
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder &) = delete;
  PrivateFolder &operator=(const PrivateFolder &) = delete;
  const std::string &path() const { return path_; }

 private:
  void remove();
  std::string path_;
  std::unique_ptr<Leftover> leftover_;
};

}  // namespace tools
