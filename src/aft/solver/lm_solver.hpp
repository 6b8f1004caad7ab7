// The outer non-linear loop of the factor-graph solver: Levenberg-Marquardt
// iterations over an abstract damped least-squares problem. The solver knows
// nothing of factors or matrices; it evaluates, damps, solves, applies the
// step, accepts or rejects it (restoring the variables with a zero step) and
// keeps λ, the count of consecutive rejections and a status.
//
// The optimiser front owns one solver per optimiser and resets it for each
// problem; the problem (the optimiser) is not owned and outlives the solver.
// One thread at a time; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Core>

namespace aft {

// What the solver drives. See LMSolver::iterate for the call order.
template <typename T>
class LMProblem {
 public:
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

  // Writes the current variable values into state (already of the state
  // dimension) and returns the total cost at them; with buildSystem it also
  // builds the undamped linear system there. Negative means numerical failure.
  virtual T evaluate(Eigen::VectorXd &state, bool buildSystem) = 0;
  // The damping of the next solve.
  virtual void setDamping(double lambda) = 0;
  // After a rejected iteration, with the damping that iteration used.
  virtual void onStepRejected(double lambda) = 0;
  // Solves the damped system last built into step (tangent dimension, sized
  // by the caller); false when no usable step exists.
  virtual bool solve(Vector &step) = 0;
  // Sets the variables to state moved by step; a zero step restores state
  // exactly. The solver ignores the result.
  virtual bool applyStep(const Eigen::VectorXd &state, const Vector &step) = 0;

 protected:
  // Never deleted through this interface.
  ~LMProblem() = default;
};

struct LMIterationResult {
  // The solver's status after the iteration (LMStatus).
  int32_t status = 0;
  // The iteration converged or its step was kept.
  bool accepted = false;
  // Cost at the start of the iteration; -1 when not evaluated.
  double cost = -1;
  // Cost after the trial step (twice cost when no step could be solved); -1
  // when there is none.
  double newCost = -1;
};

enum LMStatus : int32_t {
  // Constructed, not yet reset.
  NotStarted = 0,
  Running = 1,
  // The cost fell below the convergence threshold (1e-6).
  Converged = 2,
  // An evaluation returned a negative or non-finite cost.
  Failed = 3,
  // Ten consecutive rejections, or λ became 0. Later iterations do nothing.
  Stopped = 4,
};

template <typename T>
class LMSolver {
 public:
  // Sizes the work vectors (reallocating only on a size change), λ = 0.01,
  // no rejections, status Running, next evaluation builds the system.
  virtual void reset(int64_t stateSize, int64_t stepSize) = 0;
  // Overrides λ; call after reset.
  virtual void setLambda(T value) = 0;
  // One iteration: evaluate, damp, solve, apply, trial cost, accept or undo.
  // λ shrinks tenfold on acceptance (a new cost equal to the old one counts)
  // and grows tenfold on rejection; a rejection keeps the linear system, so
  // the next iteration only re-evaluates the cost and solves again.
  virtual LMIterationResult iterate() = 0;
  virtual ~LMSolver() = default;
};

template <typename T>
std::unique_ptr<LMSolver<T>> createLMSolver(LMProblem<T> &problem);

extern template std::unique_ptr<LMSolver<float>> createLMSolver(LMProblem<float> &);
extern template std::unique_ptr<LMSolver<double>> createLMSolver(LMProblem<double> &);

}  // namespace aft
