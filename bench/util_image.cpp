// Image helpers at the tracker's typical frame size (752 x 480 grey).
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <vector>

#include "util/bitmap.hpp"
#include "util/image_remap.hpp"

namespace {

// Measures three costs at one image size: applying a prepared remap (nearest or bilinear),
// building that remap, and converting RGB to grey. Setup stays outside the timed loops, so the
// apply benchmarks exclude construction, while the build benchmark times creation and destruction
// alone. The registrations at the end hand the functions to the benchmark runner.
constexpr int WIDTH = 752;
constexpr int HEIGHT = 480;

// A mild radial distortion around the image centre, as an undistorter would use.
util::ImageRemap::Point distort(int x, int y) {
  const float cx = WIDTH / 2.0f, cy = HEIGHT / 2.0f, f = 460.0f;
  const float u = (static_cast<float>(x) - cx) / f;
  const float v = (static_cast<float>(y) - cy) / f;
  // The factor shrinks with distance from the centre: pixel (0, 0) has u² + v² of about 0.94, so
  // scale is about 0.74 and the pixel maps to roughly (99, 63).
  const float scale = 1.0f - 0.28f * (u * u + v * v);
  return {cx + f * u * scale, cy + f * v * scale};
}

std::vector<uint8_t> makeSource() {
  std::vector<uint8_t> source(static_cast<size_t>(WIDTH) * HEIGHT);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
  return source;
}

void remapGray(benchmark::State &state, bool interpolate) {
  const std::vector<uint8_t> source = makeSource();
  std::vector<uint8_t> target(source.size());
  std::vector<uint8_t> validity(source.size());
  auto remap = util::ImageRemap::create(WIDTH, HEIGHT, WIDTH, HEIGHT, distort, interpolate, false);
  for (auto _ : state) {
    remap->remap(source.data(), 1, 1, target.data(), validity.data(), nullptr);
    // Together with the clobber below, this makes the pixel writes count as observable, so the
    // compiler cannot drop them as unread.
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  // Items are pixels: 752 * 480 = 360960 per iteration.
  state.SetItemsProcessed(state.iterations() * WIDTH * HEIGHT);
}

void BM_RemapGrayNearest(benchmark::State &state) { remapGray(state, false); }
void BM_RemapGrayBilinear(benchmark::State &state) { remapGray(state, true); }

void BM_RemapBuildBilinear(benchmark::State &state) {
  for (auto _ : state) {
    auto remap = util::ImageRemap::create(WIDTH, HEIGHT, WIDTH, HEIGHT, distort, true, false);
    benchmark::DoNotOptimize(remap.get());
  }
}

void BM_BitmapRgbToGray(benchmark::State &state) {
  auto rgb = util::Bitmap::create(WIDTH, HEIGHT, quorvex::ColorFormat::RGB);
  // The upper bound of randu is exclusive, so bytes run from 0 to 254.
  cv::randu(rgb->asOpenCvMat(), cv::Scalar::all(0), cv::Scalar::all(255));
  auto gray = util::Bitmap::create(WIDTH, HEIGHT, quorvex::ColorFormat::GRAY);
  for (auto _ : state) {
    cv::cvtColor(rgb->asOpenCvMat(), gray->asOpenCvMat(), cv::COLOR_RGB2GRAY);
    benchmark::DoNotOptimize(gray->getData());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * WIDTH * HEIGHT);
}

}  // namespace

BENCHMARK(BM_RemapGrayNearest);
BENCHMARK(BM_RemapGrayBilinear);
BENCHMARK(BM_RemapBuildBilinear);
BENCHMARK(BM_BitmapRgbToGray);
