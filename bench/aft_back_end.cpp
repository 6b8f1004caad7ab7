// The factor-graph VIO back end per frame, without image tracking: the
// synthetic loop's IMU samples and feature tracks (two laps, 20 s at 20 Hz,
// noisy samples and tracks, up to 150 tracks per frame set) fed to the
// factor-graph VIO driver as the odometry session would, with the default
// window (cameraTrailLength 20) and no SLAM side. Every iteration is one
// frame: the IMU samples up to it, the key frame and its window step.
//
// Counters: the median and 95th percentile of the frame times (ms) and heap
// allocations per frame, once the window is full; the cpu_ figures are the
// same percentiles of the thread's CPU time, steadier on a loaded machine. The variants are the
// engine's own solver in double and in single precision, and Ceres. Ceres
// takes no marginal prior, which the window carries from the first culling
// on, so its variant covers the frames that fill the window (all timed).
//
// Run on one core: taskset -c 3 build/bench/bench_aft_back_end
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "aft/driver/sync_vio.hpp"
#include "odometry/output/output.hpp"
#include "parameters/parameters.hpp"
#include "synthetic/track_stream.hpp"

namespace {

const synthetic::TrackStream &stream() {
  static const synthetic::TrackStream instance([] {
    synthetic::TrackStreamConfig config;
    config.imuNoise = true;
    config.pixelNoise = 0.5;
    return config;
  }());
  return instance;
}

enum Solver { OWN_DOUBLE, OWN_FLOAT, CERES };

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

void BM_AftBackEndFrame(benchmark::State &state) {
  const synthetic::TrackStream &samples = stream();
  const auto solver = static_cast<Solver>(state.range(0));
  const std::size_t frames = static_cast<std::size_t>(state.range(1));
  const std::size_t untimed = static_cast<std::size_t>(state.range(2));
  odometry::Parameters parameters;
  // The slice limit of the mapping presets (the VIO adjustment keeps at most
  // this many map points).
  parameters.odometry.maxTriangulatedTracksPerFrame = 500;
  parameters.slam.useFactorGraphSolver = solver != CERES;
  // The VIO side's precision switch.
  parameters.slam.slamFlag609 = solver == OWN_FLOAT;

  std::unique_ptr<slam::SlamAft> vio;
  std::size_t next = 0;
  std::size_t frame = 0;
  odometry::Output output;
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  std::vector<double> times, cpuTimes;
  std::int64_t allocations = 0;
  for (auto _ : state) {
    if (!vio || frame == frames) {
      state.PauseTiming();
      vio.reset();
      vio = aft::createSyncVioWithPublishers(parameters, nullptr, nullptr);
      next = 0;
      frame = 0;
      state.ResumeTiming();
    }
    const std::int64_t allocationsBefore = quorvex_bench::heapAllocationCount();
    const double cpuStart = threadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    while (!done) {
      const std::size_t i = next++;
      if (vio->beginStep(samples.imuInput(i), position, orientation)) {
        vio->process(samples.frameInput(i), output);
        done = true;
      }
    }
    const auto end = std::chrono::steady_clock::now();
    const double cpuEnd = threadCpuMs();
    if (++frame > untimed) {
      times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      cpuTimes.push_back(cpuEnd - cpuStart);
      allocations += quorvex_bench::heapAllocationCount() - allocationsBefore;
    }
  }
  state.counters["median_ms"] = percentile(times, 0.5);
  state.counters["p95_ms"] = percentile(times, 0.95);
  state.counters["cpu_median_ms"] = percentile(cpuTimes, 0.5);
  state.counters["cpu_p95_ms"] = percentile(cpuTimes, 0.95);
  state.counters["allocations_per_frame"] =
      times.empty() ? 0.0 : static_cast<double>(allocations) / static_cast<double>(times.size());
  state.counters["timed_frames"] = static_cast<double>(times.size());
}

// (solver, frames per run, untimed first frames: the default window of 20);
// the iteration counts cover whole runs.
BENCHMARK(BM_AftBackEndFrame)
    ->Args({OWN_DOUBLE, 400, 20})
    ->Args({OWN_FLOAT, 400, 20})
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AftBackEndFrame)
    ->Args({CERES, 20, 0})
    ->Args({OWN_DOUBLE, 20, 0})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
