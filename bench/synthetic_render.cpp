// Rendering of synthetic EuRoC-like stereo frames on one core: one 752 x 480
// stereo pair (the truth pose, both cameras, pixel noise), and a whole 20 s
// sequence walked as a test walks it (IMU samples and 401 frame sets).
#include <benchmark/benchmark.h>

#include <memory>

#include "synthetic/sequence.hpp"

namespace {

std::unique_ptr<synthetic::Sequence> makeSequence(benchmark::State &state, double duration) {
  synthetic::SequenceConfig config;
  // $QUORVEX_DATA_DIR, else the configured data folder.
  config.dataDir = synthetic::defaultDataDir();
  config.duration = duration;
  try {
    return synthetic::Sequence::create(config);
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

void BM_RenderStereoPair(benchmark::State &state) {
  const auto sequence = makeSequence(state, 20.0);
  if (!sequence) return;
  int index = 0;
  for (auto _ : state) {
    const auto set = sequence->renderFrameSet(index);
    benchmark::DoNotOptimize(set->images[1].data);
    index = (index + 37) % sequence->frameCount();
  }
  state.counters["pixels"] = benchmark::Counter(2.0 * 752 * 480, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderStereoPair)->Unit(benchmark::kMillisecond);

void BM_RenderTwentySecondSequence(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto sequence = makeSequence(state, 20.0);
    if (!sequence) return;
    state.ResumeTiming();
    synthetic::Sequence::Cursor cursor = sequence->events();
    synthetic::Event event;
    int frames = 0;
    while (cursor.next(event)) frames += event.frames ? 1 : 0;
    state.counters["frame sets"] = frames;
  }
}
BENCHMARK(BM_RenderTwentySecondSequence)->Unit(benchmark::kSecond)->Iterations(2);

// Building a sequence once the process holds the room and the cameras' ray
// tables (the first sequence builds them, about 0.4 s): trajectory, IMU
// samples and the free-space check.
void BM_CreateSequence(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(makeSequence(state, 20.0).get());
}
BENCHMARK(BM_CreateSequence)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
