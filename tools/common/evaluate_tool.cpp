#include "tools/common/evaluate_tool.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tools/common/arguments.hpp"
#include "tools/common/evaluation.hpp"
#include "tools/common/text_table.hpp"
#include "util/file_plan.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"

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
    "  --json                 print the results as JSON (null where nothing was measured)\n"
    "An alignment is determined by a matched truth that moves 0.2 m and turns 10\n"
    "degrees; with less, rotation errors after an alignment are left out, and so are\n"
    "the sim3 scale and the figures that need it (its ATE, and with sim3 alone the RPE).\n"
    "Each option is given at most once.\n";

nlohmann::json summaryJson(const ErrorSummary &s) {
  return {
      {"count", s.count}, {"rms", s.rms}, {"mean", s.mean}, {"median", s.median}, {"max", s.max}};
}

// An error of the judging with the two files it concerns: the message of
// the library function alone does not say which files they were.
[[noreturn]] void failWithFiles(const std::exception &e, const std::string &estimatePath,
                                const std::string &truthPath) {
  util::throwError("--estimate %s against --truth %s: %s", estimatePath.c_str(), truthPath.c_str(),
                   util::errorReason(e).c_str());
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
  for (const std::string &name : a.list("alignment", "se3,4dof")) {
    Alignment alignment;
    if (!parseAlignment(name, alignment)) {
      throw UsageError("--alignment: unknown alignment `" + name + "` (se3, sim3, 4dof or none)");
    }
    alignments.push_back(alignment);
  }
  if (alignments.empty()) throw UsageError("--alignment names no alignment");
  std::vector<double> distances;
  std::vector<std::string> distanceTexts = a.list("distances", "1,2,5");
  for (const std::string &item : distanceTexts) {
    double d = 0.0;
    if (!parseDouble(item, d) || !(d > 0.0)) {
      throw UsageError("--distances: bad distance `" + item + "` (metres, greater than 0)");
    }
    // Written two ways ("1" and "1.0"), still one row twice.
    const auto same = std::find(distances.begin(), distances.end(), d);
    if (same != distances.end()) {
      throw UsageError("--distances gives " + util::numberText(d) + " m twice (`" +
                       distanceTexts[same - distances.begin()] + "` and `" + item +
                       "`); give each entry once");
    }
    distances.push_back(d);
  }
  MatchOptions options;
  options.timeOffset = a.number("time-offset", 0.0);
  options.maxGap = a.number("max-gap", options.maxGap);
  if (!(options.maxGap > 0.0)) throw UsageError("--max-gap must be positive");

  const std::string truthPath = a.text("truth"), estimatePath = a.text("estimate");
  {
    // A named pipe, a socket or a device could keep the open or the read
    // waiting for good, or never end (/dev/zero): refused by the library's
    // rule before either file is opened. Missing files and folders are said
    // by the reader.
    util::FilePlan special;
    for (const auto &option :
         {std::make_pair("--truth", &truthPath), std::make_pair("--estimate", &estimatePath)}) {
      std::error_code error;
      const std::filesystem::file_status status = std::filesystem::status(*option.second, error);
      if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
          !std::filesystem::is_directory(status)) {
        special.addRead(option.first, *option.second);
      }
    }
    special.check();
  }
  // The reader names the file; the option says which of the two it was.
  const auto read = [](const char *option, const std::string &path) {
    try {
      return readPoseFile(path);
    } catch (const std::exception &e) {
      util::throwError("%s: %s", option, util::errorReason(e).c_str());
    }
  };
  const PoseList truth = read("--truth", truthPath);
  const PoseList estimate = read("--estimate", estimatePath);
  const MatchedPoses matched = matchByTime(estimate, truth, options);
  // An alignment sees only the matched truth: it decides whether the
  // rotation, and so the rotation errors, are determined.
  const MotionExtent extent = motionExtent(matched.truth);
  const bool determined = determinesAlignment(extent);

  nlohmann::json document;
  document["matched"] = matched.estimate.size();
  document["unmatched"] = matched.unmatched;
  document["truthMotion"] = {{"distance", extent.distance}, {"degrees", extent.degrees}};
  document["alignmentDetermined"] = determined;
  std::ostringstream text;
  text << "matched " << matched.estimate.size() << " of " << estimate.size() << " estimate poses\n";
  const bool aligns = std::any_of(alignments.begin(), alignments.end(),
                                  [](Alignment alignment) { return alignment != Alignment::NONE; });
  if (!determined && aligns) text << undeterminedAlignmentNote(extent) << "\n";
  // With sim3 alone the RPE is measured at its scale; one the truth does not
  // determine gives no RPE either.
  const bool scaledRpe = alignments.size() == 1 && alignments.front() == Alignment::SIM3;
  double scale = 1.0;
  for (Alignment alignment : alignments) {
    if (alignment == Alignment::SIM3 && !determined) {
      // The scale is fitted to the spread of the matched truth: one that
      // barely moves gives any scale (none at all for a truth at rest), and
      // with it any translation error.
      document["ate"][alignmentName(alignment)] = {
          {"translation", nullptr}, {"rotation", nullptr}, {"scale", nullptr}};
      text << "ATE sim3: not measured: the matched ground truth does not determine the scale\n";
      continue;
    }
    AbsoluteError e;
    try {
      e = absoluteTrajectoryError(estimate, truth, alignment, options);
    } catch (const std::runtime_error &error) {
      failWithFiles(error, estimatePath, truthPath);
    }
    if (scaledRpe) scale = e.transform.scale;
    // Without an alignment the rotation errors need none to be determined.
    const bool rotationMeasured = determined || alignment == Alignment::NONE;
    nlohmann::json j;
    j["translation"] = summaryJson(e.translation);
    j["rotation"] = rotationMeasured ? summaryJson(e.rotation) : nlohmann::json(nullptr);
    j["scale"] = e.transform.scale;
    document["ate"][alignmentName(alignment)] = j;
    text << "ATE " << alignmentName(alignment) << ": "
         << util::formatString("rms %.4f m, mean %.4f m, median %.4f m, max %.4f m",
                               e.translation.rms, e.translation.mean, e.translation.median,
                               e.translation.max)
         << (rotationMeasured ? util::formatString("; rotation rms %.3f deg, max %.3f deg",
                                                   e.rotation.rms, e.rotation.max)
                              : std::string())
         << (alignment == Alignment::SIM3 ? util::formatString("; scale %.6f", e.transform.scale)
                                          : std::string())
         << "\n";
  }
  document["rpe"] = nlohmann::json::array();
  const bool scaleKnown = !scaledRpe || determined;
  for (const RelativeError &r : relativePoseError(estimate, truth, distances, options, scale)) {
    // No pair is no measurement, not an error of zero.
    const bool measured = r.translationPercent.count > 0 && scaleKnown;
    document["rpe"].push_back(
        {{"distance", r.distance},
         {"translationPercent",
          measured ? summaryJson(r.translationPercent) : nlohmann::json(nullptr)},
         {"rotationDegreesPerMetre",
          measured ? summaryJson(r.rotationDegreesPerMetre) : nlohmann::json(nullptr)}});
    text << "RPE " << util::numberText(r.distance) << " m ";
    if (measured) {
      text << "(" << r.translationPercent.count << " pairs): "
           << util::formatString(
                  "translation rms %.3f %%, max %.3f %%; rotation rms %.4f deg/m, max %.4f deg/m",
                  r.translationPercent.rms, r.translationPercent.max, r.rotationDegreesPerMetre.rms,
                  r.rotationDegreesPerMetre.max);
    } else if (!scaleKnown) {
      text << "not measured: it is measured at the sim3 scale, which is not determined";
    } else {
      text << "(no pairs): the matched ground truth travels less than "
           << util::numberText(r.distance) << " m";
    }
    text << "\n";
  }
  out << (a.flag("json") ? document.dump(2) + "\n" : text.str());
  return 0;
}

}  // namespace

int runEvaluateTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  return runCommand(runEvaluate, EVALUATE_USAGE, args, out, err);
}

}  // namespace tools
