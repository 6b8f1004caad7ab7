// The EKF odometry session on the pre-rendered stereo sequence (752 x 480,
// 20 Hz, 200 Hz IMU, along the EuRoC V1 motion), fed by the synchronisers on
// one thread. Per frame: the IMU propagation (every IMU-only sample, and the
// frame sample up to the frame stage), the tracker (frame stage start to the
// tracker's track hand-out), the visual update with the trail and output
// (up to the motion hook after the output), and the rest. Counters: ms per
// frame of each stage, heap allocations per frame outside the tracker and in
// total. The first 100 frames warm up (initialisation, trail filling).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../tests/odometry/session/session_driver.hpp"
#include "odometry/debug_publisher.hpp"
#include "support/allocation_counter.hpp"
#include "support/data_sets.hpp"
#include "tracker/tracking/debug_api.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Marks the stage boundaries of a frame: frame stage start, tracks handed
// out, motion published after the output.
struct StageClock : odometry::DebugPublisher, odometry::DebugAPI {
  StageClock() : odometry::DebugAPI(this) {}
  void publishFrame(double, const odometry::VioAdapter &, const tracker::FrameSet &,
                    std::shared_ptr<const vps::AltitudeService>) override {
    frameStart = Clock::now();
    frameStartAllocations = quorvex_bench::heapAllocationCount();
  }
  void publishTracks(const std::vector<tracker::Feature> &) override {
    tracked = Clock::now();
    trackedAllocations = quorvex_bench::heapAllocationCount();
  }
  void publishMotion(const Eigen::Vector3f &, const Eigen::Vector3f &) override {
    updated = Clock::now();
    updatedAllocations = quorvex_bench::heapAllocationCount();
  }
  Clock::time_point frameStart, tracked, updated;
  std::int64_t frameStartAllocations = 0, trackedAllocations = 0, updatedAllocations = 0;
};

struct Totals {
  double propagation = 0, tracker = 0, visual = 0, rest = 0;
  std::int64_t allocations = 0, trackerAllocations = 0;
  std::int64_t propagationAllocations = 0, visualAllocations = 0;
  int frames = 0;
};

// The frame sets rendered once and replayed from memory, so that rendering
// stays out of the measurement.
class PrerenderedSequence {
 public:
  explicit PrerenderedSequence(const synthetic::SequenceConfig &config)
      : sequence_(synthetic::Sequence::create(config)) {
    for (int i = 0; i < sequence_->frameCount(); ++i) {
      frames_.push_back(sequence_->renderFrameSet(i));
    }
  }
  const synthetic::Sequence &sequence() const { return *sequence_; }
  const std::vector<std::shared_ptr<const synthetic::FrameSet>> &frames() const { return frames_; }

 private:
  std::unique_ptr<synthetic::Sequence> sequence_;
  std::vector<std::shared_ptr<const synthetic::FrameSet>> frames_;
};

void BM_EkfSessionPerFrame(benchmark::State &state) {
  quorvex_bench::requireDataSet("euroc-v1-01-motion");
  synthetic::SequenceConfig config;
  config.dataDir = quorvex_bench::dataDir();
  config.duration = 20.0;
  const PrerenderedSequence prerendered(config);
  const synthetic::Sequence &sequence = prerendered.sequence();
  constexpr int WARM_UP_FRAMES = 100;

  Totals totals;
  for (auto _ : state) {
    odometry::Parameters parameters;
    parameters.tracker.sendTracksToDebugApi = true;
    StageClock clock;
    session_driver::Driver driver(sequence, parameters,
                                  odometry::EkfBackEnd::create(parameters, nullptr, nullptr));
    driver.backEnd().connectDebugAPI(clock);

    Clock::time_point start;
    std::int64_t startAllocations = 0;
    driver.setHook([&](odometry::SyncedSample &sample, bool before) {
      const Clock::time_point now = Clock::now();
      const std::int64_t allocations = quorvex_bench::heapAllocationCount();
      if (before) {
        start = now;
        startAllocations = allocations;
        clock.frameStart = clock.tracked = clock.updated = Clock::time_point();
        clock.frameStartAllocations = clock.trackedAllocations = clock.updatedAllocations = 0;
        return;
      }
      const bool measured = driver.frameSamples() > WARM_UP_FRAMES;
      if (!measured) return;
      if (!sample.frameSet || clock.frameStart == Clock::time_point()) {
        totals.propagation += seconds(start, now);
        totals.allocations += allocations - startAllocations;
        totals.propagationAllocations += allocations - startAllocations;
        return;
      }
      ++totals.frames;
      totals.propagation += seconds(start, clock.frameStart);
      const Clock::time_point tracked =
          clock.tracked == Clock::time_point() ? clock.frameStart : clock.tracked;
      const Clock::time_point updated =
          clock.updated == Clock::time_point() ? tracked : clock.updated;
      totals.tracker += seconds(clock.frameStart, tracked);
      totals.visual += seconds(tracked, updated);
      totals.rest += seconds(updated, now);
      const std::int64_t trackerAllocations =
          clock.trackedAllocations > 0 ? clock.trackedAllocations - clock.frameStartAllocations : 0;
      totals.trackerAllocations += trackerAllocations;
      totals.propagationAllocations += clock.frameStartAllocations - startAllocations;
      if (clock.updatedAllocations > 0 && clock.trackedAllocations > 0) {
        totals.visualAllocations += clock.updatedAllocations - clock.trackedAllocations;
      }
      totals.allocations += allocations - startAllocations - trackerAllocations;
    });

    driver.run(-1, &prerendered.frames());
    benchmark::DoNotOptimize(driver.outputs().data());
  }
  const double frames = totals.frames > 0 ? totals.frames : 1;
  state.counters["frames"] = totals.frames;
  state.counters["ms_propagation"] = 1e3 * totals.propagation / frames;
  state.counters["ms_tracker"] = 1e3 * totals.tracker / frames;
  state.counters["ms_visual_update"] = 1e3 * totals.visual / frames;
  state.counters["ms_rest"] = 1e3 * totals.rest / frames;
  state.counters["ms_without_tracker"] =
      1e3 * (totals.propagation + totals.visual + totals.rest) / frames;
  state.counters["allocs_outside_tracker"] = static_cast<double>(totals.allocations) / frames;
  state.counters["allocs_propagation"] =
      static_cast<double>(totals.propagationAllocations) / frames;
  state.counters["allocs_visual_update"] = static_cast<double>(totals.visualAllocations) / frames;
  state.counters["allocs_tracker"] = static_cast<double>(totals.trackerAllocations) / frames;
}
BENCHMARK(BM_EkfSessionPerFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
