// Per-frame front-end work on the real 752 x 480 EuRoC frames: pyramid
// build, optical flow of 200 points, corner detection, and the three
// together. The "allocs" counter is heap allocations per frame (every malloc
// of the process, OpenCV's included), measured once the pools are warm.
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"
#include "support/data_sets.hpp"

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "parameters/parameters.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/tracking/feature_detector.hpp"
#include "tracker/tracking/optical_flow.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Feature;

// Reads the image list of camera 0 and loads every listed image that decodes, in list order.
// Unreadable images are dropped, and a list that can't be opened gives an empty vector, so the
// caller has to check the count.
std::vector<cv::Mat> loadFrames() {
  const std::string folder = quorvex_bench::requireDataSet("euroc-v1-01-start") + "/mav0/cam0";
  std::ifstream list(folder + "/data.csv");
  std::vector<cv::Mat> frames;
  std::string line;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The file name is what follows the first comma: "12,a.png" gives "a.png". Without a comma,
    // find returns npos, npos + 1 wraps to 0 and the whole line is taken.
    std::string file = line.substr(line.find(',') + 1);
    while (!file.empty() && (file.back() == '\r' || file.back() == ' ')) file.pop_back();
    cv::Mat image = cv::imread(folder + "/data/" + file, cv::IMREAD_GRAYSCALE);
    if (!image.empty()) frames.push_back(image);
  }
  return frames;
}

// State shared by the benchmarks below. The bitmaps refer to the pixels held in frames, so frames
// must stay unchanged for as long as they are used.
struct Frontend {
  odometry::ParametersTracker parameters;
  std::vector<cv::Mat> frames;
  std::vector<std::unique_ptr<util::Bitmap>> bitmaps;
  std::unique_ptr<tracker::ImagePyramid::Factory> factory;
  std::unique_ptr<tracker::OpticalFlow> flow;
  std::unique_ptr<tracker::FeatureDetector> detector;
  // Exclusion radius of the default minimum feature distance on 480 rows.
  int radius = 0;

  // Call once, after any change to parameters, because the factory, flow and detector are created
  // from them here. At least two frames are needed, as flow runs from one frame to another.
  void load() {
    frames = loadFrames();
    if (frames.size() < 2) quorvex_bench::dataMissing("EuRoC frames incomplete");
    for (cv::Mat &frame : frames) bitmaps.push_back(util::Bitmap::createReference(frame));
    factory = tracker::ImagePyramid::Factory::create(parameters);
    flow = tracker::OpticalFlow::create(parameters);
    detector = tracker::FeatureDetector::create(752, 480, parameters, nullptr, 0);
    radius = static_cast<int>(480 * parameters.minFeatureDistance);
  }

  // The 200 strongest corners of a frame, spread by the radius.
  std::vector<Feature::Point> corners(size_t index) {
    std::vector<Feature::Point> out;
    // Half the usual radius lets corners sit closer together, so more fit in a frame. The list
    // isn't cut here; callers trim it to the size they need.
    detector->detect(*bitmaps[index], out, {}, radius / 2, nullptr);
    return out;
  }
};

// Call after the timed loop, with the allocation count read just before it. The division is done
// here, so 300 allocations over 100 iterations show as 3.
void reportPerFrame(benchmark::State &state, long allocationsBefore) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(quorvex_bench::heapAllocationCount() - allocationsBefore) /
      static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

void BM_PyramidBuild(benchmark::State &state) {
  Frontend f;
  f.load();
  size_t i = 0;
  for (int warm = 0; warm < 20; ++warm) f.factory->buildFromBitmap(*f.bitmaps[warm % 2]);
  const long before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    // The pyramid is released at the end of each iteration, so its release is timed along with its
    // build.
    auto pyramid = f.factory->buildFromBitmap(*f.bitmaps[i++ % f.bitmaps.size()]);
    benchmark::DoNotOptimize(pyramid.get());
  }
  reportPerFrame(state, before);
}

