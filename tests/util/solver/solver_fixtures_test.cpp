// The shared fixtures checked against hand-made cases, so that the solver
// tests built on them can trust them.
#include "support/solver_fixtures.hpp"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "util/solver/variable_record.hpp"
#include "util/solver/weighted_difference.hpp"
#include "util/quaternion_algebra.hpp"

namespace {

using aft_test::RecordingCallback;

// Seven calls, of which the first beginBlock and the first endBlock are legal. The five errors are
// a Jacobian outside a block, a nested begin, a Jacobian with 1 row for a 2-row residual, a
// gradient inside an open block, and an end with nothing open.
TEST(SolverFixtures, RecordingCallbackChecksTheProtocol) {
  RecordingCallback<float> callback;
  const float residual[2] = {1, 2};
  const float jacobian[2] = {3, 4};
  callback.addJacobianBlock({jacobian, 2, 1, 0});
  callback.beginBlock({residual, 2, 0});
  callback.beginBlock({residual, 2, 0});
  callback.addJacobianBlock({jacobian, 1, 2, 0});
  callback.addGradientBlock(0, jacobian, 2);
  callback.endBlock();
  callback.endBlock();
  EXPECT_EQ(callback.errors.size(), 5u);
  callback.clear();
  EXPECT_TRUE(callback.calls.empty() && callback.errors.empty() && callback.blocks.empty());
}

TEST(SolverFixtures, AssemblerBuildsTheNormalEquations) {
  // Two blocks over a 4-entry tangent vector, a gradient block and Hessian
  // blocks of both orders (only the lower one counts).
  RecordingCallback<double> callback;
  const double r1[2] = {1, -1};
  // Jacobian blocks are row-major and carry rows, columns and first tangent column, so this one
  // fills rows (1, 2) and (3, 4) of columns 0 and 1.
  const double J1a[2 * 2] = {1, 2, 3, 4};  // tangent 0..1
  const double J1b[2 * 1] = {5, 6};        // tangent 3
  callback.beginBlock({r1, 2, 0});
  callback.addJacobianBlock({J1a, 2, 2, 0});
  callback.addJacobianBlock({J1b, 2, 1, 3});
  callback.endBlock();
  const double r2[1] = {2};
  const double J2[1 * 1] = {-1};  // tangent 2
  // The last field is the first residual row: this block follows the two rows of r1 and becomes
  // row 2 of the dense J below.
  callback.beginBlock({r2, 1, 2});
  callback.addJacobianBlock({J2, 1, 1, 2});
  callback.endBlock();
  const double g[1] = {0.5};
  callback.addGradientBlock(2, g, 1);
  const double lower[1 * 2] = {7, 8};  // row 3, columns 0..1
  // The 100s are a marker: if the upper block were added as well, H(0, 3) would be far from its
  // expected value.
  const double upper[2 * 1] = {100, 100};
  callback.addHessianBlock(3, 0, lower, 1, 2);
  callback.addHessianBlock(0, 3, upper, 2, 1);
  ASSERT_TRUE(callback.errors.empty());

  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(3, 4);
  J << 1, 2, 0, 5,  //
      3, 4, 0, 6,   //
      0, 0, -1, 0;
  const Eigen::Vector3d r(1, -1, 2);
  Eigen::MatrixXd H = J.transpose() * J;
  // The lower block is mirrored into the upper triangle, so the assembled H is a full symmetric
  // matrix. H(3, 0) ends as 5 * 1 + 6 * 3 + 7 = 30.
  H(3, 0) += 7;
  H(3, 1) += 8;
  H(0, 3) += 7;
  H(1, 3) += 8;
  Eigen::VectorXd b = -J.transpose() * r;
  // Residuals enter b with a minus sign, but a gradient block is added as it stands: b(2) = 2 +
  // 0.5 = 2.5.
  b(2) += 0.5;
  const aft_test::NormalEquations system = aft_test::assembleNormalEquations(callback, 4);
  EXPECT_TRUE(system.H.isApprox(H, 1e-15));
  EXPECT_TRUE(system.b.isApprox(b, 1e-15));
}

TEST(SolverFixtures, TangentJacobianStepsQuaternionsOnTheRight) {
  // f(q) = q itself: its tangent derivative at q is the tangent basis L(q)[:, 0..2].
  const Eigen::Vector4d q = Eigen::Vector4d(0.3, -0.2, 0.5, 0.8).normalized();
  const aft_test::ResidualFunction identity =
      [](const std::vector<aft_test::FiniteDifferenceVariable> &v) { return v[0].value; };
  // The flag marks the value as a quaternion, which takes three tangent steps and yields a 4x3
  // matrix. The tolerance allows for finite-difference error.
  const Eigen::MatrixXd J = aft_test::tangentJacobian(identity, {{q, true}}, 0);
  EXPECT_LT((J - Eigen::MatrixXd(util::quaternionProductVectorJacobian<double>(q))).norm(), 1e-9);
  // The same four numbers without the flag are stepped one coordinate at a time, so the derivative
  // of the identity is the 4x4 identity.
  const Eigen::MatrixXd Jv = aft_test::tangentJacobian(identity, {{q, false}}, 0);
  EXPECT_LT((Jv - Eigen::MatrixXd::Identity(4, 4)).norm(), 1e-9);
}

TEST(SolverFixtures, RandomSpdBlockSystemHasTheSchurStructure) {
  const aft_test::SpdBlockSystem system = aft_test::randomSpdBlockSystem({6, 3}, {3, 3, 9}, 42);
  ASSERT_EQ(system.H.rows(), 24);
  // The kept blocks 6 + 3 come first and span 9 entries; the eliminated ones 3 + 3 + 9 add 15, for
  // 24 in all.
  EXPECT_EQ(system.keptSize, 9);
  EXPECT_EQ(system.offsets, (std::vector<int>{0, 6, 9, 12, 15}));
  // Symmetry is asserted exactly and on its own, because the Cholesky and eigenvalue checks below
  // read just the lower triangle.
  EXPECT_TRUE(system.H.isApprox(system.H.transpose(), 0));
  EXPECT_EQ(system.H.llt().info(), Eigen::Success);
  EXPECT_GT(system.H.selfadjointView<Eigen::Lower>().eigenvalues().minCoeff(), 0);
  // Eliminated blocks do not couple to each other.
  for (size_t i = 2; i < 5; ++i) {
    for (size_t j = 2; j < 5; ++j) {
      // Indices 2 to 4 are the eliminated blocks; their diagonal blocks are nonzero, so they are
      // skipped.
      if (i == j) continue;
      const Eigen::MatrixXd coupling =
          system.H.block(system.offsets[i], system.offsets[j], system.sizes[i], system.sizes[j]);
      EXPECT_EQ(coupling.norm(), 0);
    }
  }
  EXPECT_GT(system.b.norm(), 0);
  // Deterministic for a seed.
  EXPECT_EQ(aft_test::randomSpdBlockSystem({6, 3}, {3, 3, 9}, 42).H, system.H);
}

TEST(ProblemInterface, LayoutWithoutSplitKeepsEverything) {
  const aft::VariableLayout layout;
  // -1 stands for "not set", since 0 would be a usable offset.
  EXPECT_EQ(layout.keptBegin, -1);
  EXPECT_TRUE(layout.groups.empty());
  const aft::VariableRecord record;
  EXPECT_EQ(record.stateOffset, -1);
  EXPECT_EQ(record.tangentOffset, -1);
  EXPECT_FALSE(record.tangentBasis.has_value());
  EXPECT_EQ(record.fixedValue, nullptr);
}

TEST(WeightedDifference9, DifferenceInDoubleBeforeRounding) {
  Eigen::Matrix<float, 9, 9> W = Eigen::Matrix<float, 9, 9>::Zero();
  for (int i = 0; i < 9; ++i) W(i, i) = static_cast<float>(i + 1);
  // One off-diagonal entry makes W differ from its transpose: r(0) is 2 * 4 = 8, but would be 0 if
  // W were applied transposed.
  W(0, 8) = 2;
  Eigen::Matrix<double, 9, 1> x, x0;
  for (int i = 0; i < 9; ++i) {
    x0(i) = 1e8 + i;
    x(i) = x0(i) + 0.5 * i;  // float(x) - float(x0) would lose these differences
  }
  // Floats near 1e8 are 8 apart, while the largest difference here is 4, so the subtraction has to
  // happen before the conversion to float.
  const Eigen::Matrix<float, 9, 1> r = aft::weightedDifference9(W, x, x0);
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(r(i), static_cast<float>((i + 1) * 0.5 * i + (i == 0 ? 2 * 4.0 : 0.0))) << i;
  // Raw storage through a map.
  const Eigen::Map<const Eigen::Matrix<double, 9, 1>> mapped(x.data());
  EXPECT_EQ(aft::weightedDifference9(W, mapped, x0), r);
}

}  // namespace
