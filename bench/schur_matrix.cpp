// The linear algebra of one factor-graph solver iteration on a
// bundle-adjustment-shaped system: 10 key frames (position and orientation,
// 60 kept entries) and 300 points (900 eliminated entries), each point seen
// by 3 to 6 key frames through 2-row residuals. "build" is resize, clear and
// the addBlock of every lower block the optimiser would send; "solve" is the
// damped Schur solve of that system; "denseLdlt" factorises and solves the
// full damped 960 x 960 system for comparison. "qrMerge" is one IMU factor
// merge on the QR system: load two 15-dim factors, eliminate the middle state
// with its five pivots and read the result back. The "allocs" counter is the
// number of heap allocations of one call after the timed loop.
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "aft/solver/qr_system.hpp"
#include "aft/solver/schur_matrix.hpp"

namespace {

constexpr int kKeyFrames = 10;
constexpr int kPoints = 300;
constexpr int kKept = 6 * kKeyFrames;
constexpr int kDimension = kKept + 3 * kPoints;

struct Block {
  int row, col;
  Eigen::Matrix3d values;
};

struct BundleSystem {
  std::vector<Block> blocks;
  Eigen::VectorXd rhs;
  Eigen::MatrixXd dense;  // the full symmetric matrix
};

const BundleSystem &bundleSystem() {
  static const BundleSystem system = [] {
    BundleSystem s;
    std::mt19937 rng(2);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> seenBy(3, 6);
    s.dense = Eigen::MatrixXd::Zero(kDimension, kDimension);
    s.rhs = Eigen::VectorXd::Zero(kDimension);
    auto add = [&](int row, int col, const Eigen::Matrix3d &values) {
      s.blocks.push_back({row, col, values});
      s.dense.block<3, 3>(row, col) += values;
      if (row != col) s.dense.block<3, 3>(col, row) += values.transpose();
    };
    // A weak prior on every key frame keeps the kept system definite.
    for (int k = 0; k < kKept; k += 3) add(k, k, Eigen::Matrix3d::Identity());
    std::vector<int> frames(kKeyFrames);
    for (int k = 0; k < kKeyFrames; ++k) frames[k] = k;
    for (int p = 0; p < kPoints; ++p) {
      std::shuffle(frames.begin(), frames.end(), rng);
      const int point = kKept + 3 * p;
      for (int o = 0, n = seenBy(rng); o < n; ++o) {
        const int position = 6 * frames[o], orientation = position + 3;
        Eigen::Matrix<double, 2, 3> J[3];
        for (auto &j : J)
          for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 2; ++r) j(r, c) = normal(rng);
        const Eigen::Vector2d residual(normal(rng), normal(rng));
        const int offsets[3] = {position, orientation, point};
        // The lower block triangle, as the optimiser's endBlock forms it.
        for (int a = 0; a < 3; ++a) {
          s.rhs.segment<3>(offsets[a]) -= J[a].transpose() * residual;
          for (int b = 0; b <= a; ++b) add(offsets[a], offsets[b], J[a].transpose() * J[b]);
        }
      }
    }
    return s;
  }();
  return system;
}

template <typename S>
struct TypedBlocks {
  std::vector<int> rows, cols;
  std::vector<Eigen::Matrix<S, 3, 3>> values;
};

template <typename S>
const TypedBlocks<S> &typedBlocks() {
  static const TypedBlocks<S> blocks = [] {
    TypedBlocks<S> out;
    for (const Block &b : bundleSystem().blocks) {
      out.rows.push_back(b.row);
      out.cols.push_back(b.col);
      out.values.push_back(b.values.cast<S>());
    }
    return out;
  }();
  return blocks;
}

template <typename S>
void build(aft::SchurMatrix &matrix) {
  const TypedBlocks<S> &blocks = typedBlocks<S>();
  matrix.resize(kDimension, kKept, 0);
  matrix.clear();
  for (size_t i = 0; i < blocks.values.size(); ++i)
    matrix.addBlock(blocks.rows[i], blocks.cols[i], aft::BlockView<S>{blocks.values[i].data(), 3, 3});
}

template <typename Call>
void countAllocations(benchmark::State &state, Call call) {
  const std::int64_t before = quorvex_bench::heapAllocationCount();
  call();
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
}

template <typename S>
void schurBuild(benchmark::State &state) {
  auto matrix = aft::createSchurMatrix(std::is_same<S, float>::value);
  build<S>(*matrix);
  for (auto _ : state) {
    build<S>(*matrix);
    benchmark::ClobberMemory();
  }
  countAllocations(state, [&] { build<S>(*matrix); });
  state.counters["blocks"] = static_cast<double>(typedBlocks<S>().values.size());
}

