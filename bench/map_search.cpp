// Map search and the map file on a map of 200 key frames and 20,000 map
// points, about 300 observations per key frame (each map point seen by three
// consecutive key frames), with 32-byte descriptors and small clouds:
// covisible key frames and second-neighbour map points of the newest key
// frame (counter: heap allocations per call, 0 once warm), and a save and a
// load of the whole map through a file (counter: file size).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_search.hpp"
#include "support/allocation_counter.hpp"

namespace {

constexpr int32_t KEY_FRAMES = 200;
constexpr int32_t MAP_POINTS = 20000;
constexpr int32_t SPAN = 3;
constexpr std::size_t DESCRIPTOR_LENGTH = 32;

std::unique_ptr<slam::Map> makeMap() {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 320, 240};
  map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
  for (int32_t k = 1; k <= KEY_FRAMES; ++k) {
    slam::KeyFrame &kf = map->addKeyFrame(k);
    kf.time = 0.1 * k;
    kf.pose.translation = Eigen::Vector3d(0.2 * k, 0, 0);
    if (k > 1) {
      map->setPreviousKeyFrame(k, k - 1);
      map->addKeyFrameLink(k - 1, k).kind = slam::KeyFrameLink::ODOMETRY;
    }
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < 100; ++i) cloud->points.emplace_back(i, 0.5f * i, 2.0f);
    kf.pointCloud = cloud;
  }
  // Map point m is born at key frame 1 + m / 100 and seen by it and the next
  // two (fewer at the end of the run).
  std::vector<std::uint8_t> bytes(DESCRIPTOR_LENGTH);
  for (int32_t m = 0; m < MAP_POINTS; ++m) {
    const int32_t id = m + 1;
    map->addMapPoint(id).position = Eigen::Vector3d(0.01 * m, 1, 3);
    for (std::size_t i = 0; i < DESCRIPTOR_LENGTH; ++i) bytes[i] = static_cast<std::uint8_t>(m + i);
    map->addDescriptor(id, slam::DescriptorObservationBase(), bytes.data(), bytes.size());
    const int32_t born = 1 + m * KEY_FRAMES / MAP_POINTS;
    for (int32_t k = born; k < born + SPAN && k <= KEY_FRAMES; ++k) {
      slam::MapPointObservation &o = map->addObservation(k, id);
      o.depth = 3.0f;
      o.keyPoints.push_back({0, 100.0f + m % 500, 200.0f});
    }
  }
  return map;
}

const slam::Map &sharedMap() {
  static const std::unique_ptr<slam::Map> map = makeMap();
  return *map;
}

void reportAllocations(benchmark::State &state, std::int64_t before) {
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(quorvex_bench::heapAllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}

void BM_ForEachCovisibleKeyFrame(benchmark::State &state) {
  const slam::Map &map = sharedMap();
  const auto search = slam::createMapSearch();
  int64_t visited = 0;
  auto count = [&visited](int32_t) { ++visited; };
  search->forEachCovisibleKeyFrame(map, KEY_FRAMES, count, 1);  // warm up
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    search->forEachCovisibleKeyFrame(map, KEY_FRAMES, count, 1);
  }
  reportAllocations(state, before);
  benchmark::DoNotOptimize(visited);
}
BENCHMARK(BM_ForEachCovisibleKeyFrame)->Unit(benchmark::kMicrosecond);

void BM_FindSecondNeighborMapPoints(benchmark::State &state) {
  const slam::Map &map = sharedMap();
  const auto search = slam::createMapSearch();
  const slam::KeyFrame &newest = map.keyFrame(KEY_FRAMES);
  int64_t reported = 0;
  auto count = [&reported](int32_t) { ++reported; };
  search->findSecondNeighborMapPoints(map, newest, count, true, 1);  // warm up
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    search->findSecondNeighborMapPoints(map, newest, count, true, 1);
  }
  reportAllocations(state, before);
  state.counters["reported"] =
      benchmark::Counter(static_cast<double>(reported), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FindSecondNeighborMapPoints)->Unit(benchmark::kMicrosecond);

std::string mapPath() { return "/tmp/quorvex-bench-map-" + std::to_string(::getpid()) + ".bin"; }

void BM_SaveMap(benchmark::State &state) {
  const slam::Map &map = sharedMap();
  const std::string path = mapPath();
  for (auto _ : state) slam::saveMap(map, path);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  state.counters["fileBytes"] = static_cast<double>(in.tellg());
  std::remove(path.c_str());
}
BENCHMARK(BM_SaveMap)->Unit(benchmark::kMillisecond);

void BM_LoadMap(benchmark::State &state) {
  const std::string path = mapPath();
  slam::saveMap(sharedMap(), path);
  auto map = slam::createMap();
  for (auto _ : state) slam::loadMap(*map, path, false);
  state.counters["keyFrames"] = static_cast<double>(map->keyFrameCount());
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadMap)->Unit(benchmark::kMillisecond);

}  // namespace
