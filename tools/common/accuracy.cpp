/*
 * Measures how closely a replayed recording's estimate follows its ground truth and formats the
 * figures as a Markdown table. An AccuracyMode supplies the engine configuration; measureAccuracy
 * replays the recording with it, takes the final map from the mapper callback or a saved file, and
 * passes the run to accuracyFigures, which compares it with the truth. The figures can go through
 * JSON and back before formatAccuracyTable prints them. NaN means "not measured" throughout: it is
 * null in JSON and "-" in the table.
 */
#include "tools/common/accuracy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/common/arguments.hpp"
#include "tools/common/evaluation.hpp"
#include "tools/common/key_frame_poses.hpp"
#include "tools/common/replay_judgement.hpp"
#include "tools/common/replay_run.hpp"
#include "util/logging.hpp"

namespace tools {

namespace {

constexpr double NOT_MEASURED = std::numeric_limits<double>::quiet_NaN();

// A position error beyond this is no drift but a lost estimate.
constexpr double DIVERGED_METRES = 1.0;

// JSON has no NaN: an unmeasured figure is null.
nlohmann::json number(double value) {
  // Infinities become null as well, so they are read back as NaN.
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// Tells a missing key, which is an error, from a null value, which is a valid unmeasured figure.
double numberOf(const nlohmann::json &object, const char *key) {
  if (!object.contains(key)) util::throwError("Accuracy figures without \"%s\"", key);
  const nlohmann::json &value = object[key];
  if (value.is_null()) return NOT_MEASURED;
  if (!value.is_number()) util::throwError("Accuracy figure \"%s\" is no number", key);
  return value.get<double>();
}

std::size_t countOf(const nlohmann::json &object, const char *key) {
  const double value = numberOf(object, key);
  // The negated range test also catches the NaN that numberOf returns for null, since comparisons
  // with NaN are false. A fraction such as 2.5 fails the floor test, and the upper bound keeps the
  // conversion to an integer in range.
  if (!(value >= 0 && value < 1e12) || value != std::floor(value)) {
    util::throwError("Accuracy figure \"%s\" is no count", key);
  }
  return static_cast<std::size_t>(value);
}

// "0.0123" in metres, "-" for an unmeasured figure.
std::string metres(double value) {
  if (!std::isfinite(value)) return "-";
  // From 10 m up one decimal is enough: 0.01234 prints as "0.0123", 12.34 as "12.3".
  return util::formatString(value < 10 ? "%.4f" : "%.1f", value);
}

std::string fixed(double value, const char *format) {
  return std::isfinite(value) ? util::formatString(format, value) : "-";
}

}  // namespace

PrivateFolder::PrivateFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quorvex-accuracy-XXXXXX").string();
  // Held until the constructor ends, so that making the folder and registering its removal form
  // one step for other holders of this lock.
  const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  // mkdtemp replaces the six X in place, which is why the pattern is a writable string and becomes
  // the path afterwards.
  if (!mkdtemp(pattern.data())) util::throwError("Cannot make a folder like %s", pattern.c_str());
  path_ = pattern;
  // The callback captures this, so the object has to stay at its address for as long as the
  // registration lives.
  leftover_ = std::make_unique<Leftover>([this] { remove(); });
}

PrivateFolder::~PrivateFolder() {
  // The same lock covers the removal and the end of the registration, in that order: the folder
  // stays registered until it has been dealt with.
  const std::unique_lock<std::recursive_mutex> hold = holdLeftovers();
  remove();
  leftover_.reset();
}

void PrivateFolder::remove() {
  std::error_code ignored;
  // File system errors go into the error code instead of being thrown, as the destructor needs. A
  // folder that is already gone is no error, so a second call does no harm.
  std::filesystem::remove_all(path_, ignored);
}

const std::vector<AccuracyMode> &accuracyModes() {
  // The switch without presets runs the factor graph with the EKF's noise
  // settings, which the engine refuses.
  static const char *const SWITCH_REFUSAL =
      "Quorvex error: useFactorGraphBackEnd with the EKF's noise settings";
  // Each non-empty configuration text ends with a newline because measureAccuracy may append a
  // mapSavePath line to it.
  static const std::vector<AccuracyMode> modes = {
      {"ekf", "EKF", "", false, false, ""},
      {"ekf-slam", "EKF + SLAM", "useSlam: true\n", true, false, ""},
      {"ekf-slam-map-updates", "EKF + SLAM, `mapBasedVioUpdates`",
       "useSlam: true\nmapBasedVioUpdates: true\n", true, false, ""},
      {"graph-slam", "`parameterSets: [graph-slam]`", "parameterSets: [graph-slam]\n", true, true,
       ""},
      {"graph-slam-light", "`parameterSets: [graph-slam, graph-slam-light]`",
       "parameterSets: [graph-slam, graph-slam-light]\n", true, true, ""},
      {"graph-solver", "`useFactorGraphBackEnd` + `useFactorGraphSolver`",
       "useFactorGraphBackEnd: true\nuseFactorGraphSolver: true\n", false, false,
       SWITCH_REFUSAL},
      {"graph-slam-switch", "`useFactorGraphBackEnd` + `useSlam`",
       "useFactorGraphBackEnd: true\nuseSlam: true\n", true, true, SWITCH_REFUSAL},
  };
  return modes;
}

// The pointer refers to an element of the static list and stays valid while the program runs; an
// unknown name gives null.
const AccuracyMode *findAccuracyMode(const std::string &name) {
  for (const AccuracyMode &mode : accuracyModes()) {
    if (mode.name == name) return &mode;
  }
  return nullptr;
}

nlohmann::json toJson(const AccuracyFigures &f) {
  return {{"ateRms", number(f.ateRms)},
          {"ateMax", number(f.ateMax)},
          {"ateRotationRms", number(f.ateRotationRms)},
          {"yawAteRms", number(f.yawAteRms)},
          {"yawAteMax", number(f.yawAteMax)},
          {"rpePercent",
           {number(f.rpePercent[0]), number(f.rpePercent[1]), number(f.rpePercent[2])}},
          {"frames", f.frames},
          {"outputs", f.outputs},
          {"msPerFrame", number(f.msPerFrame)},
          {"keyFrames", f.keyFrames},
          {"keyFrameAteRms", number(f.keyFrameAteRms)},
          {"keyFrameAteMax", number(f.keyFrameAteMax)}};
}

// Reads what toJson writes. All keys have to be present; null is accepted for measured figures but
// not for the counts of frames, outputs and key frames.
AccuracyFigures accuracyFiguresFromJson(const nlohmann::json &value) {
  if (!value.is_object()) util::throwError("Accuracy figures are no JSON object");
  AccuracyFigures f;
  f.ateRms = numberOf(value, "ateRms");
  f.ateMax = numberOf(value, "ateMax");
  f.ateRotationRms = numberOf(value, "ateRotationRms");
  f.yawAteRms = numberOf(value, "yawAteRms");
  f.yawAteMax = numberOf(value, "yawAteMax");
  if (!value.contains("rpePercent") || !value["rpePercent"].is_array() ||
      value["rpePercent"].size() != 3) {
    util::throwError("Accuracy figures without three \"rpePercent\"");
  }
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json &rpe = value["rpePercent"][i];
    if (!rpe.is_null() && !rpe.is_number()) util::throwError("Accuracy figure \"rpePercent\" is no number");
    f.rpePercent[i] = rpe.is_null() ? NOT_MEASURED : rpe.get<double>();
  }
  f.frames = countOf(value, "frames");
  f.outputs = countOf(value, "outputs");
  f.msPerFrame = numberOf(value, "msPerFrame");
  f.keyFrames = countOf(value, "keyFrames");
  f.keyFrameAteRms = numberOf(value, "keyFrameAteRms");
  f.keyFrameAteMax = numberOf(value, "keyFrameAteMax");
  return f;
}

