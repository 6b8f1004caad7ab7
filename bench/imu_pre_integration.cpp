// IMU pre-integration: one integrate() per 200 Hz sample, forming the
// recovered factor of an interval, and one merge of two recovered factors.
// The "allocs" counter is the number of heap allocations per call.
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <cmath>
#include <vector>

#include <Eigen/Geometry>

#include "aft/imu/imu_factor_merger.hpp"
#include "aft/imu/imu_pre_integrator.hpp"
#include "parameters/parameters.hpp"
#include "slam/residuals/residual_weights.hpp"

namespace {

// Sample spacing in seconds. It sets the times at which the signal is generated and is also the
// step handed to integrate, so both follow a change here. Twenty samples cover 0.1 s.
constexpr double kDt = 0.005;

// Sample i depends on i alone, so a short run is a prefix of a longer one and repeated runs get
// the same input. The offset k shifts the phase between axes. Gyroscope values stay within 0.3 of
// zero, and the third accelerometer axis swings between 9.3 and 10.3.
std::vector<slam::LinkImuSample> samples(int count) {
  std::vector<slam::LinkImuSample> result(count);
  for (int i = 0; i < count; ++i) {
    const double t = i * kDt;
    for (int k = 0; k < 3; ++k) {
      result[i].gyroscope[k] = static_cast<float>(0.3 * std::sin(t + k));
      result[i].accelerometer[k] =
          static_cast<float>((k == 2 ? 9.8 : 0.0) + 0.5 * std::cos(2 * t + k));
    }
  }
  return result;
}

util::SE3d startPose() {
  util::SE3d pose;
  pose.translation = Eigen::Vector3d(1, 2, 3);
  // Eigen's constructor takes w first. The four numbers have a norm of sqrt(0.95), about 0.975, so
  // they need normalizing to represent a rotation.
  pose.rotation = Eigen::Quaterniond(0.9, 0.1, -0.2, 0.3).normalized();
  return pose;
}

slam::VelocityBias startVelocityBias() {
  slam::VelocityBias vb;
  vb << 0.5, -0.2, 0.1, 0.01, -0.01, 0.02, 0.03, 0.02, -0.01;
  return vb;
}

void integrate(benchmark::State &state) {
  const odometry::Parameters parameters;
  auto integrator = aft::createImuPreIntegrator(slam::ResidualWeights(parameters));
  const auto imu = samples(1000);
  integrator->reset(startPose(), startVelocityBias());
  std::size_t i = 0;
  // Read after the set-up, so that the sample vector and the first reset stay out of the count.
  // Pausing the timer below stops the clock, not this counter.
  const auto before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    // Restart before the numbers grow far beyond an interval's.
    if (i == imu.size()) {
      state.PauseTiming();
      integrator->reset(startPose(), startVelocityBias());
      // The index must restart with the integrator, or the next read would run past the 1,000
      // samples.
      i = 0;
      state.ResumeTiming();
    }
    integrator->integrate(kDt, imu[i++]);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(quorvex_bench::heapAllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(integrate);

// The interval of one key frame at 200 Hz and 10 Hz key frames.
void recoveredFactor(benchmark::State &state) {
  const odometry::Parameters parameters;
  auto integrator = aft::createImuPreIntegrator(slam::ResidualWeights(parameters));
  integrator->reset(startPose(), startVelocityBias());
  for (const auto &s : samples(20)) integrator->integrate(kDt, s);
  aft::NonLinearRecoveredImuFactor factor;
  const auto before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    // Integration is finished before the loop, so the time covers only forming the factor, from
    // the same 20 samples in each round.
    integrator->recoveredFactor(factor);
    benchmark::DoNotOptimize(factor.featureMatrix.data());
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(quorvex_bench::heapAllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(recoveredFactor);

void mergeRecovered(benchmark::State &state) {
  const odometry::Parameters parameters;
  auto integrator = aft::createImuPreIntegrator(slam::ResidualWeights(parameters));
  util::SE3d poses[3];
  slam::VelocityBias vbs[3];
  poses[0] = startPose();
  vbs[0] = startVelocityBias();
  aft::NonLinearRecoveredImuFactor factors[2];
  const auto imu = samples(40);
  for (int k = 0; k < 2; ++k) {
    integrator->reset(poses[k], vbs[k]);
    // Round 0 takes samples 0 to 19 and round 1 takes 20 to 39, so the signal continues across the
    // boundary.
    for (int i = 0; i < 20; ++i) integrator->integrate(kDt, imu[20 * k + i]);
    integrator->recoveredFactor(factors[k]);
    // The predicted end state is where the next round's reset starts, which chains the two
    // intervals. The last round fills entry 2, the end state of the merged interval.
    integrator->predict(poses[k + 1], vbs[k + 1]);
  }
  // The input holds addresses of the local factors, poses and velocity-bias vectors, so these must
  // stay alive and in place for as long as merges run.
  const aft::ImuFactorMergeInput<aft::NonLinearRecoveredImuFactor> input{
      &factors[0],   &factors[1],   &poses[0],     &poses[1], &poses[2],
      vbs[0].data(), vbs[1].data(), vbs[2].data(), 0.2f};
  auto merger = aft::createImuFactorMerger();
  aft::NonLinearRecoveredImuFactor out;
  merger->merge(input, out);  // the QR system grows to its size once
  const auto before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    // A refused merge marks the benchmark as failed, so its time is not taken for that of a real
    // merge.
    if (!merger->merge(input, out)) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(out.featureMatrix.data());
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(quorvex_bench::heapAllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(mergeRecovered);

}  // namespace
