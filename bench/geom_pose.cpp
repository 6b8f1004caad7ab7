// Robust pose estimation on synthetic scenes with 30 % gross outliers:
// relative pose of two views from 100 correspondences (one loop per call, and
// the kept loop of the tracker) and absolute pose from 60 image-to-world
// correspondences, with the tracker's settings; the minimal solvers and the
// pose choice of an essential matrix alone. The "allocs" counter is the number
// of heap allocations of one estimate after a warm-up call; equal counts at 50
// and 500 iterations show that the sample loop itself allocates nothing.
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "tracker/geom/absolute_pose.hpp"
#include "tracker/geom/essential.hpp"
#include "tracker/geom/five_point.hpp"
#include "tracker/geom/p3p.hpp"
#include "tracker/geom/relative_pose.hpp"

namespace {

// The engine yields 32-bit integers and the divisor is 2^32, so the fraction lies in [0, 1). With
// bounds -2 and 2, a draw of 2147483648 gives 0.5 and therefore 0.
double uniform(std::mt19937 &engine, double lower, double upper) {
  return lower + (upper - lower) * (static_cast<double>(engine()) / 4294967296.0);
}

Eigen::Vector3d uniformVector(std::mt19937 &engine, double lower, double upper) {
  return Eigen::Vector3d(uniform(engine, lower, upper), uniform(engine, lower, upper),
                         uniform(engine, lower, upper));
}

// The angle is in radians and may be negative; a limit of 0.2 is about 11 degrees. The axis is a
// normalized draw from a cube, so directions are not spread evenly over the sphere.
Eigen::Matrix3d randomRotation(std::mt19937 &engine, double maxAngle) {
  return Eigen::AngleAxisd(uniform(engine, -maxAngle, maxAngle),
                           uniformVector(engine, -1.0, 1.0).normalized())
      .toRotationMatrix();
}

// Half-pixel noise at a focal length of 500 pixels.
constexpr double kNoise = 1e-3;

// Two views of 100 random points, related by second = rotation * first + translation. The seed is
// fixed, so every benchmark that calls this works on the same data.
std::vector<geom::FeatureCorrespondence> relativeScene() {
  std::mt19937 engine(1u);
  const Eigen::Matrix3d rotation = randomRotation(engine, 0.2);
  const Eigen::Vector3d translation = uniformVector(engine, -1.0, 1.0);
  std::vector<geom::FeatureCorrespondence> data;
  while (data.size() < 100) {
    const Eigen::Vector3d point(uniform(engine, -2, 2), uniform(engine, -2, 2),
                                uniform(engine, 4, 8));
    const Eigen::Vector3d second = rotation * point + translation;
    // hnormalized() divides by the depth, so a point must lie well in front of the second camera.
    // A rejected point adds nothing and the loop draws another. With the present ranges the depth
    // stays above 2; the check matters once the rotation, the translation or the depths are
    // changed.
    if (second.z() < 1.0) continue;
    geom::FeatureCorrespondence c{point.hnormalized(), second.hnormalized()};
    // Counts accepted points, not attempts, so rejections cannot shift the share: indices ending
    // in 0, 1 or 2 become outliers, exactly 30 of 100.
    if (data.size() % 10 < 3) {
      // Only the second view is replaced. The range is close to that of the first view, where a
      // point at x = 2 and depth 4 projects to 0.5, so outliers do not stand out by their
      // position.
      c.feature2 = Eigen::Vector2d(uniform(engine, -0.6, 0.6), uniform(engine, -0.6, 0.6));
    } else {
      c.feature1 +=
          Eigen::Vector2d(uniform(engine, -kNoise, kNoise), uniform(engine, -kNoise, kNoise));
      c.feature2 +=
          Eigen::Vector2d(uniform(engine, -kNoise, kNoise), uniform(engine, -kNoise, kNoise));
    }
    data.push_back(c);
  }
  return data;
}

// Draws each point in the camera frame and maps it back to the world with the inverse pose, so
// that camera = rotation * world + translation. The depth is thus between 2 and 10 by construction
// and no point has to be rejected, even with rotations of up to 3 radians. The result has 18
// outliers and 42 inliers.
std::vector<geom::FeatureCorrespondence2D3D> absoluteScene() {
  std::mt19937 engine(2u);
  const Eigen::Matrix3d rotation = randomRotation(engine, 3.0);
  const Eigen::Vector3d translation = uniformVector(engine, -3.0, 3.0);
  std::vector<geom::FeatureCorrespondence2D3D> data;
  for (int i = 0; i < 60; ++i) {
    const Eigen::Vector3d camera(uniform(engine, -3, 3), uniform(engine, -3, 3),
                                 uniform(engine, 2, 10));
    geom::FeatureCorrespondence2D3D c{camera.hnormalized(),
                                      rotation.transpose() * (camera - translation)};
    if (i % 10 < 3) {
      c.feature = Eigen::Vector2d(uniform(engine, -1, 1), uniform(engine, -1, 1));
    } else {
      // Noise goes on the image point only; the world point stays exact up to rounding.
      c.feature +=
          Eigen::Vector2d(uniform(engine, -kNoise, kNoise), uniform(engine, -kNoise, kNoise));
    }
    data.push_back(c);
  }
  return data;
}

// The tracker's relative-pose settings; a positive argument fixes the iteration count.
geom::SampleConsensusOptions relativeOptions(std::int64_t iterations) {
  geom::SampleConsensusOptions options;
  // Copies of these options share this one generator through the pointer, so its state is common
  // to all of them.
  options.rng = std::make_shared<geom::RandomNumberGenerator>(0u);
  options.errorThreshold = 0.00005;
  // By the usual sample consensus formula, 70 % inliers make a five-point sample clean with
  // probability 0.7^5 = 0.168, and a failure probability of 0.0001 then takes about 50 samples.
  // That is right at the minimum below, and the cap of 75 leaves little room above it.
  options.failureProbability = 0.0001;
  options.maxIterations = 75;
  options.minIterations = 50;
  options.useMle = true;
  // Equal limits leave the stopping rule no choice, so the run time can be compared between
  // iteration counts. Zero keeps the values above.
  if (iterations > 0) options.minIterations = options.maxIterations = iterations;
  return options;
}

geom::SampleConsensusOptions absoluteOptions(std::int64_t iterations) {
  geom::SampleConsensusOptions options;
  options.rng = std::make_shared<geom::RandomNumberGenerator>(0u);
  options.errorThreshold = 0.0001;
  options.failureProbability = 0.0001;
  // A three-point sample is clean with probability 0.7^3 = 0.343, for which the same formula asks
  // for about 22 samples. At this outlier share the minimum of 50 therefore decides, and the cap
  // of 500 is far away.
  options.maxIterations = 500;
  options.minIterations = 50;
  options.useMle = true;
  if (iterations > 0) options.minIterations = options.maxIterations = iterations;
  return options;
}

void relativePose(benchmark::State &state) {
  const auto data = relativeScene();
  const geom::SampleConsensusOptions options = relativeOptions(state.range(0));
  const geom::SampleConsensusType type = geom::SampleConsensusType::RANSAC;
  geom::RelativePose pose;
  geom::SampleConsensusSummary summary;
  for (auto _ : state) {
    // Clears the previous answer, so each timed estimate is given a default pose. The summary is
    // kept and passed again.
    pose = geom::RelativePose();
    geom::estimateRelativePose(options, type, data, &pose, &summary);
    benchmark::DoNotOptimize(pose);
  }
  // The loop above serves as the warm-up for this one counted call. In C++17 the right side of an
  // assignment is evaluated first, so inserting the "allocs" entry is not counted. The counters
  // that follow describe this call alone, not an average over the loop.
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  geom::estimateRelativePose(options, type, data, &pose, &summary);
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
  state.counters["iterations"] = summary.numIterations;
  state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}

// The kept loop of the tracker's outlier rejection: after the first call no
// estimate allocates.
void relativePoseReusable(benchmark::State &state) {
  const auto data = relativeScene();
  const geom::SampleConsensusOptions options = relativeOptions(state.range(0));
  // Built once, before the timing, whereas relativePose calls the free function and pays for any
  // setup on every estimate.
  geom::ReusableRelativePoseEstimator estimator(options, geom::SampleConsensusType::RANSAC);
  geom::RelativePose pose;
  geom::SampleConsensusSummary summary;
  for (auto _ : state) {
    pose = geom::RelativePose();
    estimator.estimate(data, &pose, &summary);
    benchmark::DoNotOptimize(pose);
  }
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  estimator.estimate(data, &pose, &summary);
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
  state.counters["iterations"] = summary.numIterations;
  state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}

void absolutePose(benchmark::State &state) {
  const auto data = absoluteScene();
  const geom::SampleConsensusOptions options = absoluteOptions(state.range(0));
  // The estimator is created outside the loop and kept, so the times cover estimate() only, at
  // every argument.
  auto estimator = geom::ReusableCalibratedAbsolutePoseEstimator::create(
      options, geom::SampleConsensusType::RANSAC);
  geom::CalibratedAbsolutePose pose;
  geom::SampleConsensusSummary summary;
  for (auto _ : state) {
    pose = geom::CalibratedAbsolutePose();
    estimator->estimate(data, &pose, &summary);
    benchmark::DoNotOptimize(pose);
  }
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  estimator->estimate(data, &pose, &summary);
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
  state.counters["iterations"] = summary.numIterations;
  state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}

// The minimal solver alone, on consecutive five-correspondence samples of the
// relative scene (outliers included, as in the sample loop).
void fivePointSolver(benchmark::State &state) {
  const auto data = relativeScene();
  std::vector<std::vector<Eigen::Vector2d>> points1, points2;
  // 100 correspondences give 20 samples. Because outliers sit at indices ending in 0 to 2, the
  // samples alternate between three outliers and none.
  for (std::size_t first = 0; first + 5 <= data.size(); first += 5) {
    points1.emplace_back();
    points2.emplace_back();
    for (std::size_t k = first; k < first + 5; ++k) {
      points1.back().push_back(data[k].feature1);
      points2.back().push_back(data[k].feature2);
    }
  }
  std::vector<Eigen::Matrix3d> essentials;
  // A five-point problem has at most ten real solutions. clear() keeps the capacity, so storing
  // the results needs no further allocation and "allocs" shows the solver's own.
  essentials.reserve(10);
  std::size_t sample = 0;
  std::int64_t solutions = 0;
  for (auto _ : state) {
    essentials.clear();
    geom::solveFivePoint(points1[sample], points2[sample], &essentials);
    solutions += static_cast<std::int64_t>(essentials.size());
    // Cycling through the samples averages the time over easy and hard ones; the number of
    // solutions varies too, hence the mean reported below.
    sample = (sample + 1) % points1.size();
    benchmark::DoNotOptimize(essentials.data());
  }
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  essentials.clear();
  geom::solveFivePoint(points1[0], points2[0], &essentials);
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
  state.counters["solutions"] =
      static_cast<double>(solutions) / static_cast<double>(state.iterations());
}

// The pose choice of one essential matrix as the sample loop makes it (the
// five-point solutions of consecutive samples against their own five
// correspondences); the time is per matrix.
void poseChoice(benchmark::State &state) {
  const auto data = relativeScene();
  std::vector<std::vector<geom::FeatureCorrespondence>> samples;
  std::vector<Eigen::Matrix3d> essentials;
  std::vector<std::size_t> sampleOf;
  for (std::size_t first = 0; first + 5 <= data.size(); first += 5) {
    samples.emplace_back(data.begin() + first, data.begin() + first + 5);
    std::vector<Eigen::Vector2d> points1, points2;
    for (const auto &c : samples.back()) {
      points1.push_back(c.feature1);
      points2.push_back(c.feature2);
    }
    geom::solveFivePoint(points1, points2, &essentials);
    // The solver must append to essentials for this to work: resize() fills only the new entries
    // with the current sample's index. If sample 0 yields 4 matrices and sample 1 yields 2,
    // sampleOf becomes 0, 0, 0, 0, 1, 1. A sample without solutions adds nothing.
    sampleOf.resize(essentials.size(), samples.size() - 1);
  }
  std::size_t k = 0;
  Eigen::Matrix3d rotation;
  Eigen::Vector3d position;
  for (auto _ : state) {
    benchmark::DoNotOptimize(geom::choosePoseFromEssential(essentials[k], samples[sampleOf[k]],
                                                           &rotation, &position, 4));
    // Walks over all matrices in turn, which requires that the scene gave at least one.
    k = (k + 1) % essentials.size();
  }
}

// The three-point solver alone, on consecutive triples of the absolute scene.
void p3pSolver(benchmark::State &state) {
  const auto data = absoluteScene();
  std::vector<std::array<Eigen::Vector2d, 3>> images;
  std::vector<std::array<Eigen::Vector3d, 3>> worlds;
  // 60 correspondences give 20 triples with a varying outlier count: the first holds three, the
  // next two none, the fourth two.
  for (std::size_t first = 0; first + 3 <= data.size(); first += 3) {
    images.push_back({data[first].feature, data[first + 1].feature, data[first + 2].feature});
    worlds.push_back({data[first].worldPoint, data[first + 1].worldPoint, data[first + 2].worldPoint});
  }
  std::vector<Eigen::Matrix3d> rotations;
  std::vector<Eigen::Vector3d> translations;
  // Three points admit at most four poses, so the reserved space is enough for each call.
  rotations.reserve(4);
  translations.reserve(4);
  std::size_t sample = 0;
  for (auto _ : state) {
    rotations.clear();
    translations.clear();
    geom::solveP3p(images[sample], worlds[sample], &rotations, &translations);
    sample = (sample + 1) % images.size();
    benchmark::DoNotOptimize(rotations.data());
  }
  // Emptied before the count starts, so the counted call begins with free capacity, as each timed
  // call does.
  rotations.clear();
  translations.clear();
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  geom::solveP3p(images[0], worlds[0], &rotations, &translations);
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
}

}  // namespace

// Argument 0: the tracker's settings; otherwise a fixed number of iterations.
BENCHMARK(relativePose)->Arg(0)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
// Run with the tracker's settings only; the row to compare it with is relativePose at argument 0.
BENCHMARK(relativePoseReusable)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(absolutePose)->Arg(0)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(fivePointSolver)->Unit(benchmark::kMicrosecond);
// Reported in nanoseconds, unlike the others, since one iteration handles a single matrix.
BENCHMARK(poseChoice)->Unit(benchmark::kNanosecond);
BENCHMARK(p3pSolver)->Unit(benchmark::kMicrosecond);
