// Signed-distance field of the dense reconstruction over samples of a sphere
// of radius 1 m seen from 2 m: point index build, tree growth and closure,
// sample integration, the nearest-sample search, and the whole field with
// surface extraction.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "parameters/parameters.hpp"
#include "reconstruction/isosurface/iso_surface_octree.hpp"
#include "reconstruction/samples/point_index.hpp"
#include "reconstruction/samples/sample_octree.hpp"

namespace {

using Eigen::Vector3f;
using reconstruction::PointIndex;
using reconstruction::PointSample;
using reconstruction::SampleOctree;

// Normalising three independent Gaussian values gives directions spread evenly over the sphere.
// The fixed seed yields the same samples on each call with the same n.
std::vector<PointSample> sphereSamples(size_t n) {
  std::mt19937 random(1);
  std::normal_distribution<float> gauss;
  std::vector<PointSample> samples(n);
  for (PointSample &s : samples) {
    const Vector3f outward = Vector3f(gauss(random), gauss(random), gauss(random)).normalized();
    // The camera sits on the same ray at radius 3, so the distance comes out as 3 - 1 = 2. The
    // view direction and the normal both point inwards, away from the camera.
    const Vector3f camera = 3.0f * outward;
    s.position = outward;
    s.viewDirection = -outward;
    s.normal = -outward;
    s.distance = (s.position - camera).norm();
  }
  return samples;
}

void BM_PointIndexBuild(benchmark::State &state) {
  const auto samples = sphereSamples(static_cast<size_t>(state.range(0)));
  PointIndex index;
  for (auto _ : state) {
    index.build(samples, true);
    benchmark::DoNotOptimize(index.keys().data());
  }
  // Reports points per second: each iteration indexes the whole sample set.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PointIndexBuild)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_SampleOctreeBuildAndIntegrate(benchmark::State &state) {
  const auto samples = sphereSamples(static_cast<size_t>(state.range(0)));
  odometry::ParametersSlam parameters;
  PointIndex index;
  // Built once outside the timed loop, so the result covers the tree and the integration but not
  // the index.
  index.build(samples, true);
  SampleOctree octree(parameters, index);
  std::mt19937 random(0);
  for (auto _ : state) {
    // Comes before the integration in each iteration, so samples go into a newly built tree. The
    // random generator is not reseeded and carries on from one iteration to the next.
    octree.buildTree();
    for (const PointSample &s : samples) octree.integrateSample(s, random);
    benchmark::DoNotOptimize(octree.nodes().size());
  }
  state.counters["nodes"] = static_cast<double>(octree.nodes().size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SampleOctreeBuildAndIntegrate)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_GatherCandidates(benchmark::State &state) {
  const auto samples = sphereSamples(1000000);
  PointIndex index;
  index.build(samples, true);
  std::mt19937 random(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<Vector3f> queries(1024);
  // Drawn before timing starts and projected onto the unit sphere, where the samples lie. The loop
  // cycles through the 1024 queries, so the search does not keep hitting one spot.
  for (Vector3f &q : queries) q = Vector3f(u(random), u(random), u(random)).normalized();
  size_t next = 0;
  for (auto _ : state) {
    index.gatherCandidates(queries[next++ % queries.size()], 50, 0.1f, 0.0125f);
    benchmark::DoNotOptimize(index.candidates().data());
  }
}
BENCHMARK(BM_GatherCandidates);

void BM_FieldAndSurface(benchmark::State &state) {
  const auto samples = sphereSamples(200000);
  odometry::ParametersSlam parameters;
  PointIndex index;
  // Constructed while the index is still empty; the loop fills the index before buildTree uses it.
  SampleOctree octree(parameters, index);
  std::mt19937 random(0);
  reconstruction::isoSurfaceOctree::Surface surface;
  for (auto _ : state) {
    // Inside the loop here, so the time covers the full chain. The order matters: index, tree,
    // samples, then the surface read from the finished octree.
    index.build(samples, true);
    octree.buildTree();
    for (const PointSample &s : samples) octree.integrateSample(s, random);
    reconstruction::isoSurfaceOctree::Octree<float>::build(octree, surface);
    benchmark::DoNotOptimize(surface.triangles.data());
  }
  // Taken from the surface left by the last iteration, not summed over the run.
  state.counters["triangles"] = static_cast<double>(surface.triangles.size());
}
BENCHMARK(BM_FieldAndSurface)->Unit(benchmark::kMillisecond);

}  // namespace
