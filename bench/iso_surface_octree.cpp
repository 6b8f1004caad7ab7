// Iso-surface octree: refinement and extraction of a sphere's signed-distance
// field, refined wherever the surface may cross a cell, at maxDepth 6 to 8.
#include <benchmark/benchmark.h>

#include <cmath>

#include "reconstruction/isosurface/iso_surface_octree.hpp"

namespace {

using reconstruction::isoSurfaceOctree::Octree;
using reconstruction::isoSurfaceOctree::Surface;
using reconstruction::isoSurfaceOctree::Vec3;

// Supplies the field to Octree::build: context gives the root cube and depth limit, visitNode
// decides whether a cell can matter, and findVertex gives the field value at a position.
class SphereTraverser : public Octree<float>::Traverser {
 public:
  explicit SphereTraverser(int maxDepth) {
    context_.center = {0.0f, 0.0f, 0.0f};
    // The sphere reaches at most 0.7 + 0.0311 = 0.7311 along an axis, so it fits inside a cube of
    // this width around the origin.
    context_.width = 2.0f;
    context_.maxDepth = maxDepth;
  }
  const Octree<float>::Context &context() override { return context_; }
  bool visitNode(const Octree<float>::NodeBox &box, const std::array<float, 8> &) override {
    const float h = box.size * 0.5f;
    const Vec3 centre = {box.minCorner[0] + h, box.minCorner[1] + h, box.minCorner[2] + h};
    // The distance changes by at most the length moved, and no point of the cell is further from
    // its centre than h times sqrt(3). A larger value at the centre therefore rules the surface
    // out. For size 0.5, h is 0.25 and the limit about 0.433. The factor is rounded up, so no
    // crossed cell is lost.
    return std::fabs(distance(centre)) <= h * 1.7321f;
  }
  float findVertex(const Vec3 &position) override { return distance(position); }

 private:
  // Negative inside the sphere, zero on it and positive outside. The centre lies slightly off the
  // origin.
  static float distance(const Vec3 &p) {
    const float x = p[0] - 0.0123f, y = p[1] + 0.0217f, z = p[2] - 0.0311f;
    return std::sqrt(x * x + y * y + z * z) - 0.7f;
  }
  Octree<float>::Context context_;
};

void BM_IsoSurfaceSphere(benchmark::State &state) {
  SphereTraverser traverser(static_cast<int>(state.range(0)));
  Surface surface;
  for (auto _ : state) {
    Octree<float>::build(traverser, surface);
    benchmark::DoNotOptimize(surface.triangles.data());
  }
  state.counters["triangles"] = static_cast<double>(surface.triangles.size());
  state.counters["vertices"] = static_cast<double>(surface.vertices.size());
}
BENCHMARK(BM_IsoSurfaceSphere)->Arg(6)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
