/*
 * Wraps optimiser creation in a callable, so each caller builds its own over its parameters.
 */
#include "aft/culling/map_optimizer_factory.hpp"

namespace aft {
namespace mapCullingHelpers {

MapOptimizerFactory factorGraphMapOptimizer() {
  return [](const odometry::Parameters &parameters) {
    return slam::createMapOptimizer(parameters, 2);
  };
}

}  // namespace mapCullingHelpers
}  // namespace aft
