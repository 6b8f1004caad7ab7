// One evaluation of each residual kind, in double and in float, residual only
// ("cost") and with every Jacobian block ("jacobians"). The "allocs" counter
// is the number of heap allocations per call (expected 0).
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <Eigen/Geometry>

#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/pose_prior.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "slam/residuals/reprojection_error_with_depth.hpp"

namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;

const Eigen::Vector4d kQ1 = Eigen::Vector4d(0.1, -0.2, 0.05, 0.97).normalized();
const Eigen::Vector4d kQ2 = Eigen::Vector4d(-0.05, 0.1, 0.2, 0.95).normalized();
const Eigen::Vector3d kP1(0.1, 0.2, -0.3), kP2(1.2, -0.4, 0.3), kPoint(0.7, 1.1, 5.0);
const Eigen::Vector3d kCameraT(0.05, -0.02, 0.01);
const double kWeight = 0.8;

template <typename Kind>
struct Setup;

template <>
struct Setup<Blocks::ReprojectionError> {
  slam::KeyFrameExtras extras;
  Blocks::ReprojectionError record;
  const double *values[5] = {kP1.data(), kQ1.data(), kPoint.data(), kCameraT.data(), kQ2.data()};
  Setup(bool rollingShutter) {
    record.measurement = Eigen::Vector2f(0.1f, 0.2f);
    if (rollingShutter) {
      extras.angularVelocity = Eigen::Vector3d(0.1, 0.2, 0.3);
      extras.velocity = Eigen::Vector3d(1, 0, 0);
      record.extras = &extras;
      record.rollingShutterTime = 0.01f;
    }
  }
};

template <>
struct Setup<Blocks::ReprojectionErrorWithDepth> {
  Blocks::ReprojectionErrorWithDepth record;
  const double *values[3] = {kP1.data(), kQ1.data(), kPoint.data()};
  Setup(bool) { record.setObservation(Eigen::Vector2f(0.1f, 0.2f), 5.0f); }
};

template <>
struct Setup<Blocks::PoseGraphConstraint> {
  Blocks::PoseGraphConstraint record;
  const double *values[4] = {kP1.data(), kQ1.data(), kP2.data(), kQ2.data()};
  Setup(bool) { record.translation = Eigen::Vector3d(1, 0, 0); }
};

template <>
struct Setup<Blocks::RobustPoseGraphConstraint> {
  Blocks::RobustPoseGraphConstraint record;
  const double *values[5] = {kP1.data(), kQ1.data(), kP2.data(), kQ2.data(), &kWeight};
  Setup(bool) { record.weightPenalty = 2.0f; }
};

template <>
struct Setup<Blocks::PosePrior> {
  Blocks::PosePrior record;
  const double *values[2] = {kP1.data(), kQ1.data()};
  Setup(bool) {}
};

template <typename Kind, typename T, bool kJacobians, bool kRollingShutter = false>
void evaluateKind(benchmark::State &state) {
  Setup<Kind> setup(kRollingShutter);
  constexpr int kRows = Kind::kResidualCount;
  T residual[kRows];
  T buffers[Kind::kBlockCount][kRows * 4];
  T *jacobians[Kind::kBlockCount];
  for (int i = 0; i < Kind::kBlockCount; ++i) jacobians[i] = buffers[i];
  auto once = [&] {
    if constexpr (std::is_same_v<T, float>) {
      Kind::evaluateFloat(setup.record, setup.values, residual, kJacobians ? jacobians : nullptr);
    } else {
      Kind::evaluate(setup.record, setup.values, residual, kJacobians ? jacobians : nullptr);
    }
    benchmark::DoNotOptimize(residual);
    benchmark::DoNotOptimize(buffers);
  };
  for (auto _ : state) once();
  const auto before = quorvex_bench::heapAllocationCount();
  once();
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
}

#define QUORVEX_KIND_BENCHMARKS(Kind)                                                            \
  BENCHMARK_TEMPLATE(evaluateKind, Blocks::Kind, double, false)->Name(#Kind "/double/cost");     \
  BENCHMARK_TEMPLATE(evaluateKind, Blocks::Kind, double, true)->Name(#Kind "/double/jacobians"); \
  BENCHMARK_TEMPLATE(evaluateKind, Blocks::Kind, float, false)->Name(#Kind "/float/cost");       \
  BENCHMARK_TEMPLATE(evaluateKind, Blocks::Kind, float, true)->Name(#Kind "/float/jacobians");

QUORVEX_KIND_BENCHMARKS(ReprojectionError)
QUORVEX_KIND_BENCHMARKS(ReprojectionErrorWithDepth)
QUORVEX_KIND_BENCHMARKS(PoseGraphConstraint)
QUORVEX_KIND_BENCHMARKS(RobustPoseGraphConstraint)
QUORVEX_KIND_BENCHMARKS(PosePrior)

BENCHMARK_TEMPLATE(evaluateKind, Blocks::ReprojectionError, double, true, true)
    ->Name("ReprojectionError/rollingShutter/double/jacobians");
BENCHMARK_TEMPLATE(evaluateKind, Blocks::ReprojectionError, float, true, true)
    ->Name("ReprojectionError/rollingShutter/float/jacobians");

}  // namespace
