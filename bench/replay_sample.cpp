// The replay of the bundled sample recording (the synthetic EuRoC V1 stretch,
// 752 x 480 stereo at 20 Hz, 200 Hz IMU, made on first use in the system's
// temporary folder) on one core: the process is pinned to the first CPU it
// may use, the replay queue runs its jobs on the replaying thread and the
// engine has no "vio" thread. "Replay" hands every record to the engine;
// "DryRun" only reads, decodes, filters and paces. Counters: frames per
// second, ms per frame, heap allocations per frame (the reader's JSON parsing
// included) and, for the full replay, the ATE after position-and-yaw
// alignment.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/allocation_counter.hpp"
#include "support/data_sets.hpp"
#include "synthetic/sample.hpp"
#include "tools/common/evaluation.hpp"
#include "tools/common/replay_run.hpp"

namespace {

std::string sampleFolder() {
  static const std::string folder = [] {
    quorvex_bench::requireDataSet("euroc-v1-01-start");
    const std::string path =
        (std::filesystem::temp_directory_path() / "quorvex-bench-replay-sample").string();
    synthetic::ensureSampleRecording(path, synthetic::sampleSequenceConfig(12.0));
    return path;
  }();
  return folder;
}

void pinToOneCore() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof(one), &one);
    return;
  }
}

void runReplay(benchmark::State &state, bool feedEngine) {
  const std::string folder = sampleFolder();
  pinToOneCore();
  tools::ReplayRunOptions options;
  options.feedEngine = feedEngine;
  options.configurationYaml = "replayQueueLength: 0\nopenCvThreads: 1\n";
  tools::ReplayRun run;
  std::int64_t allocations = 0;
  for (auto _ : state) {
    const std::int64_t before = quorvex_bench::heapAllocationCount();
    run = tools::replayRecording(folder, options);
    allocations = quorvex_bench::heapAllocationCount() - before;
  }
  const double frames = static_cast<double>(run.frames);
  state.counters["frames"] = frames;
  state.counters["fps"] = frames / run.wallSeconds;
  state.counters["ms_per_frame"] = 1000.0 * run.wallSeconds / frames;
  state.counters["allocations_per_frame"] = static_cast<double>(allocations) / frames;
  if (feedEngine && run.estimate.size() >= 3) {
    // In millimetres: the benchmark table prints small values with SI prefixes,
    // and "3.1m" (milli) read as metres once.
    state.counters["ate_mm"] = 1000.0 * tools::absoluteTrajectoryError(
                                            run.estimate, run.truth, tools::Alignment::POSITION_YAW)
                                            .translation.rms;
  }
}

void Replay(benchmark::State &state) { runReplay(state, true); }
void DryRun(benchmark::State &state) { runReplay(state, false); }

BENCHMARK(Replay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DryRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
