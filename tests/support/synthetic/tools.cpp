/*
 * Runs two command line tools as functions that return an exit code: one writes a synthetic
 * sequence, the other scores an estimated trajectory against the truth. Both entry points go
 * through one wrapper that turns exceptions into messages and codes. Each tool first parses its
 * arguments into a shared option holder, then checks the values, and only after that creates the
 * sequence or reads the pose files. The results are printed as the last step, so a run that fails
 * on the way prints no partial result.
 */
#include "synthetic/tools.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "synthetic/evaluation.hpp"
#include "synthetic/recording_writer.hpp"
#include "synthetic/sequence.hpp"
#include "synthetic/sequence_writer.hpp"
#include "synthetic/text_table.hpp"
#include "util/logging.hpp"

namespace synthetic {

namespace {

// A type of its own so that runTool can tell a wrong command line, answered with the usage text
// and code 2, from a run that failed, which gives code 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "--name value", "--name=value" and bare "--flag" items.
class Arguments {
 public:
  // Reads `args` from index 0, so the program name must not be in it. `valued` and `flags` hold
  // the accepted names without the dashes. A valued option given twice keeps its last value.
  Arguments(const std::vector<std::string> &args, const std::set<std::string> &valued,
            const std::set<std::string> &flags) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string &item = args[i];
      // Searching backwards from position 0 can match at the start only, which makes this a prefix
      // test.
      if (item.rfind("--", 0) != 0) throw UsageError("unexpected argument `" + item + "`");
      std::string name = item.substr(2), value;
      const size_t equals = name.find('=');
      // The first equals sign splits the item: `--output=a=b` gives the name `output` and the
      // value `a=b`. `--output=` gives an empty value, which still counts as given.
      const bool inlineValue = equals != std::string::npos;
      if (inlineValue) {
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
      if (flags.count(name)) {
        if (inlineValue) throw UsageError("--" + name + " takes no value");
        flags_.insert(name);
      } else if (valued.count(name)) {
        if (!inlineValue) {
          if (i + 1 >= args.size()) throw UsageError("--" + name + " needs a value");
          // Takes the next item whatever it looks like, and steps over it. This lets `--start -5`
          // pass a negative number, but also makes `--output --recording` name a folder
          // `--recording`.
          value = args[++i];
        }
        values_[name] = value;
      } else {
        throw UsageError("unknown option `" + item + "`");
      }
    }
  }

