#include "tools/common/replay_judgement.hpp"

#include <fstream>
#include <ostream>

#include "util/logging.hpp"

namespace tools {

namespace {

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

void judgeReplay(const ReplayRun &run, const std::string &output, nlohmann::json &summary,
                 std::ostream &out) {
  if (run.truth.size() >= 3 && run.estimate.size() >= 3) {
    const MotionExtent extent = motionExtent(run.truth);
    const bool determined =
        extent.distance >= MIN_ALIGNMENT_DISTANCE && extent.degrees >= MIN_ALIGNMENT_DEGREES;
    summary["truthMotion"] = {{"distance", extent.distance}, {"degrees", extent.degrees}};
    summary["alignmentDetermined"] = determined;
    if (!determined) {
      out << util::formatString(
          "the ground truth moves %.3f m and turns %.1f deg, too little to determine the "
          "alignment (%.1f m and %.0f deg needed): rotation errors are left out\n",
          extent.distance, extent.degrees, MIN_ALIGNMENT_DISTANCE, MIN_ALIGNMENT_DEGREES);
    }
    for (Alignment alignment : {Alignment::SE3, Alignment::POSITION_YAW}) {
      const AbsoluteError ate = absoluteTrajectoryError(run.estimate, run.truth, alignment);
      nlohmann::json &entry = summary["ate"][alignmentName(alignment)];
      entry = {{"translation", replaySummaryJson(ate.translation)},
               {"transform", similarityJson(ate.transform)}};
      if (determined) {
        out << util::formatString(
            "ATE (%s alignment): %.4f m rms, %.3f deg rms over %zu poses\n",
            alignmentName(alignment), ate.translation.rms, ate.rotation.rms,
            ate.translation.count);
        entry["rotation"] = replaySummaryJson(ate.rotation);
      } else {
        out << util::formatString("ATE (%s alignment): %.4f m rms over %zu poses\n",
                                  alignmentName(alignment), ate.translation.rms,
                                  ate.translation.count);
      }
      if (alignment == Alignment::POSITION_YAW) {
        // The estimate in the truth's frame, beside the raw one.
        PoseList aligned;
        aligned.reserve(run.estimate.size());
        for (const TimedPose &pose : run.estimate) aligned.push_back(ate.transform.apply(pose));
        writeTumPoses(aligned, output + "/trajectory_aligned.txt");
        nlohmann::json transform = similarityJson(ate.transform);
        transform["alignment"] = alignmentName(alignment);
        transform["maps"] = "trajectory.txt to trajectory_aligned.txt: "
                            "x -> scale * rotation * x + translation";
        std::ofstream(output + "/alignment.json") << transform.dump(2) << "\n";
      }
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
  } else if (run.truth.size() < 3) {
    out << util::formatString("no ground truth in the recording: no trajectory errors\n");
  } else {
    out << util::formatString("%zu outputs: too few to judge against the ground truth\n",
                              run.outputs);
  }
}

}  // namespace tools
