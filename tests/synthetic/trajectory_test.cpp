// Trajectories: the spline follows the EuRoC ground truth, and every
// derivative agrees with finite differences of the curve itself.
#include <algorithm>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "synthetic/trajectory.hpp"

namespace {

using synthetic::BodyState;
using synthetic::Trajectory;

std::string groundTruthPath(const std::string &dir) { return dir + "/mav0/gt0/data.csv"; }

// The spline does not cover the whole recording: its range ends near the second-to-last sample,
// and time 0.0 lies before its start. The fit is judged only over the samples inside that range.
TEST(SplineTrajectory, FollowsTheEurocGroundTruth) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  const synthetic::GroundTruth truth = synthetic::readEurocGroundTruth(groundTruthPath(dir));
  ASSERT_EQ(truth.samples.size(), 3340u);
  EXPECT_EQ(truth.originNs, 1403715524922140000);
  // Row 1 stands for the rows that carry velocity and bias columns. The velocity comparison below
  // needs finite values, because one NaN would spoil the whole sum.
  EXPECT_TRUE(truth.samples[1].velocity.allFinite());
  EXPECT_TRUE(truth.samples[1].accelerometerBias.allFinite());
  const auto spline = synthetic::createSplineTrajectory(truth.samples);
  EXPECT_NEAR(spline->startTime(), 0.025, 1e-6);
  EXPECT_NEAR(spline->endTime(), truth.samples[truth.samples.size() - 2].time, 1e-3);

  double positionSquares = 0, velocitySquares = 0, worstPosition = 0, worstAngle = 0;
  int count = 0;
  for (const synthetic::GroundTruthSample &s : truth.samples) {
    // Asking for a state outside the range throws, as the last check of this test shows, so
    // samples beyond either end have to be skipped.
    if (s.time < spline->startTime() || s.time > spline->endTime()) continue;
    const BodyState state = spline->state(s.time);
    const double position = (state.position - s.position).norm();
    positionSquares += position * position;
    velocitySquares += (state.velocity - s.velocity).squaredNorm();
    worstPosition = std::max(worstPosition, position);
    // The inverse of one orientation times the other is the rotation left between them. The norm
    // of its log is that angle in radians, converted to degrees only at the check below.
    worstAngle = std::max(worstAngle,
                          synthetic::logMap(s.orientation.conjugate() * state.orientation).norm());
    // If no sample fell inside the range, the averages would be 0/0, which is NaN. NaN is not less
    // than any bound, so the test would fail rather than pass empty.
    ++count;
  }
  // A smoothing spline: within a few millimetres of the samples, and its
  // velocity agrees with the file's own velocity column.
  EXPECT_LT(std::sqrt(positionSquares / count), 1e-3);
  EXPECT_LT(worstPosition, 5e-3);
  EXPECT_LT(worstAngle * 180 / M_PI, 0.5);
  EXPECT_LT(std::sqrt(velocitySquares / count), 0.05);

  EXPECT_NE(quorvex_test::errorOf([&] { spline->state(0.0); }).find("outside the trajectory"),
            std::string::npos);
}

// Central differences of the curve: velocity from positions, acceleration
// from velocities, body angular velocity from orientations.
void expectDerivativesMatch(const Trajectory &trajectory, double t) {
  // Both t - h and t + h must lie inside the trajectory, so callers keep t away from the ends.
  const double h = 1e-5;
  const BodyState s = trajectory.state(t);
  const BodyState before = trajectory.state(t - h), after = trajectory.state(t + h);
  const Eigen::Vector3d velocity = (after.position - before.position) / (2 * h);
  const Eigen::Vector3d acceleration = (after.velocity - before.velocity) / (2 * h);
  // The earlier orientation's inverse stands on the left, which gives the rotation in body axes.
  // With the factors the other way round, the rate would come out in world axes and not match.
  const Eigen::Vector3d omega =
      synthetic::logMap(before.orientation.conjugate() * after.orientation) / (2 * h);
  // Each bound has an absolute part for slow motion and a relative part for fast motion: at speed
  // 2 the velocity may differ by 3e-6.
  EXPECT_LT((velocity - s.velocity).norm(), 1e-6 + 1e-6 * s.velocity.norm()) << t;
  EXPECT_LT((acceleration - s.acceleration).norm(), 1e-4 + 1e-5 * s.acceleration.norm()) << t;
  EXPECT_LT((omega - s.angularVelocity).norm(), 1e-5 + 1e-5 * s.angularVelocity.norm()) << t;
  EXPECT_NEAR(s.orientation.norm(), 1.0, 1e-12);
}

