// SLAM descriptor work per key frame, one core: own-ORB detection on the real
// 752 x 480 EuRoC frames (500 key points), map-point matching of 500 against
// 2,000 map points (up to three descriptors each), reprojection search of 500
// key points against 2,000 map points, and re-recognition on a map of 100 key
// frames. "allocs" is heap allocations per call once warm.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/map.hpp"
#include "slam/matching/reprojection_search.hpp"
#include "support/allocation_counter.hpp"
#include "support/data_sets.hpp"

namespace {

// Walks data.csv in order and decodes the image named after the first comma of each row, until
// count images are held or the list ends. The result may hold fewer than count, so callers go by
// its size, but it is not empty: with no readable image the program ends.
std::vector<cv::Mat> loadFrames(size_t count) {
  const std::string folder = quorvex_bench::requireDataSet("euroc-v1-01-start") + "/mav0/cam0";
  std::ifstream list(folder + "/data.csv");
  std::vector<cv::Mat> frames;
  std::string line;
  while (frames.size() < count && std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A row "17,a.png" gives "a.png"; a row without a comma gives the whole line, since npos + 1
    // wraps to 0. getline leaves the carriage return of a CRLF file in place, and with it imread
    // would look for the wrong file name.
    std::string file = line.substr(line.find(',') + 1);
    while (!file.empty() && (file.back() == '\r' || file.back() == ' ')) file.pop_back();
    cv::Mat image = cv::imread(folder + "/data/" + file, cv::IMREAD_GRAYSCALE);
    if (!image.empty()) frames.push_back(image);
  }
  if (frames.empty()) quorvex_bench::dataMissing("EuRoC cam0 frames");
  return frames;
}

// Keeps the low 8 bits of each draw, 32 draws per descriptor, so a caller's fixed seed gives the
// same descriptors on every run.
std::array<uint8_t, 32> randomDescriptor(std::mt19937 &rng) {
  std::array<uint8_t, 32> d;
  for (auto &b : d) b = static_cast<uint8_t>(rng());
  return d;
}

// Key frame 1 sees map points 1..500; 2,000 candidates 1001..3000 with up to
// three descriptors each, all in front of the identity camera.
std::unique_ptr<slam::Map> makeMatchingMap(std::vector<int32_t> &candidates) {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 376, 240};
  map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
  map->addKeyFrame(1);
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto addPoint = [&](int32_t id, int descriptors) {
    const double z = 2.0 + 6.0 * u(rng);
    // x / z and y / z stay between -0.5 and 0.5 whatever the depth, so with focal length 400 and
    // centre (376, 240) the points project to columns 176 to 576 and rows 40 to 440, inside a 752
    // x 480 image.
    map->addMapPoint(id).position = Eigen::Vector3d((u(rng) - 0.5) * z, (u(rng) - 0.5) * z, z);
    for (int d = 0; d < descriptors; ++d) {
      const auto bytes = randomDescriptor(rng);
      map->addDescriptor(id, slam::DescriptorObservationBase(), bytes.data(), 32);
    }
  };
  for (int32_t id = 1; id <= 500; ++id) {
    addPoint(id, 1);
    map->addObservation(1, id).keyPoints.push_back({0, 100.0f, 100.0f});
  }
  for (int32_t id = 1001; id <= 3000; ++id) {
    // Id 1001 gets 3 descriptors, 1002 gets 1 and 1003 gets 2, and so on in turn: 4,000
    // descriptors over the 2,000 candidates.
    addPoint(id, 1 + id % 3);
    candidates.push_back(id);
  }
  return map;
}

