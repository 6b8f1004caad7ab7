/*
 * Checks how the Jacobian blocks of a residual reach a solver callback. A test fills a scope with
 * the callback and residual, describes its variables by records, and passes row-major blocks to
 * the write functions. These skip fixed variables, project blocks onto the tangent space where a
 * record has a basis, and in the robust variant apply the loss factors. A recording callback keeps
 * what arrives, which is then compared with finite differences, explicit formulas or assembled
 * normal equations.
 */
#include "util/solver/jacobian_sinks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "support/solver_fixtures.hpp"
#include "util/quaternion_algebra.hpp"
#include "util/rotation_matrix_jacobian.hpp"

namespace {

using aft::ResolvedVariable;
using aft::VariableRecord;
using aft_test::RecordingCallback;

// The tangent dimension equals the stored dimension and no tangent basis is set, so blocks for
// this record need no projection.
VariableRecord vectorRecord(int dimension, int tangentOffset) {
  VariableRecord record;
  record.dimension = record.tangentDimension = dimension;
  record.stateOffset = record.tangentOffset = tangentOffset;
  return record;
}

// Four stored values have three degrees of freedom. The 4x3 basis is computed at this q, so the
// record is valid only for a variable that holds the same value.
VariableRecord quaternionRecord(const Eigen::Vector4d &q, int tangentOffset) {
  VariableRecord record;
  record.dimension = 4;
  record.tangentDimension = 3;
  record.stateOffset = record.tangentOffset = tangentOffset;
  record.tangentBasis = aft::TangentBasis(util::quaternionProductVectorJacobian<double>(q));
  return record;
}

TEST(JacobianSinks, FixedVariableInTheMiddleIsSkipped) {
  RecordingCallback<double> callback;
  aft::ResidualBlockScope<double> scope;
  scope.callback = &callback;
  const double residual[6] = {1, 2, 3, 4, 5, 6};
  // The residual has 6 rows and starts at row 10 of the whole system; that first row must reach
  // the recorded block.
  scope.residual = {residual, 6, 10};

  const double position[3] = {0, 0, 0};
  // The fixed variable has tangent offset -1, because it owns no columns in the system.
  VariableRecord a = vectorRecord(3, 0), fixed = vectorRecord(3, -1), b = vectorRecord(3, 7);
  fixed.fixedValue = position;
  const ResolvedVariable variables[3] = {
      {position, &a, false}, {position, &fixed, true}, {position, &b, false}};
  double J[3][6 * 3];
  // Each entry encodes its block and position as 100k + i, so a value found later shows where it
  // came from.
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 18; ++i) J[k][i] = 100 * k + i;

  // Jacobian blocks are written between beginBlock and endBlock, which groups them under one
  // residual in the recording.
  callback.beginBlock(scope.residual);
  for (int k = 0; k < 3; ++k) aft::writeJacobianBlock<double, 6, 3>(scope, variables[k], J[k]);
  callback.endBlock();

  EXPECT_TRUE(callback.errors.empty());
  ASSERT_EQ(callback.blocks.size(), 1u);
  const aft_test::RecordedBlock &block = callback.blocks[0];
  EXPECT_EQ(block.firstRow, 10);
  ASSERT_EQ(block.jacobians.size(), 2u);
  EXPECT_EQ(block.jacobians[0].tangentOffset, 0);
  EXPECT_EQ(block.jacobians[1].tangentOffset, 7);
  // Without a basis the caller's own storage is handed over, 6 x 3.
  EXPECT_EQ(block.jacobians[0].data, J[0]);
  EXPECT_EQ(block.jacobians[1].data, J[2]);
  EXPECT_EQ(block.jacobians[1].values.rows(), 6);
  EXPECT_EQ(block.jacobians[1].values.cols(), 3);
  // Row 5, column 2 of a row-major 6x3 block is element 5 · 3 + 2 = 17, and block 2 adds 200.
  EXPECT_EQ(block.jacobians[1].values(5, 2), 217);
}