AccuracyFigures measureAccuracy(const std::string &recording, const AccuracyMode &mode,
                                const std::function<void()> &interruption) {
  const Eigen::Isometry3d imuToCamera = readImuToCamera(recording + "/calibration.json");
  std::mutex mutex;
  std::shared_ptr<const quorvex::mapping::Map> finalMap;
  ReplayRunOptions options;
  options.configurationYaml = mode.configurationYaml;
  options.interruption = interruption;
  // The folder lives until the function returns, so a saved map is still there when its key frames
  // are read and is removed afterwards, also when an exception is thrown.
  std::unique_ptr<PrivateFolder> mapFolder;
  std::string mapPath;
  if (mode.mapInFile) {
    mapFolder = std::make_unique<PrivateFolder>();
    mapPath = mapFolder->path() + "/final.map";
    // A JSON string is a YAML scalar, whatever the temporary folder's name.
    options.configurationYaml += "mapSavePath: " + nlohmann::json(mapPath).dump() + "\n";
  }
  if (mode.maps) {
    options.mapperCallback = [&](std::shared_ptr<const quorvex::mapping::MapperOutput> output) {
      // Outputs before the final one are skipped. The mutex guards finalMap because the callback
      // may run on another thread than the one that reads it below.
      if (!output->finalMap) return;
      std::lock_guard<std::mutex> lock(mutex);
      finalMap = output->map;
    };
  }
  const ReplayRun run = replayRecording(recording, options);
  std::lock_guard<std::mutex> lock(mutex);
  // A map delivered by the callback takes precedence over the file. When neither exists, the
  // key-frame figures stay unmeasured and the count stays at its default.
  if (finalMap || (!mapPath.empty() && std::filesystem::exists(mapPath))) {
    const PoseList keyFrames =
        finalMap ? keyFramePoses(*finalMap, imuToCamera) : savedKeyFramePoses(mapPath);
    return accuracyFigures(run, &keyFrames);
  }
  return accuracyFigures(run, nullptr);
}

