// The factor-graph solver's hot loop on a synthetic bundle adjustment: 10 key
// frames, 300 points, 1 px noise, 2 % outliers under a Huber loss, poses kept
// and points eliminated, a perturbed start.
// - "iteration": one Levenberg-Marquardt iteration from the start (evaluate
//   with the system build, damped Schur solve, apply, trial cost), after the
//   variables are copied back to the start.
// - "solve": a whole run of the optimiser front (at most 100 iterations).
// - "ceres": Ceres's Levenberg-Marquardt with DENSE_SCHUR on the same
//   residuals, one thread, building its problem included; "ceresSeconds" is
//   Ceres's own solve time without that.
// Counters: "allocs" heap allocations of one iteration (measured once after
// the timed loop), "iterations" of one solve, "cost" its final cost.
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <type_traits>

#include "aft/solver/lm_solver.hpp"
#include "aft/solver/optimizer.hpp"
#include "aft/solver/optimizer_schur_rcs.hpp"
#include "synthetic/bundle_adjustment.hpp"

namespace {

const synthetic::BundleScene &scene() {
  static const synthetic::BundleScene s = synthetic::makeBundleScene();
  return s;
}

template <typename T>
void iteration(benchmark::State &state) {
  synthetic::BundleVariables variables = scene().start;
  synthetic::BundleAdjustmentProblem<T> problem(scene(), variables);
  auto optimizer = aft::createOptimizerSchurRCS<T>(std::is_same_v<T, float>);
  optimizer->setProblem(&problem);
  auto solver = aft::createLMSolver<T>(*optimizer);
  auto once = [&] {
    variables = scene().start;
    solver->reset(problem.stateDimension(), problem.tangentDimension());
    return solver->iterate();
  };
  once();
  for (auto _ : state) benchmark::DoNotOptimize(once());
  const int64_t before = quorvex_bench::heapAllocationCount();
  const aft::LMIterationResult r = once();
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
  state.counters["accepted"] = r.accepted;
}

template <typename T>
void solve(benchmark::State &state) {
  synthetic::BundleVariables variables = scene().start;
  synthetic::BundleAdjustmentProblem<T> problem(scene(), variables);
  auto front = aft::createOptimizer(std::is_same_v<T, float>, 1);
  aft::OptimizerResult result;
  for (auto _ : state) {
    variables = scene().start;
    front->setProblem(problem, T(-1));
    result = front->run(100);
    benchmark::DoNotOptimize(result);
  }
  state.counters["iterations"] = result.iterations;
  state.counters["rejected"] = result.rejectedIterations;
  state.counters["status"] = result.status;
  state.counters["cost"] = result.finalCost;
}

void ceres(benchmark::State &state) {
  synthetic::CeresBundleResult result;
  for (auto _ : state) {
    synthetic::BundleVariables variables = scene().start;
    result = synthetic::solveWithCeres(scene(), variables);
    benchmark::DoNotOptimize(result);
  }
  state.counters["iterations"] = result.iterations;
  state.counters["ceresSeconds"] = result.solverSeconds;
  state.counters["cost"] = result.finalCost;
}

BENCHMARK_TEMPLATE(iteration, double)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(iteration, float)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(solve, double)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(solve, float)->Unit(benchmark::kMillisecond);
BENCHMARK(ceres)->Unit(benchmark::kMillisecond);

}  // namespace
