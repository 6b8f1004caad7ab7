// Finishing a reconstructed surface over a sphere of radius 1 m seen from
// 3 m: smoothing, vertex attributes, the UV mapper's weighting, and drawing
// faces into the texture atlas (with the heap allocations per blended face).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "parameters/parameters.hpp"
#include "reconstruction/isosurface/iso_surface_octree.hpp"
#include "reconstruction/samples/point_index.hpp"
#include "reconstruction/samples/sample_octree.hpp"
#include "reconstruction/surface/mesh_smoother.hpp"
#include "reconstruction/surface/vertex_attributes.hpp"
#include "reconstruction/texture/texture_renderer.hpp"
#include "reconstruction/texture/uv_mapper.hpp"
#include "support/allocation_counter.hpp"

namespace {

using Eigen::Vector3f;
using namespace reconstruction;

// The octree's initializer uses parameters and index, and members are constructed in declaration
// order, so both must stay declared above it.
struct SphereSurface {
  odometry::ParametersSlam parameters;
  std::vector<PointSample> samples;
  PointIndex index;
  SampleOctree octree{parameters, index};
  isoSurfaceOctree::Surface surface;

  SphereSurface() {
    std::mt19937 random(1);
    std::normal_distribution<float> gauss;
    samples.resize(200000);
    for (PointSample &s : samples) {
      // Three independent Gaussian values, once normalized, give a direction spread evenly over
      // the sphere. Being of unit length, it also serves as the position on the 1 m surface.
      const Vector3f outward = Vector3f(gauss(random), gauss(random), gauss(random)).normalized();
      s.position = outward;
      s.viewDirection = -outward;
      // The normals point into the sphere, the same way as the view direction, not towards the
      // camera.
      s.normal = -outward;
      // Maps each component from -1..1 to 0..1, so the direction (1, 0, 0) gets the colour (1,
      // 0.5, 0.5).
      s.color = (outward + Vector3f::Ones()) * 0.5f;
      // A camera 3 m from the centre is 2 m from the surface point facing it.
      s.distance = 2.0f;
    }
    index.build(samples, true);
    // buildTree receives no samples, only what the octree was given at construction, so the index
    // is filled first. The samples are then integrated before the surface is extracted.
    octree.buildTree();
    std::mt19937 offsets(0);
    for (const PointSample &s : samples) octree.integrateSample(s, offsets);
    // The sample octree itself acts as the traverser that supplies the field.
    isoSurfaceOctree::Octree<float>::build(octree, surface);
  }
};

// Built on the first call and then shared by the benchmarks that use it, which keeps the costly
// set-up to one run. The reference is mutable, so a benchmark must not alter the surface in place.
SphereSurface &sphere() {
  static SphereSurface instance;
  return instance;
}

void BM_SmoothMesh(benchmark::State &state) {
  SphereSurface &s = sphere();
  SurfaceProbe probe(s.parameters, s.index, s.octree);
  MeshSmoother smoother;
  isoSurfaceOctree::Surface surface;
  for (auto _ : state) {
    // Smoothing changes the mesh it is given, so each round starts from a fresh copy; otherwise
    // later rounds would smooth an already smoothed mesh. The copy is part of the measured time.
    surface = s.surface;
    smoother.smoothMesh(surface, probe);
    benchmark::DoNotOptimize(surface.vertices.data());
  }
  state.counters["vertices"] = static_cast<double>(surface.vertices.size());
}
BENCHMARK(BM_SmoothMesh)->Unit(benchmark::kMillisecond);

void BM_VertexAttributes(benchmark::State &state) {
  SphereSurface &s = sphere();
  SurfaceProbe probe(s.parameters, s.index, s.octree);
  std::vector<VertexAttributes> attributes;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so growth costs arise only in the first round.
    attributes.clear();
    for (const auto &v : s.surface.vertices) {
      attributes.push_back(probe.computeVertexAttributes(Vector3f(v[0], v[1], v[2])));
    }
    benchmark::DoNotOptimize(attributes.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.surface.vertices.size()));
}
BENCHMARK(BM_VertexAttributes)->Unit(benchmark::kMillisecond);

// Every face seen by three of eight key frames, as the view selection proposes.
void BM_UVMapperUpdateWeights(benchmark::State &state) {
  SphereSurface &s = sphere();
  auto mapper = UVMapper::create();
  const auto faces = static_cast<uint32_t>(s.surface.triangles.size());
  for (auto _ : state) {
    // Drops the previous round's views, so each round weighs three views per face. Adding them is
    // timed too.
    mapper->clear();
    for (uint32_t f = 0; f < faces; ++f) {
      const auto &v = s.surface.vertices[static_cast<std::size_t>(s.surface.triangles[f][0])];
      // The signs of the face's first vertex give a number from 0 to 7. For (0.5, -0.2, 0.8) it is
      // 1 + 0 + 4 = 5, which selects key frames 6, 7 and 8 with weights 1, 1/2 and 1/3. Octant 6
      // wraps round to 7, 8 and 1.
      const int octant = (v[0] > 0) + 2 * (v[1] > 0) + 4 * (v[2] > 0);
      for (int k = 0; k < 3; ++k) {
        TextureView view;
        view.keyFrameId = 1 + (octant + k) % 8;
        view.weight = 1.0f / static_cast<float>(1 + k);
        mapper->addView(f, view);
      }
    }
    mapper->updateWeights(s.surface);
    benchmark::DoNotOptimize(mapper.get());
  }
  state.counters["faces"] = static_cast<double>(faces);
}
BENCHMARK(BM_UVMapperUpdateWeights)->Unit(benchmark::kMillisecond);

// One face of about 20 x 20 pixels blended from two 640 x 480 key-frame images.
void BM_BlendFace(benchmark::State &state) {
  odometry::ParametersSlam parameters;
  auto renderer = TextureRenderer::create(parameters);
  for (int32_t id = 1; id <= 2; ++id) {
    auto image = quorvex::Bitmap::create(640, 480, quorvex::ColorFormat::RGB);
    image->asOpenCV(false).setTo(cv::Scalar(40 * id, 80, 120));
    renderer->addKeyFrameImage(id, *image);
  }
  renderer->beginTexture();
  // On a 640 x 480 image the legs of this triangle measure 0.03 x 640 = 19.2 and 0.04 x 480 = 19.2
  // pixels.
  const TextureRenderer::FaceUv uv = {{{0.50f, 0.50f}, {0.53f, 0.50f}, {0.50f, 0.54f}}};
  std::vector<TextureView> views(2);
  for (int k = 0; k < 2; ++k) {
    // Must match the ids 1 and 2 under which the images were added above.
    views[k].keyFrameId = k + 1;
    views[k].uv = uv;
    views[k].weight = 0.5f;
  }
  // One call before the counter is read keeps first-use allocations out of the per-call figure.
  renderer->blendFace(1, uv, views);
  const int64_t allocations = quorvex_bench::heapAllocationCount();
  for (auto _ : state) renderer->blendFace(1, uv, views);
  state.counters["allocations/call"] =
      static_cast<double>(quorvex_bench::heapAllocationCount() - allocations) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_BlendFace);

}  // namespace
