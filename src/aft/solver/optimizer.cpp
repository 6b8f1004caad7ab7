/*
 * Pairs one linearisation engine with one Levenberg-Marquardt solver of the same scalar type and
 * drives them for a caller that sees only the scalar-free interface. Binding hands the problem to
 * the engine and resets the solver to its dimensions, so it has to come before a run or a
 * marginalisation. A run repeats solver iterations, which call back into the engine, and condenses
 * their results into one summary. Marginalisation and debugging evaluations bypass the solver and
 * go straight to the engine.
 */
#include "aft/solver/optimizer.hpp"

#include <utility>

#include "aft/solver/lm_solver.hpp"
#include "aft/solver/optimizer_schur_rcs.hpp"
#include "util/logging.hpp"

namespace aft {
namespace {

// The front over problems of scalar T; U is the other scalar, refused.
template <typename T, typename U>
class OptimizerImpl final : public Optimizer {
 public:
  explicit OptimizerImpl(std::unique_ptr<OptimizerBase<T>> optimizer)
      : optimizer_(std::move(optimizer)), solver_(createLMSolver<T>(*optimizer_)) {}

  ~OptimizerImpl() override {
    // The solver refers to the optimiser.
    solver_.reset();
    optimizer_.reset();
  }

  bool setProblem(OptimizationProblem<double> &problem, double damping) override {
    return bind(problem, damping);
  }
  bool setProblem(OptimizationProblem<float> &problem, float damping) override {
    return bind(problem, damping);
  }

  bool marginalize(int32_t first, int32_t count, float damping, Eigen::MatrixXd &matrix,
                   Eigen::VectorXd &vector, Eigen::VectorXd &state) override {
    OptimizationProblem<T> *problem = optimizer_->boundProblem();
    QUORVEX_ASSERT(problem != nullptr);
    return optimizer_->marginalize(*problem, first, count, static_cast<double>(damping), matrix,
                                   vector, state);
  }

  OptimizerResult run(int32_t maxIterations) override {
    OptimizerResult result;
    LMIterationResult last, lastAccepted;
    bool anyAccepted = false;
    while (result.iterations < maxIterations) {
      last = solver_->iterate();
      if (result.iterations == 0) result.initialCost = last.cost;
      ++result.iterations;
      if (last.accepted) {
        lastAccepted = last;
        anyAccepted = true;
      } else {
        ++result.rejectedIterations;
      }
      // Any status but Running ends the run early, and the iteration that caused it is already
      // counted.
      if (last.status != Running) break;
    }
    // A rejected trial cost is never reported. With accepted new costs 8 and 5 followed by a
    // rejected 9, the final cost is 5.
    if (anyAccepted)
      result.finalCost = lastAccepted.newCost;
    else if (result.iterations > 0)
      result.finalCost = last.cost;
    // Running here means the limit was used up, giving 2. With maxIterations 0 the loop is
    // skipped, so the status is 4 and both costs stay -1.
    result.status = result.iterations == 0 ? 4 : runStatus(last.status);
    return result;
  }

  double debugEvaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                       Eigen::MatrixXd *reducedMatrix, Eigen::VectorXd *rightHandSide) override {
    return optimizer_->debugEvaluate(jacobian, residuals, reducedMatrix, rightHandSide);
  }

  int32_t getType() override { return optimizer_->getType(); }

 private:
  static int32_t runStatus(int32_t lmStatus) {
    switch (lmStatus) {
      case Converged:
        return 1;
      case Running:
        return 2;
      case Stopped:
        return 3;
      default:
        return 4;
    }
  }

  template <typename S>
  bool bind(OptimizationProblem<S> &problem, S damping) {
    // The other branch must be discarded at compile time, because a problem of scalar S cannot be
    // passed to an engine of scalar T.
    if constexpr (!std::is_same_v<S, T>) {
      (void)problem;
      (void)damping;
      util::throwInternalError(__LINE__);
    } else {
      optimizer_->setProblem(&problem);
      const int32_t n = problem.stateDimension();
      const int32_t m = problem.tangentDimension();
      solver_->reset(n, m);
      // This has to follow the reset, which puts λ back to 0.01; -1 keeps that default.
      if (damping != S(-1)) solver_->setLambda(damping);
      // An empty problem stays bound even though the result is false.
      return n != 0 && m != 0;
    }
  }

  std::unique_ptr<OptimizerBase<T>> optimizer_;
  std::unique_ptr<LMSolver<T>> solver_;
};

}  // namespace

std::unique_ptr<Optimizer> createOptimizer(bool useFloat, int32_t kind) {
  if (kind == 0) kind = kSchurOptimizerType;
  if (kind == kSchurOptimizerType) {
    if (useFloat)
      return std::make_unique<OptimizerImpl<float, double>>(
          createOptimizerSchurRCS<float>(useFloat));
    return std::make_unique<OptimizerImpl<double, float>>(
        createOptimizerSchurRCS<double>(useFloat));
  }
  if (kind == 2) util::throwInternalError(__LINE__);
  util::throwError("not supported");
}

}  // namespace aft