void BM_OpticalFlow200(benchmark::State &state) {
  Frontend f;
  f.load();
  std::vector<std::shared_ptr<tracker::ImagePyramid>> pyramids;
  std::vector<std::vector<Feature::Point>> points;
  // Pyramids and start points are prepared for all frames up front, which leaves only the flow in
  // the timed loop.
  for (size_t k = 0; k < f.frames.size(); ++k) {
    pyramids.push_back(f.factory->buildFromBitmap(*f.bitmaps[k]));
    points.push_back(f.corners(k));
    // The min makes resize only shorten the list; a frame with fewer corners isn't padded with
    // default points.
    points.back().resize(std::min<size_t>(points.back().size(), 200));
  }
  std::vector<Feature::Point> flowPoints;
  std::vector<int> statuses;
  size_t tracked = 0, total = 0;
  for (int warm = 0; warm < 3; ++warm) {
    f.flow->compute(*pyramids[0], *pyramids[1], points[0], flowPoints, statuses, false, -1);
  }
  size_t i = 0;
  const long before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    // Keeps a + 1 in range: with 10 frames, a runs from 0 to 8 and then restarts, so flow never
    // jumps from the last frame back to the first.
    const size_t a = i % (f.frames.size() - 1);
    f.flow->compute(*pyramids[a], *pyramids[a + 1], points[a], flowPoints, statuses, false, -1);
    for (int s : statuses) tracked += s == 1;
    total += statuses.size();
    ++i;
  }
  reportPerFrame(state, before);
  state.counters["points"] = static_cast<double>(total) / static_cast<double>(state.iterations());
  state.counters["tracked"] = static_cast<double>(tracked) / static_cast<double>(total);
}

void detect(benchmark::State &state, const char *name) {
  Frontend f;
  // Must come before load(), which creates the detector from the parameters.
  f.parameters.featureDetector = name;
  f.load();
  // Half the budget already tracked: detection fills the gaps between them.
  std::vector<std::vector<Feature::Point>> existing;
  for (size_t k = 0; k < f.frames.size(); ++k) {
    existing.push_back(f.corners(k));
    existing.back().resize(std::min<size_t>(existing.back().size(), 100));
  }
  std::vector<Feature::Point> corners;
  for (int warm = 0; warm < 3; ++warm) {
    f.detector->detect(*f.bitmaps[0], corners, existing[0], f.radius, nullptr);
  }
  size_t i = 0, found = 0;
  const long before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    const size_t k = i++ % f.frames.size();
    f.detector->detect(*f.bitmaps[k], corners, existing[k], f.radius, nullptr);
    found += corners.size();
  }
  reportPerFrame(state, before);
  state.counters["corners"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_DetectFast(benchmark::State &state) { detect(state, "FAST"); }
void BM_DetectGftt(benchmark::State &state) { detect(state, "GFTT"); }

// One camera's front end for one frame: the new frame's pyramid, flow of the
// previous frame's 200 points into it, and FAST detection around the tracks.
void BM_FrontendFrame(benchmark::State &state) {
  Frontend f;
  f.load();
  std::vector<std::vector<Feature::Point>> points;
  for (size_t k = 0; k < f.frames.size(); ++k) {
    // Each step starts from these prepared points, not from the previous step's flow results, so
    // losses don't build up and the workload stays steady.
    points.push_back(f.corners(k));
    points.back().resize(std::min<size_t>(points.back().size(), 200));
  }
  std::shared_ptr<tracker::ImagePyramid> previous = f.factory->buildFromBitmap(*f.bitmaps[0]);
  std::vector<Feature::Point> flowPoints, corners;
  std::vector<int> statuses;
  size_t i = 1;
  const auto step = [&] {
    const size_t k = i % f.frames.size();
    // The frame before k, wrapping round: with 10 frames, i = 10 gives k = 0 and p = 9. It must be
    // the frame that previous was built from, since points[p] are positions in that image.
    const size_t p = (i + f.frames.size() - 1) % f.frames.size();
    auto next = f.factory->buildFromBitmap(*f.bitmaps[k]);
    f.flow->compute(*previous, *next, points[p], flowPoints, statuses, false, -1);
    f.detector->detect(*f.bitmaps[k], corners, flowPoints, f.radius, nullptr);
    // Frame k becomes the next step's p, so each step builds just one pyramid.
    previous = std::move(next);
    ++i;
  };
  // These steps also advance i, so the timed loop carries on from i = 21 with previous still
  // matching.
  for (int warm = 0; warm < 20; ++warm) step();
  const long before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) step();
  reportPerFrame(state, before);
}

BENCHMARK(BM_PyramidBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpticalFlow200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectGftt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontendFrame)->Unit(benchmark::kMillisecond);

}  // namespace