  bool flag(const std::string &name) const { return flags_.count(name) > 0; }
  // Knows options with a value only; for a bare flag it is false even when the flag was given.
  bool has(const std::string &name) const { return values_.count(name) > 0; }
  std::string text(const std::string &name, const std::string &fallback = "") const {
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  // The fallback stands in for an absent option only. A value that does not parse is a usage
  // error, so a typing mistake never turns silently into the default.
  double number(const std::string &name, double fallback) const {
    if (!has(name)) return fallback;
    double value = 0.0;
    if (!parseDouble(text(name), value)) {
      throw UsageError("--" + name + " needs a number, got `" + text(name) + "`");
    }
    return value;
  }
  // Follows the same rule as number(): absent gives the fallback, malformed throws.
  long long integer(const std::string &name, long long fallback) const {
    if (!has(name)) return fallback;
    std::int64_t value = 0;
    if (!parseInt64(text(name), value)) {
      throw UsageError("--" + name + " needs an integer, got `" + text(name) + "`");
    }
    return value;
  }

 private:
  // Values stay as text under the name without dashes and are converted when asked for, so a
  // malformed number is reported at that point, not while parsing.
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
};

// Printed on `--help` and after a usage error. The defaults it names are plain text: those of the
// trajectory, seed and threads are set in runSynthesize, the other numbers come from
// SequenceConfig, and a change there has to be repeated here.
const char *const SYNTHESIZE_USAGE =
    "usage: quorvex_synthesize --output FOLDER [options]\n"
    "Writes a synthetic stereo-inertial sequence in the EuRoC layout with calibration.json.\n"
    "  --recording            write a recording folder instead (data.jsonl, one video per\n"
    "                         camera through ffmpeg, ground truth as \"groundTruth\" lines)\n"
    "  --trajectory euroc|figure-eight|loop   path of the body (default euroc); the\n"
    "                         parametric paths run laps of 10 s, as many as fit best\n"
    "  --ground-truth FILE    EuRoC ground truth for --trajectory euroc\n"
    "  --data FOLDER          data sets folder (default $QUORVEX_DATA_DIR or the built-in one)\n"
    "  --start S              seconds into the trajectory (default 0)\n"
    "  --duration S           seconds (default 20)\n"
    "  --seed N               seed of all noise (default 1)\n"
    "  --imu-rate HZ          default 200\n"
    "  --frame-rate HZ        default 20\n"
    "  --time-offset S        a frame stamped t shows IMU time t - S (default 0)\n"
    "  --pixel-noise SIGMA    grey levels (default 2)\n"
    "  --no-imu-noise, --no-pixel-noise, --no-images\n"
    "  --threads N            rendering threads (default 1)\n";

// The default lists and the time offset are repeated as literals in runEvaluate, while the largest
// gap comes from MatchOptions; keep this text in step with both.
const char *const EVALUATE_USAGE =
    "usage: quorvex_evaluate --truth FILE --estimate FILE [options]\n"
    "Absolute trajectory error after alignment and relative pose error.\n"
    "Files: EuRoC CSV (ns, p, q wxyz), TUM text (s, p, q xyzw) or engine output JSON lines.\n"
    "  --alignment LIST       comma list of se3, sim3, 4dof, none (default se3,4dof)\n"
    "  --distances LIST       RPE distances in metres (default 1,2,5)\n"
    "  --time-offset S        added to the estimate times (default 0)\n"
    "  --max-gap S            largest truth spacing to interpolate over (default 0.1)\n"
    "  --json                 print the results as JSON\n";

// Empty items are dropped: `1,,2,` gives `1` and `2`, and a lone comma gives an empty list. Blanks
// are kept, so `1, 2` yields ` 2` with its space.
std::vector<std::string> splitList(const std::string &text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Used for both the absolute and the relative errors, so their summaries have the same keys in the
// JSON output.
nlohmann::json summaryJson(const ErrorSummary &s) {
  return {
      {"count", s.count}, {"rms", s.rms}, {"mean", s.mean}, {"median", s.median}, {"max", s.max}};
}

int runSynthesize(const std::vector<std::string> &args, std::ostream &out) {
  const Arguments a(args,
                    {"output", "trajectory", "ground-truth", "data", "start", "duration", "seed",
                     "imu-rate", "frame-rate", "time-offset", "pixel-noise", "threads"},
                    {"no-imu-noise", "no-pixel-noise", "no-images", "recording", "help"});
  // Comes before the check for required options, so that `--help` works alone.
  if (a.flag("help")) {
    out << SYNTHESIZE_USAGE;
    return 0;
  }
  if (!a.has("output")) throw UsageError("--output is required");
  SequenceConfig config;
  const std::string trajectory = a.text("trajectory", "euroc");
  if (trajectory == "euroc") {
    config.trajectory = TrajectoryKind::EUROC;
  } else if (trajectory == "figure-eight") {
    config.trajectory = TrajectoryKind::FIGURE_EIGHT;
  } else if (trajectory == "loop") {
    config.trajectory = TrajectoryKind::LOOP;
  } else {
    throw UsageError("unknown trajectory `" + trajectory + "`");
  }
  config.groundTruthPath = a.text("ground-truth");
  config.dataDir = a.text("data");
  // Here and below, passing the field itself as the fallback leaves the configuration's own
  // default in place when the option is absent.
  config.start = a.number("start", config.start);
  config.duration = a.number("duration", config.duration);
  const long long seed = a.integer("seed", 1);
  // Must precede the cast: -1 would wrap to 18446744073709551615 and pass as a seed.
  if (seed < 0) throw UsageError("--seed must not be negative");
  config.seed = static_cast<std::uint64_t>(seed);
  config.imuRate = a.number("imu-rate", config.imuRate);
  config.frameRate = a.number("frame-rate", config.frameRate);
  config.cameraTimeOffset = a.number("time-offset", config.cameraTimeOffset);
  config.pixelNoiseSigma = a.number("pixel-noise", config.pixelNoiseSigma);
  config.imuNoise = !a.flag("no-imu-noise");
  config.pixelNoise = !a.flag("no-pixel-noise");
  config.renderImages = !a.flag("no-images");
  // Parametric paths: laps of 10 s from rest to rest, as many as fit the
  // sequence best (at least one; a shorter sequence shows its beginning).
  config.shape.laps = std::max(1, static_cast<int>(std::lround(config.duration / 10.0)));
  // For 20 s this is 2 laps in 20 s; 26 s rounds to 3 laps in 30 s, of which the sequence covers
  // the first 26. For 4 s the rounding gives 0, which the maximum lifts to 1 lap. The values are
  // set for euroc too, whatever the trajectory.
  config.shape.duration = 10.0 * config.shape.laps;
  const long long threads = a.integer("threads", 1);
  // Checked on the wide type, so the narrowing to int below cannot change the value.
  if (threads < 1 || threads > 256) throw UsageError("--threads must be 1 to 256");

  // Created before either writer runs, so a configuration refused here leaves the output folder
  // untouched.
  const std::unique_ptr<Sequence> sequence = Sequence::create(config);
  if (a.flag("recording")) {
    writeRecordingFolder(*sequence, a.text("output"), static_cast<int>(threads));
  } else {
    writeSequenceFolder(*sequence, a.text("output"), static_cast<int>(threads));
  }
  out << "wrote " << sequence->imuSamples().size() << " IMU samples and " << sequence->frameCount()
      << " frame sets of " << sequence->rig().cameras.size() << " cameras to " << a.text("output")
      << "\n";
  return 0;
}

// Builds the JSON document and the readable text side by side from the same results; the `json`
// flag only chooses which of them is printed at the end.
int runEvaluate(const std::vector<std::string> &args, std::ostream &out) {
  const Arguments a(args, {"truth", "estimate", "alignment", "distances", "time-offset", "max-gap"},
                    {"json", "help"});
  if (a.flag("help")) {
    out << EVALUATE_USAGE;
    return 0;
  }
  if (!a.has("truth") || !a.has("estimate"))
    throw UsageError("--truth and --estimate are required");
  std::vector<Alignment> alignments;
  for (const std::string &name : splitList(a.text("alignment", "se3,4dof"))) {
    Alignment alignment;
    if (!parseAlignment(name, alignment)) throw UsageError("unknown alignment `" + name + "`");
    alignments.push_back(alignment);
  }
  // Reached when the option was given without a usable item, as in `--alignment ,`; the default
  // list is never empty.
  if (alignments.empty()) throw UsageError("--alignment names no alignment");
  std::vector<double> distances;
  for (const std::string &item : splitList(a.text("distances", "1,2,5"))) {
    double d = 0.0;
    // The negated comparison refuses NaN along with zero and negative distances; the gap check
    // below is written the same way.
    if (!parseDouble(item, d) || !(d > 0.0)) throw UsageError("bad distance `" + item + "`");
    distances.push_back(d);
  }
  MatchOptions options;
  options.timeOffset = a.number("time-offset", 0.0);
  options.maxGap = a.number("max-gap", options.maxGap);
  if (!(options.maxGap > 0.0)) throw UsageError("--max-gap must be positive");

  const PoseList truth = readPoseFile(a.text("truth"));
  const PoseList estimate = readPoseFile(a.text("estimate"));
  // Serves the matched and unmatched counts alone. The error functions below get the full pose
  // lists with the same options, not this result.
  const MatchedPoses matched = matchByTime(estimate, truth, options);

  nlohmann::json document;
  document["matched"] = matched.estimate.size();
  document["unmatched"] = matched.unmatched;
  std::ostringstream text;
  text << "matched " << matched.estimate.size() << " of " << estimate.size() << " estimate poses\n";
  // Relative errors are computed once, not per alignment, so they can take a scale from an
  // alignment only when it is the sole one. With `sim3` alone its scale is used; with `se3,sim3`
  // this stays 1.
  double scale = 1.0;
  for (Alignment alignment : alignments) {
    const AbsoluteError e = absoluteTrajectoryError(estimate, truth, alignment, options);
    if (alignments.size() == 1 && alignment == Alignment::SIM3) scale = e.transform.scale;
    nlohmann::json j;
    j["translation"] = summaryJson(e.translation);
    j["rotation"] = summaryJson(e.rotation);
    // Written for each alignment, while the text shows the scale for sim3 only.
    j["scale"] = e.transform.scale;
    // Keyed by name: an alignment listed twice, as in `se3,se3`, appears once in the JSON but gets
    // two lines in the text.
    document["ate"][alignmentName(alignment)] = j;
    text << "ATE " << alignmentName(alignment) << ": "
         << util::formatString(
                "rms %.4f m, mean %.4f m, median %.4f m, max %.4f m; rotation rms "
                "%.3f deg, max %.3f deg",
                e.translation.rms, e.translation.mean, e.translation.median, e.translation.max,
                e.rotation.rms, e.rotation.max)
         << (alignment == Alignment::SIM3 ? util::formatString("; scale %.6f", e.transform.scale)
                                          : std::string())
         << "\n";
  }
  // Set up front so that the key is there as an empty array even when no relative error comes
  // back.
  document["rpe"] = nlohmann::json::array();
  for (const RelativeError &r : relativePoseError(estimate, truth, distances, options, scale)) {
    // Each inner brace pair starts with a string, which makes the JSON library read the list as an
    // object and not as an array of arrays.
    document["rpe"].push_back(
        {{"distance", r.distance},
         {"translationPercent", summaryJson(r.translationPercent)},
         {"rotationDegreesPerMetre", summaryJson(r.rotationDegreesPerMetre)}});
    text << "RPE " << r.distance << " m (" << r.translationPercent.count << " pairs): "
         << util::formatString(
                "translation rms %.3f %%, max %.3f %%; rotation rms %.4f deg/m, max %.4f deg/m",
                r.translationPercent.rms, r.translationPercent.max, r.rotationDegreesPerMetre.rms,
                r.rotationDegreesPerMetre.max)
         << "\n";
  }
  // dump() ends without a line break, so one is added; the text already ends with its own.
  out << (a.flag("json") ? document.dump(2) + "\n" : text.str());
  return 0;
}

// The usage error has to be caught first, since it is a std::exception too and would otherwise end
// as code 1 without the usage text. The tool gets no error stream: it reports a failure by
// throwing.
int runTool(int (*tool)(const std::vector<std::string> &, std::ostream &), const char *usage,
            const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  try {
    return tool(args, out);
  } catch (const UsageError &e) {
    err << e.what() << "\n" << usage;
    return 2;
  } catch (const std::exception &e) {
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int runSynthesizeTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  return runTool(runSynthesize, SYNTHESIZE_USAGE, args, out, err);
}

// The code tells whether the evaluation ran, not how good the estimate is: large errors still
// return 0.
int runEvaluateTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  return runTool(runEvaluate, EVALUATE_USAGE, args, out, err);
}

}  // namespace synthetic
