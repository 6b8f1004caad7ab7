/*
 * Drives the accumulator for sparse normal equations through its life cycle: reset sets the system
 * size, block and gradient calls add terms, buildSparseMatrix assembles the stored blocks, and
 * hessian, hessianDiagonal and solve work from that assembly. The small cases have answers that
 * can be worked out by hand, while the random case is checked against a dense factorisation. Each
 * test owns its accumulator, so nothing carries over between tests.
 */
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "calibcore/optimization/sparse_hash_accumulator.hpp"

namespace sparse_hash_accumulator_test {
namespace {

using calibcore::BlockKey;
using calibcore::SparseHashAccumulator;

// Smallest positive normal double, about 2.2e-308. The assembled diagonal holds this value where
// no block contributed, and adding it to an ordinary number leaves that number unchanged.
constexpr double TINY = std::numeric_limits<double>::min();

TEST(BlockKeyHash, FixedValues) {
  calibcore::BlockKeyHash hash;
  // Exact values are pinned, so a changed hash fails here even if map lookup still works. The two
  // keys differ only in their first field.
  EXPECT_EQ(hash(BlockKey{0, 0, 6, 6}), 0x71f7b9a43bb86797ULL);
  EXPECT_EQ(hash(BlockKey{6, 0, 6, 6}), 0x36269e1e316569f6ULL);
}

TEST(SparseHashAccumulator, BlocksSumInPlaceAndOverlapsAddUp) {
  SparseHashAccumulator acc;
  acc.reset(12);
  Eigen::Matrix<double, 6, 6> block = Eigen::Matrix<double, 6, 6>::Random();
  acc.addHessianBlock(6, 0, block);
  // Position and size form the key, so this second call lands in the same entry and doubles it.
  acc.addHessianBlock(6, 0, block);
  ASSERT_EQ(acc.blockCount(), 1u);
  EXPECT_TRUE(acc.block({6, 0, 6, 6})->isApprox(2 * block));

  // A smaller block at another key is its own entry; shared entries sum.
  const Eigen::Matrix3d small = Eigen::Matrix3d::Constant(1.5);
  // This covers rows 9 to 11 and columns 3 to 5, inside the area of the first block. Entry (9, 3)
  // is local entry (3, 3) there, since 9 - 6 = 3 and 3 - 0 = 3.
  acc.addHessianBlock(9, 3, small);
  EXPECT_EQ(acc.blockCount(), 2u);
  acc.buildSparseMatrix();
  const Eigen::MatrixXd dense = acc.hessian();
  EXPECT_DOUBLE_EQ(dense(9, 3), 2 * block(3, 3) + 1.5);
  EXPECT_DOUBLE_EQ(dense(11, 5), 2 * block(5, 5) + 1.5);
  EXPECT_DOUBLE_EQ(dense(6, 0), 2 * block(0, 0));
  EXPECT_DOUBLE_EQ(dense(0, 0), TINY);

  // reset empties the map and the gradient but keeps the assembly.
  acc.addGradientBlock(2, Eigen::Vector3d(1, 2, 3));
  // The gradient takes the new size at once, while the matrix still reports the 12 rows of the
  // earlier build.
  acc.reset(4);
  EXPECT_EQ(acc.blockCount(), 0u);
  EXPECT_EQ(acc.gradient(), Eigen::VectorXd::Zero(4));
  EXPECT_EQ(acc.hessian().rows(), 12);
}

TEST(SparseHashAccumulator, EmptySystemSolvesToScaledGradient) {
  SparseHashAccumulator acc;
  acc.reset(5);
  const Eigen::VectorXd b = (Eigen::VectorXd(5) << 1, -2, 0, 4, 1e-3).finished();
  acc.addGradientBlock(0, b);
  acc.buildSparseMatrix();
  EXPECT_EQ(acc.hessianDiagonal(), Eigen::VectorXd::Constant(5, TINY));
  const Eigen::VectorXd d = (Eigen::VectorXd(5) << 1, 2, 3, 4, 5).finished();
  Eigen::VectorXd x;
  ASSERT_TRUE(acc.solve(d, x));
  // With no blocks the system is diagonal, so the second entry is -2 / 2 = -1. The solution keeps
  // the sign of the gradient.
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(x[i], b[i] / (TINY + d[i]));
}

// Random positive-definite block systems against a dense LDLT of the
// symmetrised matrix; blocks above the diagonal must not matter.
TEST(SparseHashAccumulator, SolveMatchesDenseSymmetricSystem) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uni(-1, 1);
  for (int trial = 0; trial < 5; ++trial) {
    const int n = 18;
    SparseHashAccumulator acc;
    acc.reset(n);
    Eigen::MatrixXd full = Eigen::MatrixXd::Zero(n, n);
    // Terms J^T J over pairs of 6-blocks, added as the optimisers do.
    for (int term = 0; term < 6; ++term) {
      const int a = 6 * (rng() % 3), c = 6 * (rng() % 3);
      // Ordering the offsets puts the coupling block (hi, lo) below the diagonal, the half that
      // the solve reads.
      const int hi = std::max(a, c), lo = std::min(a, c);
      Eigen::MatrixXd J = Eigen::MatrixXd::Zero(2, n);
      for (int k = 0; k < 6; ++k) {
        J(0, hi + k) = uni(rng);
        J(1, lo + k) = uni(rng);
        // Adding matters when hi equals lo: plain assignment would discard the value just written
        // to the same entry.
        J(0, lo + k) += uni(rng);
      }
      const Eigen::MatrixXd H = J.transpose() * J;
      full += H;
      acc.addHessianBlock(hi, hi, H.block<6, 6>(hi, hi).eval());
      // If both offsets agree, the block already added holds the whole term, and adding it again
      // would count it twice.
      if (hi != lo) {
        acc.addHessianBlock(lo, lo, H.block<6, 6>(lo, lo).eval());
        acc.addHessianBlock(hi, lo, H.block<6, 6>(hi, lo).eval());
      }
      const Eigen::Vector2d r(uni(rng), uni(rng));
      const Eigen::VectorXd g = J.transpose() * r;
      acc.addGradientBlock(0, g);
    }
    // This block lies above the diagonal and is left out of the dense reference, so a solve that
    // read it would miss the expected result.
    acc.addHessianBlock(0, 12, Eigen::Matrix<double, 3, 6>::Constant(99.0).eval());
    acc.buildSparseMatrix();

    const Eigen::VectorXd diag = acc.hessianDiagonal();
    Eigen::VectorXd d(n);
    // Damping is one percent of the diagonal with a floor of 1e-6, so a parameter no term touched
    // still gets a usable pivot.
    for (int i = 0; i < n; ++i) d[i] = std::max(1e-2 * diag[i], 1e-6);
    Eigen::VectorXd x, x2;
    ASSERT_TRUE(acc.solve(d, x));
    Eigen::MatrixXd damped = full;
    damped.diagonal() += d + Eigen::VectorXd::Constant(n, TINY);
    const Eigen::VectorXd expected = damped.ldlt().solve(acc.gradient());
    EXPECT_LT((x - expected).norm(), 1e-9 * (1 + expected.norm()));

    // Repeated solves are identical; another damping is unaffected by them.
    ASSERT_TRUE(acc.solve(d, x2));
    EXPECT_EQ(x, x2);
    Eigen::VectorXd other;
    ASSERT_TRUE(acc.solve(2 * d, other));
    // The copy carries the assembled system with it and can solve without a build of its own.
    SparseHashAccumulator fresh = acc;
    Eigen::VectorXd otherFresh;
    ASSERT_TRUE(fresh.solve(2 * d, otherFresh));
    EXPECT_EQ(other, otherFresh);
  }
}

TEST(SparseHashAccumulator, UntouchedParameterStaysAtZero) {
  SparseHashAccumulator acc;
  acc.reset(4);
  acc.addHessianBlock(0, 0, Eigen::Matrix2d::Identity().eval());
  acc.addGradientBlock(0, Eigen::Vector2d(3, 4));
  acc.buildSparseMatrix();
  const Eigen::VectorXd diag = acc.hessianDiagonal();
  EXPECT_EQ(diag[3], TINY);
  Eigen::VectorXd x;
  // The last two parameters have zero gradient, so their step is exactly zero. The first gives 3 /
  // (1 + 1e-8), about 3e-8 below 3 and within the tolerance.
  ASSERT_TRUE(acc.solve(Eigen::VectorXd::Constant(4, 1e-8), x));
  EXPECT_EQ(x[2], 0.0);
  EXPECT_EQ(x[3], 0.0);
  EXPECT_NEAR(x[0], 3.0, 1e-7);
}

TEST(SparseHashAccumulator, FailedFactorisationIsReported) {
  SparseHashAccumulator acc;
  acc.reset(2);
  Eigen::Matrix2d indefinite;
  indefinite << 1, 0, 0, -1;
  acc.addHessianBlock(0, 0, indefinite);
  acc.buildSparseMatrix();
  Eigen::VectorXd x;
  // A zero pivot: damping -1 cancels the first entry.
  EXPECT_FALSE(acc.solve(Eigen::Vector2d(-1.0 - TINY, 0.0), x));
  // A damping vector of the wrong length throws, whereas a failed factorisation only returns
  // false.
  EXPECT_THROW(acc.solve(Eigen::Vector3d::Zero(), x), std::runtime_error);
}

TEST(SparseHashAccumulator, BlockOutsideSystemIsProgrammingError) {
  SparseHashAccumulator acc;
  acc.reset(6);
  // Four rows from row 3 would end at row 7 of a system of 6. The columns fit, so the row bound
  // alone must trigger the error.
  EXPECT_THROW(acc.addHessianBlock(3, 0, Eigen::Matrix<double, 4, 4>::Zero().eval()),
               std::runtime_error);
  EXPECT_THROW(acc.addGradientBlock(-1, Eigen::Vector2d::Zero()), std::runtime_error);
}

}  // namespace
}  // namespace sparse_hash_accumulator_test
