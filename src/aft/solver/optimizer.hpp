// The optimiser front: the single object through which a problem adapter
// optimises and marginalises its problem. It pairs the Schur-complement
// optimiser with the Levenberg-Marquardt solver that drives it, binds the
// adapter's problem (float or double, fixed when the front is created) to
// both, runs the iterations and summarises the run.
//
// The front owns its optimiser and solver; the bound problem belongs to the
// caller and must outlive every use. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "util/solver/optimization_problem.hpp"

namespace aft {

struct OptimizerResult {
  // 1 converged, 2 iteration limit, 3 stalled (rejection limit or zero
  // damping), 4 failed (numerical failure, or no iteration ran).
  int32_t status = 0;
  int32_t iterations = 0;
  int32_t rejectedIterations = 0;
  // The first iteration's cost; -1 when none ran.
  double initialCost = -1;
  // The new cost of the last accepted iteration, else the cost of the last
  // iteration; -1 when none ran.
  double finalCost = -1;
};

class Optimizer {
 public:
  // Binds a problem and resets the solver (λ 0.01 unless damping is not -1,
  // which then sets it). False when the problem's state or tangent vector is
  // empty. A problem of the other precision raises the internal error.
  virtual bool setProblem(OptimizationProblem<double> &problem, double damping) = 0;
  virtual bool setProblem(OptimizationProblem<float> &problem, float damping) = 0;
  // The damped prior over tangent entries [first, first + count) at the bound
  // problem's current values (written into state). False, outputs untouched,
  // on a failed evaluation or elimination.
  virtual bool marginalize(int32_t first, int32_t count, float damping, Eigen::MatrixXd &matrix,
                           Eigen::VectorXd &vector, Eigen::VectorXd &state) = 0;
  // At most maxIterations LM iterations on the bound problem.
  virtual OptimizerResult run(int32_t maxIterations) = 0;
  // The bound problem's cost with the dense Jacobian, stacked residuals and
  // the damped reduced system; every output may be null.
  virtual double debugEvaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                               Eigen::MatrixXd *reducedMatrix, Eigen::VectorXd *rightHandSide) = 0;
  // 1: the Schur-complement optimiser.
  virtual int32_t getType() = 0;
  virtual ~Optimizer() = default;
};

// A front over single (useFloat) or double precision. Kind 0 or 1: the
// Schur-complement optimiser; 2 raises the internal error; any other kind
// raises "Quorvex error: not supported".
std::unique_ptr<Optimizer> createOptimizer(bool useFloat, int32_t kind);

}  // namespace aft
