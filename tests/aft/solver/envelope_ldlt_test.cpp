// The banded factorisation against dense algebra: solves and half-solves of
// block-banded positive definite matrices, and the cases it must refuse.
#include "aft/solver/envelope_ldlt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Dense>

namespace envelope_ldlt_test {
namespace {

// A positive definite matrix of `blocks` square blocks of `size`, each
// coupled to its neighbours only, preceded by `leading` rows and columns
// that are zero except for their diagonal.
Eigen::MatrixXd chain(int blocks, int size, int leading, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  const int n = leading + blocks * size;
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
  a.topLeftCorner(leading, leading).diagonal().setConstant(2.0);
  for (int b = 0; b + 1 < blocks; ++b) {
    Eigen::MatrixXd J(size, 2 * size);
    for (int i = 0; i < J.size(); ++i) J(i) = normal(rng);
    a.block(leading + b * size, leading + b * size, 2 * size, 2 * size) += J.transpose() * J;
  }
  a.diagonal().array() += 0.1;
  return a;
}

TEST(EnvelopeLdlt, SolvesABandedSystemLikeADenseFactorisation) {
  for (const int leading : {0, 3}) {
    SCOPED_TRACE(leading);
    const Eigen::MatrixXd a = chain(12, 9, leading, 3 + leading);
    const double factor = 1.5;
    Eigen::MatrixXd damped = a;
    damped.diagonal() *= factor;
    // Only the lower triangle is read.
    Eigen::MatrixXd lowerOnly = a.triangularView<Eigen::Lower>();

    aft::EnvelopeLdlt<double> ldlt;
    ASSERT_TRUE(ldlt.compute(lowerOnly, factor));
    Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(a.rows(), -1.0, 2.0);
    const Eigen::VectorXd expected = damped.ldlt().solve(b);
    ldlt.solveInPlace(b);
    EXPECT_LT((b - expected).norm(), 1e-10 * expected.norm());

    // Half-solves: Yᵀ D⁻¹ Y is the inverse's quadratic form, also for a
    // right-hand side whose leading entries are zero.
    Eigen::MatrixXd W = Eigen::MatrixXd::Zero(a.rows(), 4);
    W.bottomRows(20).setRandom();
    W(leading + 2, 1) = 1.0;
    Eigen::MatrixXd Y = W;
    for (Eigen::Index c = 0; c < Y.cols(); ++c) ldlt.forward(Y.col(c));
    const Eigen::MatrixXd form = Y.transpose() * ldlt.pivots().cwiseInverse().asDiagonal() * Y;
    const Eigen::MatrixXd expectedForm = W.transpose() * damped.ldlt().solve(W);
    EXPECT_LT((form - expectedForm).norm(), 1e-10 * expectedForm.norm());

    aft::EnvelopeLdlt<float> single;
    ASSERT_TRUE(single.compute(lowerOnly.cast<float>(), 1.5f));
    Eigen::VectorXf bf = Eigen::VectorXf::LinSpaced(a.rows(), -1.0f, 2.0f);
    single.solveInPlace(bf);
    EXPECT_LT((bf.cast<double>() - expected).norm(), 1e-3 * expected.norm());
  }
}

TEST(EnvelopeLdlt, RefusesWideIndefiniteAndNonFiniteMatrices) {
  aft::EnvelopeLdlt<double> ldlt;
  // Dense: the envelope would not pay off.
  Eigen::MatrixXd dense = Eigen::MatrixXd::Random(30, 30);
  dense = (dense * dense.transpose()).eval();
  dense.diagonal().array() += 1.0;
  EXPECT_FALSE(ldlt.compute(dense, 1.0));
  EXPECT_FALSE(ldlt.valid());

  Eigen::MatrixXd a = chain(20, 3, 0, 9);
  ASSERT_TRUE(ldlt.compute(a, 1.0));
  EXPECT_TRUE(ldlt.valid());
  // A negative, a zero and a NaN pivot.
  for (const double value : {-1.0, 0.0, std::nan("")}) {
    SCOPED_TRACE(value);
    Eigen::MatrixXd bad = a;
    bad(7, 7) = value;
    EXPECT_FALSE(ldlt.compute(bad, 1.0));
    EXPECT_FALSE(ldlt.valid());
  }
  // Semi-definite: a pivot that cancels to rounding noise is refused too.
  Eigen::MatrixXd singular = Eigen::MatrixXd::Zero(4, 4);
  singular.topLeftCorner(2, 2) << 1.0, 1.0, 1.0, 1.0;
  singular(2, 2) = singular(3, 3) = 1.0;
  EXPECT_FALSE(ldlt.compute(singular, 1.0));
}

}  // namespace
}  // namespace envelope_ldlt_test
