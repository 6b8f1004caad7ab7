// End to end: a synthetic bundle adjustment (10 key frames, 300 points, pixel
// noise, outliers under a Huber loss) solved by the optimiser front in both
// precisions, its Jacobian against finite differences, and its optimum
// against Ceres on the same residuals.
#include <gtest/gtest.h>

#include <cmath>

#include "aft/solver/optimizer.hpp"
#include "support/solver_fixtures.hpp"
#include "synthetic/bundle_adjustment.hpp"
#include "util/solver/robust_loss.hpp"

namespace bundle_adjustment_test {

namespace {

// Built once, on the first call, and then shared as a constant. The solvers write into the
// variables they are given, so each run takes its own copy of scene().start and the next one
// begins from the same values.
const synthetic::BundleScene &scene() {
  static const synthetic::BundleScene s = synthetic::makeBundleScene();
  return s;
}

// Moves the given variables to the optimum in place, so the caller compares them afterwards, while
// the returned result carries status and costs. T sets both the problem's scalar and the flag for
// createOptimizer, which keeps the two in the same precision.
template <typename T>
aft::OptimizerResult solve(synthetic::BundleVariables &variables) {
  synthetic::BundleAdjustmentProblem<T> problem(scene(), variables);
  auto front = aft::createOptimizer(std::is_same_v<T, float>, 1);
  EXPECT_TRUE(front->setProblem(problem, T(-1)));
  return front->run(100);
}

TEST(BundleAdjustment, MatchesCeresInDoubleAndConvergesInFloat) {
  // Ceres works on its own copy, and its costs and points then serve as the reference for both
  // precisions.
  synthetic::BundleVariables ceresVariables = scene().start;
  const synthetic::CeresBundleResult ceres = synthetic::solveWithCeres(scene(), ceresVariables);
  ASSERT_TRUE(ceres.usable);

  synthetic::BundleVariables variables = scene().start;
  const aft::OptimizerResult result = solve<double>(variables);
  EXPECT_TRUE(result.status == 2 || result.status == 3) << result.status;
  // Both solvers start from the same values, so matching initial costs show that they minimise the
  // same function. Without that, comparing final costs would say little.
  EXPECT_NEAR(result.initialCost, ceres.initialCost, 1e-9 * ceres.initialCost);
  EXPECT_LT(result.finalCost, 0.1 * result.initialCost);
  // The bound is relative: for a final cost of 500 it allows 5e-4 here, and 0.5 in the single
  // precision run below.
  EXPECT_NEAR(result.finalCost, ceres.finalCost, 1e-6 * ceres.finalCost);
  // The same optimum, not only the same cost.
  for (size_t i = 0; i < variables.points.size(); ++i)
    EXPECT_LT((variables.points[i] - ceresVariables.points[i]).norm(), 1e-4) << i;

  synthetic::BundleVariables single = scene().start;
  const aft::OptimizerResult floatResult = solve<float>(single);
  EXPECT_NE(floatResult.status, 4);
  EXPECT_NEAR(floatResult.finalCost, ceres.finalCost, 1e-3 * ceres.finalCost);
}

// Rows of the debugging Jacobian against central differences of the raw
// residual scaled by √ρ′, the scale the robust sinks apply to Huber's outer
// branch (and 1 inside it).
template <typename T>
void jacobianCase() {
  synthetic::BundleVariables variables = scene().start;
  synthetic::BundleAdjustmentProblem<T> problem(scene(), variables);
  auto front = aft::createOptimizer(std::is_same_v<T, float>, 1);
  ASSERT_TRUE(front->setProblem(problem, T(-1)));
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd residuals;
  front->debugEvaluate(&jacobian, &residuals, nullptr, nullptr);
  ASSERT_EQ(jacobian.rows(), 2 * static_cast<int>(scene().observations.size()));
  ASSERT_EQ(jacobian.cols(), problem.tangentDimension());
  int outliers = 0;
  const double tolerance = std::is_same_v<T, float> ? 2e-3 : 1e-6;
  // Takes every seventh observation to limit the number of finite differences. Observation o owns
  // rows 2o and 2o + 1, so o = 7 is checked against rows 14 and 15.
  for (size_t o = 0; o < scene().observations.size(); o += 7) {
    const synthetic::BundleObservation &observation = scene().observations[o];
    // Position, orientation, point: f reads its arguments by this index and records uses the same
    // order, so the three have to change together.
    const std::vector<aft_test::FiniteDifferenceVariable> at = {
        {variables.positions[observation.frame], false},
        {variables.orientations[observation.frame], true},
        {variables.points[observation.point], false}};
    auto f = [&](const std::vector<aft_test::FiniteDifferenceVariable> &v) -> Eigen::VectorXd {
      return synthetic::bundleResidual(scene(), observation, v[0].value, v[1].value, v[2].value);
    };
    const Eigen::Vector2d r = f(at);
    const auto factors = aft::huberLoss<double>(r.squaredNorm(), true, scene().huber);
    // A scale other than 1 means that the residual lies in Huber's outer branch. The count is
    // checked after the loop, because a sample of inliers alone would leave the robust scaling
    // untested.
    if (factors.jacobianScale != 1) ++outliers;
    EXPECT_NEAR(residuals(2 * o), factors.residualScale * r.x(), tolerance * (1 + std::abs(r.x())));
    const aft::VariableRecord *records[3] = {&problem.positionRecord(observation.frame),
                                             &problem.orientationRecord(observation.frame),
                                             &problem.pointRecord(observation.point)};
    // Collects the blocks as the front computed them, not the expected ones, so the exact
    // comparison below can fail only on entries outside these blocks, which must be zero.
    Eigen::MatrixXd covered = Eigen::MatrixXd::Zero(2, jacobian.cols());
    for (size_t v = 0; v < 3; ++v) {
      // A fixed variable is skipped before its tangentOffset is used. Its block is not copied to
      // covered either, so a derivative written for it elsewhere in these rows would still show
      // up.
      if (records[v]->fixedValue) continue;
      const Eigen::MatrixXd expected = factors.jacobianScale * aft_test::tangentJacobian(f, at, v);
      const Eigen::MatrixXd actual = jacobian.block(2 * o, records[v]->tangentOffset, 2, 3);
      EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(),
                tolerance * (1 + expected.cwiseAbs().maxCoeff()))
          << "observation " << o << " variable " << v;
      covered.block(0, records[v]->tangentOffset, 2, 3) = actual;
    }
    // Nothing outside the observation's own variables.
    EXPECT_EQ(jacobian.middleRows(2 * o, 2), covered) << o;
  }
  EXPECT_GT(outliers, 0);
}

TEST(BundleAdjustment, JacobianMatchesFiniteDifferencesDouble) { jacobianCase<double>(); }
TEST(BundleAdjustment, JacobianMatchesFiniteDifferencesFloat) { jacobianCase<float>(); }

}  // namespace

}  // namespace bundle_adjustment_test
