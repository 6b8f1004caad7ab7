// The VIO factor recovered from a two-key-frame marginal prior: residual at
// the linearisation states, invariances of h, and the curvature it carries,
// checked through the VIO factor kind's own evaluation.
#include "aft/culling/recovered_vio_factor.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Cholesky>

#include "util/quaternion_algebra.hpp"

namespace recovered_vio_factor_test {
namespace {

using aft::mapCullingHelpers::linearizeRecoveredFactor;
using aft::mapCullingHelpers::vioFactorRelativeState;
using VioFactor = slam::ProblemAdapter::ResidualBlock::VioFactor;
using Vector9 = Eigen::Matrix<double, 9, 1>;
using Matrix30 = Eigen::Matrix<double, 30, 30>;

struct States {
  util::SE3d poseB{Eigen::Vector3d(0.3, -0.2, 1.0),
                   Eigen::Quaterniond(0.95, 0.05, -0.1, 0.3).normalized()};
  util::SE3d poseA{Eigen::Vector3d(1.1, 0.4, 0.8),
                   Eigen::Quaterniond(0.9, -0.05, 0.1, 0.4).normalized()};
  Vector9 vbB = (Vector9() << 0.5, 0.2, -0.1, 0.01, 0.02, -0.01, 0.05, -0.03, 0.02).finished();
  Vector9 vbA = (Vector9() << 0.6, 0.1, 0.0, 0.015, 0.01, 0.0, 0.04, -0.02, 0.01).finished();
};

// The factor's residual c + S·h at the given states.
Eigen::Matrix<double, 26, 1> residual(const VioFactor &factor, const States &s) {
  const Eigen::Vector3d pB = s.poseB.translation, pA = s.poseA.translation;
  const Eigen::Vector4d qB = s.poseB.rotation.coeffs(), qA = s.poseA.rotation.coeffs();
  const double *values[6] = {pB.data(), qB.data(), s.vbB.data(), pA.data(), qA.data(),
                             s.vbA.data()};
  Eigen::Matrix<double, 26, 1> r;
  VioFactor::evaluate(factor, values, r.data(), nullptr);
  return r;
}

// A tangent step of the 30 coordinates in the prior's order (A first).
States stepped(const States &s, const Eigen::Matrix<double, 30, 1> &d) {
  States t = s;
  auto apply = [&](util::SE3d &pose, Vector9 &vb, int offset) {
    pose.translation += d.segment<3>(offset);
    pose.rotation.coeffs() = util::quaternionPlus<double>(Eigen::Vector3d(d.segment<3>(offset + 3)),
                                                          Eigen::Vector4d(pose.rotation.coeffs()));
    vb += d.segment<9>(offset + 6);
  };
  apply(t.poseA, t.vbA, 0);
  apply(t.poseB, t.vbB, 15);
  return t;
}

// Central differences of the residual over the 30 tangent coordinates.
Eigen::Matrix<double, 26, 30> numericJacobian(const VioFactor &factor, const States &s) {
  Eigen::Matrix<double, 26, 30> J;
  const double h = 1e-6;
  for (int j = 0; j < 30; ++j) {
    const Eigen::Matrix<double, 30, 1> d = Eigen::Matrix<double, 30, 1>::Unit(j) * h;
    J.col(j) = (residual(factor, stepped(s, d)) - residual(factor, stepped(s, -d))) / (2 * h);
  }
  return J;
}

// A prior without parts along the four free directions: H = Jᵀ·M·J, b = Jᵀ·m.
void priorInRowSpace(const States &s, Eigen::MatrixXd &H, Eigen::VectorXd &b) {
  VioFactor probe;
  Eigen::Map<Eigen::Vector4d>(probe.qRef.data()) = util::quaternionProduct<double>(
      util::quaternionConjugate<double>(Eigen::Vector4d(s.poseB.rotation.coeffs())),
      Eigen::Vector4d(s.poseA.rotation.coeffs()));
  probe.B = {1, 0, 0, 0, 1, 0};
  Eigen::Matrix<double, 26, 1> h;
  Eigen::Matrix<double, 26, 30> J;
  vioFactorRelativeState(s.poseB, s.poseA, s.vbB, s.vbA, probe, h, J);
  std::srand(3);
  const Eigen::Matrix<double, 26, 26> A = Eigen::Matrix<double, 26, 26>::Random();
  const Eigen::Matrix<double, 26, 26> M = A * A.transpose() + Eigen::Matrix<double, 26, 26>::Identity();
  H = J.transpose() * M * J;
  b = J.transpose() * Eigen::Matrix<double, 26, 1>::Random();
}

TEST(RecoveredVioFactor, ZeroGradientGivesZeroResidual) {
  const States s;
  Eigen::MatrixXd H;
  Eigen::VectorXd b;
  priorInRowSpace(s, H, b);
  VioFactor factor;
  ASSERT_TRUE(linearizeRecoveredFactor(s.poseB, s.poseA, s.vbB, s.vbA, H,
                                       Eigen::VectorXd::Zero(30), factor));
  EXPECT_LT(residual(factor, s).norm(), 1e-9);
  // S upper-triangular; qRef = qB* ⊗ qA.
  const Eigen::Map<const Eigen::Matrix<double, 26, 26>> S(factor.S.data());
  const Eigen::Matrix<double, 26, 26> lower = S.triangularView<Eigen::StrictlyLower>();
  EXPECT_EQ(lower.norm(), 0.0);
  const Eigen::Vector4d q0 = util::quaternionProduct<double>(
      util::quaternionConjugate<double>(Eigen::Vector4d(s.poseB.rotation.coeffs())),
      Eigen::Vector4d(s.poseA.rotation.coeffs()));
  EXPECT_LT((Eigen::Map<const Eigen::Vector4d>(factor.qRef.data()) - q0).norm(), 1e-15);
}

// Without parts along the free directions the factor carries the prior
// exactly: curvature (S·J)ᵀ(S·J) = H and gradient Jᵀ·Sᵀ·r = −b.
TEST(RecoveredVioFactor, ReproducesThePriorToFirstOrder) {
  const States s;
  Eigen::MatrixXd H;
  Eigen::VectorXd b;
  priorInRowSpace(s, H, b);
  VioFactor factor;
  ASSERT_TRUE(linearizeRecoveredFactor(s.poseB, s.poseA, s.vbB, s.vbA, H, b, factor));
  const Eigen::Matrix<double, 26, 30> SJ = numericJacobian(factor, s);
  EXPECT_LT((SJ.transpose() * SJ - H).norm(), 1e-5 * H.norm());
  EXPECT_LT((SJ.transpose() * residual(factor, s) + b).norm(), 1e-5 * (1 + b.norm()));
  // Residual at the states: −L⁻¹·P·b has the squared norm bᵀ·H⁺·b.
  const Eigen::Matrix<double, 26, 1> r = residual(factor, s);
  Eigen::MatrixXd Hplus = H.completeOrthogonalDecomposition().pseudoInverse();
  EXPECT_NEAR(r.squaredNorm(), b.dot(Hplus * b), 1e-6 * (1 + r.squaredNorm()));
}

TEST(RecoveredVioFactor, RelativeStateIgnoresCommonShiftAndYaw) {
  const States s;
  VioFactor factor;
  Matrix30 H = Matrix30::Identity();
  ASSERT_TRUE(linearizeRecoveredFactor(s.poseB, s.poseA, s.vbB, s.vbA, H,
                                       Eigen::VectorXd::Zero(30), factor));
  Eigen::Matrix<double, 26, 1> h0, h1;
  Eigen::Matrix<double, 26, 30> J0, J1;
  vioFactorRelativeState(s.poseB, s.poseA, s.vbB, s.vbA, factor, h0, J0);
  // Rows 11-13 vanish at the linearisation states.
  EXPECT_LT(h0.segment<3>(11).norm(), 1e-12);
  EXPECT_LT(h0.head<2>().norm(), 1e-12);
  // Biases: B's in rows 14-19, A's in rows 20-25.
  EXPECT_LT((h0.segment<6>(14) - s.vbB.tail<6>()).norm(), 1e-15);
  EXPECT_LT((h0.segment<6>(20) - s.vbA.tail<6>()).norm(), 1e-15);

  States moved = s;
  const Eigen::Vector3d shift(3, -2, 0.5);
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()));
  for (util::SE3d *pose : {&moved.poseA, &moved.poseB}) {
    pose->translation = yaw * (pose->translation + shift);
    pose->rotation = yaw * pose->rotation;
  }
  moved.vbA.head<3>() = yaw * moved.vbA.head<3>();
  moved.vbB.head<3>() = yaw * moved.vbB.head<3>();
  vioFactorRelativeState(moved.poseB, moved.poseA, moved.vbB, moved.vbA, factor, h1, J1);
  EXPECT_LT((h1 - h0).norm(), 1e-12);
  EXPECT_LT((residual(factor, moved) - residual(factor, s)).norm(), 1e-9);
}

TEST(RecoveredVioFactor, RefusesUnusablePriors) {
  const States s;
  VioFactor factor;
  // No information at all: the projected matrix is not positive definite.
  EXPECT_FALSE(linearizeRecoveredFactor(s.poseB, s.poseA, s.vbB, s.vbA, Matrix30::Zero(),
                                        Eigen::VectorXd::Zero(30), factor));
  Eigen::VectorXd b = Eigen::VectorXd::Zero(30);
  b(4) = std::nan("");
  EXPECT_FALSE(
      linearizeRecoveredFactor(s.poseB, s.poseA, s.vbB, s.vbA, Matrix30::Identity(), b, factor));
  EXPECT_FALSE(linearizeRecoveredFactor(s.poseB, s.poseA, s.vbB, s.vbA, Eigen::MatrixXd::Identity(29, 29),
                                        Eigen::VectorXd::Zero(29), factor));
}

}  // namespace
}  // namespace recovered_vio_factor_test