AccuracyFigures accuracyFigures(const ReplayRun &run, const PoseList *keyFrames) {
  AccuracyFigures f;
  f.frames = run.frames;
  f.outputs = run.outputs;
  // For example, 600 frames in 12 s of wall time give 20 ms per frame; a run without frames has no
  // figure instead of a division by zero.
  f.msPerFrame = run.frames ? 1000.0 * run.wallSeconds / run.frames : NOT_MEASURED;
  // Everything starts as unmeasured, so each step skipped below leaves NaN and not a zero that
  // would read as a perfect result.
  f.ateRms = f.ateMax = f.ateRotationRms = f.yawAteRms = f.yawAteMax = NOT_MEASURED;
  for (double &rpe : f.rpePercent) rpe = NOT_MEASURED;
  f.keyFrameAteRms = f.keyFrameAteMax = NOT_MEASURED;
  // Fewer than three truth poses count as no ground truth, the same minimum that the matched poses
  // and the key frames have to meet below.
  if (run.truth.size() < 3) util::throwError("%s has no ground truth", run.dataPath.c_str());
  const std::string fault = truthFault(run);
  if (!fault.empty()) {
    util::throwError("The recording's ground truth is not usable at %s", fault.c_str());
  }
  const PoseList truth = usableTruth(run);
  const MatchedPoses matched = matchByTime(run.estimate, truth);
  // With fewer than three matches the trajectory figures stay unmeasured, but the run is not an
  // error: counts and timing are still reported.
  if (matched.estimate.size() >= 3) {
    const AbsoluteError se3 = absoluteTrajectoryError(run.estimate, truth, Alignment::SE3);
    const AbsoluteError yaw = absoluteTrajectoryError(run.estimate, truth, Alignment::POSITION_YAW);
    f.ateRms = se3.translation.rms;
    f.ateMax = se3.translation.max;
    // Only a matched truth that determines the alignment's rotation gives
    // rotation errors.
    if (determinesAlignment(motionExtent(matched.truth))) f.ateRotationRms = se3.rotation.rms;
    f.yawAteRms = yaw.translation.rms;
    f.yawAteMax = yaw.translation.max;
    const std::vector<double> distances(std::begin(ACCURACY_RPE_DISTANCES),
                                        std::end(ACCURACY_RPE_DISTANCES));
    const std::vector<RelativeError> rpe = relativePoseError(run.estimate, truth, distances);
    for (size_t i = 0; i < rpe.size() && i < 3; ++i) {
      // A distance for which the trajectory yields no pairs keeps its NaN.
      if (rpe[i].translationPercent.count > 0) f.rpePercent[i] = rpe[i].translationPercent.rms;
    }
  }
  if (keyFrames) {
    // The count includes key frames without a matching truth pose, so it can be positive while
    // both errors are unmeasured.
    f.keyFrames = keyFrames->size();
    if (matchByTime(*keyFrames, truth).estimate.size() >= 3) {
      const AbsoluteError ate = absoluteTrajectoryError(*keyFrames, truth, Alignment::SE3);
      f.keyFrameAteRms = ate.translation.rms;
      f.keyFrameAteMax = ate.translation.max;
    }
  }
  return f;
}

