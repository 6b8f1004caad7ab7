// One camera-IMU iteration of the spline optimiser for 20 s of 200 Hz IMU
// samples and 20 Hz frames of a 144-corner AprilGrid, one camera, on one
// core: the whole `optimize` call, and its parts (the gyroscope,
// accelerometer and corner terms with assembly, the error-only pass and one
// damped solve). A last benchmark counts heap allocations of the spline
// evaluations the terms make.
#include <memory>

#include <benchmark/benchmark.h>
#include <Eigen/SparseCholesky>

#include "calibcore/optimization/spline_optimization.hpp"
#include "support/allocation_counter.hpp"
#include "wrappers/calibration/calibcore/optimization/spline_scene.hpp"

namespace {

using calibcore_test::SplineOpt;
using Linearize = calibcore::LinearizeSplineOpt<5, double, calibcore::SparseHashAccumulator>;

// Generated once, on first use, and shared by every problem built below. The camera time offset of
// 3,000,000 ns is 3 ms, so the time offset that problem() releases has a non-zero value in the
// data.
const calibcore_test::SplineScene &scene() {
  static const calibcore_test::SplineScene s = [] {
    calibcore_test::SplineSceneOptions o;
    o.duration_s = 20.0;
    o.camera_time_offset_ns = 3000000;
    o.gyro_noise_density = 1.6968e-4;
    o.accel_noise_density = 2.0e-3;
    return calibcore_test::makeSplineScene(o);
  }();
  return s;
}

// The scene with the camera-to-IMU rotation 1 degree off, so that every
// iteration has work; as the camera-IMU phase runs it (no intrinsics, time
// offset on).
std::unique_ptr<SplineOpt> problem() {
  // The time step comes from the scene, so that the spline agrees with the data loaded into it on
  // the next line.
  auto opt = std::make_unique<SplineOpt>(scene().dt_ns, 1e-12);
  calibcore_test::loadSplineScene(*opt, scene());
  // Multiplying on the right turns the rotation about the camera's own y axis; 0.0175 rad is 1.003
  // degrees. It has to come after loading the scene, which supplies the rotation being changed.
  opt->calib->T_i_c[0].so3() =
      opt->calib->T_i_c[0].so3() * calibcore::SO3d::exp(Eigen::Vector3d(0.0, 0.0175, 0.0));
  opt->init();
  opt->common_data.optimize_time_offset = true;
  opt->common_data.huber_threshold = 4.0;
  return opt;
}

// One problem for all benchmarks that only evaluate terms or solve. None of them may call
// optimize() on it, or the results would depend on which benchmarks ran before; BM_OptimizeStep
// builds its own problems for that reason.
SplineOpt &sharedProblem() {
  static std::unique_ptr<SplineOpt> opt = problem();
  return *opt;
}

void setCounters(benchmark::State &state, const SplineOpt &opt) {
  size_t corners = 0;
  for (const auto &record : opt.corner_measurements) corners += record.corners.size();
  state.counters["corners"] = static_cast<double>(corners);
  // Counts gyroscope samples only, about 4,000 for 20 s at 200 Hz; the accelerometer samples are
  // not added.
  state.counters["imu"] = static_cast<double>(opt.gyro_measurements.size());
  state.counters["variables"] = static_cast<double>(opt.opt_size);
}

void BM_OptimizeStep(benchmark::State &state) {
  std::unique_ptr<SplineOpt> opt;
  for (auto _ : state) {
    state.PauseTiming();
    opt = problem();
    state.ResumeTiming();
    double error = 0, reprojection = 0;
    int32_t points = 0;
    benchmark::DoNotOptimize(opt->optimize(false, false, true, true, false, false, 4.0, 1e-8,
                                           error, points, reprojection, false));
  }
  setCounters(state, *opt);
}
BENCHMARK(BM_OptimizeStep)->Unit(benchmark::kMillisecond);

// Kind picks the measured term: 0 gyroscope, 1 accelerometer, 2 corners. With another value only
// the construction of the linearisation would be timed, which is included in the three real cases
// as well.
template <int Kind>
void BM_Terms(benchmark::State &state) {
  SplineOpt &opt = sharedProblem();
  for (auto _ : state) {
    Linearize lopt(opt.opt_size, &opt.spline, opt.common_data);
    if (Kind == 0) lopt.accumulate_gyro(opt.gyro_measurements);
    if (Kind == 1) lopt.accumulate_accel(opt.accel_measurements);
    if (Kind == 2)
      for (const auto &record : opt.corner_measurements) lopt.accumulate_corners(record);
    benchmark::DoNotOptimize(lopt.error);
  }
  setCounters(state, opt);
}
// The explicit names replace the template form in the report, so a filter has to use BM_GyroTerms
// and its siblings rather than BM_Terms.
BENCHMARK_TEMPLATE(BM_Terms, 0)->Name("BM_GyroTerms")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Terms, 1)->Name("BM_AccelTerms")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Terms, 2)->Name("BM_CornerTerms")->Unit(benchmark::kMillisecond);

// Accumulates all three kinds of terms once, for the assembly and solve benchmarks. The sparse
// matrix is not built here, so callers run buildSparseMatrix() before they read hessian(). The
// object points into the shared problem, which is constructed during this initialiser and is
// therefore destroyed after it.
Linearize &linearized() {
  static std::unique_ptr<Linearize> lopt = [] {
    SplineOpt &opt = sharedProblem();
    auto l = std::make_unique<Linearize>(opt.opt_size, &opt.spline, opt.common_data);
    for (const auto &record : opt.corner_measurements) l->accumulate_corners(record);
    l->accumulate_accel(opt.accel_measurements);
    l->accumulate_gyro(opt.gyro_measurements);
    return l;
  }();
  return *lopt;
}

