// The block store under the Schur matrix: where blocks land, how walks visit
// them, reuse across clears, precision conversion and the damped block solve.
#include "aft/solver/nested_block_store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>

namespace {

using aft::BlockView;
using StoreD = aft::NestedBlockStore<double>;
using StoreF = aft::NestedBlockStore<float>;

template <typename M>
BlockView<typename M::Scalar> view(const M &m) {
  return {m.data(), m.rows(), m.cols()};
}

// Every visit of a walk: (key, block as double).
template <typename Store>
std::vector<std::pair<int, Eigen::MatrixXd>> walk(Store &store) {
  std::vector<std::pair<int, Eigen::MatrixXd>> visits;
  store.forEachBlock([&](int key, const typename Store::Matrix &block, typename Store::Solver &) {
    visits.emplace_back(key, block.template cast<double>());
    return true;
  });
  return visits;
}

void expectInternalError(const std::function<void()> &f) {
  try {
    f();
    FAIL() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
}

TEST(NestedBlockStore, RoutesByRowAndWalksInInsertionOrder) {
  StoreD store;
  store.nestedStart = 10;
  store.nestedBlock.resize(6, 6);
  store.clear();
  const Eigen::MatrixXd a3 = Eigen::MatrixXd::Constant(3, 3, 1.0);
  const Eigen::MatrixXd a1 = Eigen::MatrixXd::Constant(1, 1, 2.0);
  const Eigen::MatrixXd a4 = Eigen::MatrixXd::Constant(4, 4, 3.0);
  const Eigen::MatrixXd a9 = Eigen::MatrixXd::Constant(9, 9, 4.0);
  const Eigen::MatrixXd n3 = Eigen::MatrixXd::Constant(3, 3, 5.0);
  store.add(20, 20, view(a4));  // large
  store.add(7, 7, view(a3));    // small
  store.add(0, 0, view(a1));    // small
  store.add(30, 30, view(a9));  // large
  store.add(7, 7, view(a3));    // summed under its key, not reset
  store.add(13, 10, view(n3));  // nested, off-diagonal
  store.add(13, 13, view(n3));  // nested, diagonal: not a table entry
  EXPECT_EQ(store.smallBlocks.count, 2u);
  EXPECT_EQ(store.largeBlocks.count, 2u);

  const auto visits = walk(store);
  ASSERT_EQ(visits.size(), 5u);
  const int keys[] = {7, 0, 20, 30, 10};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(visits[i].first, keys[i]);
  EXPECT_EQ(visits[0].second, 2 * a3);
  EXPECT_EQ(visits[1].second, a1);
  EXPECT_EQ(visits[2].second, a4);
  EXPECT_EQ(visits[3].second, a9);
  Eigen::MatrixXd nested = Eigen::MatrixXd::Zero(6, 6);
  nested.block(3, 0, 3, 3) = n3;
  nested.block(3, 3, 3, 3) = n3;
  EXPECT_EQ(visits[4].second, nested);

  // After a clear a reused position starts from zero and only new blocks are
  // walked; the nested block is still visited, zero.
  store.clear();
  store.add(40, 40, view(a3));
  const auto again = walk(store);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].first, 40);
  EXPECT_EQ(again[0].second, a3);
  EXPECT_EQ(again[1].first, 10);
  EXPECT_TRUE(again[1].second.isZero());
  EXPECT_EQ(store.smallBlocks.blocks.size(), 2u);  // storage kept

  // Without a nested group a diagonal block at row 0 goes to a table and the
  // walk makes no nested call.
  StoreD plain;
  plain.add(0, 0, view(a3));
  const auto plainVisits = walk(plain);
  ASSERT_EQ(plainVisits.size(), 1u);
  EXPECT_EQ(plain.smallBlocks.count, 1u);
}