std::string formatAccuracyTable(const std::vector<AccuracyRow> &rows) {
  std::ostringstream out;
  out << "| sequence | mode | ATE SE(3) rms / max (m) | rotation rms (deg) "
         "| ATE position + yaw rms / max (m) | RPE 1 / 2 / 5 m (%) | ms per frame "
         "| outputs per frame | key-frame ATE rms / max (m) | note |\n"
         "|---|---|---|---|---|---|---|---|---|---|\n";
  for (const AccuracyRow &row : rows) {
    const AccuracyFigures &f = row.figures;
    out << "| " << row.sequence << " | " << row.mode << " | ";
    if (!row.failure.empty()) {
      // Seven dashes and the failure text fill the eight columns after sequence and mode, which
      // keeps the row as wide as the ten-column header.
      out << "- | - | - | - | - | - | - | " << row.failure << " |\n";
      continue;
    }
    // For example, 590 outputs over 600 frames print as 0.98.
    const double perFrame = f.frames ? static_cast<double>(f.outputs) / f.frames : NOT_MEASURED;
    out << metres(f.ateRms) << " / " << metres(f.ateMax) << " | "
        << fixed(f.ateRotationRms, "%.2f") << " | " << metres(f.yawAteRms) << " / "
        << metres(f.yawAteMax) << " | " << fixed(f.rpePercent[0], "%.2f") << " / "
        << fixed(f.rpePercent[1], "%.2f") << " / " << fixed(f.rpePercent[2], "%.2f") << " | "
        << fixed(f.msPerFrame, "%.1f") << " | " << fixed(perFrame, "%.2f") << " | ";
    if (f.keyFrames > 0) {
      out << metres(f.keyFrameAteRms) << " / " << metres(f.keyFrameAteMax) << " ("
          << f.keyFrames << ")";
    } else {
      out << "-";
    }
    std::vector<std::string> notes;
    // This looks at the largest error, not the rms, so a single excursion beyond 1 m is enough. An
    // unmeasured NaN compares false and adds no note.
    if (f.ateMax > DIVERGED_METRES) notes.push_back("diverged");
    // Only an undetermined alignment leaves a measured ATE without its
    // rotation error.
    if (std::isfinite(f.ateRms) && !std::isfinite(f.ateRotationRms)) {
      notes.push_back("the matched truth moves too little to determine the alignment");
    }
    out << " | " << joinList(notes) << " |\n";
  }
  return out.str();
}

}  // namespace tools
