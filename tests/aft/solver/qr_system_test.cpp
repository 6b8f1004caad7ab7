// The QR system against dense least squares: merging two linear factors by
// eliminating the shared state gives the marginal of that state, and the
// edge cases of elimination, storage and export.
#include "aft/solver/qr_system.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <Eigen/Dense>

namespace {

using aft::QRSystem;

Eigen::MatrixXd randomMatrix(int rows, int cols, std::mt19937 &rng) {
  std::normal_distribution<double> normal;
  Eigen::MatrixXd m(rows, cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) m(i, j) = normal(rng);
  return m;
}

// The dense system of a QR system (through its sparse export).
void dense(QRSystem &system, Eigen::MatrixXd &A, Eigen::VectorXd &b) {
  Eigen::SparseMatrix<double> matrix;
  Eigen::SparseVector<double> vector;
  system.toSparse(matrix, vector);
  A = Eigen::MatrixXd(matrix);
  b = Eigen::VectorXd(vector);
}

TEST(QRSystem, MergingTwoFactorsGivesTheMarginalOfTheMiddleState) {
  std::mt19937 rng(4);
  // Factor f links states f and f + 1: rows 15 f.., columns 15 f.. and 15 (f + 1)..
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(30, 45);
  const Eigen::VectorXd b = randomMatrix(30, 1, rng);
  A.block(0, 0, 15, 30) = randomMatrix(15, 30, rng);
  A.block(15, 15, 15, 30) = randomMatrix(15, 30, rng);
  auto system = aft::createQRSystem();
  for (int pass = 0; pass < 2; ++pass) {  // the second pass reuses every record
    SCOPED_TRACE(pass);
    system->clear();
    for (int f = 0; f < 2; ++f)
      for (int rowBlock = 0; rowBlock < 5; ++rowBlock) {
        const int row = 15 * f + 3 * rowBlock;
        for (int colBlock = 0; colBlock < 10; ++colBlock) {
          const int col = 15 * f + 3 * colBlock;
          system->addBlock(row, col, A.block(row, col, 3, 3));
        }
        system->setRightHandSide(row, b.segment(row, 3));
      }
    const std::pair<int, int> pivots[] = {{15, 15}, {24, 27}, {27, 24}, {18, 21}, {21, 18}};
    for (auto [row, col] : pivots) ASSERT_TRUE(system->eliminate(row, col, true, true));

    Eigen::MatrixXd R(15, 30);
    R << system->denseBlock(0, 15, 15), system->denseBlock(30, 15, 15);
    const Eigen::VectorXd r = system->denseRightHandSide(15);
    // Dense marginal of the middle state (columns 15..29) of |A x - b|^2.
    const Eigen::MatrixXd H = A.transpose() * A;
    const Eigen::VectorXd g = A.transpose() * b;
    std::vector<int> outer;
    for (int i = 0; i < 15; ++i) outer.push_back(i);
    for (int i = 30; i < 45; ++i) outer.push_back(i);
    Eigen::MatrixXd Hoo(30, 30), Hom(30, 15);
    Eigen::VectorXd go(30);
    for (int i = 0; i < 30; ++i) {
      go(i) = g(outer[i]);
      Hom.row(i) = H.block(outer[i], 15, 1, 15);
      for (int j = 0; j < 30; ++j) Hoo(i, j) = H(outer[i], outer[j]);
    }
    const auto Hmm = H.block(15, 15, 15, 15).ldlt();
    const Eigen::MatrixXd marginal = Hoo - Hom * Hmm.solve(Hom.transpose());
    const Eigen::VectorXd marginalG = go - Hom * Hmm.solve(g.segment(15, 15));
    EXPECT_LT((R.transpose() * R - marginal).norm(), 1e-9 * marginal.norm());
    EXPECT_LT((R.transpose() * r - marginalG).norm(), 1e-9 * marginalG.norm());

    // Only the 15 rows of the first factor and the two outer states remain.
    Eigen::MatrixXd remaining;
    Eigen::VectorXd rhs;
    dense(*system, remaining, rhs);
    EXPECT_EQ(remaining.rows(), 15);
    EXPECT_EQ(remaining.cols(), 45);
    EXPECT_TRUE(remaining.middleCols(15, 15).isZero());
  }
}

TEST(QRSystem, EliminationEdgeCases) {
  // The last diagonal entry just above the bound |P(h, h)| >= 5e-4.
  const Eigen::Matrix3d upper = (Eigen::Matrix3d() << 2, 1, 1, 0, -3, 1, 0, 0, 5.01e-4).finished();
  {
    SCOPED_TRACE("zero pivot column");
    auto system = aft::createQRSystem();
    system->addBlock(0, 0, Eigen::Matrix3d::Zero());
    EXPECT_FALSE(system->eliminate(0, 0, true, true));
  }
  {
    SCOPED_TRACE("triangular pivot alone: alpha = -P(h, h)");
    auto system = aft::createQRSystem();
    system->addBlock(0, 0, upper);
    ASSERT_TRUE(system->eliminate(0, 0, false, true));
    // Each step reflects one row onto itself with its sign flipped: the
    // diagonal becomes alpha = -P(h, h) and the rest of the row follows.
    const Eigen::Matrix3d expected = -upper;
    EXPECT_LT((system->denseBlock(0, 3, 3) - expected).norm(), 1e-12);
    // Just below the bound the last step fails: nu = 4 P(h, h)^2 < 1e-6.
    Eigen::Matrix3d tiny = upper;
    tiny(2, 2) = 4.9e-4;
    system->clear();
    system->addBlock(0, 0, tiny);
    EXPECT_FALSE(system->eliminate(0, 0, false, true));
  }
  {
    SCOPED_TRACE("zero blocks created where a column lacks the pivot column's rows");
    auto system = aft::createQRSystem();
    system->addBlock(0, 0, Eigen::Matrix3d::Identity());
    system->addBlock(3, 0, Eigen::Matrix3d::Identity());
    system->addBlock(0, 3, Eigen::Matrix3d::Identity());
    system->addBlock(0, 6, Eigen::Matrix3d::Zero());
    system->setRightHandSide(0, Eigen::Vector3d(1, 2, 3));
    ASSERT_TRUE(system->eliminate(0, 0, false, true));
    Eigen::SparseMatrix<double> matrix;
    Eigen::SparseVector<double> vector;
    system->toSparse(matrix, vector);
    // Column 6 stays zero but now has stored blocks in both rows; b too.
    EXPECT_EQ(matrix.rows(), 6);
    EXPECT_EQ(matrix.nonZeros(), 6 * 9);
    EXPECT_EQ(vector.nonZeros(), 6);
    // Without removal the pivot row keeps the triangular pivot.
    const Eigen::MatrixXd pivotColumn = system->denseBlock(0, 6, 3);
    EXPECT_TRUE(pivotColumn.bottomRows(3).isZero());
    EXPECT_TRUE(pivotColumn.topRows(3).triangularView<Eigen::StrictlyLower>().toDenseMatrix().isZero());
    // The least-squares problem is unchanged: same normal equations.
    Eigen::MatrixXd A;
    Eigen::VectorXd b;
    dense(*system, A, b);
    Eigen::MatrixXd A0 = Eigen::MatrixXd::Zero(6, 9);
    A0.block(0, 0, 3, 3).setIdentity();
    A0.block(3, 0, 3, 3).setIdentity();
    A0.block(0, 3, 3, 3).setIdentity();
    Eigen::VectorXd b0 = Eigen::VectorXd::Zero(6);
    b0.head(3) << 1, 2, 3;
    EXPECT_LT((A.transpose() * A - A0.transpose() * A0).norm(), 1e-12);
    EXPECT_LT((A.transpose() * b - A0.transpose() * b0).norm(), 1e-12);
  }
}

TEST(QRSystem, StorageAndExport) {
  auto system = aft::createQRSystem();
  Eigen::SparseMatrix<double> matrix(2, 2);
  Eigen::SparseVector<double> vector(2);
  system->toSparse(matrix, vector);
  EXPECT_EQ(matrix.rows(), 0);
  EXPECT_EQ(matrix.cols(), 0);
  EXPECT_EQ(vector.size(), 0);

  system->addBlock(3, 6, Eigen::Matrix3d::Constant(1));
  system->addBlock(3, 6, Eigen::Matrix3d::Constant(2));  // replaces
  system->addBlock(0, 0, Eigen::Matrix<double, 3, 2>::Zero());
  system->toSparse(matrix, vector);
  EXPECT_EQ(matrix.rows(), 6);
  EXPECT_EQ(matrix.cols(), 9);
  EXPECT_EQ(matrix.nonZeros(), 9 + 6);  // explicit zeros are stored
  EXPECT_EQ(system->denseBlock(6, 6, 3).bottomRows(3), Eigen::MatrixXd::Constant(3, 3, 2));
  EXPECT_TRUE(system->denseBlock(20, 4, 5).isZero());
  EXPECT_EQ(system->denseBlock(20, 4, 5).rows(), 4);

  // Removal takes out the pivot row everywhere and the column; the freed
  // records are reused by later blocks.
  system->clear();
  system->addBlock(0, 0, Eigen::Matrix3d::Identity() * 2);
  system->addBlock(0, 3, Eigen::Matrix3d::Constant(1));
  system->addBlock(3, 3, Eigen::Matrix3d::Identity());
  system->setRightHandSide(0, Eigen::Vector3d::Ones());
  system->setRightHandSide(3, Eigen::Vector3d::Ones());
  ASSERT_TRUE(system->eliminate(0, 0, true, true));
  Eigen::MatrixXd A;
  Eigen::VectorXd b;
  dense(*system, A, b);
  EXPECT_EQ(A.rows(), 6);
  EXPECT_EQ(A.cols(), 6);
  EXPECT_TRUE(A.topRows(3).isZero());
  EXPECT_EQ(A.block(3, 3, 3, 3), Eigen::MatrixXd::Identity(3, 3));
  EXPECT_THROW(system->eliminate(0, 0, true, true), std::out_of_range);
  system->addBlock(0, 9, Eigen::Matrix3d::Identity());
  system->addBlock(6, 9, Eigen::Matrix3d::Identity());
  ASSERT_TRUE(system->eliminate(6, 9, true, true));
  EXPECT_EQ(system->denseRightHandSide(6).tail(3), Eigen::Vector3d::Ones());
}

TEST(QRSystem, BadRequestsChangeNothing) {
  auto system = aft::createQRSystem();
  system->addBlock(0, 0, Eigen::Matrix<double, 3, 2>::Ones());
  system->addBlock(3, 0, Eigen::Matrix<double, 3, 2>::Ones());
  system->addBlock(0, 2, Eigen::Matrix<double, 2, 3>::Ones());
  system->setRightHandSide(0, Eigen::Vector3d::Ones());
  Eigen::MatrixXd before, after;
  Eigen::VectorXd b;
  dense(*system, before, b);

  auto expectError = [&](const std::function<void()> &f, const char *fragment) {
    try {
      f();
      ADD_FAILURE() << "no error for " << fragment;
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
      EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: "));
    }
  };
  // A 3 x 2 pivot has fewer columns than rows.
  expectError([&] { system->eliminate(0, 0, true, true); }, "cannot be eliminated");
  // Column 2 holds a 2-row block in row 0, where the pivot column has 3 rows.
  system->addBlock(0, 8, Eigen::Matrix3d::Identity());
  dense(*system, before, b);
  expectError([&] { system->eliminate(0, 8, true, true); }, "different heights");
  expectError([&] { system->addBlock(0, 20, Eigen::MatrixXd::Ones(5, 4)); }, "at most 16");
  expectError([&] { system->setRightHandSide(0, Eigen::VectorXd::Ones(17)); }, "at most 16");
  expectError([&] { system->addBlock(-1, 0, Eigen::Matrix<double, 3, 2>::Ones()); }, "negative");
  expectError([&] { system->addBlock(6, 0, Eigen::Matrix3d::Ones()); }, "width");
  EXPECT_THROW(system->eliminate(9, 0, true, true), std::out_of_range);
  EXPECT_THROW(system->eliminate(0, 30, true, true), std::out_of_range);
  dense(*system, after, b);
  EXPECT_EQ(after, before);
  try {
    system->denseBlock(0, 2, 9);
    ADD_FAILURE() << "block beyond the requested rows";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:"));
  }
}

}  // namespace