template <typename S>
void schurSolve(benchmark::State &state) {
  using Vector = Eigen::Matrix<S, Eigen::Dynamic, 1>;
  auto matrix = aft::createSchurMatrix(std::is_same<S, float>::value);
  build<S>(*matrix);
  matrix->setDamping(1e-3);
  const Vector rhs = bundleSystem().rhs.cast<S>();
  Vector x = Vector::Zero(kDimension);
  if (!matrix->solve(x, rhs)) state.SkipWithError("solve failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(matrix->solve(x, rhs));
    benchmark::ClobberMemory();
  }
  countAllocations(state, [&] { matrix->solve(x, rhs); });
}

template <typename S>
void schurBuildAndSolve(benchmark::State &state) {
  using Vector = Eigen::Matrix<S, Eigen::Dynamic, 1>;
  auto matrix = aft::createSchurMatrix(std::is_same<S, float>::value);
  const Vector rhs = bundleSystem().rhs.cast<S>();
  Vector x = Vector::Zero(kDimension);
  for (auto _ : state) {
    build<S>(*matrix);
    matrix->setDamping(1e-3);
    benchmark::DoNotOptimize(matrix->solve(x, rhs));
    benchmark::ClobberMemory();
  }
}

template <typename S>
void denseLdlt(benchmark::State &state) {
  using Matrix = Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<S, Eigen::Dynamic, 1>;
  Matrix H = bundleSystem().dense.cast<S>();
  H.diagonal() *= S(1 + 1e-3);
  const Vector rhs = bundleSystem().rhs.cast<S>();
  Eigen::LDLT<Matrix, Eigen::Lower> ldlt(kDimension);
  Vector x(kDimension);
  for (auto _ : state) {
    ldlt.compute(H);
    x = ldlt.solve(rhs);
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
}

// Two random linear IMU factors over three 15-dim states, loaded as the
// merger does: 3 x 3 blocks, row keys 15 f + 3 i, column keys 15 s + 3 j.
void qrMerge(benchmark::State &state) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(30, 45);
  for (int f = 0; f < 2; ++f)
    for (int j = 0; j < 30; ++j)
      for (int i = 0; i < 15; ++i) A(15 * f + i, 15 * f + j) = normal(rng);
  Eigen::VectorXd b(30);
  for (int i = 0; i < 30; ++i) b(i) = normal(rng);
  std::vector<Eigen::MatrixXd> blocks;
  std::vector<Eigen::VectorXd> pieces;
  for (int f = 0; f < 2; ++f)
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 10; ++j) blocks.push_back(A.block(15 * f + 3 * i, 15 * f + 3 * j, 3, 3));
      pieces.push_back(b.segment(15 * f + 3 * i, 3));
    }
  auto system = aft::createQRSystem();
  const std::pair<int, int> pivots[] = {{15, 15}, {24, 27}, {27, 24}, {18, 21}, {21, 18}};
  auto merge = [&] {
    system->clear();
    size_t k = 0;
    for (int f = 0; f < 2; ++f)
      for (int i = 0; i < 5; ++i) {
        const int row = 15 * f + 3 * i;
        for (int j = 0; j < 10; ++j) system->addBlock(row, 15 * f + 3 * j, blocks[k++]);
        system->setRightHandSide(row, pieces[5 * f + i]);
      }
    bool ok = true;
    for (auto [row, col] : pivots) ok = ok && system->eliminate(row, col, true, true);
    benchmark::DoNotOptimize(system->denseBlock(0, 15, 15).data());
    benchmark::DoNotOptimize(system->denseBlock(30, 15, 15).data());
    benchmark::DoNotOptimize(system->denseRightHandSide(15).data());
    return ok;
  };
  if (!merge()) state.SkipWithError("merge failed");
  for (auto _ : state) benchmark::DoNotOptimize(merge());
  countAllocations(state, merge);
}

BENCHMARK(schurBuild<double>)->Unit(benchmark::kMicrosecond);
BENCHMARK(schurBuild<float>)->Unit(benchmark::kMicrosecond);
BENCHMARK(schurSolve<double>)->Unit(benchmark::kMicrosecond);
BENCHMARK(schurSolve<float>)->Unit(benchmark::kMicrosecond);
BENCHMARK(schurBuildAndSolve<double>)->Unit(benchmark::kMicrosecond);
BENCHMARK(schurBuildAndSolve<float>)->Unit(benchmark::kMicrosecond);
BENCHMARK(denseLdlt<double>)->Unit(benchmark::kMicrosecond);
BENCHMARK(denseLdlt<float>)->Unit(benchmark::kMicrosecond);
BENCHMARK(qrMerge)->Unit(benchmark::kMicrosecond);

}  // namespace
