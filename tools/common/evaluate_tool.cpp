#include "tools/common/evaluate_tool.hpp"

#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/common/arguments.hpp"
#include "tools/common/evaluation.hpp"
#include "tools/common/text_table.hpp"
#include "util/logging.hpp"

namespace tools {

namespace {

const char *const EVALUATE_USAGE =
    "usage: quorvex_evaluate --truth FILE --estimate FILE [options]\n"
    "Absolute trajectory error after alignment and relative pose error.\n"
    "Files: EuRoC CSV (ns, p, q wxyz), TUM text (s, p, q xyzw) or engine output JSON lines.\n"
    "  --alignment LIST       comma list of se3, sim3, 4dof, none (default se3,4dof)\n"
    "  --distances LIST       RPE distances in metres (default 1,2,5)\n"
    "  --time-offset S        added to the estimate times (default 0)\n"
    "  --max-gap S            largest truth spacing to interpolate over (default 0.1)\n"
    "  --json                 print the results as JSON\n";

nlohmann::json summaryJson(const ErrorSummary &s) {
  return {
      {"count", s.count}, {"rms", s.rms}, {"mean", s.mean}, {"median", s.median}, {"max", s.max}};
}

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
  if (alignments.empty()) throw UsageError("--alignment names no alignment");
  std::vector<double> distances;
  for (const std::string &item : splitList(a.text("distances", "1,2,5"))) {
    double d = 0.0;
    if (!parseDouble(item, d) || !(d > 0.0)) throw UsageError("bad distance `" + item + "`");
    distances.push_back(d);
  }
  MatchOptions options;
  options.timeOffset = a.number("time-offset", 0.0);
  options.maxGap = a.number("max-gap", options.maxGap);
  if (!(options.maxGap > 0.0)) throw UsageError("--max-gap must be positive");

  const PoseList truth = readPoseFile(a.text("truth"));
  const PoseList estimate = readPoseFile(a.text("estimate"));
  const MatchedPoses matched = matchByTime(estimate, truth, options);

  nlohmann::json document;
  document["matched"] = matched.estimate.size();
  document["unmatched"] = matched.unmatched;
  std::ostringstream text;
  text << "matched " << matched.estimate.size() << " of " << estimate.size() << " estimate poses\n";
  double scale = 1.0;
  for (Alignment alignment : alignments) {
    const AbsoluteError e = absoluteTrajectoryError(estimate, truth, alignment, options);
    if (alignments.size() == 1 && alignment == Alignment::SIM3) scale = e.transform.scale;
    nlohmann::json j;
    j["translation"] = summaryJson(e.translation);
    j["rotation"] = summaryJson(e.rotation);
    j["scale"] = e.transform.scale;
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
  document["rpe"] = nlohmann::json::array();
  for (const RelativeError &r : relativePoseError(estimate, truth, distances, options, scale)) {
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
  out << (a.flag("json") ? document.dump(2) + "\n" : text.str());
  return 0;
}

}  // namespace

int runEvaluateTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  return runCommand(runEvaluate, EVALUATE_USAGE, args, out, err);
}

}  // namespace tools
