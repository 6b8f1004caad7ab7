// Bundle adjustment on a synthetic map of 30 key frames and 3,000 map points
// with 150 observations per key frame (map points seen by one or two
// consecutive key frames, alternately), key frames and map points disturbed
// by a few centimetres; default settings (window 4, up to 6 fixed key frames,
// at most 600 map points, 5 iterations, Ceres). Every iteration starts from
// the same disturbed map (restored in place, untimed). Counters: heap
// allocations per call, map points of the slice.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../tests/slam/optimization/bundle_adjustment_scene.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "support/allocation_counter.hpp"

namespace {

struct DisturbedMap {
  std::unique_ptr<slam::Map> map;
  std::vector<util::SE3d> poses;
  std::vector<std::pair<int32_t, Eigen::Vector3d>> points;

  DisturbedMap() {
    ba_scene::Options options;
    options.keyFrames = 30;
    options.mapPoints = 3000;
    options.span = 2;
    options.spanOdd = 1;
    map = ba_scene::makeScene(options);
    ba_scene::disturb(*map, 0.03, 0.03, 17);
    for (const auto &entry : map->keyFrames()) poses.push_back(entry.second.pose);
    for (const auto &entry : map->mapPoints()) points.emplace_back(entry.first, entry.second.position);
  }

  // Back to the disturbed values without allocating (a map point the
  // clean-up removed stays removed).
  void restore() {
    std::size_t i = 0;
    for (auto &entry : map->keyFrames()) entry.second.pose = poses[i++];
    for (const auto &[id, position] : points) {
      if (map->hasMapPoint(id)) map->mapPoint(id).position = position;
    }
  }
};

void reportAllocations(benchmark::State &state, std::int64_t before) {
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(quorvex_bench::heapAllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}

void countSlice(benchmark::State &state, const slam::BundleAdjuster &adjuster, int32_t points) {
  int64_t inSlice = 0;
  for (int32_t m = 1; m <= points; ++m) inSlice += adjuster.wasMapPointInSlice(m) ? 1 : 0;
  state.counters["sliceMapPoints"] = static_cast<double>(inSlice);
}

void BM_LocalBundleAdjustment(benchmark::State &state) {
  odometry::Parameters parameters;
  parameters.slam.bundleAdjustEachKeyframe = true;
  DisturbedMap scene;
  auto adjuster = slam::createBundleAdjuster(parameters);
  // Ranks like the drivers' priority: observers and key points in the slice.
  const slam::BundleAdjuster::Scorer score = [](int32_t id, const slam::MapSlice::Builder &b) {
    const slam::MapSlice::Builder::ObservationStats stats = b.observationStats(id);
    return static_cast<float>(10000 * stats.maxKeyPoints + 10 * stats.observerCount);
  };
  adjuster->localBundleAdjustment(*scene.map, -1, score);  // warm up
  scene.restore();
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(adjuster->localBundleAdjustment(*scene.map, -1, score));
    state.PauseTiming();
    scene.restore();
    state.ResumeTiming();
  }
  reportAllocations(state, before);
  countSlice(state, *adjuster, 3000);
}
BENCHMARK(BM_LocalBundleAdjustment)->Unit(benchmark::kMillisecond);

void BM_GlobalBundleAdjustment(benchmark::State &state) {
  odometry::Parameters parameters;
  DisturbedMap scene;
  auto adjuster = slam::createBundleAdjuster(parameters);
  adjuster->globalBundleAdjustment(*scene.map);  // warm up
  scene.restore();
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(adjuster->globalBundleAdjustment(*scene.map));
    state.PauseTiming();
    scene.restore();
    state.ResumeTiming();
  }
  reportAllocations(state, before);
  countSlice(state, *adjuster, 3000);
}
BENCHMARK(BM_GlobalBundleAdjustment)->Unit(benchmark::kMillisecond);

}  // namespace