void BM_Assembly(benchmark::State &state) {
  Linearize &lopt = linearized();
  for (auto _ : state) {
    lopt.accum.buildSparseMatrix();
    benchmark::DoNotOptimize(lopt.accum.hessian().nonZeros());
  }
  setCounters(state, sharedProblem());
}
BENCHMARK(BM_Assembly)->Unit(benchmark::kMillisecond);

void BM_DampedSolve(benchmark::State &state) {
  Linearize &lopt = linearized();
  // Built here even though BM_Assembly does the same, because a benchmark filter may run this one
  // alone.
  lopt.accum.buildSparseMatrix();
  // An entry of 5e6 gets 5e-6, and entries below 1e-6, zero included, get the floor of 1e-18.
  const Eigen::VectorXd damping = (1e-12 * lopt.accum.hessianDiagonal()).cwiseMax(1e-18);
  Eigen::VectorXd x;
  for (auto _ : state) benchmark::DoNotOptimize(lopt.accum.solve(damping, x));
  setCounters(state, sharedProblem());
}
BENCHMARK(BM_DampedSolve)->Unit(benchmark::kMillisecond);

// For comparison only: the same damped system factorised in the layout's own
// order (knots first, the densely coupled calibration blocks last), which
// keeps the factor an arrowhead without any reordering.
void BM_DampedSolveNaturalOrder(benchmark::State &state) {
  Linearize &lopt = linearized();
  lopt.accum.buildSparseMatrix();
  const Eigen::VectorXd damping = (1e-12 * lopt.accum.hessianDiagonal()).cwiseMax(1e-18);
  for (auto _ : state) {
    // A fresh copy each time, since adding to the shared matrix would pile up damping from one
    // iteration to the next. The copy is part of the measured time.
    calibcore::SparseHashAccumulator::SparseMatrix damped = lopt.accum.hessian();
    // coeffRef inserts a diagonal entry that is not stored yet, so an empty diagonal position is
    // damped too.
    for (Eigen::Index i = 0; i < damped.rows(); ++i) damped.coeffRef(i, i) += damping[i];
    // Only the lower triangle is read. NaturalOrdering skips the permutation, and its index type
    // has to agree with that of the sparse matrix.
    Eigen::SimplicialLDLT<calibcore::SparseHashAccumulator::SparseMatrix, Eigen::Lower,
                          Eigen::NaturalOrdering<int32_t>>
        ldlt(damped);
    // solve() returns a lazy expression; eval() makes the substitution happen inside the timed
    // loop.
    benchmark::DoNotOptimize(ldlt.solve(lopt.accum.gradient()).eval());
  }
  setCounters(state, sharedProblem());
}
BENCHMARK(BM_DampedSolveNaturalOrder)->Unit(benchmark::kMillisecond);

void BM_ErrorEvaluation(benchmark::State &state) {
  SplineOpt &opt = sharedProblem();
  for (auto _ : state) {
    // The same three terms as in linearized(), summed into the error only, with no matrix to
    // assemble.
    calibcore::ComputeErrorSplineOpt<5, double> eopt(opt.opt_size, &opt.spline, opt.common_data);
    for (const auto &record : opt.corner_measurements) eopt.accumulate_corners(record);
    eopt.accumulate_accel(opt.accel_measurements);
    eopt.accumulate_gyro(opt.gyro_measurements);
    benchmark::DoNotOptimize(eopt.error);
  }
  setCounters(state, opt);
}
BENCHMARK(BM_ErrorEvaluation)->Unit(benchmark::kMillisecond);

// The spline evaluations of one IMU record and one frame, with Jacobians.
void BM_SplineEvaluationAllocations(benchmark::State &state) {
  SplineOpt &opt = sharedProblem();
  const auto &spline = opt.spline;
  using SplineT = calibcore::Se3Spline<5, double>;
  SplineT::SO3JacobianStruct Jr;
  SplineT::Mat312 Jg;
  SplineT::AccelPosSO3JacobianStruct Ja;
  SplineT::Mat39 Jb;
  SplineT::Mat3 Jgrav;
  SplineT::PoseJacobianStruct Jp;
  // The middle sample, index 2,000 of 4,000, keeps the evaluation time well away from both ends of
  // the spline.
  const int64_t t = opt.gyro_measurements[opt.gyro_measurements.size() / 2].timestamp_ns;
  const Eigen::Vector3d m(0.1, 0.2, 9.0);
  int64_t allocations = 0, calls = 0;
  for (auto _ : state) {
    // The counter is read around the four evaluations in each pass. "Per call" therefore means per
    // group of four: one allocation in each of them would be reported as 4.
    const int64_t before = quorvex_bench::heapAllocationCount();
    benchmark::DoNotOptimize(
        spline.gyroResidual(t, m, opt.calib->gyro_calibration, &Jr, &Jg));
    benchmark::DoNotOptimize(spline.accelResidual(t, m, opt.calib->accel_calibration, opt.gravity,
                                                  &Ja, &Jb, &Jgrav));
    benchmark::DoNotOptimize(spline.poseAt(t, &Jp));
    benchmark::DoNotOptimize(spline.bodyTwist(t));
    allocations += quorvex_bench::heapAllocationCount() - before;
    ++calls;
  }
  state.counters["allocations_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
}
BENCHMARK(BM_SplineEvaluationAllocations);

}  // namespace
