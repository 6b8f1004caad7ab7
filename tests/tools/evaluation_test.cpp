// Trajectory evaluation against trajectories with exactly known errors.
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "synthetic/trajectory.hpp"
#include "tools/common/evaluate_tool.hpp"
#include "tools/common/evaluation.hpp"
#include "util/logging.hpp"

namespace {

using tools::AbsoluteError;
using tools::Alignment;
using tools::PoseList;
using tools::TimedPose;

// Poses of a parametric trajectory at 100 Hz: it moves in all six degrees
// of freedom, so every alignment is well determined.
PoseList figureEightPoses(double duration = 20.0) {
  synthetic::ShapeConfig shape;
  shape.duration = duration;
  const auto trajectory = synthetic::createFigureEight(shape);
  PoseList poses;
  // The cast drops any fraction, so a duration that is not a whole number of 0.01 s steps ends
  // short of its last instant. The default 20.0 gives k from 0 to 2000, which is 2001 poses, both
  // ends included.
  for (int k = 0; k <= static_cast<int>(duration * 100); ++k) {
    const synthetic::BodyState s = trajectory->state(k * 0.01);
    poses.push_back({s.time, s.position, s.orientation});
  }
  return poses;
}

// Moves every pose by one known similarity: rotate, then scale, then shift. Times stay as they
// are, so the result still matches the input pose for pose. Scale touches positions only, since an
// orientation has no length; the normalisation keeps rounding in the product from building up a
// norm other than 1.
PoseList transformed(const PoseList &poses, const Eigen::Quaterniond &rotation,
                     const Eigen::Vector3d &translation, double scale = 1.0) {
  PoseList out;
  for (const TimedPose &p : poses) {
    out.push_back({p.time, scale * (rotation * p.position) + translation,
                   (rotation * p.orientation).normalized()});
  }
  return out;
}

// AngleAxis needs a unit axis; normalising here lets callers pass a plain direction such as (1,
// -2, 3). The angle is in radians.
Eigen::Quaterniond rotationOf(double angle, const Eigen::Vector3d &axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// Each estimate is the truth moved by a known transform. Where the chosen alignment has the
// freedoms to undo that transform, the error must vanish; where it lacks one, an error must
// remain. The second kind of row guards against an alignment that fits more than its name allows.
TEST(TrajectoryEvaluation, AlignmentRemovesExactlyItsOwnFreedoms) {
  const PoseList truth = figureEightPoses();
  const Eigen::Vector3d shift(1.5, -2.0, 0.7);
  const Eigen::Quaterniond yaw = rotationOf(0.8, Eigen::Vector3d::UnitZ());
  // The axis has x and y parts, so this rotation leans the vertical. A fit of position and yaw
  // alone cannot undo it, which the row "tilted, 4dof" relies on.
  const Eigen::Quaterniond tilted = rotationOf(0.5, Eigen::Vector3d(1, -2, 3));
  struct Case {
    const char *name;
    PoseList estimate;
    Alignment alignment;
    double expectedRms;  // negative: must be clearly above zero
    // Compared only in rows whose expectedRms is zero or more; in the two negative rows the value
    // is not looked at.
    double expectedScale;
  };
  // The scale maps the estimate onto the truth, so an estimate blown up 2.5 times expects 1 / 2.5
  // = 0.4. In "shifted, none" every pose is off by the same vector, so both rms and max equal its
  // length, sqrt(2.25 + 4 + 0.49), about 2.596 m.
  const Case cases[] = {
      {"identical, none", truth, Alignment::NONE, 0.0, 1.0},
      {"shifted, none", transformed(truth, Eigen::Quaterniond::Identity(), shift), Alignment::NONE,
       shift.norm(), 1.0},
      {"rigid, se3", transformed(truth, tilted, shift), Alignment::SE3, 0.0, 1.0},
      {"yawed, 4dof", transformed(truth, yaw, shift), Alignment::POSITION_YAW, 0.0, 1.0},
      {"tilted, 4dof", transformed(truth, tilted, shift), Alignment::POSITION_YAW, -1.0, 1.0},
      {"scaled, sim3", transformed(truth, tilted, shift, 2.5), Alignment::SIM3, 0.0, 1.0 / 2.5},
      {"scaled, se3", transformed(truth, tilted, shift, 2.5), Alignment::SE3, -1.0, 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const AbsoluteError e = tools::absoluteTrajectoryError(c.estimate, truth, c.alignment);
    // Estimate and truth share their time stamps, so all poses must find a partner, the first and
    // last ones included.
    EXPECT_EQ(e.translation.count, truth.size());
    EXPECT_EQ(e.unmatched, 0u);
    if (c.expectedRms >= 0.0) {
      EXPECT_NEAR(e.translation.rms, c.expectedRms, 1e-9);
      // The error is the same at every pose in these rows, so the largest must equal the rms.
      EXPECT_NEAR(e.translation.max, c.expectedRms, 1e-9);
      EXPECT_NEAR(e.transform.scale, c.expectedScale, 1e-9);
      // Rotation is checked just where the transform is undone or absent.
      if (c.expectedRms == 0.0) {
        EXPECT_LT(e.rotation.max, 1e-6);
      }
    } else {
      EXPECT_GT(e.translation.rms, 0.05);
    }
  }
}

TEST(TrajectoryEvaluation, AbsoluteErrorOfNoisyCopyIsTheNoiseRms) {
  const PoseList truth = figureEightPoses();
  // The seed is fixed, but the standard leaves the algorithm of normal_distribution to the
  // library, so the drawn values can differ between platforms. The checks below therefore compare
  // with the noise really drawn, not with stored figures.
  std::mt19937 rng(5);
  std::normal_distribution<double> normal(0.0, 0.03);
  PoseList estimate;
  double squares = 0.0;
  for (const TimedPose &p : truth) {
    const Eigen::Vector3d noise(normal(rng), normal(rng), normal(rng));
    // The squared length of the whole 3D vector is summed, so noiseRms is the rms of a distance,
    // not of one axis: about 0.03 * sqrt(3) = 0.052 m.
    squares += noise.squaredNorm();
    estimate.push_back({p.time, p.position + noise, p.orientation});
  }
  const double noiseRms = std::sqrt(squares / static_cast<double>(truth.size()));
  // Moved rigidly as well: the alignment must undo the motion, not the noise.
  const PoseList moved = transformed(estimate, rotationOf(0.3, Eigen::Vector3d::UnitZ()),
                                     Eigen::Vector3d(0.4, 0.2, -0.1));
  for (Alignment a : {Alignment::SE3, Alignment::POSITION_YAW}) {
    SCOPED_TRACE(tools::alignmentName(a));
    const AbsoluteError e = tools::absoluteTrajectoryError(moved, truth, a);
    // Six (four) fitted freedoms against 3 N noise values shrink the RMS by
    // well under 1 %.
    EXPECT_NEAR(e.translation.rms, noiseRms, 0.01 * noiseRms);
    // Tells the maximum apart from the rms. 1.8 times 0.052 m is about 0.094 m, a length that some
    // of 2001 draws can be expected to exceed.
    EXPECT_GT(e.translation.max, 1.8 * noiseRms);
  }
}

// Drifts that grow in proportion to the path give the same relative error at every distance, so
// one expected figure serves both 1 m and 4 m. The truth covers 10 m in steps of 0.005 m.
TEST(TrajectoryEvaluation, RelativeErrorOfKnownDrifts) {
  // A straight flight along x at 1 m/s, 200 Hz.
  PoseList truth;
  for (int k = 0; k <= 2000; ++k) {
    truth.push_back({k * 0.005, Eigen::Vector3d(k * 0.005, 0, 1), Eigen::Quaterniond::Identity()});
  }
  // 1 % scale drift: the estimate runs 1.01 m per metre.
  PoseList scaled = truth;
  // Between two poses 1 m apart the estimate moves 1.01 m: 0.01 m of error per metre, or 1 %. Over
  // 4 m it is 0.04 m, again 1 %.
  for (TimedPose &p : scaled) p.position.x() *= 1.01;
  // Heading drift of 2 degrees per metre, positions unchanged.
  PoseList turning = truth;
  for (TimedPose &p : turning) {
    // The heading depends on the distance flown, not on time: poses 4 m apart differ by 8 degrees,
    // and 8 / 4 gives the 2 degrees per metre expected below.
    p.orientation = rotationOf(2.0 * M_PI / 180.0 * p.position.x(), Eigen::Vector3d::UnitZ());
  }
  struct Case {
    const char *name;
    // A reference, so the pose lists must outlive the table; they are locals of the test declared
    // before it.
    const PoseList &estimate;
    double percent;
    double degreesPerMetre;
    // Handed to relativePoseError as the factor for the estimate's lengths. 1 / 1.01 cancels the
    // drift, so the third row expects 0 %.
    double scale;
  };
  const Case cases[] = {
      {"identical", truth, 0.0, 0.0, 1.0},
      {"scale drift", scaled, 1.0, 0.0, 1.0},
      {"scale drift, rescaled", scaled, 0.0, 0.0, 1.0 / 1.01},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto errors =
        tools::relativePoseError(c.estimate, truth, {1.0, 4.0}, tools::MatchOptions(), c.scale);
    ASSERT_EQ(errors.size(), 2u);
    for (const auto &e : errors) {
      // 4 m is 800 steps, which leaves 2001 - 800 = 1201 poses that can start a pair; 1 m leaves
      // 1801. More than 1000 shows that pairs are taken all along the path, overlapping, not laid
      // end to end.
      EXPECT_GT(e.translationPercent.count, 1000u);
      EXPECT_NEAR(e.translationPercent.rms, c.percent, 1e-6);
      EXPECT_NEAR(e.translationPercent.max, c.percent, 1e-6);
      EXPECT_NEAR(e.rotationDegreesPerMetre.max, c.degreesPerMetre, 1e-6);
    }
  }
  const auto errors = tools::relativePoseError(turning, truth, {1.0, 4.0, 20.0});
  // The distance that no pair can span keeps its entry, with a count of 0, so results stay in step
  // with the distances asked for.
  ASSERT_EQ(errors.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(errors[i].rotationDegreesPerMetre.rms, 2.0, 1e-6);
    // The turned frame sees the true step from a turned heading.
    EXPECT_GT(errors[i].translationPercent.rms, 0.0);
  }
  EXPECT_EQ(errors[2].translationPercent.count, 0u);  // longer than the path
  // Zero is refused as an argument, whereas a tiny positive distance is accepted, as
  // RelativeErrorOverATinyDistanceIsFinite shows.
  EXPECT_THROW(tools::relativePoseError(truth, truth, {0.0}), std::invalid_argument);
}

TEST(TrajectoryEvaluation, MatchesEstimateTimesToInterpolatedTruth) {
  // Position x and yaw both equal the time in seconds, so an interpolated pose can be checked
  // against its own time stamp. Poses come every 0.05 s up to 1 s, then a single one at 2 s leaves
  // the gap.
  PoseList truth;
  for (int k = 0; k <= 20; ++k) {
    truth.push_back({k * 0.05, Eigen::Vector3d(k * 0.05, 0, 0),
                     rotationOf(k * 0.05, Eigen::Vector3d::UnitZ())});
  }
  truth.push_back({2.0, Eigen::Vector3d(2.0, 0, 0), rotationOf(2.0, Eigen::Vector3d::UnitZ())});
  const PoseList estimate = {
      {-0.05, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()},  // before the truth
      {0.25, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()},
      {1.5, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()},  // inside a 1 s gap
      {2.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()},
      {2.5, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()},  // after
  };
  const tools::MatchedPoses m = tools::matchByTime(estimate, truth);
  // 0.25 and 2.0 remain. The pose at 2.0 falls exactly on a truth pose, so the gap before it does
  // not matter, while 1.5 would have to be interpolated across a full second, more than the
  // default maxGap allows.
  ASSERT_EQ(m.truth.size(), 2u);
  EXPECT_EQ(m.unmatched, 3u);
  EXPECT_NEAR(m.truth[0].position.x(), 0.25, 1e-12);
  // logMap gives the rotation vector; for a turn about z its z part is the yaw in radians.
  EXPECT_NEAR(synthetic::logMap(m.truth[0].orientation).z(), 0.25, 1e-12);
  EXPECT_NEAR(m.truth[1].position.x(), 2.0, 1e-12);

  tools::MatchOptions options;
  // The offset is added to the estimate's times: -0.05 becomes 0.0, 0.25 becomes 0.3 and 1.5
  // becomes 1.55, now allowed by the wider gap. 2.0 becomes 2.05, past the end of the truth, so
  // three poses match.
  options.timeOffset = 0.05;
  options.maxGap = 2.0;
  const tools::MatchedPoses shifted = tools::matchByTime(estimate, truth, options);
  ASSERT_EQ(shifted.truth.size(), 3u);
  EXPECT_NEAR(shifted.truth[0].position.x(), 0.0, 1e-12);
  EXPECT_NEAR(shifted.truth[1].position.x(), 0.3, 1e-12);
  EXPECT_NEAR(shifted.truth[2].position.x(), 1.55, 1e-12);  // across the gap

  // Too few matched poses for an alignment is an error, not a number.
  const PoseList two(truth.begin(), truth.begin() + 2);
  EXPECT_NE(quorvex_test::errorOf([&] {
              tools::absoluteTrajectoryError(two, truth, Alignment::SE3);
            }).find("Quorvex error: se3 alignment needs at least 3"),
            std::string::npos);
  EXPECT_NE(quorvex_test::errorOf([&] {
              // The truth ends at 2 s, so a pose at 9 s has no partner. This is an error even with
              // no alignment to fit, and the message carries the estimate's time range.
              tools::absoluteTrajectoryError(
                  {{9.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()}}, truth,
                  Alignment::NONE);
            }).find("no estimate pose matches the ground truth in time (estimate 9.000 to 9.000 s"),
            std::string::npos);
}

// The stream is a temporary, closed at the end of its statement, so the text is on disk before the
// path is returned. A file of the same name is overwritten, which the loop over bad inputs uses.
std::string writeFile(const std::string &dir, const std::string &name, const std::string &text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Three formats hold the same two poses and must read alike. They differ in the time unit
// (nanoseconds or seconds) and in where w stands in the quaternion. The samples also carry extra
// columns, a tab, and a JSON line without a status, all of which must be accepted.
TEST(TrajectoryEvaluation, ReadsEurocTumAndEngineOutputFiles) {
  const std::string dir = quorvex_test::makeTempDir();
  const std::string euroc =
      writeFile(dir, "poses.csv",
                "#timestamp [ns],p_x,p_y,p_z,q_w,q_x,q_y,q_z\n"
                "1000000000,1,2,3,1,0,0,0\n"
                "1500000000,1.5,2,3,0.7071067811865476,0,0,0.7071067811865476,0.1,0.2,0.3\n");
  const std::string tum = writeFile(dir, "poses.txt",
                                    "# t x y z qx qy qz qw\n"
                                    "1.0 1 2 3 0 0 0 1\n"
                                    "1.5\t1.5 2 3 0 0 0.7071067811865476 0.7071067811865476\n");
  const std::string jsonl = writeFile(
      dir, "poses.jsonl",
      R"({"time":1.0,"position":{"x":1,"y":2,"z":3},"orientation":{"w":1,"x":0,"y":0,"z":0},"status":"TRACKING"})"
      "\n"
      R"({"time":1.5,"position":{"x":1.5,"y":2,"z":3},"orientation":{"w":0.7071067811865476,"x":0,"y":0,"z":0.7071067811865476}})"
      "\n");
  for (const std::string &path : {euroc, tum, jsonl}) {
    SCOPED_TRACE(path);
    const PoseList poses = tools::readPoseFile(path);
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_DOUBLE_EQ(poses[1].time, 1.5);
    EXPECT_TRUE(poses[1].position.isApprox(Eigen::Vector3d(1.5, 2, 3)));
    // cos 45° = 0.7071 for both w and z is a quarter turn about z. Reading w from the wrong column
    // would give another rotation.
    EXPECT_NEAR(synthetic::logMap(poses[1].orientation).z(), M_PI / 2, 1e-12);
  }

  // EuRoC written, read back.
  std::ostringstream written;
  // Takes seconds with w last to integer nanoseconds with w first, and back: 1.5 s passes through
  // 1500000000.
  tools::writeEurocPoses(tools::readPoseFile(tum), written);
  const PoseList back = tools::readPoseFile(writeFile(dir, "back.csv", written.str()));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_DOUBLE_EQ(back[1].time, 1.5);

  struct Bad {
    const char *text;
    const char *error;
  };
  // All rows are written to one file name, so the format must be told from the content, not the
  // extension. Line numbers in the messages count header lines. In the tripled row, w 0.3 became
  // 0.9 and the norm is sqrt(0.81 + 0.91), about 1.31.
  const Bad bad[] = {
      {"1000,1,2,3,1,0,0\n", "poses.bad:1: expected at least 8 columns"},
      {"# header\n1000,1,2,x,1,0,0,0\n", "poses.bad:2: bad number `x`"},
      {"1000,1,2,nan,1,0,0,0\n", "bad number `nan`"},
      {"1000,1,2,3,0,0,0,0\n", "orientation is not a unit quaternion"},
      // A unit quaternion with its w tripled, not to be normalised into another rotation.
      {"1000,1,2,3,0.9,0.9539392,0,0\n",
       "poses.bad:1: orientation is not a unit quaternion: its norm is 1.31"},
      {"2000,1,2,3,1,0,0,0\n1000,1,2,3,1,0,0,0\n", "poses.bad:2: times must increase"},
      {"1.5e9,1,2,3,1,0,0,0\n", "time stamp `1.5e9` is not an integer"},
      {"99999999999999999999,1,2,3,1,0,0,0\n",
       "poses.bad:1: time stamp `99999999999999999999` is beyond the range of integer "
       "nanoseconds"},
      // Seconds with commas: the separator, not the value, is the mistake.
      {"0.125,1,2,3,1,0,0,0\n",
       "poses.bad:1: time stamp `0.125` is not an integer: comma-separated lines are read as "
       "EuRoC, whose time is in integer nanoseconds"},
      {"", "poses.bad holds no poses"},
      {"# t x y z qx qy qz qw\n\n", "poses.bad holds no poses"},
      {"{\"time\":1}\n", "needs `time`, `position` and `orientation`"},
      {"{\"time\":1,\"position\":{\"x\":1,\"y\":2},\"orientation\":{}}\n", "missing number `z`"},
      {"{broken\n", "malformed JSON"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.text);
    const std::string path = writeFile(dir, "poses.bad", b.text);
    const std::string error = quorvex_test::errorOf([&] { tools::readPoseFile(path); });
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: ")) << error;
    EXPECT_NE(error.find(b.error), std::string::npos) << error;
  }
  EXPECT_NE(
      quorvex_test::errorOf([&] { tools::readPoseFile(dir + "/missing.csv"); }).find("cannot open"),
      std::string::npos);
  EXPECT_NE(quorvex_test::errorOf([&] {
              tools::readPoseFile(dir);
            }).find("cannot read " + dir + ": it is a folder"),
            std::string::npos);
}

TEST(TrajectoryEvaluation, CommandLineProgram) {
  const std::string dir = quorvex_test::makeTempDir();
  const PoseList truth = figureEightPoses(10.0);
  const PoseList estimate =
      transformed(truth, rotationOf(0.4, Eigen::Vector3d::UnitZ()), Eigen::Vector3d(1, 2, 3));
  std::ostringstream a, b;
  tools::writeEurocPoses(truth, a);
  tools::writeEurocPoses(estimate, b);
  const std::string truthPath = writeFile(dir, "truth.csv", a.str());
  const std::string estimatePath = writeFile(dir, "estimate.csv", b.str());

  std::ostringstream out, err;
  // Gives one option as two arguments and the other with an equals sign, so both forms are
  // covered.
  ASSERT_EQ(tools::runEvaluateTool({"--truth", truthPath, "--estimate=" + estimatePath,
                                    "--alignment", "4dof,none", "--distances", "1,3", "--json"},
                                   out, err),
            0)
      << err.str();
  const nlohmann::json result = nlohmann::json::parse(out.str());
  EXPECT_EQ(result["matched"], truth.size());
  // The estimate differs from the truth by a yaw and a shift, which 4dof removes. With none, the
  // whole motion stays in the error.
  EXPECT_LT(result["ate"]["4dof"]["translation"]["rms"].get<double>(), 1e-6);
  EXPECT_GT(result["ate"]["none"]["translation"]["rms"].get<double>(), 1.0);
  ASSERT_EQ(result["rpe"].size(), 2u);
  // A rigid motion of the whole trajectory leaves the steps between its poses unchanged, so the
  // relative error is nearly zero without any alignment.
  EXPECT_LT(result["rpe"][1]["translationPercent"]["max"].get<double>(), 1e-4);

  std::ostringstream text, textErr;
  // No alignment or distance is given here, so the two lines looked for below come from the
  // defaults.
  ASSERT_EQ(
      tools::runEvaluateTool({"--truth", truthPath, "--estimate", estimatePath}, text, textErr), 0);
  EXPECT_NE(text.str().find("ATE se3: rms 0.0000 m"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("RPE 5 m"), std::string::npos) << text.str();

  // Status 2 stands for a command line that is refused, 1 for files that cannot be read or
  // compared. Messages of the second kind name the option that gave the file. An offset of 100 s
  // moves the estimate far past the 10 s of truth.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string error;
  } failures[] = {
      {{"--truth", truthPath}, 2, "--truth and --estimate are required"},
      {{"--truth", truthPath, "--estimate", estimatePath, "--alignment", "best"},
       2,
       "unknown alignment `best`"},
      {{"--truth", truthPath, "--estimate", estimatePath, "--distances", "1,-2"},
       2,
       "bad distance `-2`"},
      {{"--bogus"}, 2, "unknown option `--bogus`"},
      {{"--truth", dir + "/none.csv", "--estimate", estimatePath},
       1,
       "Quorvex error: --truth: cannot open"},
      {{"--truth", dir, "--estimate", estimatePath},
       1,
       "--truth: cannot read " + dir + ": it is a folder"},
      {{"--truth", truthPath, "--estimate", writeFile(dir, "empty.csv", "")},
       1,
       "Quorvex error: --estimate: " + dir + "/empty.csv holds no poses"},
      {{"--truth", truthPath, "--estimate", estimatePath, "--time-offset", "100"},
       1,
       "Quorvex error: --estimate " + estimatePath + " against --truth " + truthPath +
           ": no estimate pose matches the ground truth in time"},
  };
  for (const auto &f : failures) {
    SCOPED_TRACE(testing::PrintToString(f.args));
    std::ostringstream o, e;
    EXPECT_EQ(tools::runEvaluateTool(f.args, o, e), f.code);
    EXPECT_THAT(e.str(), testing::HasSubstr(f.error));
  }
}

// A value whose squares or sums overflow would print figures that are not
// finite ("rms inf m"): such a value is refused, naming its file and line,
// in either file and any of the forms, before anything is printed.
TEST(TrajectoryEvaluation, ValuesThatOverflowAreRefusedNamingTheirFileAndLine) {
  const std::string dir = quorvex_test::makeTempDir();
  const PoseList poses = figureEightPoses(4.0);
  std::ostringstream euroc;
  tools::writeEurocPoses(poses, euroc);
  const std::string good = writeFile(dir, "good.csv", euroc.str());
  // Line 5 of a file with a header line: pose 4.
  const auto spoilt = [&](const std::string &name, const std::function<void(TimedPose &)> &spoil) {
    // Works on a copy, so each file differs from the good one in a single pose.
    PoseList copy = poses;
    spoil(copy[3]);
    std::string text = "# t x y z qx qy qz qw\n";
    for (const TimedPose &p : copy) {
      // 17 significant digits bring a double back exactly. The quaternion goes out as x, y, z, w,
      // the order of the header line, although Eigen's constructor takes w first.
      text += util::formatString("%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", p.time,
                                 p.position.x(), p.position.y(), p.position.z(), p.orientation.x(),
                                 p.orientation.y(), p.orientation.z(), p.orientation.w());
    }
    return writeFile(dir, name, text);
  };
  // 1e200 is an ordinary finite double, so parsing accepts it, but its square, 1e400, is above the
  // largest double, about 1.8e308.
  const std::string jsonLine =
      R"({"time":0.03,"position":{"x":1e200,"y":0,"z":0},"orientation":{"w":1,"x":0,"y":0,"z":0}})";
  struct Case {
    const char *name;
    std::string truth, estimate;
    std::string error;
  };
  const std::string x308 = spoilt("x308.txt", [](TimedPose &p) { p.position.x() = 1e308; });
  const std::string z308 = spoilt("z308.txt", [](TimedPose &p) { p.position.z() = -1e308; });
  const std::string t308 = spoilt("t308.txt", [](TimedPose &p) { p.time = 1e308; });
  // Unlike 1e308, this one squares without overflow (4e24); it is refused by the fixed bound of
  // 1e12 m.
  const std::string far = spoilt("far.txt", [](TimedPose &p) { p.position.y() = 2e12; });
  const Case cases[] = {
      {"estimate coordinate", good, x308, "--estimate: " + x308 + ":5: the position (1e+308, "},
      {"truth coordinate", z308, good, "--truth: " + z308 + ":5: the position ("},
      {"time", t308, good, "--truth: " + t308 + ":5: the time 1e+308 s is beyond 9e+09 s"},
      {"beyond any trajectory", good, far, "--estimate: " + far + ":5: the position ("},
      {"engine output JSON", good, writeFile(dir, "far.jsonl", jsonLine + "\n"),
       "--estimate: " + dir + "/far.jsonl:1: the position (1e+200, 0, 0) m is beyond 1e+12 m"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // "text" is only a label for the run without an option; it is not passed on.
    for (const char *form : {"text", "--json"}) {
      std::vector<std::string> args = {"--truth", c.truth, "--estimate", c.estimate};
      if (std::string(form) == "--json") args.push_back(form);
      std::ostringstream out, err;
      EXPECT_EQ(tools::runEvaluateTool(args, out, err), 1) << out.str();
      EXPECT_THAT(err.str(), testing::StartsWith("Quorvex error: " + c.error));
      EXPECT_EQ(out.str(), "");
    }
  }
  // The bounds leave every real trajectory alone: positions in Earth-centred
  // coordinates and Unix times in seconds and nanoseconds.
  PoseList earth = poses;
  for (TimedPose &p : earth) {
    // The shift is about 6.3e6 m long, far inside the 1e12 m bound. The Unix time of 1.7e9 s is
    // below 9e9 s, and as 1.7e18 ns it still fits a signed 64-bit integer, whose limit is about
    // 9.2e18.
    p.position += Eigen::Vector3d(4.2e6, 1.2e6, 4.6e6);
    p.time += 1.7e9;
  }
  std::ostringstream earthText;
  tools::writeEurocPoses(earth, earthText);
  const std::string earthPath = writeFile(dir, "earth.csv", earthText.str());
  std::ostringstream out, err;
  EXPECT_EQ(tools::runEvaluateTool({"--truth", earthPath, "--estimate", earthPath}, out, err), 0)
      << err.str();
  EXPECT_THAT(out.str(), testing::HasSubstr("ATE se3: rms 0.0000 m"));
}

// A distance below the precision of the travelled path rounds to no step:
// no pair of a pose with itself, whose 0 / 0 printed "nan %".
TEST(TrajectoryEvaluation, RelativeErrorOverATinyDistanceIsFinite) {
  PoseList truth;
  for (int k = 0; k <= 200; ++k) {
    truth.push_back({k * 0.01, Eigen::Vector3d(k * 0.01, 0, 0), Eigen::Quaterniond::Identity()});
  }
  // Near 1 m neighbouring doubles lie about 2e-16 apart, so adding 1e-20 to a path length changes
  // nothing and a search for that length can land on the starting pose. The exact comparisons with
  // 0.0 also fail on NaN.
  for (const tools::RelativeError &r : tools::relativePoseError(truth, truth, {1e-20, 1e-300})) {
    SCOPED_TRACE(r.distance);
    EXPECT_GT(r.translationPercent.count, 0u);
    EXPECT_EQ(r.translationPercent.rms, 0.0);
    EXPECT_EQ(r.rotationDegreesPerMetre.rms, 0.0);
  }
}

// The reach of a trajectory from its first pose, whatever frame it is in:
// the largest distance and the largest turn, not the last ones.
TEST(TrajectoryEvaluation, MotionExtentIsTheFarthestReachFromTheFirstPose) {
  PoseList poses;
  for (int k = 0; k <= 20; ++k) {
    // s rises from 0 to 1 at k = 10 and falls back to 0 at k = 20. The farthest reach is thus 0.15
    // m and 0.1 rad, about 5.73 degrees, while the last pose is back at the first.
    const double s = std::sin(M_PI * k / 20.0);  // out and back
    poses.push_back({0.1 * k, {0.15 * s, 0.0, 0.0}, rotationOf(0.1 * s, {0, 0, 1})});
  }
  // The second list is the same motion in another frame; distance and turn relative to the first
  // pose must not change.
  for (const PoseList &p : {poses, transformed(poses, rotationOf(1.0, {1, 2, 3}), {4, -5, 6})}) {
    const tools::MotionExtent extent = tools::motionExtent(p);
    EXPECT_NEAR(extent.distance, 0.15, 1e-9);
    EXPECT_NEAR(extent.degrees, 0.1 * 180.0 / M_PI, 1e-6);
  }
  // An empty list has no first pose to measure from and must give 0.
  EXPECT_EQ(tools::motionExtent({}).distance, 0.0);
}

}  // namespace
