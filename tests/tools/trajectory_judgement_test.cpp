// Judging an estimate against a truth in the three places that do it (the
// main command, quorvex_evaluate and the accuracy table), on small pose lists
// whose motion is known: what the matched truth determines, a truth that a
// pose file could not hold, and distances or spans with nothing to measure.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "tools/common/accuracy.hpp"
#include "tools/common/evaluate_tool.hpp"
#include "tools/common/evaluation.hpp"
#include "tools/common/replay_judgement.hpp"
#include "tools/common/replay_run.hpp"

namespace trajectory_judgement_test {
namespace {

using tools::PoseList;
using tools::TimedPose;

Eigen::Quaterniond turn(double radians, const Eigen::Vector3d &axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(radians, axis.normalized()));
}

// Poses at 20 Hz from `from` to `to` seconds.
PoseList sampled(double from, double to, const std::function<TimedPose(double)> &pose) {
  PoseList poses;
  for (int k = 0; from + 0.05 * k <= to + 1e-9; ++k) {
    TimedPose p = pose(from + 0.05 * k);
    p.time = from + 0.05 * k;
    poses.push_back(p);
  }
  return poses;
}

// Moves 0.5 m/s along a gentle curve while it turns about a tilted axis.
TimedPose moving(double t) {
  return {t, {0.5 * t, 0.3 * std::sin(t), 0.1 * t}, turn(0.3 * t, {0.2, 0.1, 1.0})};
}

// A rigid copy in another frame, as an estimate whose alignment is known.
PoseList estimateOf(const PoseList &truth) {
  const Eigen::Quaterniond rotation = turn(0.4, {1, -2, 3});
  const Eigen::Vector3d shift(1.0, -2.0, 0.5);
  PoseList out;
  for (const TimedPose &p : truth) {
    out.push_back({p.time, rotation * p.position + shift, (rotation * p.orientation).normalized()});
  }
  return out;
}

tools::ReplayRun runOf(const PoseList &estimate, const PoseList &truth) {
  tools::ReplayRun run;
  run.estimate = estimate;
  run.truth = truth;
  run.outputs = estimate.size();
  run.frames = estimate.size();
  run.dataPath = "/recordings/r/data.jsonl";
  for (size_t i = 0; i < truth.size(); ++i) run.truthLines.push_back(10 + 3 * i);
  return run;
}

std::string writePoses(const std::string &path, const PoseList &poses) {
  tools::writeTumPoses(poses, path);
  return path;
}

// The rotation of an alignment is fixed only by a matched truth that both
// moves and turns enough; what the rest of the truth does is no help.
TEST(TrajectoryJudgement, RotationErrorsNeedAMatchedTruthThatDeterminesTheAlignment) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-judgement");
  struct Case {
    const char *name;
    PoseList truth;
    // The estimate covers this span of the truth.
    double from, to;
    bool determined;
  };
  const Case cases[] = {
      {"moves and turns", sampled(0, 4, moving), 0, 4, true},
      // 2 m without a turn: a rotation about the line stays free.
      {"straight line",
       sampled(0, 4,
               [](double t) {
                 return TimedPose{t, {0.5 * t, 0, 0}, {1, 0, 0, 0}};
               }),
       0, 4, false},
      {"turns in place",
       sampled(0, 4,
               [](double t) {
                 return TimedPose{t, {0, 0, 0}, turn(0.3 * t, {0, 0, 1})};
               }),
       0, 4, false},
      // Still for 2 s, then moving for 8: the estimate ends inside the still part.
      {"still where matched",
       sampled(0, 10,
               [](double t) {
                 return t < 2 ? TimedPose{t, {0, 0, 0}, {1, 0, 0, 0}} : moving(t - 2);
               }),
       0, 1.9, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PoseList matchedPart;
    for (const TimedPose &p : c.truth) {
      if (p.time >= c.from - 1e-9 && p.time <= c.to + 1e-9) matchedPart.push_back(p);
    }
    const PoseList estimate = estimateOf(matchedPart);

    // The main command.
    const std::string output = dir + "/" + c.name;
    std::filesystem::create_directories(output);
    nlohmann::json summary;
    std::ostringstream text;
    tools::judgeReplay(runOf(estimate, c.truth), output, summary, text);
    EXPECT_EQ(summary.at("alignmentDetermined").get<bool>(), c.determined) << text.str();
    for (const char *alignment : {"se3", "4dof"}) {
      EXPECT_TRUE(summary.at("ate").at(alignment).contains("translation"));
      EXPECT_EQ(summary.at("ate").at(alignment).contains("rotation"), c.determined);
    }
    EXPECT_EQ(text.str().find("deg rms") != std::string::npos, c.determined) << text.str();
    EXPECT_EQ(text.str().find("rotation errors are left out") != std::string::npos, !c.determined)
        << text.str();

    // quorvex_evaluate: without an alignment the rotation errors stand.
    const std::string truthPath = writePoses(output + "/truth.txt", c.truth);
    const std::string estimatePath = writePoses(output + "/estimate.txt", estimate);
    std::ostringstream out, err;
    ASSERT_EQ(tools::runEvaluateTool({"--truth", truthPath, "--estimate", estimatePath,
                                      "--alignment", "se3,4dof,none", "--json"},
                                     out, err),
              0)
        << err.str();
    const nlohmann::json result = nlohmann::json::parse(out.str());
    EXPECT_EQ(result.at("alignmentDetermined").get<bool>(), c.determined);
    EXPECT_EQ(result.at("ate").at("se3").at("rotation").is_null(), !c.determined);
    EXPECT_EQ(result.at("ate").at("4dof").at("rotation").is_null(), !c.determined);
    EXPECT_FALSE(result.at("ate").at("none").at("rotation").is_null());
    std::ostringstream plain, plainErr;
    ASSERT_EQ(tools::runEvaluateTool(
                  {"--truth", truthPath, "--estimate", estimatePath, "--alignment", "se3"}, plain,
                  plainErr),
              0);
    // The ATE line's rotation part ("rotation rms 0.000 deg, max 0.000 deg").
    EXPECT_EQ(plain.str().find(" deg, max") != std::string::npos, c.determined) << plain.str();

    // The accuracy table.
    const tools::AccuracyFigures figures =
        tools::accuracyFigures(runOf(estimate, c.truth), nullptr);
    EXPECT_LT(figures.ateRms, 1e-6);
    EXPECT_EQ(std::isfinite(figures.ateRotationRms), c.determined);
    // Its row says why the rotation cell is empty.
    const std::string row = tools::formatAccuracyTable({{"s", "m", "", figures}});
    EXPECT_EQ(row.find("too little to determine the alignment") != std::string::npos, !c.determined)
        << row;
  }
}

// The sim3 scale is fitted to the spread of the matched truth: a truth at
// rest gives a scale of 0, one that barely moves any scale. Neither gives a
// sim3 figure, nor an RPE measured at that scale; the other alignments keep
// their translation errors.
TEST(TrajectoryJudgement, Sim3NeedsAMatchedTruthThatDeterminesTheAlignment) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-judgement-sim3");
  struct Case {
    const char *name;
    PoseList truth;
  };
  const Case cases[] = {
      {"at rest", sampled(0, 4,
                          [](double t) {
                            return TimedPose{t, {1, 2, 0}, {1, 0, 0, 0}};
                          })},
      // 9 cm either way for 10 s: 1.7 m travelled, pairs over 1 m.
      {"back and forth", sampled(0, 10,
                                 [](double t) {
                                   return TimedPose{t,
                                                    {0.09 * std::sin(3 * t), 0, 0},
                                                    turn(0.1 * std::sin(t), {0, 0, 1})};
                                 })},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The estimate drifts 1 cm per second along y.
    PoseList estimate = c.truth;
    for (TimedPose &p : estimate) p.position.y() += 0.01 * p.time;
    const std::string truthPath = writePoses(dir + "/truth.txt", c.truth);
    const std::string estimatePath = writePoses(dir + "/estimate.txt", estimate);
    std::ostringstream out, err;
    ASSERT_EQ(tools::runEvaluateTool({"--truth", truthPath, "--estimate", estimatePath,
                                      "--alignment", "se3,sim3", "--json"},
                                     out, err),
              0)
        << err.str();
    const nlohmann::json result = nlohmann::json::parse(out.str());
    EXPECT_FALSE(result.at("alignmentDetermined").get<bool>());
    EXPECT_GT(result.at("ate").at("se3").at("translation").at("rms").get<double>(), 1e-3);
    for (const char *figure : {"translation", "rotation", "scale"}) {
      EXPECT_TRUE(result.at("ate").at("sim3").at(figure).is_null()) << figure;
    }
    std::ostringstream text, textErr;
    ASSERT_EQ(tools::runEvaluateTool(
                  {"--truth", truthPath, "--estimate", estimatePath, "--alignment", "sim3"}, text,
                  textErr),
              0)
        << textErr.str();
    EXPECT_NE(text.str().find("too little to determine the alignment"), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("ATE sim3: not measured"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("scale 0"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("%"), std::string::npos) << text.str();
    std::ostringstream json, jsonErr;
    ASSERT_EQ(tools::runEvaluateTool({"--truth", truthPath, "--estimate", estimatePath,
                                      "--alignment", "sim3", "--json"},
                                     json, jsonErr),
              0);
    // Held: a range over a member of a temporary would outlive it.
    const nlohmann::json document = nlohmann::json::parse(json.str());
    for (const nlohmann::json &rpe : document.at("rpe")) {
      EXPECT_TRUE(rpe.at("translationPercent").is_null()) << rpe;
    }
  }
}

// The main command judges the recording's truth as quorvex_evaluate judges a
// file: no figures from one it would refuse, and the reason with the line.
TEST(TrajectoryJudgement, ATruthAPoseFileCouldNotHoldGivesNoFigures) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-judgement-truth");
  const PoseList good = sampled(0, 4, moving);
  struct Case {
    const char *name;
    std::function<void(TimedPose &pose, const TimedPose &previous)> spoil;
    const char *reason;
    // A TUM file can hold the spoilt pose (a NaN is refused as a number).
    bool inFile;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"goes back", [](TimedPose &p, const TimedPose &previous) { p.time = previous.time - 3; },
       "times must increase", true},
      {"repeats a time", [](TimedPose &p, const TimedPose &previous) { p.time = previous.time; },
       "times must increase", true},
      {"zero quaternion", [](TimedPose &p, const TimedPose &) { p.orientation.coeffs().setZero(); },
       "orientation is not a unit quaternion", true},
      {"position not finite", [nan](TimedPose &p, const TimedPose &) { p.position.x() = nan; },
       "the position is not finite", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PoseList truth = good;
    c.spoil(truth[30], truth[29]);
    const tools::ReplayRun run = runOf(estimateOf(good), truth);
    const std::string where = "/recordings/r/data.jsonl line " + std::to_string(run.truthLines[30]);

    const std::string output = dir + "/" + c.name;
    std::filesystem::create_directories(output);
    nlohmann::json summary;
    std::ostringstream text;
    tools::judgeReplay(run, output, summary, text);
    EXPECT_NE(text.str().find(where), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(c.reason), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("no trajectory errors"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("ATE"), std::string::npos) << text.str();
    EXPECT_FALSE(summary.contains("ate"));
    EXPECT_FALSE(summary.contains("rpe"));
    EXPECT_NE(summary.value("groundTruthError", "").find(c.reason), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(output + "/trajectory_aligned.txt"));

    nlohmann::json report = nlohmann::json::object();
    std::ostringstream keyFrameText;
    tools::judgeKeyFrames(run.estimate, run, report, keyFrameText);
    EXPECT_EQ(report, nlohmann::json::object());
    EXPECT_EQ(keyFrameText.str(), "");

    const std::string error = quorvex_test::errorOf([&] { tools::accuracyFigures(run, nullptr); });
    EXPECT_NE(error.find(where), std::string::npos) << error;

    // One check: the pose file reader gives the same reason.
    if (c.inFile) {
      const std::string path = writePoses(output + "/truth.txt", truth);
      EXPECT_NE(
          quorvex_test::errorOf([&] { tools::readPoseFile(path); }).find(path + ":31: " + c.reason),
          std::string::npos);
    }
  }
}

// Outputs or key frames outside the truth's time span leave nothing to
// judge: the command says so instead of failing after the replay.
TEST(TrajectoryJudgement, EstimateOutsideTheTruthIsSaidNotFailed) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-judgement-outside");
  const PoseList truth = sampled(0, 4, moving);
  const PoseList late = sampled(10, 12, moving);
  const tools::ReplayRun run = runOf(late, truth);
  nlohmann::json summary;
  std::ostringstream text;
  tools::judgeReplay(run, dir, summary, text);
  EXPECT_NE(text.str().find("0 of 41 outputs match the ground truth in time"), std::string::npos)
      << text.str();
  EXPECT_FALSE(summary.contains("ate"));

  nlohmann::json report = nlohmann::json::object();
  std::ostringstream keyFrameText;
  tools::judgeKeyFrames({late[0], truth[5]}, runOf(truth, truth), report, keyFrameText);
  EXPECT_NE(keyFrameText.str().find("1 of 2 key frames match the ground truth in time"),
            std::string::npos)
      << keyFrameText.str();
  EXPECT_FALSE(report.contains("keyFrameAte"));
}

// A truth of 0.6 s: no RPE pair over a metre and an undetermined alignment
// are said as such, never as figures of zero.
TEST(TrajectoryJudgement, EvaluateToolPrintsNoFigureWhereNothingWasMeasured) {
  const std::string dir = quorvex_test::makeTempDir("quorvex-judgement-short");
  // 7 cm and 3 degrees.
  const PoseList truth = sampled(0, 0.6, [](double t) { return moving(0.25 * t); });
  const std::string truthPath = writePoses(dir + "/truth.txt", truth);
  const std::string estimatePath = writePoses(dir + "/estimate.txt", estimateOf(truth));

  std::ostringstream text, textErr;
  ASSERT_EQ(
      tools::runEvaluateTool({"--truth", truthPath, "--estimate", estimatePath}, text, textErr), 0)
      << textErr.str();
  EXPECT_NE(text.str().find("too little to determine the alignment"), std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find(" deg, max"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("RPE 1 m (no pairs)"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("0 pairs"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("%"), std::string::npos) << text.str();

  std::ostringstream json, jsonErr;
  ASSERT_EQ(tools::runEvaluateTool({"--truth", truthPath, "--estimate", estimatePath, "--json"},
                                   json, jsonErr),
            0);
  const nlohmann::json result = nlohmann::json::parse(json.str());
  EXPECT_FALSE(result.at("alignmentDetermined").get<bool>());
  EXPECT_TRUE(result.at("ate").at("se3").at("rotation").is_null());
  ASSERT_EQ(result.at("rpe").size(), 3u);
  for (const nlohmann::json &rpe : result.at("rpe")) {
    EXPECT_TRUE(rpe.at("translationPercent").is_null()) << rpe;
    EXPECT_TRUE(rpe.at("rotationDegreesPerMetre").is_null()) << rpe;
  }

  // The main command leaves such distances out of its lines and summary.
  nlohmann::json summary;
  std::ostringstream replayText;
  tools::judgeReplay(runOf(estimateOf(truth), truth), dir, summary, replayText);
  EXPECT_EQ(replayText.str().find("RPE"), std::string::npos) << replayText.str();
  EXPECT_FALSE(summary.contains("rpe"));
}

}  // namespace
}  // namespace trajectory_judgement_test
