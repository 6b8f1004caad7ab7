// Projection and unprojection cost per camera model. They run in the
// innermost loops of tracking and triangulation, so each benchmark also counts
// heap allocations per call (expected 0).
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include "support/allocation_counter.hpp"

#include "tracker/camera/camera.hpp"

namespace {

using tracker::Camera;
using tracker::CameraModel;

// One row of the benchmark table. For a rotated case makeFixture passes a rotation to
// Camera::create and turns the test rays with it.
struct ModelCase {
  std::string name;
  Camera::Definition definition;
  bool rotated;
  double maxAngle;  // radians from the optical axis
};

// Every case gets the same focal lengths and a principal point in the middle of the 640 x 480
// image, so the timings differ by model, coefficients and rotation only.
Camera::Definition makeDefinition(CameraModel model, std::vector<double> coefficients) {
  Camera::Definition d;
  d.focalLengthX = 300;
  d.focalLengthY = 305;
  d.principalPointX = 320;
  d.principalPointY = 240;
  d.model = model;
  d.distortionCoefficients = std::move(coefficients);
  return d;
}

std::vector<ModelCase> modelCases() {
  const std::vector<double> kb4 = {0.02, -0.01, 0.003, -0.0005};
  // Starts from the four kb4 values and appends 14 more, which makes the 18 coefficients of the
  // longer variant; the order has to be kept.
  std::vector<double> kb18 = kb4;
  for (double c :
       {0.002, -0.001, 0.0002, 0.003, -0.001, 0.0001, 0.5, -0.3, 0.2, 0.1, -0.4, 0.2, 0.1, -0.2}) {
    kb18.push_back(c);
  }
  // The real EuRoC cam0 radial-tangential coefficients.
  const std::vector<double> bc8 = {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05, 0, 0, 0, 0};
  const std::vector<double> bc14 = {-0.2,  0.05,  0.001,  -0.0005, 0.01,   0.1,  0.01,
                                    0.001, 0.002, -0.001, 0.0015,  0.0005, 0.01, -0.02};
  const double deg = M_PI / 180;
  // The angle limit follows the model. An ideal pinhole with focal length 300 puts a ray at 40
  // degrees about 252 pixels from the centre, but one at 80 degrees about 1,700, so the wide
  // limits are left to the other projections.
  return {
      {"Pinhole", makeDefinition(CameraModel::PINHOLE, {}), false, 40 * deg},
      {"PinholeK1K2K3", makeDefinition(CameraModel::PINHOLE, {-0.28, 0.07, 0.01}), false, 40 * deg},
      {"PinholeRotated", makeDefinition(CameraModel::PINHOLE, {-0.28, 0.07, 0.01}), true, 40 * deg},
      {"FisheyeKb4", makeDefinition(CameraModel::KANNALA_BRANDT, kb4), false, 80 * deg},
      {"KannalaBrandt18", makeDefinition(CameraModel::KANNALA_BRANDT, kb18), false, 80 * deg},
      {"BrownConrady8", makeDefinition(CameraModel::BROWN_CONRADY, bc8), false, 40 * deg},
      {"BrownConrady14", makeDefinition(CameraModel::BROWN_CONRADY, bc14), false, 40 * deg},
      {"Cylindrical", makeDefinition(CameraModel::CYLINDRICAL, {}), true, 70 * deg},
      {"Omnidir", makeDefinition(CameraModel::OMNIDIR, {-0.1, 0.02, 0.5, 0.8, 0.001, -0.002}),
       false, 80 * deg},
  };
}

// points[i] and pixels[i] belong together: the pixel is the projection of the point by this
// camera.
struct Fixture {
  std::unique_ptr<const Camera> camera;
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector2d> pixels;
};

// 256 points spread over the field of view, and their pixels.
Fixture makeFixture(const ModelCase &m) {
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(10 * M_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix();
  Fixture f;
  f.camera = Camera::create(m.definition, 640, 480, m.rotated ? &rotation : nullptr);
  for (int i = 0; i < 16; ++i) {
    // Sixteen rings at the middle of equal angle steps, which avoids both the axis and the limit
    // itself: for 80 degrees they run from 2.5 to 77.5.
    const double theta = m.maxAngle * (i + 0.5) / 16;
    for (int j = 0; j < 16; ++j) {
      // Sixteen directions per ring, 22.5 degrees apart. The 0.3 * i term turns each ring by a
      // further 6.75 degrees so that the rings do not line up.
      const double phi = 2 * M_PI * (j + 0.3 * i) / 16;
      const Eigen::Vector3d d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                              std::cos(theta));
      // The rays turn with the camera, so theta stays the angle from its axis. Lengths from 1.00
      // to 1.15 make sure the projection is also given vectors that are not normalised.
      const Eigen::Vector3d point = (m.rotated ? rotation * d : d) * (1.0 + 0.01 * j);
      Eigen::Vector2d pixel;
      // A point that does not project would leave its pixel without a value and skew the timings,
      // so a bad table row stops the program.
      if (!f.camera->rayToPixel(point, pixel)) std::abort();
      f.points.push_back(point);
      f.pixels.push_back(pixel);
    }
  }
  return f;
}

void finish(benchmark::State &state, long allocationsBefore) {
  const long allocations = quorvex_bench::heapAllocationCount() - allocationsBefore;
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void pixelToRay(benchmark::State &state, const ModelCase &m) {
  const Fixture f = makeFixture(m);
  size_t i = 0;
  Eigen::Vector3d ray;
  // Taken once the fixture exists, so its vectors are not counted; the other two benchmarks do the
  // same.
  const long before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.camera->pixelToRay(f.pixels[i], ray));
    benchmark::DoNotOptimize(ray);
    // Wraps from 255 back to 0. The mask works because the fixture holds 16 * 16 = 256 entries, a
    // power of two, and has to change with that number.
    i = (i + 1) & 255;
  }
  finish(state, before);
}

void rayToPixel(benchmark::State &state, const ModelCase &m) {
  const Fixture f = makeFixture(m);
  size_t i = 0;
  Eigen::Vector2d pixel;
  const long before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.camera->rayToPixel(f.points[i], pixel));
    benchmark::DoNotOptimize(pixel);
    i = (i + 1) & 255;
  }
  finish(state, before);
}

void rayToPixelWithJacobian(benchmark::State &state, const ModelCase &m) {
  const Fixture f = makeFixture(m);
  size_t i = 0;
  Eigen::Vector2d pixel;
  Camera::Jacobian jacobian;
  const long before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    // Passing the Jacobian asks for the derivatives as well, so the difference from the plain
    // rayToPixel benchmark is their cost.
    benchmark::DoNotOptimize(f.camera->rayToPixel(f.points[i], pixel, &jacobian));
    benchmark::DoNotOptimize(pixel);
    benchmark::DoNotOptimize(jacobian);
    i = (i + 1) & 255;
  }
  finish(state, before);
}

// Runs during static initialisation, so the benchmarks are registered before main starts them:
// three for each of the nine models, 27 in all. The library stores a copy of m with each, which is
// needed because the vector from modelCases() is gone after the loop.
const bool registered = [] {
  for (const ModelCase &m : modelCases()) {
    benchmark::RegisterBenchmark(("PixelToRay/" + m.name).c_str(), pixelToRay, m);
    benchmark::RegisterBenchmark(("RayToPixel/" + m.name).c_str(), rayToPixel, m);
    benchmark::RegisterBenchmark(("RayToPixelJacobian/" + m.name).c_str(), rayToPixelWithJacobian,
                                 m);
  }
  return true;
}();

}  // namespace
