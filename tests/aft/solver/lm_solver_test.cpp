// The Levenberg-Marquardt schedule against a scripted problem: one table of
// cost sequences, run in both precisions.
#include "aft/solver/lm_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace lm_solver_test {

namespace {

// Serves both as a scripted cost and, in Case::lambda, as the mark for keeping the λ that reset
// chose.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One variable x; evaluate returns the scripted costs in order, solve yields
// the step +1, applyStep sets x = state + step.
template <typename T>
class ScriptedProblem final : public aft::LMProblem<T> {
 public:
  using Vector = typename aft::LMProblem<T>::Vector;

  // The cost depends on the call count alone, not on x, so a case fixes the solver's path in
  // advance. One call too many makes at() throw instead of reading past the script.
  T evaluate(Eigen::VectorXd &state, bool buildSystem) override {
    builds.push_back(buildSystem);
    state(0) = x;
    const double cost = costs.at(next++);
    return static_cast<T>(cost);
  }
  void setDamping(double lambda) override { dampings.push_back(lambda); }
  void onStepRejected(double lambda) override { rejected.push_back(lambda); }
  // The step is written even when solvable is false, so the solver has to go by the return value.
  bool solve(Vector &step) override {
    EXPECT_EQ(step.size(), 1);
    step(0) = 1;
    return solvable;
  }
  // Nothing else writes x. After a rejected or failed trial the solver must therefore call this
  // again to bring x back, which finalX checks.
  bool applyStep(const Eigen::VectorXd &state, const Vector &step) override {
    x = state(0) + static_cast<double>(step(0));
    return true;
  }

