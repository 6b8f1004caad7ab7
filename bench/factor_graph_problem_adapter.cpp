// A whole solve through the factor-graph problem adapter on the synthetic
// bundle adjustment of bench_factor_graph_solver (10 key frames, 300 points,
// Huber loss, poses kept, points eliminated), with an IMU factor and free
// velocity-and-biases between consecutive key frames; double and float, and
// the same problem through the Ceres adapter; and the bundle adjustment alone
// ("adapterSolveBundle"), as in bench_factor_graph_solver. Each iteration rebuilds the
// problem from the perturbed start (reset, registration, blocks), as the map
// optimiser does. Counters: "iterations" of the last solve, "cost" its final
// cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <type_traits>

#include "aft/problem/problem_adapter.hpp"
#include "parameters/parameters.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
#include "slam/residuals/imu_factor.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "synthetic/bundle_adjustment.hpp"
#include "util/quaternion_algebra.hpp"

namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;
using Vector9 = Eigen::Matrix<double, 9, 1>;
// In seconds. The start velocities, the gyro rate and the factor's dt are all derived from this
// one value, so they agree with each other.
constexpr double kFrameInterval = 0.1;

// Built on the first call and then shared by all benchmarks here. It is const, so a solve can only
// change the copy that a Slice holds.
const synthetic::BundleScene &scene() {
  static const synthetic::BundleScene s = synthetic::makeBundleScene();
  return s;
}

// The Huber threshold comes from the scene, so each adapter solves with the same loss width; only
// the precision flag differs between runs.
odometry::Parameters parameters(bool useFloat) {
  odometry::Parameters p;
  p.slam.singlePrecisionSolver = useFloat;
  p.slam.robustLossThreshold = static_cast<float>(scene().huber);
  return p;
}

// Owns the memory of every variable of the problem. build() hands the adapter raw pointers into
// these members, so the Slice must stay alive, and its vectors must keep their size, from build()
// until solve() has returned.
struct Slice {
  synthetic::BundleVariables variables;
  std::vector<Vector9> velocityBiases;
  Eigen::Vector3d cameraPosition = Eigen::Vector3d::Zero();
  Eigen::Vector4d cameraOrientation = Eigen::Vector4d(0, 0, 0, 1);

  // Puts the variables back to the perturbed start. Each velocity is the forward difference of the
  // true positions: a step of 0.05 m over 0.1 s gives 0.5 m/s. The last frame has no successor and
  // keeps zero velocity, and the other six values of every block stay zero.
  void restart() {
    variables = scene().start;
    const size_t frames = variables.positions.size();
    velocityBiases.assign(frames, Vector9::Zero());
    for (size_t k = 0; k + 1 < frames; ++k) {
      velocityBiases[k].head<3>() =
          (scene().truth.positions[k + 1] - scene().truth.positions[k]) / kFrameInterval;
    }
  }

