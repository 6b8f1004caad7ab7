// The optimisation problem on Ceres: variables become parameter blocks
// (orientations on the unit-quaternion manifold, key-frame heights held when
// the holdKeyframeHeight setting is on), residual kinds become the cost
// functions of ceres_cost_functions.hpp (reprojection kinds under one shared
// Huber loss, linear priors as normal priors), and the solver's outcome is
// reduced to the three solve statuses. Dense map priors and marginalisation
// are left to the factor-graph implementation (internal error here).
//
// The adapter owns its problem, the shared loss and manifolds and a copy of
// the residual weights (which the weighted kinds read by pointer); it is
// reused for successive problems through `reset`.
#pragma once

#include <memory>

#include "slam/optimization/problem_adapter.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class CeresProblemAdapter : public ProblemAdapter {
 public:
  // What the last solve did, for diagnostics.
  struct SolveReport {
    // Dense Schur when map points vary and no velocity-bias block does,
    // otherwise sparse normal Cholesky.
    bool denseSchur = false;
    int maxIterations = 0;
    double initialTrustRegionRadius = 0.0;
    double initialCost = 0.0;
    double finalCost = 0.0;
    int status = SOLVE_FAILED;
  };

  virtual const SolveReport &lastSolveReport() const = 0;
};

std::unique_ptr<CeresProblemAdapter> createCeresProblemAdapter(
    const odometry::Parameters &parameters);

}  // namespace slam
