// A full dense reconstruction: key frames of 5,000 points each (a sphere and a
// box in a room, 5 cm cells), untextured and textured, rebuilt by repeated
// calls on the same input as the background service does. Reports time per
// key frame, the split by stage and the heap allocations per repeated call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../tests/reconstruction/key_frame_scenes.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "support/allocation_counter.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"

namespace {

using namespace key_frame_scenes;

constexpr const char *STAGES[] = {"samples",   "tree",       "field",          "extraction",
                                  "smoothing", "attributes", "view selection", "faces", "texture copy"};

Rgb paint(const Vector3f &p) {
  return {static_cast<uint8_t>(128 + 100 * std::sin(4 * p.x())),
          static_cast<uint8_t>(128 + 100 * std::sin(4 * p.y())),
          static_cast<uint8_t>(128 + 100 * std::sin(4 * p.z()))};
}

// Cameras on a circle inside a 6 x 6 x 3 m room around a sphere and a box;
// 100 x 50 pixels, so every key frame's cloud holds 5,000 points.
std::vector<quorvex::mapping::KeyFrame> keyFrames(int count) {
  const auto shape = sample_scenes::scene(
      {sample_scenes::room(Vector3f(0, 0, 0.5f), Vector3f(3, 3, 1.5f)),
       sample_scenes::sphere(Vector3f(0, 0, 0), 0.5f),
       sample_scenes::box(Vector3f(0.9f, 0, -0.6f), Vector3f(0.3f, 0.3f, 0.4f))});
  const PinholeRig rig{100, 50, 60.0};
  std::vector<quorvex::mapping::KeyFrame> list;
  const auto poses = ring(count, 1.8f, 0.4f, Vector3f(0, 0, 0));
  for (int i = 0; i < count; ++i) {
    KeyFrameSpec spec;
    spec.id = i + 1;
    spec.primary = poses[static_cast<std::size_t>(i)];
    spec.color = true;
    spec.colorPose = offsetPose(spec.primary, Vector3f(0.05f, 0, 0));
    list.push_back(makeKeyFrame(shape, spec, rig, paint));
  }
  return list;
}

void BM_Integrate(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  odometry::ParametersSlam parameters;
  parameters.reconstructionTexturing = state.range(1) != 0;
  const auto input = keyFrames(count);
  auto engine = reconstruction::SyncReconstruction::create(parameters);
  reconstruction::Mesh mesh;
  // The first call registers the images and sizes every buffer.
  engine->integrate(input, mesh);

  auto &slot = util::statisticsSlot(util::StatisticsSlot::RECONSTRUCTION);
  slot = std::make_unique<util::Statistics>("Reconstruction", false);
  const int64_t allocations = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    engine->integrate(input, mesh);
    benchmark::DoNotOptimize(mesh.faces.data());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["allocations/call"] =
      static_cast<double>(quorvex_bench::heapAllocationCount() - allocations) / iterations;
  for (const char *stage : STAGES) {
    if (const auto m = slot->measurement(stage)) {
      state.counters[std::string("ms ") + stage] = m->sum / m->count;
    }
  }
  slot.reset();
  state.counters["s/keyframe"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["faces"] = static_cast<double>(mesh.faces.size());
  state.counters["texture side"] = static_cast<double>(mesh.texture.cols);
}
BENCHMARK(BM_Integrate)
    ->ArgNames({"keyFrames", "textured"})
    ->Args({5, 0})
    ->Args({10, 0})
    ->Args({20, 0})
    ->Args({5, 1})
    ->Args({10, 1})
    ->Args({20, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