TEST(Trajectories, DerivativesAgreeWithFiniteDifferences) {
  synthetic::ShapeConfig shape;
  shape.duration = 12.0;
  const std::pair<const char *, std::shared_ptr<const Trajectory>> parametric[] = {
      {"figure of eight", synthetic::createFigureEight(shape)},
      {"loop", synthetic::createLoop(shape)}};
  for (const auto &[name, trajectory] : parametric) {
    SCOPED_TRACE(name);
    for (double t : {0.5, 2.9, 6.0, 7.7, 11.2}) expectDerivativesMatch(*trajectory, t);
  }

  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  const std::vector<synthetic::GroundTruthSample> samples =
      synthetic::readEurocGroundTruth(groundTruthPath(dir)).samples;
  const auto spline = synthetic::createSplineTrajectory(samples);
  SCOPED_TRACE("spline");
  for (double t : {3.0112, 10.4567, 20.0031, 35.9}) expectDerivativesMatch(*spline, t);
  // Knots lie on the grid of the median sample spacing from the first
  // sample; across one the curve stays twice continuously differentiable,
  // while the third derivative jumps.
  std::vector<double> gaps;
  for (size_t i = 1; i < samples.size(); ++i) gaps.push_back(samples[i].time - samples[i - 1].time);
  // This reorders only the gaps, not the samples. The median is not pulled away by a few long
  // gaps, and a spacing of 0.025 s would put the knot 10 s after the first sample.
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  const double knot = samples.front().time + 400 * gaps[gaps.size() / 2];
  const double e = 1e-7;
  const BodyState a = spline->state(knot - e), b = spline->state(knot + e);
  EXPECT_LT((a.acceleration - b.acceleration).norm(), 1e-4);
  EXPECT_LT((a.angularVelocity - b.angularVelocity).norm(), 1e-5);
  // The return type is spelled out because Eigen would otherwise return an unevaluated expression
  // that refers to states already destroyed.
  const auto jerk = [&](double t) -> Eigen::Vector3d {
    return (spline->state(t + e).acceleration - spline->state(t - e).acceleration) / (2 * e);
  };
  // The offset of 1e-4 is a thousand times e, so each difference stays on its own side of the
  // knot. The lower bound also shows that a knot really is here; without one, the continuity
  // checks above would prove little.
  EXPECT_GT((jerk(knot - 1e-4) - jerk(knot + 1e-4)).norm(), 1e-2);
}

TEST(Trajectories, ParametricCurvesStartAndEndAtRestAndCloseEveryLap) {
  synthetic::ShapeConfig shape;
  shape.duration = 16.0;
  shape.laps = 2;
  for (const auto &trajectory :
       {synthetic::createFigureEight(shape), synthetic::createLoop(shape)}) {
    const BodyState start = trajectory->state(0.0);
    // Times before the start and after the end are accepted here, unlike for the spline, and give
    // the resting start pose.
    for (double t : {-3.0, 16.0, 20.0}) {
      const BodyState s = trajectory->state(t);
      EXPECT_LT((s.position - start.position).norm(), 1e-12) << t;
      EXPECT_LT(synthetic::logMap(s.orientation.conjugate() * start.orientation).norm(), 1e-9);
      EXPECT_LT(s.velocity.norm() + s.acceleration.norm() + s.angularVelocity.norm(), 1e-9);
    }
    // Half way through the two laps the body passes its start again.
    const BodyState middle = trajectory->state(8.0);
    EXPECT_LT((middle.position - start.position).norm(), 1e-9);
    EXPECT_LT(synthetic::logMap(middle.orientation.conjugate() * start.orientation).norm(), 1e-9);
    // A real speed at half time shows that the laps run into each other without a stop.
    EXPECT_GT(middle.velocity.norm(), 0.5);
    // Body x is up and the cameras (body z) look level at yaw 0 when still.
    EXPECT_LT((start.orientation * Eigen::Vector3d::UnitX() - Eigen::Vector3d::UnitZ()).norm(),
              0.15);
  }
  shape.laps = 0;
  EXPECT_THROW(synthetic::createLoop(shape), std::invalid_argument);
}

TEST(Trajectories, GroundTruthReaderRefusesMalformedFiles) {
  const std::string dir = quorvex_test::makeTempDir();
  const std::string good = "1000000000,0,0,1,1,0,0,0\n";
  const struct {
    std::string text;
    const char *error;
  } cases[] = {
      {"", "no ground-truth rows"},
      {"# only a comment\n", "no ground-truth rows"},
      {good + "1025000000,0,0,1,1,0,0\n", "gt.csv:2: expected 8, 11 or 17 columns, got 7"},
      {good + "1025000000,0,0,inf,1,0,0,0\n", "gt.csv:2: bad number `inf`"},
      {good + "1000000000,0,0,1,1,0,0,0\n", "gt.csv:2: time stamps must increase"},
      {good + "1025000000,0,0,1,0,0,0,0\n", "not a unit quaternion"},
      {"abc,0,0,1,1,0,0,0\n", "gt.csv:1: bad time stamp `abc`"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir + "/gt.csv";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // reader opens the file. Each case overwrites the previous one.
    std::ofstream(path) << c.text;
    const std::string error = quorvex_test::errorOf([&] { synthetic::readEurocGroundTruth(path); });
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: ")) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }

  // Splines need four samples and no long gaps.
  std::vector<synthetic::GroundTruthSample> samples(3);
  for (int i = 0; i < 3; ++i) samples[i].time = 0.1 * i;
  EXPECT_NE(quorvex_test::errorOf([&] {
              synthetic::createSplineTrajectory(samples);
            }).find("at least 4 samples"),
            std::string::npos);
  samples.resize(6);
  // The times run 0 to 0.3, then 1.4 and 1.5, so the gap is 1.4 - 0.3 = 1.1 s. Six samples satisfy
  // the minimum count, which leaves the gap as the reason for refusal.
  for (int i = 0; i < 6; ++i) samples[i].time = 0.1 * i + (i >= 4 ? 1.0 : 0.0);
  EXPECT_NE(quorvex_test::errorOf([&] {
              synthetic::createSplineTrajectory(samples);
            }).find("gap of 1.100 s"),
            std::string::npos);
}

}  // namespace