  // Registers the variables first, then the residual blocks, which name their variables by the
  // same data pointers, and finishes the problem last. Call restart() before it, because the
  // vectors are empty until then. Without withImu, both the velocity-and-bias variables and the
  // factors that use them are left out.
  void build(slam::ProblemAdapter &adapter, bool withImu = true) {
    const synthetic::BundleScene &s = scene();
    adapter.reset();
    const size_t frames = variables.positions.size();
    for (size_t k = 0; k < frames; ++k) {
      // The two flags are true and true for frame 0, true and false for frame 1, and false for the
      // rest.
      adapter.addPoseVariable({variables.positions[k].data(), variables.orientations[k].data(),
                               k < 2, k == 0});
    }
    if (withImu) {
      for (Vector9 &vb : velocityBiases) adapter.addVelocityBiasVariable({vb.data(), false}, false);
    }
    // One camera serves the whole scene: each reprojection residual below points to this same
    // position and orientation.
    adapter.addCameraVariable(
        {cameraPosition.data(), cameraOrientation.data(), nullptr, 0, true, true, true});
    for (Eigen::Vector3d &p : variables.points) adapter.addPointVariable({p.data(), false});
    for (const synthetic::BundleObservation &o : s.observations) {
      Blocks::ReprojectionError r;
      // Pixels become normalized image coordinates, and the square-root information scales the
      // error back to pixels. With a focal length of 500, an error of 1 pixel is 0.002 here and 1
      // again after weighting.
      r.measurement = Eigen::Vector2f(static_cast<float>((o.pixel.x() - s.cx) / s.fx),
                                      static_cast<float>((o.pixel.y() - s.cy) / s.fy));
      r.sqrtInformation = Eigen::Vector2f(static_cast<float>(s.fx), static_cast<float>(s.fy))
                              .asDiagonal();
      r.blocks[0].values = variables.positions[o.frame].data();
      r.blocks[1].values = variables.orientations[o.frame].data();
      r.blocks[2].values = variables.points[o.point].data();
      r.blocks[3].values = cameraPosition.data();
      r.blocks[4].values = cameraOrientation.data();
      adapter.addReprojectionError(r);
    }
    // One factor per consecutive pair, so 10 frames give 9. Writing the bound as k + 1 < frames
    // also avoids unsigned wrap-around when there are no frames.
    for (size_t k = 0; withImu && k + 1 < frames; ++k) {
      const Eigen::Vector4d &q1 = s.truth.orientations[k];
      const Eigen::Vector4d &q2 = s.truth.orientations[k + 1];
      Blocks::ImuFactor f;
      f.dt = static_cast<float>(kFrameInterval);
      // The constant rate that turns the true orientation of frame k into that of frame k + 1: the
      // log of the relative rotation divided by the interval, so a log of 0.02 gives 0.2 per
      // second.
      f.gyro = (util::quaternionLog<double>(util::quaternionProduct<double>(
                    util::quaternionConjugate<double>(q1), q2)) /
                kFrameInterval)
                   .cast<float>();
      // Built from the gravity vector alone, turned by the inverse of the later frame's
      // orientation; for an identity q2 it is (0, 0, -9.81).
      f.acc = util::quaternionRotateVector<double>(util::quaternionConjugate<double>(q2),
                                                   Eigen::Vector3d(0, 0, -9.81))
                  .cast<float>();
      // The order is fixed: position, orientation and velocity-and-biases of the earlier frame,
      // then the same three of the later one. Neighbouring factors share the blocks of the frame
      // between them, which links all frames into a chain.
      f.blocks[0].values = variables.positions[k].data();
      f.blocks[1].values = variables.orientations[k].data();
      f.blocks[2].values = velocityBiases[k].data();
      f.blocks[3].values = variables.positions[k + 1].data();
      f.blocks[4].values = variables.orientations[k + 1].data();
      f.blocks[5].values = velocityBiases[k + 1].data();
      adapter.addImuFactor(f);
    }
    adapter.finishProblem();
  }
};

// T only selects the precision parameter. The adapter is created once, outside the timing, while
// restart, build and solve are all timed.
template <typename T>
void adapterSolve(benchmark::State &state) {
  auto adapter = aft::createProblemAdapter(parameters(std::is_same_v<T, float>));
  Slice slice;
  for (auto _ : state) {
    slice.restart();
    slice.build(*adapter);
    benchmark::DoNotOptimize(adapter->solve(100, -1));
  }
  state.counters["iterations"] = adapter->lastResult().iterations;
  state.counters["cost"] = adapter->lastResult().finalCost;
}

// The bundle adjustment alone: the very problem of bench_factor_graph_solver's
// "solve", so the difference is the adapter's own cost.
template <typename T>
void adapterSolveBundle(benchmark::State &state) {
  auto adapter = aft::createProblemAdapter(parameters(std::is_same_v<T, float>));
  Slice slice;
  for (auto _ : state) {
    slice.restart();
    slice.build(*adapter, false);
    benchmark::DoNotOptimize(adapter->solve(100, -1));
  }
  state.counters["iterations"] = adapter->lastResult().iterations;
  state.counters["cost"] = adapter->lastResult().finalCost;
}

// Drives the Ceres adapter through the same Slice and the same build(), so both back ends receive
// identical variables and residuals.
void ceresAdapterSolve(benchmark::State &state) {
  auto adapter = slam::createCeresProblemAdapter(parameters(false));
  Slice slice;
  for (auto _ : state) {
    slice.restart();
    slice.build(*adapter);
    benchmark::DoNotOptimize(adapter->solve(100, -1));
  }
  state.counters["cost"] = adapter->lastSolveReport().finalCost;
}

// At equal precision, the gap between adapterSolve and adapterSolveBundle is the price of the IMU
// factors and their velocity-and-bias variables.
BENCHMARK_TEMPLATE(adapterSolve, double)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(adapterSolve, float)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(adapterSolveBundle, double)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(adapterSolveBundle, float)->Unit(benchmark::kMillisecond);
BENCHMARK(ceresAdapterSolve)->Unit(benchmark::kMillisecond);

}  // namespace