void BM_OrbDetection(benchmark::State &state) {
  const std::vector<cv::Mat> frames = loadFrames(10);
  odometry::Parameters parameters;
  auto descriptors = slam::createDescriptors(parameters);
  // The detector is made for the size of the first frame and then fed all of them, so the frames
  // must share one size.
  auto detector =
      descriptors->createDetector(frames[0].cols, frames[0].rows, 500, 0.0f, parameters);
  slam::SingleCameraDescriptorSource source;
  // One untimed pass over every frame lets buffers that outlive a call grow before the count is
  // read, so the average shows the steady state rather than the first use.
  for (const cv::Mat &f : frames) detector->detect(f, source, nullptr);
  size_t i = 0, keyPoints = 0;
  const int64_t before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    detector->detect(frames[i++ % frames.size()], source, nullptr);
    keyPoints += source.size();
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(quorvex_bench::heapAllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
  state.counters["keyPoints"] =
      benchmark::Counter(static_cast<double>(keyPoints), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OrbDetection)->Unit(benchmark::kMillisecond);

void BM_MatchMapPoints(benchmark::State &state) {
  std::vector<int32_t> candidates;
  auto map = makeMatchingMap(candidates);
  odometry::Parameters parameters;
  auto descriptors = slam::createDescriptors(parameters);
  std::vector<cv::DMatch> matches;
  // Untimed first call with the same arguments as the timed ones; matches is kept across calls, so
  // capacity gained here can be reused in the loop.
  descriptors->utils().matchMapPoints(*map, 1, candidates, matches, 0.2f);
  const int64_t before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    descriptors->utils().matchMapPoints(*map, 1, candidates, matches, 0.2f);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(quorvex_bench::heapAllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MatchMapPoints)->Unit(benchmark::kMillisecond);

void BM_SearchByReprojection(benchmark::State &state) {
  std::vector<int32_t> candidates;
  auto map = makeMatchingMap(candidates);
  odometry::ParametersSlam parameters;
  auto search = slam::createReprojectionSearch(parameters);
  // 500 key points spread over the image.
  std::mt19937 rng(2);
  // Sized once and not grown later, because each view receives a pointer into this vector; a
  // reallocation would leave the earlier pointers dangling.
  std::vector<std::array<uint8_t, 32>> bytes(500);
  std::vector<slam::KeyPointWithDescriptorObservation> query;
  for (int i = 0; i < 500; ++i) {
    bytes[static_cast<size_t>(i)] = randomDescriptor(rng);
    slam::KeyPointWithDescriptorObservation e;
    e.x = static_cast<float>(rng() % 752);
    e.y = static_cast<float>(rng() % 480);
    e.index = i;
    e.observation = slam::DescriptorObservationView(slam::DescriptorObservationBase(),
                                                    bytes[static_cast<size_t>(i)].data());
    query.push_back(e);
  }
  // Accepts every map point, so the filter takes none of the 2,000 candidates out of the search.
  const slam::ReprojectionSearch::Filter all = [](const slam::MapPoint &) { return true; };
  std::vector<cv::DMatch> matches;
  const slam::KeyFrame &kf = map->keyFrame(1);
  search->searchByReprojection(*map, kf, map->camera(0), candidates, query, all, true, matches);
  const int64_t before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    search->searchByReprojection(*map, kf, map->camera(0), candidates, query, all, true, matches);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(quorvex_bench::heapAllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchByReprojection)->Unit(benchmark::kMillisecond);

// 100 key frames 1 s apart walking a circle; each sees 150 map points of its
// own and 150 of its predecessor; the last revisits the first one's points.
void BM_MatchOutsideLocalMap(benchmark::State &state) {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 376, 240};
  map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int32_t nextPoint = 1;
  std::vector<int32_t> previous, firstPoints;
  for (int32_t k = 1; k <= 100; ++k) {
    // The reference is read again after map points have been added, so addMapPoint must not move
    // the key frames.
    slam::KeyFrame &kf = map->addKeyFrame(k);
    kf.time = k;
    // Key frames 1 to 99 stand on the x axis from 0.5 to 49.5 and the 100th goes back to 0, which
    // puts it 0.5 from key frame 1 but far from key frame 99, its predecessor in time.
    kf.pose.translation = Eigen::Vector3d(k == 100 ? 0.0 : 0.5 * k, 0, 0);
    std::vector<int32_t> own;
    for (int i = 0; i < 150; ++i) {
      // Ids run on across key frames: key frame k owns 150 (k - 1) + 1 to 150 k, for example 151
      // to 300 for key frame 2.
      const int32_t id = nextPoint++;
      const double z = 3.0 + 4.0 * u(rng);
      map->addMapPoint(id).position =
          kf.pose.translation + Eigen::Vector3d((u(rng) - 0.5) * z, (u(rng) - 0.5) * z, z);
      const auto bytes = randomDescriptor(rng);
      slam::DescriptorObservationBase record;
      record.directionZ = 1.0f;
      map->addDescriptor(id, record, bytes.data(), 32);
      own.push_back(id);
    }
    for (int32_t id : own) {
      map->addObservation(k, id).keyPoints.push_back(
          {0, static_cast<float>(rng() % 752), static_cast<float>(rng() % 480)});
    }
    // Empty for key frame 1, which therefore has 150 observations against 300 for each later one.
    // Handing own on below makes a point seen by two successive key frames, except for the points
    // of key frame 100, which has no successor.
    for (int32_t id : previous) {
      map->addObservation(k, id).keyPoints.push_back(
          {0, static_cast<float>(rng() % 752), static_cast<float>(rng() % 480)});
    }
    previous = own;
  }
  odometry::Parameters parameters;
  auto reRecognition = slam::createReRecognition(parameters, nullptr);
  slam::ReRecognition::Result result;
  const slam::KeyFrame &last = map->keyFrame(100);
  reRecognition->matchMapPointsOutsideLocalMap(*map, last, map->camera(0), false, true, result);
  const int64_t before = quorvex_bench::heapAllocationCount();
  for (auto _ : state) {
    reRecognition->matchMapPointsOutsideLocalMap(*map, last, map->camera(0), false, true, result);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(quorvex_bench::heapAllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MatchOutsideLocalMap)->Unit(benchmark::kMillisecond);

}  // namespace