TEST(NestedBlockStore, WalkStopsAtTheFirstFalse) {
  StoreD store;
  store.nestedStart = 6;
  store.nestedBlock.setZero(3, 3);
  const Eigen::MatrixXd a3 = Eigen::MatrixXd::Identity(3, 3);
  store.add(0, 0, view(a3));
  store.add(3, 3, view(a3));
  for (int stopAt = 0; stopAt < 3; ++stopAt) {
    int calls = 0;
    const bool done = store.forEachBlock([&](int, const StoreD::Matrix &, StoreD::Solver &) {
      return calls++ != stopAt;
    });
    EXPECT_FALSE(done);
    EXPECT_EQ(calls, stopAt + 1);
  }
  StoreD empty;
  int calls = 0;
  EXPECT_TRUE(empty.forEachBlock([&](int, const StoreD::Matrix &, StoreD::Solver &) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 0);
}

TEST(NestedBlockStore, ConvertsOtherPrecisionsElementByElement) {
  const Eigen::Matrix2d d = (Eigen::Matrix2d() << 0.1, 1.0 / 3, 1.0 / 3, 1e-12 + 1).finished();
  const Eigen::Matrix2f f = (Eigen::Matrix2f() << 0.1f, 0.3f, 0.3f, 0.7f).finished();
  StoreF single;
  single.add(0, 0, view(d));
  single.add(0, 0, view(d));
  EXPECT_EQ(single.smallBlocks.blocks[0], (d.cast<float>() + d.cast<float>()).eval());
  StoreD twice;
  twice.add(0, 0, view(f));
  EXPECT_EQ(twice.smallBlocks.blocks[0], f.cast<double>().eval());
}

TEST(NestedBlockStore, CallerErrorsAreInternalErrors) {
  const Eigen::MatrixXd a3 = Eigen::MatrixXd::Identity(3, 3);
  const Eigen::MatrixXd a2 = Eigen::MatrixXd::Identity(2, 2);
  const Eigen::MatrixXd r32 = Eigen::MatrixXd::Ones(3, 2);
  // An off-diagonal block between eliminated variables outside the nested
  // group would otherwise be filed as the diagonal block of its row.
  expectInternalError([&] {
    StoreD store;
    store.add(6, 3, view(a3));
  });
  expectInternalError([&] {
    StoreD store;
    store.nestedStart = 3;
    store.nestedBlock.setZero(3, 3);
    store.add(9, 3, view(a3));
  });
  // Another shape under the same key, a non-square diagonal block, a nested
  // block running out of the group.
  expectInternalError([&] {
    StoreD store;
    store.add(3, 3, view(a3));
    store.add(3, 3, view(a2));
  });
  expectInternalError([&] {
    StoreD store;
    store.add(3, 3, view(r32));
  });
  expectInternalError([&] {
    StoreD store;
    store.nestedStart = 3;
    store.nestedBlock.setZero(4, 4);
    store.add(5, 5, view(a3));
  });
}

TEST(NestedBlockStore, DampedSolveScalesOnlyTheDiagonal) {
  for (int size : {1, 3, 4, 9}) {
    SCOPED_TRACE(size);
    Eigen::MatrixXd A = Eigen::MatrixXd::Random(size, size);
    const Eigen::MatrixXd H = A * A.transpose() + Eigen::MatrixXd::Identity(size, size);
    const Eigen::MatrixXd rhs = Eigen::MatrixXd::Random(size, 2);
    StoreD::Solver solver;
    for (double lambda : {0.0, 1.0}) {
      EXPECT_TRUE(aft::solveDampedLdlt<double>(solver, H, lambda));
      EXPECT_EQ(solver.small, size <= 3);
      Eigen::MatrixXd damped = H;
      damped.diagonal() *= 1 + lambda;
      const Eigen::MatrixXd expected = damped.llt().solve(rhs);
      EXPECT_LT((solver.solve(rhs) - expected).norm(), 1e-12 * expected.norm());
      Eigen::MatrixXd into(size, 2);
      solver.solveInto(rhs, into);
      EXPECT_LT((into - expected).norm(), 1e-12 * expected.norm());
      Eigen::VectorXd inPlace = rhs.col(1);
      solver.solveInPlace(inPlace);
      EXPECT_LT((inPlace - expected.col(1)).norm(), 1e-12 * expected.norm());
    }
  }
  // Only the lower triangle is read.
  Eigen::Matrix3d H = Eigen::Matrix3d::Identity() * 2;
  H(1, 0) = 0.5;
  H(0, 1) = std::numeric_limits<double>::quiet_NaN();
  StoreD::Solver solver;
  aft::solveDampedLdlt<double>(solver, Eigen::MatrixXd(H), 0.0);
  EXPECT_TRUE(solver.solve(Eigen::Vector3d(1, 2, 3)).allFinite());
}

}  // namespace
