// Covariance work of the EKF at the default state size (20 trail poses, 160
// state values): trail augmentation, removal of the newest pose, conditioning
// on the oldest pose, the chi-square gate, the covariance checks, one IMU
// prediction step and an isotropic measurement update. The "allocs" counter
// is the number of heap allocations of one call after the timed loop; 0 means
// the call reuses the filter's storage. "sparseShift" applies the trail shift
// as a sparse matrix product A P A^T for comparison.
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

#include <Eigen/Core>
#include <Eigen/Sparse>

#include "odometry/ekf.hpp"
#include "parameters/parameters.hpp"

namespace {

const odometry::Parameters &defaultParameters() {
  static const odometry::Parameters parameters;
  return parameters;
}

// A default filter with a full trail and a dense, positive-definite covariance.
std::unique_ptr<odometry::EKF> busyFilter() {
  auto ekf = odometry::EKF::create(defaultParameters());
  const int n = ekf->stateSize();
  std::mt19937 rng(1);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd G(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) G(i, j) = normal(rng);
  ekf->setCovariance(G * G.transpose() / n + Eigen::MatrixXd::Identity(n, n));
  ekf->setTime(0.0);
  for (int k = 0; k < ekf->camPoseCount(); ++k) ekf->augmentTrail(-1);
  return ekf;
}

template <typename Call>
void countAllocations(benchmark::State &state, Call call) {
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  call();
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
}

void augmentTrail(benchmark::State &state) {
  auto ekf = busyFilter();
  for (auto _ : state) {
    ekf->augmentTrail(static_cast<int>(state.range(0)));
    benchmark::ClobberMemory();
  }
  countAllocations(state, [&] { ekf->augmentTrail(static_cast<int>(state.range(0))); });
  state.counters["n"] = ekf->stateSize();
}

void augmentAndRemove(benchmark::State &state) {
  auto ekf = busyFilter();
  for (auto _ : state) {
    ekf->augmentTrail(-1);
    ekf->removeNewestTrailPose();
    benchmark::ClobberMemory();
  }
  countAllocations(state, [&] {
    ekf->augmentTrail(-1);
    ekf->removeNewestTrailPose();
  });
}

// Conditioning needs a full trail; the augmentation after it refills the trail.
void conditionAndAugment(benchmark::State &state) {
  auto ekf = busyFilter();
  for (auto _ : state) {
    ekf->conditionOnLastPose();
    ekf->augmentTrail(-1);
    benchmark::ClobberMemory();
  }
  countAllocations(state, [&] {
    ekf->conditionOnLastPose();
    ekf->augmentTrail(-1);
  });
}

void sparseShift(benchmark::State &state) {
  auto ekf = busyFilter();
  const Eigen::SparseMatrix<double> A = ekf->trailShiftMatrix().sparseView();
  const Eigen::SparseMatrix<double> At = A.transpose();
  Eigen::MatrixXd P = ekf->covarianceCopy();
  Eigen::MatrixXd AP(P.rows(), P.cols());
  for (auto _ : state) {
    AP.noalias() = A * P;
    P.noalias() = AP * At;
    benchmark::ClobberMemory();
  }
  countAllocations(state, [&] {
    AP.noalias() = A * P;
    P.noalias() = AP * At;
  });
}

// Gate of a position measurement of trail pose 10 (3 rows, 93 columns).
void outlierTest(benchmark::State &state) {
  auto ekf = busyFilter();
  const int column = ekf->stateIndex().posePositionIndex(10);
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, column + 3);
  H.rightCols<3>().setIdentity();
  const Eigen::MatrixXd R = Eigen::MatrixXd::Identity(3, 3);
  const Eigen::VectorXd y = Eigen::VectorXd::Constant(3, 1e-3);
  int result = 0;
  for (auto _ : state) {
    result += ekf->outlierTest(y, H, R);
    benchmark::DoNotOptimize(result);
  }
  countAllocations(state, [&] { result += ekf->outlierTest(y, H, R); });
}

void symmetrizeCovariance(benchmark::State &state) {
  auto ekf = busyFilter();
  for (auto _ : state) {
    ekf->symmetrizeCovariance();
    benchmark::ClobberMemory();
  }
  countAllocations(state, [&] { ekf->symmetrizeCovariance(); });
}

void isPositiveSemiDefinite(benchmark::State &state) {
  auto ekf = busyFilter();
  bool result = true;
  for (auto _ : state) {
    result &= ekf->isPositiveSemiDefinite();
    benchmark::DoNotOptimize(result);
  }
  countAllocations(state, [&] { result &= ekf->isPositiveSemiDefinite(); });
}

