// The factor-graph solver's implementation of slam::ProblemAdapter. The same
// object is the OptimizationProblem that its own optimiser front (created with
// it, of the precision the parameter block's singlePrecisionSolver selects)
// evaluates and steps.
//
// Variables stay at the caller's addresses; every evaluation copies the free
// ones into a double state vector, and steps are written back in place
// (orientations as q ⊗ exp(2δ)). The tangent layout is poses (with the
// velocity-bias variables registered with marginalisation in mind), cameras,
// the other velocity-bias variables, then map points; the first residual block
// (or finishProblem) fixes it, so every variable is registered before.
// Residual-block handles are the block ids 1, 2, ... in adding order.
//
// Differences to the Ceres adapter: dense map priors and marginalisation are
// supported; the intrinsics prior and the variable-intrinsics reprojection
// kinds are not (internal error); a robust pose-graph constraint's weight is
// held at its value (registered fixed when the caller did not register it);
// evaluateJacobian returns the Jacobian over the tangent layout above and the
// damped reduced system of the solver in place of JᵀJ and −gradient.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "aft/problem/residual_block_store.hpp"
#include "aft/solver/optimizer.hpp"
#include "slam/optimization/problem_adapter.hpp"
#include "util/solver/optimization_problem.hpp"
#include "util/solver/variable_record.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class FactorGraphProblemAdapter : public slam::ProblemAdapter {
 public:
  // The optimiser's kind (1: the Schur-complement optimiser).
  virtual int32_t getType() = 0;
  // The record registered for an address, or null.
  virtual const VariableRecord *findVariable(const double *address) const = 0;
  virtual const VariableLayout &layout() const = 0;
  virtual int32_t residualRows() const = 0;
  virtual int32_t stateSize() const = 0;
  virtual int32_t tangentSize() const = 0;
  // The block's index entry and first residual row.
  virtual ResidualBlockRef blockRef(slam::ResidualBlockHandle handle) const = 0;
  virtual int32_t firstResidualRow(slam::ResidualBlockHandle handle) const = 0;
  // The last solve's run summary; kept across reset.
  virtual const OptimizerResult &lastResult() const = 0;
};

// optimizerKind as aft::createOptimizer takes it.
std::unique_ptr<FactorGraphProblemAdapter> createProblemAdapter(
    const odometry::Parameters &parameters, int32_t optimizerKind = 1);

// The block id behind a handle (0 for a null handle).
inline uint64_t blockId(slam::ResidualBlockHandle handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace aft