// A residual r = R(q)·p − m with analytic derivatives: its blocks through the
// sinks must match finite differences in tangent coordinates, the quaternion
// stepped as the solver steps it.
TEST(JacobianSinks, QuaternionBlocksAreTangentDerivatives) {
  std::mt19937 rng(1);
  std::normal_distribution<double> normal;
  const Eigen::Vector4d q =
      Eigen::Vector4d(normal(rng), normal(rng), normal(rng), normal(rng)).normalized();
  const Eigen::Vector3d p(0.4, -1.1, 2.0), m(0.1, 0.2, 0.3);

  VariableRecord pointRecord = vectorRecord(3, 3), rotationRecord = quaternionRecord(q, 0);
  const ResolvedVariable rotation{q.data(), &rotationRecord, false};
  const ResolvedVariable point{p.data(), &pointRecord, false};

  Eigen::Matrix<double, 9, 4> dR;
  const Eigen::Matrix3d R = util::rotationMatrixQuaternionJacobian<double>(q, dR);
  const Eigen::Vector3d r = R * p - m;
  Eigen::Matrix<double, 3, 4, Eigen::RowMajor> Jq;
  // Column j of dR holds the nine entries of dR/dq_j in column-major order. Viewed as a 3x3 matrix
  // and multiplied by p, it gives column j of the residual's derivative.
  for (int j = 0; j < 4; ++j) Jq.col(j) = Eigen::Map<const Eigen::Matrix3d>(dR.col(j).data()) * p;
  // The derivative with respect to p is R itself. The assignment also changes the storage order,
  // since Eigen matrices are column-major by default and the sinks take row-major blocks.
  Eigen::Matrix<double, 3, 3, Eigen::RowMajor> Jp = R;

  RecordingCallback<double> callback;
  aft::ResidualBlockScope<double> scope;
  scope.callback = &callback;
  scope.residual = {r.data(), 3, 0};
  callback.beginBlock(scope.residual);
  aft::writeJacobianBlock<double, 3, 4>(scope, rotation, Jq.data());
  aft::writeJacobianBlock<double, 3, 3>(scope, point, Jp.data());
  callback.endBlock();
  ASSERT_TRUE(callback.errors.empty());
  const auto &jacobians = callback.blocks.at(0).jacobians;
  ASSERT_EQ(jacobians.size(), 2u);
  // The basis has reduced the four quaternion columns to three tangent columns.
  EXPECT_EQ(jacobians[0].values.cols(), 3);
  EXPECT_EQ(jacobians[0].tangentOffset, 0);

  // The function sees only the stepped values, so the numeric derivative is independent of the
  // analytic blocks above. It evaluates the same residual, with w moved to the front for Eigen's
  // constructor.
  const aft_test::ResidualFunction f =
      [&](const std::vector<aft_test::FiniteDifferenceVariable> &v) {
        const Eigen::Vector4d qq = v[0].value;
        const Eigen::Quaterniond rotationOf(qq(3), qq(0), qq(1), qq(2));
        return Eigen::VectorXd(rotationOf.toRotationMatrix() * Eigen::Vector3d(v[1].value) - m);
      };
  // The flag marks q as a quaternion, to be stepped in its tangent space, while p is stepped
  // directly.
  const std::vector<aft_test::FiniteDifferenceVariable> values{{q, true}, {p, false}};
  EXPECT_LT((aft_test::tangentJacobian(f, values, 0) - jacobians[0].values).norm(), 1e-8);
  EXPECT_LT((aft_test::tangentJacobian(f, values, 1) - jacobians[1].values).norm(), 1e-8);
}

TEST(JacobianSinks, FloatProjectionUsesTheRoundedBasis) {
  const Eigen::Vector4d q =
      Eigen::Vector4d(0.1234567891, -0.3456789123, 0.5678912345, 0.7).normalized();
  VariableRecord record = quaternionRecord(q, 5);
  const ResolvedVariable variable{q.data(), &record, false};
  // Two rows of four in row-major order, so row r starts at J[4r].
  float J[2 * 4] = {0.3f, -1.7f, 2.2f, 0.01f, 1.1f, 0.9f, -0.6f, 3.3f};

  RecordingCallback<float> callback;
  aft::ResidualBlockScope<float> scope;
  scope.callback = &callback;
  const float residual[2] = {0, 0};
  scope.residual = {residual, 2, 0};
  callback.beginBlock(scope.residual);
  aft::writeJacobianBlock<float, 2, 4>(scope, variable, J);
  callback.endBlock();

  const auto &block = callback.blocks.at(0).jacobians.at(0);
  ASSERT_EQ(block.values.rows(), 2);
  ASSERT_EQ(block.values.cols(), 3);
  EXPECT_EQ(block.tangentOffset, 5);
  // The record keeps the basis in double even though the blocks here are float.
  const Eigen::Matrix<double, 4, 3> B = *record.tangentBasis;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      float expected = 0;
      // Each basis entry is rounded to float before it is multiplied, and the sum runs in index
      // order. Because the check below is exact, projecting in double and rounding once at the end
      // could fail it in the last bit.
      for (int a = 0; a < 4; ++a) expected += J[r * 4 + a] * static_cast<float>(B(a, c));
      EXPECT_EQ(static_cast<float>(block.values(r, c)), expected) << r << "," << c;
    }
  }
}

