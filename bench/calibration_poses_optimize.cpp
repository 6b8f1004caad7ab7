// One camera-phase optimisation iteration for 2 cameras (pinhole-radtan8 and
// kb4) x 100 frames of a 144-corner AprilGrid, on one core: the whole
// `optimize` call, and its two parts, the linearisation with assembly and
// one damped solve.
#include <memory>

#include <benchmark/benchmark.h>

#include "calibcore/optimization/poses_optimize.hpp"
#include "wrappers/calibration/calibcore/optimization/synthetic_scene.hpp"

namespace {

// Built on first use and then only read; problem() loads it into a new optimisation each time, so
// no benchmark sees values changed by another.
const calibcore_test::SyntheticScene &scene() {
  static const calibcore_test::SyntheticScene s =
      calibcore_test::makeScene({"pinhole-radtan8", "kb4"}, 100);
  return s;
}

// The scene with its intrinsics 1 % off, so that every iteration has work.
std::unique_ptr<calibcore::PosesOptimization> problem() {
  auto opt = std::make_unique<calibcore::PosesOptimization>();
  calibcore_test::loadScene(*opt, scene());
  for (auto &camera : opt->calib->intrinsics) {
    Eigen::VectorXd p = camera.parameterVector();
    // Scales the first four parameters only, for example 400 to 404, and leaves the rest as they
    // are. The camera is then rebuilt with the same modelIndex, so its model does not change. The
    // fixed-size head needs at least four parameters.
    p.head<4>() *= 1.01;
    camera = calibcore::CameraVariant::fromParameters(camera.modelIndex(), p);
  }
  return opt;
}

void setCounters(benchmark::State &state, const calibcore::PosesOptimization &opt) {
  size_t corners = 0;
  for (const auto &entry : opt.corner_data) corners += entry.corners.size();
  state.counters["corners"] = static_cast<double>(corners);
  state.counters["variables"] = static_cast<double>(opt.opt_size);
}

// optimize() moves the problem towards its solution, so each iteration gets a fresh one, built
// while the clock is paused. The pointer lives outside the loop because setCounters reads the last
// problem.
void BM_OptimizeStep(benchmark::State &state) {
  std::unique_ptr<calibcore::PosesOptimization> opt;
  for (auto _ : state) {
    state.PauseTiming();
    opt = problem();
    state.ResumeTiming();
    double error = 0, reprojection = 0;
    int points = 0;
    benchmark::DoNotOptimize(
        opt->optimize(true, true, 4.0, 1e-8, error, points, reprojection, false));
  }
  setCounters(state, *opt);
}
BENCHMARK(BM_OptimizeStep)->Unit(benchmark::kMillisecond);

void BM_LinearizeAndAssemble(benchmark::State &state) {
  auto opt = problem();
  // This benchmark goes around optimize(), so the settings are made by hand, before common_data is
  // handed to the linearisation.
  opt->common_data.optimize_intrinsics = true;
  opt->common_data.optimize_extrinsic_translation = true;
  opt->common_data.huber_threshold = 4.0;
  for (auto _ : state) {
    // A new object per iteration starts the sums from nothing, and its construction is part of the
    // measured time. The matrix is assembled after all entries are in, and only then is hessian()
    // read.
    calibcore::LinearizePosesOpt lopt(opt->opt_size, &opt->frame_poses, opt->common_data);
    for (const auto &entry : opt->corner_data) lopt.linearize(entry);
    lopt.accum.buildSparseMatrix();
    benchmark::DoNotOptimize(lopt.accum.hessian().nonZeros());
  }
  setCounters(state, *opt);
}
BENCHMARK(BM_LinearizeAndAssemble)->Unit(benchmark::kMillisecond);

void BM_DampedSolve(benchmark::State &state) {
  auto opt = problem();
  opt->common_data.optimize_intrinsics = true;
  opt->common_data.optimize_extrinsic_translation = true;
  opt->common_data.huber_threshold = 4.0;
  calibcore::LinearizePosesOpt lopt(opt->opt_size, &opt->frame_poses, opt->common_data);
  for (const auto &entry : opt->corner_data) lopt.linearize(entry);
  lopt.accum.buildSparseMatrix();
  // Damping is relative to the diagonal with a floor: an entry of 2000 gets 2e-3, while a zero
  // entry, from a variable without influence on the error, still gets 1e-12 and so stays positive.
  const Eigen::VectorXd damping = (1e-6 * lopt.accum.hessianDiagonal()).cwiseMax(1e-12);
  Eigen::VectorXd x;
  // Linearisation and assembly are done above, so the loop solves the same system every time and
  // measures the solve alone.
  for (auto _ : state) benchmark::DoNotOptimize(lopt.accum.solve(damping, x));
  setCounters(state, *opt);
}
BENCHMARK(BM_DampedSolve)->Unit(benchmark::kMillisecond);

void BM_ErrorEvaluation(benchmark::State &state) {
  auto opt = problem();
  // Only the threshold is set here; the optimize_ flags that the linearising benchmarks switch on
  // keep their defaults.
  opt->common_data.huber_threshold = 4.0;
  for (auto _ : state) {
    calibcore::ComputeErrorPosesOpt evaluation(opt->opt_size, &opt->frame_poses, opt->common_data);
    for (const auto &entry : opt->corner_data) evaluation.evaluate(entry);
    benchmark::DoNotOptimize(evaluation.error);
  }
  setCounters(state, *opt);
}
BENCHMARK(BM_ErrorEvaluation)->Unit(benchmark::kMillisecond);

}  // namespace
