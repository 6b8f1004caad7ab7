// The optimiser front: the run summary, binding, kinds and precision checks,
// over a one-variable problem with scripted costs solved by the real
// Schur-complement optimiser.
#include "aft/solver/optimizer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace optimizer_test {

namespace {

// x with residual 1 and Jacobian 1 (so the step is -1/(1+λ)); evaluate
// returns the scripted costs in order.
template <typename T>
class ScriptedCostProblem final : public aft::OptimizationProblem<T> {
 public:
  using Vector = typename aft::OptimizationProblem<T>::Vector;

  explicit ScriptedCostProblem(std::vector<double> costs, int dimension = 1)
      : costs_(std::move(costs)), dimension_(dimension) {}

  int32_t residualDimension() const override { return dimension_; }
  int32_t stateDimension() const override { return dimension_; }
  int32_t tangentDimension() const override { return dimension_; }
  T evaluate(Eigen::VectorXd &state,
             typename aft::OptimizationProblem<T>::ResidualBlockCallback *callback) override {
    // Writes without resizing, so the caller must have sized the state to at least one element
    // beforehand.
    state(0) = x;
    if (callback) {
      const T one = 1;
      callback->beginBlock({&one, 1, 0});
      callback->addJacobianBlock({&one, 1, 1, 0});
      callback->endBlock();
    }
    ++evaluations;
    // at() throws once the script runs out, so an evaluation too many fails the test instead of
    // reading past the end.
    return static_cast<T>(costs_.at(next_++));
  }
  bool applyStep(const Eigen::VectorXd &state, const Vector &step) override {
    // Steps from the state passed in, not from x, so a step retried after a rejection does not
    // pile up on the rejected one.
    x = state(0) + static_cast<double>(step(0));
    return true;
  }
  const aft::VariableLayout &variableLayout() const override { return layout_; }

  double x = 0;
  int evaluations = 0;

 private:
  std::vector<double> costs_;
  size_t next_ = 0;
  int dimension_;
  aft::VariableLayout layout_;
};

struct RunCase {
  std::string name;
  int maxIterations;
  std::vector<double> costs;
  aft::OptimizerResult expected;
};

void expectResult(const aft::OptimizerResult &r, const aft::OptimizerResult &e) {
  EXPECT_EQ(r.status, e.status);
  EXPECT_EQ(r.iterations, e.iterations);
  EXPECT_EQ(r.rejectedIterations, e.rejectedIterations);
  EXPECT_DOUBLE_EQ(r.initialCost, e.initialCost);
  EXPECT_DOUBLE_EQ(r.finalCost, e.finalCost);
}

template <typename T>
void runSummaryCases() {
  // Every iteration takes two costs, one before the step and one after it; here each step raises
  // the cost from 5 to 6.
  std::vector<double> neverAccepted;
  for (int i = 0; i < 10; ++i) neverAccepted.insert(neverAccepted.end(), {5, 6});
  // Expected fields are status, iterations, rejected iterations, initial and final cost, with -1
  // for a cost never set. In the iteration limit row, 5 to 4 and 4 to 3 are accepted and 3 to 3.5
  // is rejected, so one rejection and a final cost of 3. The never accepted row stops after ten
  // rejections, before its limit of 12. T(1e-7) repeats the float rounding of the cost.
  const std::vector<RunCase> table = {
      {"no iteration", 0, {}, {4, 0, 0, -1, -1}},
      {"negative limit", -3, {}, {4, 0, 0, -1, -1}},
      {"already converged", 5, {1e-7}, {1, 1, 0, static_cast<double>(T(1e-7)), -1}},
      {"never accepted", 12, neverAccepted, {3, 10, 10, 5, 5}},
      {"iteration limit", 3, {5, 4, 4, 3, 3, 3.5}, {2, 3, 1, 5, 3}},
      {"failed at the start", 5, {-1}, {4, 1, 1, -1, -1}},
  };
  for (const RunCase &c : table) {
    SCOPED_TRACE(c.name);
    ScriptedCostProblem<T> problem(c.costs);
    auto front = aft::createOptimizer(std::is_same_v<T, float>, 1);
    ASSERT_TRUE(front->setProblem(problem, T(-1)));
    expectResult(front->run(c.maxIterations), c.expected);
    // Equality also catches a run that stops early and leaves scripted costs unused.
    EXPECT_EQ(problem.evaluations, static_cast<int>(c.costs.size()));
  }
}

TEST(Optimizer, RunSummaryDouble) { runSummaryCases<double>(); }
TEST(Optimizer, RunSummaryFloat) { runSummaryCases<float>(); }

TEST(Optimizer, SetProblemDamping) {
  // With residual 1 and Jacobian 1 the first step is -1/(1+λ).
  for (double damping : {-1.0, 0.0, 1.0}) {
    // The cost falls from 5 to 4, so the first step is accepted and x still holds it after the
    // run.
    ScriptedCostProblem<double> problem({5, 4});
    auto front = aft::createOptimizer(false, 0);
    ASSERT_TRUE(front->setProblem(problem, damping));
    front->run(1);
    // -1 selects the default of 0.01, giving x = -1/1.01; damping 0 gives -1 and damping 1 gives
    // -0.5.
    const double lambda = damping == -1 ? 0.01 : damping;
    EXPECT_NEAR(problem.x, -1 / (1 + lambda), 1e-15) << damping;
  }
}

TEST(Optimizer, SetProblemRefusesEmptyAndWrongPrecision) {
  // With no scripted costs, evaluating this problem would throw, so the refusal must come before
  // any evaluation.
  ScriptedCostProblem<double> empty({}, 0);
  auto front = aft::createOptimizer(false, 1);
  EXPECT_FALSE(front->setProblem(empty, -1.0));

  ScriptedCostProblem<float> single({1});
  try {
    // An empty problem is reported by returning false, but a precision that differs from the
    // front's is a caller error and throws.
    front->setProblem(single, -1.0f);
    FAIL() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
  ScriptedCostProblem<double> twice({1});
  auto floatFront = aft::createOptimizer(true, 1);
  EXPECT_THROW(floatFront->setProblem(twice, -1.0), std::runtime_error);
}

TEST(Optimizer, Kinds) {
  // Kinds 0 and 1 both lead to the optimiser that reports type 1.
  EXPECT_EQ(aft::createOptimizer(false, 0)->getType(), 1);
  EXPECT_EQ(aft::createOptimizer(true, 1)->getType(), 1);
  try {
    aft::createOptimizer(false, 2);
    FAIL() << "kind 2 accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
  // Values outside the known kinds get a different message from kind 2, and it is compared in
  // full.
  for (int kind : {3, -1}) {
    try {
      aft::createOptimizer(true, kind);
      FAIL() << "kind " << kind << " accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "Quorvex error: not supported");
    }
  }
}

}  // namespace

}  // namespace optimizer_test