  std::vector<double> costs;
  size_t next = 0;
  bool solvable = true;
  double x = 0;
  std::vector<bool> builds;
  std::vector<double> dampings, rejected;
};

// What one iterate call must return. A cost of -1 means that none is reported, as for newCost when
// the start cost has already converged.
struct Expected {
  int status;
  bool accepted;
  double cost, newCost;
};

struct Case {
  std::string name;
  std::vector<double> costs;
  std::vector<Expected> results;
  // The evaluate flags in call order.
  std::vector<bool> builds;
  // λ of each iteration that reached setDamping, before rounding to T.
  std::vector<double> dampings;
  std::vector<double> rejected;
  double finalX;
  bool solvable = true;
  // Replaces λ after reset when not NaN.
  double lambda = kNaN;
};

// powers(0.01, 10) runs from 0.01 to 1e7, the λ of ten rejections in a row with a factor of 10
// after each.
std::vector<double> powers(double first, int count) {
  std::vector<double> values;
  for (int i = 0; i < count; ++i) values.push_back(first * std::pow(10.0, i));
  return values;
}

std::vector<Case> cases() {
  std::vector<Case> table;
  table.push_back({"already converged", {1e-7}, {{2, true, 1e-7, -1}}, {true}, {}, {}, 0});
  // A trial cost equal to the current one counts as progress: λ falls from 0.01 to 0.001 and x
  // moves on both times, ending at 2.
  table.push_back({"equal cost accepted",
                   {5, 5, 5, 4},
                   {{1, true, 5, 5}, {1, true, 5, 4}},
                   {true, false, true, false},
                   {0.01, 0.001},
                   {},
                   2});
  {
    // Only the first iteration builds the system, since x is unchanged after a rejection. The
    // tenth rejection returns 4, and an eleventh call returns 4 again without evaluating, so it
    // adds no cost to the script.
    Case c{"ten rejections stop", {}, {}, {}, powers(0.01, 10), powers(0.01, 10), 0};
    for (int i = 0; i < 10; ++i) {
      c.costs.insert(c.costs.end(), {5, 6});
      c.results.push_back({i == 9 ? 4 : 1, false, 5, 6});
      c.builds.insert(c.builds.end(), {i == 0, false});
    }
    c.results.push_back({4, false, -1, -1});
    table.push_back(c);
  }
  {
    // Ten times 0 is still 0, so a retry would repeat the same step; the first rejection already
    // stops the run.
    Case c{"zero damping stops at the first rejection",
           {5, 6},
           {{4, false, 5, 6}},
           {true, false},
           {0},
           {0},
           0};
    c.lambda = 0;
    table.push_back(c);
  }
  {
    // Each iteration evaluates once, as there is no trial point. It still counts as a rejection
    // that raises λ, and newCost is reported as 10, twice the cost of 5.
    Case c{"no step solved",
           {5, 5},
           {{1, false, 5, 10}, {1, false, 5, 10}},
           {true, false},
           {0.01, 0.1},
           {0.01, 0.1},
           0};
    c.solvable = false;
    table.push_back(c);
  }
  // An unusable trial cost ends the run with 3 rather than a retry at a higher λ: onStepRejected
  // is not called, and x returns to 0.
  table.push_back(
      {"negative trial cost", {5, -1}, {{3, false, 5, -1}}, {true, false}, {0.01}, {}, 0});
  table.push_back({"NaN trial cost", {5, kNaN}, {{3, false, 5, -1}}, {true, false}, {0.01}, {}, 0});
  table.push_back(
      {"infinite trial cost", {5, kInf}, {{3, false, 5, -1}}, {true, false}, {0.01}, {}, 0});
  // With an unusable start cost the iteration ends before setDamping, so no λ is recorded.
  table.push_back({"negative start cost", {-1}, {{3, false, -1, -1}}, {true}, {}, {}, 0});
  table.push_back({"NaN start cost", {kNaN}, {{3, false, -1, -1}}, {true}, {}, {}, 0});
  table.push_back(
      {"trial cost converges", {5, 1e-7}, {{2, true, 5, 1e-7}}, {true, false}, {0.01}, {}, 1});
  // λ goes 0.01, 0.1 after the rejection, and back to 0.01 after the acceptance. The second
  // iteration reuses the system built by the first; the third builds anew because x has moved.
  table.push_back({"build flags after rejection and acceptance",
                   {5, 6, 5, 4, 4, 3},
                   {{1, false, 5, 6}, {1, true, 5, 4}, {1, true, 4, 3}},
                   {true, false, false, false, true, false},
                   {0.01, 0.1, 0.01},
                   {0.01},
                   2});
  return table;
}

template <typename T>
void runCases() {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    ScriptedProblem<T> problem;
    problem.costs = c.costs;
    problem.solvable = c.solvable;
    auto solver = aft::createLMSolver<T>(problem);
    solver->reset(1, 1);
    // Has to follow reset, which sets λ to its starting value of 0.01.
    if (!std::isnan(c.lambda)) solver->setLambda(static_cast<T>(c.lambda));
    for (const Expected &expected : c.results) {
      const aft::LMIterationResult r = solver->iterate();
      EXPECT_EQ(r.status, expected.status);
      EXPECT_EQ(r.accepted, expected.accepted);
      EXPECT_DOUBLE_EQ(r.cost, static_cast<double>(static_cast<T>(expected.cost)));
      EXPECT_DOUBLE_EQ(r.newCost, static_cast<double>(static_cast<T>(expected.newCost)));
    }
    // Every scripted cost was used, none more.
    EXPECT_EQ(problem.next, c.costs.size());
    EXPECT_EQ(problem.builds, c.builds);
    // The expected λ are rounded to T as the solver's are. In float the tolerance of 1e-12 is far
    // below the spacing of neighbouring values, so the match must be exact; in double it absorbs
    // the rounding of repeated scaling.
    std::vector<double> dampings;
    for (double d : c.dampings) dampings.push_back(static_cast<double>(static_cast<T>(d)));
    std::vector<double> rejected;
    for (double d : c.rejected) rejected.push_back(static_cast<double>(static_cast<T>(d)));
    ASSERT_EQ(problem.dampings.size(), dampings.size());
    for (size_t i = 0; i < dampings.size(); ++i)
      EXPECT_NEAR(problem.dampings[i], dampings[i], 1e-12 * dampings[i]) << i;
    ASSERT_EQ(problem.rejected.size(), rejected.size());
    for (size_t i = 0; i < rejected.size(); ++i)
      EXPECT_NEAR(problem.rejected[i], rejected[i], 1e-12 * rejected[i]) << i;
    EXPECT_EQ(problem.x, c.finalX);
  }
}

TEST(LMSolver, ScheduleDouble) { runCases<double>(); }
TEST(LMSolver, ScheduleFloat) { runCases<float>(); }

// 0.1f widened to double is about 0.1000000015, so the problem must receive that value and not the
// double 0.1.
TEST(LMSolver, FloatDampingIsRoundedToSinglePrecision) {
  ScriptedProblem<float> problem;
  problem.costs = {5, 4};
  auto solver = aft::createLMSolver<float>(problem);
  solver->reset(1, 1);
  solver->setLambda(0.1f);
  solver->iterate();
  ASSERT_EQ(problem.dampings.size(), 1u);
  EXPECT_EQ(problem.dampings[0], static_cast<double>(0.1f));
  EXPECT_NE(problem.dampings[0], 0.1);
}

// The first iterate uses up the cost -1 and fails. After the second reset the system is built
// again and λ is 0.01, so nothing of the failed run carries over.
TEST(LMSolver, ResetStartsAgainAfterStopOrFailure) {
  ScriptedProblem<double> problem;
  problem.costs = {-1, 5, 4};
  auto solver = aft::createLMSolver<double>(problem);
  solver->reset(1, 1);
  EXPECT_EQ(solver->iterate().status, aft::Failed);
  solver->reset(1, 1);
  const aft::LMIterationResult r = solver->iterate();
  EXPECT_EQ(r.status, aft::Running);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(problem.builds, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(problem.dampings, (std::vector<double>{0.01}));
}

}  // namespace

}  // namespace lm_solver_test