TEST(JacobianSinks, RobustVariantScalesOrCorrectsAfterTheProjection) {
  const Eigen::Vector4d q = Eigen::Vector4d(0.2, -0.4, 0.1, 0.9).normalized();
  VariableRecord rotationRecord = quaternionRecord(q, 0), pointRecord = vectorRecord(3, 3);
  const ResolvedVariable rotation{q.data(), &rotationRecord, false};
  // The point's value pointer merely borrows q's storage; the expected blocks below do not depend
  // on it.
  const ResolvedVariable point{q.data(), &pointRecord, false};
  using Block24 = Eigen::Matrix<double, 2, 4, Eigen::RowMajor>;
  using Block23 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
  Block24 Jq;
  Jq << 1, -2, 0.5, 3, 0.25, 4, -1, 2;
  Block23 Jp;
  Jp << 2, 0, -1, 1, 3, 0.5;
  const Eigen::Vector2d r(0.6, -0.2);
  // The reference is projected first and corrected later. The correction multiplies from the left
  // and the basis from the right, so the order does not change the result beyond rounding.
  const Eigen::Matrix<double, 2, 3> JqB = Jq * rotationRecord.tangentBasis->topLeftCorner<4, 3>();

  struct Case {
    const char *name;
    double scale, correction;
  };
  // The cases cover unit scale without correction, scaling with a negative correction, which must
  // be ignored, and a positive correction that brings in the residual.
  for (const Case &c :
       {Case{"untouched", 1, 0}, Case{"scaled", 0.5, -1}, Case{"corrected", 0.8, 0.3}}) {
    SCOPED_TRACE(c.name);
    aft::RobustLossFactors<double> factors;
    factors.jacobianScale = c.scale;
    factors.correction = c.correction;
    RecordingCallback<double> callback;
    aft::RobustResidualBlockScope<double, 2> scope;
    scope.callback = &callback;
    scope.factors = &factors;
    scope.residual = {r(0), r(1)};

    // The blocks are copied afresh for each case, because the point block may be changed in place
    // and would otherwise carry over into the next one.
    Block24 quaternionBlock = Jq;
    Block23 pointBlock = Jp;
    // The callback gets a zero residual while the scope holds r. The expected blocks use r, so the
    // correction must read the scope and not what was passed to beginBlock.
    const double residual[2] = {0, 0};
    callback.beginBlock({residual, 2, 0});
    aft::writeRobustJacobianBlock<double, 2, 4>(scope, rotation, quaternionBlock.data());
    aft::writeRobustJacobianBlock<double, 2, 3>(scope, point, pointBlock.data());
    callback.endBlock();
    const auto &jacobians = callback.blocks.at(0).jacobians;
    ASSERT_EQ(jacobians.size(), 2u);

    // For the corrected case, the first column of Jp is (2, 1) and rᵀ times it is 0.6 · 2 - 0.2 ·
    // 1 = 1. Subtracting 0.3 · 1 · r = (0.18, -0.06) leaves (1.82, 1.06), and scaling by 0.8 gives
    // (1.456, 0.848).
    auto expect = [&](const Eigen::MatrixXd &J) -> Eigen::MatrixXd {
      if (c.correction <= 0) return c.scale * J;
      return c.scale * (J - c.correction * r * (r.transpose() * J));
    };
    EXPECT_LT((jacobians[0].values - expect(JqB)).norm(), 1e-14);
    EXPECT_LT((jacobians[1].values - expect(Jp)).norm(), 1e-14);
    // With a basis the caller's block stays as it was; without one it is
    // corrected in place and handed over.
    EXPECT_EQ(quaternionBlock, Jq);
    EXPECT_EQ(jacobians[1].data, pointBlock.data());
    // With unit scale and no correction the block must remain identical bit for bit.
    if (c.scale == 1 && c.correction <= 0) {
      EXPECT_EQ(pointBlock, Jp);
    }
  }
}

