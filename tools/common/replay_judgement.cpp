/*
 * Judges a replay's poses against the recording's ground truth and reports the result twice, as
 * text on a stream and as JSON. Both judging functions pass a row of gates first: enough truth
 * poses, a usable truth, usable estimated poses and enough matches in time. A gate that fails ends
 * the judging before any error is computed. Only then are trajectories aligned and errors
 * summarised. judgeKeyFrames relies on judgeReplay to have explained a bad truth, so it should run
 * after it.
 */
#include "tools/common/replay_judgement.hpp"

#include <cmath>
#include <ostream>

#include "util/checked_file.hpp"
#include "util/logging.hpp"

namespace tools {

namespace {

// A time for a message: seconds to the microsecond, or in exponent form when
// it is too large for that to be read.
std::string timeText(double seconds) {
  // 12.5 gives `12.500000`, while 1e300 would take 301 digits before the point. NaN fails the
  // comparison and so takes the %g form too.
  return std::abs(seconds) < 1e10 ? util::formatString("%.6f", seconds)
                                  : util::formatString("%g", seconds);
}

// The rotation is written as three rows, so a reader multiplies it by a column vector, as the
// "maps" text in alignment.json says.
nlohmann::json similarityJson(const Similarity &s) {
  nlohmann::json rotation = nlohmann::json::array();
  for (int r = 0; r < 3; ++r) {
    rotation.push_back({s.rotation(r, 0), s.rotation(r, 1), s.rotation(r, 2)});
  }
  return {{"rotation", rotation},
          {"translation", {s.translation.x(), s.translation.y(), s.translation.z()}},
          {"scale", s.scale}};
}

}  // namespace

nlohmann::json replaySummaryJson(const ErrorSummary &s) {
  return {{"count", s.count}, {"rms", s.rms}, {"mean", s.mean}, {"max", s.max}};
}

std::string truthFault(const ReplayRun &run) {
  for (size_t i = 0; i < run.truth.size(); ++i) {
    // Each pose is checked together with the one before it, so that a fault in the order of times
    // is found as well; the first pose has none before it. The first fault found is the one
    // returned.
    const std::string fault = poseFault(run.truth[i], i > 0 ? &run.truth[i - 1] : nullptr);
    if (fault.empty()) continue;
    // truthLines runs parallel to truth. A run without line numbers falls back to the pose's
    // place, counted from 1.
    const std::string where = i < run.truthLines.size()
                                  ? util::formatString("line %zu", run.truthLines[i])
                                  : util::formatString("ground-truth pose %zu", i + 1);
    return util::formatString("%s %s (time %s s): %s", run.dataPath.c_str(), where.c_str(),
                              timeText(run.truth[i].time).c_str(), fault.c_str());
  }
  return std::string();
}

std::string outputFault(const PoseList &poses, const char *what) {
  for (size_t i = 0; i < poses.size(); ++i) {
    // The null predecessor leaves the order of times unchecked.
    const std::string fault = poseFault(poses[i], nullptr);
    if (!fault.empty()) {
      return util::formatString("%s %zu (time %s s): %s", what, i + 1,
                                timeText(poses[i].time).c_str(), fault.c_str());
    }
  }
  return std::string();
}

PoseList usableTruth(const ReplayRun &run) {
  PoseList truth = run.truth;
  // Works on a copy, so the run keeps its truth as recorded. truthFault must have passed first,
  // since a quaternion of zero length cannot be normalised to a rotation.
  for (TimedPose &pose : truth) pose.orientation.normalize();
  return truth;
}

void judgeReplay(const ReplayRun &run, const std::string &output, nlohmann::json &summary,
                 std::ostream &out) {
  // Fewer than three points cannot fix a rotation in space, hence the same minimum of three for
  // the truth, the estimate and their matches.
  if (run.truth.size() < 3) {
    out << "no ground truth in the recording: no trajectory errors\n";
    return;
  }
  const std::string fault = truthFault(run);
  if (!fault.empty()) {
    out << "no trajectory errors: the recording's ground truth is not usable at " << fault << "\n";
    // An unusable truth or output also leaves its reason in the summary, whereas too few poses are
    // only told on `out`.
    summary["groundTruthError"] = fault;
    return;
  }
  if (run.estimate.size() < 3) {
    out << util::formatString("%zu outputs: too few to judge against the ground truth\n",
                              run.outputs);
    return;
  }
  const std::string estimateFault = outputFault(run.estimate, "output");
  if (!estimateFault.empty()) {
    out << "no trajectory errors: the engine's " << estimateFault << "\n";
    summary["outputError"] = estimateFault;
    return;
  }
  const PoseList truth = usableTruth(run);
  // These matches serve the counts, the minimum and the motion extent. The error functions below
  // are given the whole lists instead.
  const MatchedPoses matched = matchByTime(run.estimate, truth);
  if (run.passes > 1) {
    // The later passes start the recording's truth again from its start
    // while the engine goes on: only the first pass's outputs have a truth.
    out << util::formatString(
        "replayRepeatCount %d: only the first pass is judged (%zu of %zu outputs): each later "
        "pass replays the recording's ground truth again from its start while the engine goes "
        "on from where the pass before left it, so no recorded pose is the truth of its "
        "outputs\n",
        run.passes, matched.estimate.size(), run.estimate.size());
    // Recorded before the check on the number of matches, so a repeated run carries this note even
    // when no errors follow.
    summary["judgedPasses"] = {{"passes", run.passes}, {"judged", 1}};
  }
  if (matched.estimate.size() < 3) {
    out << util::formatString(
        "%zu of %zu outputs match the ground truth in time (%.3f to %.3f s): too few to judge "
        "against it\n",
        matched.estimate.size(), run.estimate.size(), truth.front().time, truth.back().time);
    return;
  }
  // An alignment sees only the matched truth, however far the rest goes.
  const MotionExtent extent = motionExtent(matched.truth);
  // When the matched motion leaves the alignment open, as a straight line leaves the turn about
  // itself open, the position errors are still given, but the rotation errors are left out of both
  // the text and the summary.
  const bool determined = determinesAlignment(extent);
  summary["truthMotion"] = {{"distance", extent.distance}, {"degrees", extent.degrees}};
  summary["alignmentDetermined"] = determined;
  if (!determined) out << undeterminedAlignmentNote(extent) << "\n";
  for (Alignment alignment : {Alignment::SE3, Alignment::POSITION_YAW}) {
    const AbsoluteError ate = absoluteTrajectoryError(run.estimate, truth, alignment);
    nlohmann::json &entry = summary["ate"][alignmentName(alignment)];
    // This assignment replaces the whole entry, so "rotation" can only be added after it.
    entry = {{"translation", replaySummaryJson(ate.translation)},
             {"transform", similarityJson(ate.transform)}};
    if (determined) {
      out << util::formatString("ATE (%s alignment): %.4f m rms, %.3f deg rms over %zu poses\n",
                                alignmentName(alignment), ate.translation.rms, ate.rotation.rms,
                                ate.translation.count);
      entry["rotation"] = replaySummaryJson(ate.rotation);
    } else {
      out << util::formatString("ATE (%s alignment): %.4f m rms over %zu poses\n",
                                alignmentName(alignment), ate.translation.rms,
                                ate.translation.count);
    }
    // Only this alignment is exported, so the two files are written once and belong to the same
    // transform.
    if (alignment == Alignment::POSITION_YAW) {
      // The estimate in the truth's frame, beside the raw one.
      PoseList aligned;
      aligned.reserve(run.estimate.size());
      // The whole estimate is moved, including poses without a match in the truth, so the aligned
      // file has as many lines as the estimate has poses.
      for (const TimedPose &pose : run.estimate) aligned.push_back(ate.transform.apply(pose));
      // `output` must exist already. The replay command passes its staging folder here, so both
      // files reach their final place only when the run is committed.
      writeTumPoses(aligned, output + "/trajectory_aligned.txt");
      nlohmann::json transform = similarityJson(ate.transform);
      transform["alignment"] = alignmentName(alignment);
      transform["maps"] =
          "trajectory.txt to trajectory_aligned.txt: "
          "x -> scale * rotation * x + translation";
      util::writeFile(output + "/alignment.json", transform.dump(2) + "\n");
    }
  }
  // A distance the matched truth does not travel has no pairs: no row.
  for (const RelativeError &rpe : relativePoseError(run.estimate, truth, {1.0, 2.0, 5.0})) {
    if (rpe.translationPercent.count == 0) continue;
    out << util::formatString("RPE over %.0f m: %.2f %% translation rms, %.3f deg/m rotation rms\n",
                              rpe.distance, rpe.translationPercent.rms,
                              rpe.rotationDegreesPerMetre.rms);
    // push_back turns the missing entry into an array on first use. When every distance is
    // skipped, the summary has no "rpe" at all.
    summary["rpe"].push_back(
        {{"distance", rpe.distance},
         {"translationPercent", replaySummaryJson(rpe.translationPercent)},
         {"rotationDegreesPerMetre", replaySummaryJson(rpe.rotationDegreesPerMetre)}});
  }
}

void judgeKeyFrames(const PoseList &keyFrames, const ReplayRun &run, nlohmann::json &report,
                    std::ostream &out) {
  // The run's own judging has said why a truth is missing or unusable.
  if (run.truth.size() < 3 || !truthFault(run).empty() || keyFrames.empty()) return;
  // Unlike in judgeReplay, a fault here is only printed: `report` then has no "keyFrameAte", which
  // is also the case with too few matches.
  const std::string fault = outputFault(keyFrames, "key frame");
  if (!fault.empty()) {
    out << "key-frame ATE: none, the map's " << fault << "\n";
    return;
  }
  const PoseList truth = usableTruth(run);
  // Matched here for the count alone; absoluteTrajectoryError receives the full lists.
  const size_t matched = matchByTime(keyFrames, truth).estimate.size();
  if (matched < 3) {
    out << util::formatString(
        "key-frame ATE: %zu of %zu key frames match the ground truth in time, too few to "
        "judge\n",
        matched, keyFrames.size());
    return;
  }
  const AbsoluteError ate = absoluteTrajectoryError(keyFrames, truth, Alignment::POSITION_YAW);
  out << util::formatString("key-frame ATE (4dof alignment): %.4f m rms over %zu key frames\n",
                            ate.translation.rms, ate.translation.count);
  // Only the position error is reported for key frames, under the same alignment name that
  // judgeReplay uses in "ate", so the two figures can be compared.
  report["keyFrameAte"][alignmentName(Alignment::POSITION_YAW)] = {
      {"translation", replaySummaryJson(ate.translation)}};
}

}  // namespace tools
