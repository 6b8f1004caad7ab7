// ICP refinement of the odometry step: refineVioTransform of a new key frame
// against the chain of the ten key frames before it, each with a 5,000-point
// cloud (with normals) of a furnished room, octree cells of 0.1 m, the cloud
// cache warm. The second benchmark runs the same with the performance
// inspector, which writes per-module times (the kd-tree builds are "matcher
// init") and the iteration count to standard error at exit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/icp/icp.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"

namespace {

constexpr int KEY_FRAMES = 11;
constexpr int POINTS = 5000;

struct Rectangle {
  Eigen::Vector3f origin, u, v, n;
};

// A 6 x 5 x 3 m room with two boxes.
std::vector<Rectangle> room() {
  std::vector<Rectangle> s = {
      {{0, 0, 0}, {6, 0, 0}, {0, 5, 0}, {0, 0, 1}}, {{0, 0, 3}, {6, 0, 0}, {0, 5, 0}, {0, 0, -1}},
      {{0, 0, 0}, {6, 0, 0}, {0, 0, 3}, {0, 1, 0}}, {{0, 5, 0}, {6, 0, 0}, {0, 0, 3}, {0, -1, 0}},
      {{0, 0, 0}, {0, 5, 0}, {0, 0, 3}, {1, 0, 0}}, {{6, 0, 0}, {0, 5, 0}, {0, 0, 3}, {-1, 0, 0}},
  };
  auto box = [&](Eigen::Vector3f low, Eigen::Vector3f size) {
    const Eigen::Vector3f x(size.x(), 0, 0), y(0, size.y(), 0), z(0, 0, size.z());
    s.push_back({low + z, x, y, {0, 0, 1}});
    s.push_back({low, x, z, {0, -1, 0}});
    s.push_back({low + y, x, z, {0, 1, 0}});
    s.push_back({low, y, z, {-1, 0, 0}});
    s.push_back({low + x, y, z, {1, 0, 0}});
  };
  box({1.0f, 1.0f, 0.0f}, {1.0f, 0.6f, 0.8f});
  box({4.0f, 3.0f, 0.0f}, {0.7f, 1.2f, 1.4f});
  return s;
}

// POINTS points of the room within 4 m of the pose, with 2 mm noise, in the
// pose's coordinates.
std::shared_ptr<util::PointCloud> cloudAt(const util::SE3d &pose, unsigned seed) {
  const std::vector<Rectangle> surfaces = room();
  std::vector<float> areas;
  for (const Rectangle &r : surfaces) areas.push_back(r.u.cross(r.v).norm());
  std::mt19937 rng(seed);
  std::discrete_distribution<int> pick(areas.begin(), areas.end());
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  const Eigen::Matrix3f toLocal = pose.rotationMatrix().transpose().cast<float>();
  const Eigen::Vector3f centre = pose.translation.cast<float>();
  auto cloud = std::make_shared<util::PointCloud>();
  while (static_cast<int>(cloud->points.size()) < POINTS) {
    const Rectangle &r = surfaces[static_cast<std::size_t>(pick(rng))];
    Eigen::Vector3f p = r.origin + unit(rng) * r.u + unit(rng) * r.v;
    if ((p - centre).norm() > 4.0f) continue;
    p += Eigen::Vector3f(noise(rng), noise(rng), noise(rng));
    cloud->points.push_back(toLocal * (p - centre));
    cloud->normals.push_back(toLocal * r.n);
    cloud->centroid += cloud->points.back() / static_cast<float>(POINTS);
  }
  return cloud;
}

util::SE3d poseAt(int i) {
  return util::SE3d(Eigen::Vector3d(1.5 + 0.25 * i, 1.8 + 0.1 * i, 1.4),
                    Eigen::Quaterniond(Eigen::AngleAxisd(0.1 * i, Eigen::Vector3d::UnitZ())));
}

std::unique_ptr<slam::Map> makeMap() {
  auto map = slam::createMap();
  for (int i = 0; i < KEY_FRAMES; ++i) {
    slam::KeyFrame &kf = map->addKeyFrame(i + 1);
    kf.time = i;
    kf.pose = poseAt(i);
    kf.pointCloud = cloudAt(kf.pose, 100 + static_cast<unsigned>(i));
    if (i > 0) {
      map->setPreviousKeyFrame(i + 1, i);
      map->addKeyFrameLink(i, i + 1).kind = slam::KeyFrameLink::ODOMETRY;
    }
  }
  // Odometry drift on the newest key frame: 3 cm and 0.6 degrees of yaw.
  slam::KeyFrame &newest = map->keyFrame(KEY_FRAMES);
  newest.pose = newest.pose *
                util::SE3d(Eigen::Vector3d(0.03, -0.01, 0.005),
                           Eigen::Quaterniond(Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitZ())));
  for (int i = 1; i < KEY_FRAMES; ++i)
    map->keyFrameLink(i, i + 1).pose = map->keyFrame(i + 1).pose.inverse() * map->keyFrame(i).pose;
  return map;
}

void run(benchmark::State &state, bool inspect) {
  const auto map = makeMap();
  const auto search = slam::createMapSearch();
  odometry::ParametersSlam parameters;
  parameters.icpPerformanceDump = inspect;
  auto icp = slam::createICP(parameters, *search);
  const slam::KeyFrame &first = map->keyFrame(KEY_FRAMES - 1);
  const slam::KeyFrame &second = map->keyFrame(KEY_FRAMES);
  // Warm the cloud cache.
  if (!icp->refineVioTransform(*map, first, second).success)
    state.SkipWithError("registration refused");
  for (auto _ : state) benchmark::DoNotOptimize(icp->refineVioTransform(*map, first, second));
}

void BM_RefineVioTransform(benchmark::State &state) { run(state, false); }
void BM_RefineVioTransformInspected(benchmark::State &state) { run(state, true); }

BENCHMARK(BM_RefineVioTransform)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefineVioTransformInspected)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