// The normal equations that one robust block of residual r and Jacobian J
// (with respect to a 3-value variable) assembles to.
aft_test::NormalEquations robustSystem(const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> &J,
                                       const Eigen::Vector3d &r,
                                       const aft::RobustLossFactors<double> &factors) {
  VariableRecord record = vectorRecord(3, 0);
  RecordingCallback<double> callback;
  aft::RobustResidualBlockScope<double, 3> scope;
  scope.callback = &callback;
  scope.factors = &factors;
  // The scope takes the unscaled residual, which the correction term needs. The callback gets the
  // scaled one, which enters the right-hand side b.
  scope.residual = {r(0), r(1), r(2)};
  const Eigen::Vector3d scaled = factors.residualScale * r;
  callback.beginBlock({scaled.data(), 3, 0});
  // The write function corrects a block without a basis in place, so it works on a copy and the
  // caller's J stays intact.
  Eigen::Matrix<double, 3, 3, Eigen::RowMajor> block = J;
  aft::writeRobustJacobianBlock<double, 3, 3>(scope, {r.data(), &record, false}, block.data());
  callback.endBlock();
  EXPECT_TRUE(callback.errors.empty());
  return aft_test::assembleNormalEquations(callback, 3);
}

// Scaled residual and corrected Jacobian assemble the Gauss-Newton system of
// the robust cost ½ρ(|r|²): H = Jᵀ(ρ′I + 2ρ″rrᵀ)J and b = −ρ′Jᵀr.
TEST(JacobianSinks, RobustBlocksAssembleTheRobustNormalEquations) {
  Eigen::Matrix<double, 3, 3, Eigen::RowMajor> J;
  J << 1, 0.5, -2, 0.3, 2, 1, -1, 0.2, 0.7;
  const Eigen::Vector3d r(0.4, -0.3, 0.9);
  const double s = r.squaredNorm();

  // Huber beyond its threshold: rho'' < 0 is dropped, so H = rho' JᵀJ.
  const double c = 0.5;
  const aft::RobustLossFactors<double> huber = aft::huberLoss(s, true, c);
  const double rhoPrime = c / std::sqrt(s);
  aft_test::NormalEquations system = robustSystem(J, r, huber);
  EXPECT_TRUE(system.H.isApprox(rhoPrime * J.transpose() * J, 1e-13));
  EXPECT_TRUE(system.b.isApprox(-rhoPrime * J.transpose() * r, 1e-13));

  // A curvature that the rank-one correction carries (0 < alpha < 1, that is
  // rho'' < 0 kept): alpha = 1 - sqrt(1 + 2 s rho''/rho').
  const double alpha = 0.4, rhoSecond = rhoPrime * ((1 - alpha) * (1 - alpha) - 1) / (2 * s);
  aft::RobustLossFactors<double> kept;
  kept.jacobianScale = std::sqrt(rhoPrime);
  // The corrected Jacobian contains (I - (alpha / s) r rᵀ), which maps r to (1 - alpha) r.
  // Dividing the residual scale by 1 - alpha cancels that factor, so b is again -rhoPrime Jᵀr.
  kept.residualScale = std::sqrt(rhoPrime) / (1 - alpha);
  kept.correction = alpha / s;
  system = robustSystem(J, r, kept);
  // Squaring I - (alpha / s) r rᵀ gives I + (((1 - alpha)² - 1) / s) r rᵀ. Multiplied by rhoPrime,
  // this is exactly the middle factor here, which is why the rank-one correction reproduces the
  // curvature.
  const Eigen::Matrix3d H =
      J.transpose() * (rhoPrime * Eigen::Matrix3d::Identity() + 2 * rhoSecond * r * r.transpose()) *
      J;
  EXPECT_TRUE(system.H.isApprox(H, 1e-13));
  EXPECT_TRUE(system.b.isApprox(-rhoPrime * J.transpose() * r, 1e-13));
}

TEST(JacobianSinks, BasisOfTheWrongShapeIsAnInternalError) {
  VariableRecord record = vectorRecord(4, 0);
  // The variable has four stored values, so a 1x1 basis cannot multiply its block and must be
  // refused.
  record.tangentBasis = aft::TangentBasis::Zero(1, 1);  // as registered, before any evaluation
  const double value[4] = {0, 0, 0, 1};
  RecordingCallback<double> callback;
  aft::ResidualBlockScope<double> scope;
  scope.callback = &callback;
  const double J[4] = {1, 2, 3, 4};
  try {
    aft::writeJacobianBlock<double, 1, 4>(scope, {value, &record, false}, J);
    FAIL() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }
  // The shape has to be checked before anything is delivered, so the callback records no call at
  // all.
  EXPECT_TRUE(callback.calls.empty());
}

}  // namespace
