// The base of every optimiser of the factor-graph solver: the linearisation
// engine that the Levenberg-Marquardt solver drives as its LMProblem and that
// the optimiser front owns. It holds the bound problem (not owned), forwards
// evaluate and applyStep to it, and carries a debugging evaluation that
// returns the dense Jacobian and stacked residuals of the whole problem.
#pragma once

#include <cstdint>

#include <Eigen/Core>

#include "aft/solver/lm_solver.hpp"
#include "util/solver/optimization_problem.hpp"

namespace aft {

template <typename T>
class OptimizerBase : public LMProblem<T> {
 public:
  using Vector = typename LMProblem<T>::Vector;
  using Problem = OptimizationProblem<T>;

  // evaluateProblem on the bound problem.
  T evaluate(Eigen::VectorXd &state, bool buildSystem) override;
  // The bound problem's applyStep.
  bool applyStep(const Eigen::VectorXd &state, const Vector &step) override;

  // Evaluates the problem into state (its current values) and returns the
  // cost; with buildSystem also builds the undamped linear system.
  virtual T evaluateProblem(Problem &problem, Eigen::VectorXd &state, bool buildSystem) = 0;
  // The damped prior over tangent entries [first, first + count) at the
  // problem's current values (written into state). False, outputs untouched,
  // on a failed evaluation or elimination.
  virtual bool marginalize(Problem &problem, int32_t first, int32_t count, double damping,
                           Eigen::MatrixXd &matrix, Eigen::VectorXd &vector,
                           Eigen::VectorXd &state) = 0;
  // Builds the system and exports its damped reduced matrix and right-hand
  // side. This version supports no export: it returns false and touches
  // nothing.
  virtual bool exportLinearSystem(Eigen::VectorXd &state, Eigen::VectorXd &rightHandSide,
                                  Problem &problem, Eigen::MatrixXd *reducedMatrix);
  virtual int32_t getType() const = 0;
  virtual ~OptimizerBase() = default;

  // The cost of the bound problem at its current values. Each output may be
  // null: jacobian (residual rows x tangent entries, fixed variables have no
  // columns), residuals (stacked), and the damped reduced matrix and
  // right-hand side where the optimiser exports them.
  double debugEvaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                       Eigen::MatrixXd *reducedMatrix, Eigen::VectorXd *rightHandSide);

  void setProblem(Problem *bound) { problem = bound; }
  Problem *boundProblem() const { return problem; }

 protected:
  // Raises the internal error when no problem is bound.
  Problem &requireProblem() const;

  Problem *problem = nullptr;
};

extern template class OptimizerBase<float>;
extern template class OptimizerBase<double>;

}  // namespace aft
