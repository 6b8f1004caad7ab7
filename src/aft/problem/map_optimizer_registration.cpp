// Makes the factor-graph problem adapter available to the map optimiser of
// the SLAM layer, which cannot name this layer itself.
#include "aft/problem/problem_adapter.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace aft {
namespace {

std::unique_ptr<slam::ProblemAdapter> createMapOptimizerProblemAdapter(
    const odometry::Parameters &parameters, int32_t solverKind, int32_t &problemType) {
  std::unique_ptr<FactorGraphProblemAdapter> adapter = createProblemAdapter(parameters, solverKind);
  problemType = adapter->getType();
  return adapter;
}

[[maybe_unused]] const bool mapOptimizerAdapterRegistered = [] {
  slam::registerFactorGraphProblemAdapter(&createMapOptimizerProblemAdapter);
  return true;
}();

}  // namespace
}  // namespace aft
