// How the culling components get their map optimiser: each builds one over
// the parameter block it keeps (its own copy or the caller's), in the
// factor-graph mode. Tests hand in a factory of their own to script failures.
#pragma once

#include <functional>
#include <memory>

#include "slam/optimization/map_optimizer.hpp"

namespace aft {
namespace mapCullingHelpers {

// Called once, at construction, with the parameters the optimiser must keep
// a reference to (they outlive it).
using MapOptimizerFactory =
    std::function<std::unique_ptr<slam::MapOptimizer>(const odometry::Parameters &parameters)>;

// The factor-graph map optimiser (mode 2).
MapOptimizerFactory factorGraphMapOptimizer();

}  // namespace mapCullingHelpers
}  // namespace aft