// One IMU sample: the clock, the propagation of the 20 inertial values and
// of their cross-covariances with the trail.
void predict(benchmark::State &state) {
  auto ekf = busyFilter();
  const Eigen::Vector3d gyroscope(0.01, -0.02, 0.3), accelerometer(0.2, 0.1, 9.81);
  double t = 0;
  for (auto _ : state) {
    t += 0.005;
    ekf->predict(t, gyroscope, accelerometer);
    benchmark::ClobberMemory();
  }
  countAllocations(state, [&] {
    t += 0.005;
    ekf->predict(t, gyroscope, accelerometer);
  });
}

// A Jacobian of `rows` rows as the visual update stacks them: per track 2
// rows for each of the 3 to 8 trail poses it was seen from, every row over
// the 7 values of each of those poses (a triangulated point depends on all of
// them).
Eigen::MatrixXd visualJacobian(const odometry::EKF &ekf, int rows) {
  std::mt19937 rng(4);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> length(3, 8);
  const int poses = ekf.camPoseCount();
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, ekf.stateSize());
  for (int row = 0, track = 0; row < rows; ++track) {
    const int seen = std::min(length(rng), poses);
    const int first = (3 * track) % (poses - seen + 1);
    const int height = std::min(2 * seen, rows - row);
    for (int k = first; k < first + seen; ++k) {
      const int column = ekf.stateIndex().posePositionIndex(k);
      for (int c = 0; c < 7; ++c)
        for (int i = 0; i < height; ++i) H(row + i, column + c) = normal(rng);
    }
    row += height;
  }
  return H;
}

// An isotropic update: argument the number of rows (2 per track and frame; 60
// rows are about 30 observations), and whether the Jacobian is dense over the
// whole state (1) or shaped as a visual update's (0). The covariance is
// restored outside the timing so that every call sees the same
// well-conditioned matrix.
void updateIsotropic(benchmark::State &state) {
  auto ekf = busyFilter();
  const int rows = static_cast<int>(state.range(0));
  const int n = ekf->stateSize();
  std::mt19937 rng(2);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd H(rows, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < rows; ++i) H(i, j) = normal(rng);
  if (state.range(1) == 0) H = visualJacobian(*ekf, rows);
  const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(rows);
  const Eigen::VectorXd measured = Eigen::VectorXd::Constant(rows, 1e-3);
  const Eigen::VectorXd mean = ekf->mean();
  const Eigen::MatrixXd covariance = ekf->covarianceCopy();
  for (auto _ : state) {
    ekf->updateIsotropic(H, predicted, measured, 0.01);
    benchmark::ClobberMemory();
    state.PauseTiming();
    ekf->setMean(mean);
    ekf->setCovariance(covariance);
    state.ResumeTiming();
  }
  countAllocations(state, [&] { ekf->updateIsotropic(H, predicted, measured, 0.01); });
}

// The gate the visual update runs before each update, at the same sizes.
void outlierTestIsotropic(benchmark::State &state) {
  auto ekf = busyFilter();
  const int rows = static_cast<int>(state.range(0));
  const int n = ekf->stateSize();
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd H(rows, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < rows; ++i) H(i, j) = normal(rng);
  const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(rows);
  const Eigen::VectorXd measured = Eigen::VectorXd::Constant(rows, 1e-3);
  int result = 0;
  for (auto _ : state) {
    result += ekf->outlierTestIsotropic(H, predicted, measured, 0.01, -1);
    benchmark::DoNotOptimize(result);
  }
  countAllocations(state,
                   [&] { result += ekf->outlierTestIsotropic(H, predicted, measured, 0.01, -1); });
}

}  // namespace

// Argument: the trail slot to drop (-1: the oldest).
BENCHMARK(augmentTrail)->Arg(-1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(augmentAndRemove)->Unit(benchmark::kMicrosecond);
BENCHMARK(conditionAndAugment)->Unit(benchmark::kMicrosecond);
BENCHMARK(sparseShift)->Unit(benchmark::kMicrosecond);
BENCHMARK(outlierTest)->Unit(benchmark::kMicrosecond);
BENCHMARK(symmetrizeCovariance)->Unit(benchmark::kMicrosecond);
BENCHMARK(isPositiveSemiDefinite)->Unit(benchmark::kMicrosecond);
BENCHMARK(predict)->Unit(benchmark::kMicrosecond);
BENCHMARK(updateIsotropic)
    ->Args({2, 1})
    ->Args({60, 1})
    ->Args({60, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(outlierTestIsotropic)->Arg(2)->Arg(60)->Unit(benchmark::kMicrosecond);
