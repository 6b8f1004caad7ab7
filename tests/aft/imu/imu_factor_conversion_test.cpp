// Conversions of IMU factors between the linear, world-frame and recovered
// forms: exactness where the source allows it, the residual carried over,
// and the invariances of the recovered form.
#include "aft/imu/imu_factor_conversion.hpp"

#include <gtest/gtest.h>

#include <random>

#include <Eigen/Geometry>

#include "aft/imu/imu_factor_test_support.hpp"
#include "aft/imu/imu_pre_integrator.hpp"
#include "parameters/parameters.hpp"
#include "slam/residuals/residual_weights.hpp"

namespace imu_factor_conversion_test {
namespace {

using namespace imu_factor_test_support;
using Matrix15x23 = Eigen::Matrix<double, 15, 23>;

// Two random key-frame states.
struct States {
  util::SE3d pose1, pose2;
  slam::VelocityBias vb1, vb2;
  explicit States(std::mt19937 &rng) {
    pose1 = pose(randomVector<3>(rng, 5), randomQuaternion(rng));
    pose2 = pose(randomVector<3>(rng, 5), randomQuaternion(rng));
    vb1 = randomVector<9>(rng);
    vb2 = randomVector<9>(rng);
  }
  template <typename Factor>
  aft::ImuFactorConversionInput<Factor> input(const Factor &factor, float dt,
                                              const Vector15 &residual) const {
    return {&factor, &pose1, &pose2, vb1.data(), vb2.data(), dt, residual.data()};
  }
};

template <typename Factor>
Factor randomFactor(std::mt19937 &rng) {
  Factor f;
  Eigen::Map<Eigen::Vector4d>(f.linearizationRotation1.data()) = randomQuaternion(rng);
  Eigen::Map<Eigen::Vector4d>(f.linearizationRotation2.data()) = randomQuaternion(rng);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double &v : f.jacobian) v = u(rng);
  for (double &v : f.offset) v = u(rng);
  return f;
}

TEST(ImuFactorConversion, WorldFrameCoefficientsPerAxis) {
  // One axis: the source's p1, v1, p2, v2 columns are the first four unit
  // vectors, so the u and w columns show the pseudo-inverse.
  aft::LinearImuFactor source;
  Eigen::Map<Eigen::Matrix<double, 15, 30>> S(source.jacobian.data());
  S.setZero();
  const int columns[4] = {0, 6, 15, 21};
  for (int i = 0; i < 4; ++i) S(i, columns[i]) = 1;
  std::mt19937 rng(1);
  const States x(rng);
  aft::WorldFrameImuFactor out;
  aft::toWorldFrameImuFactor(x.input(source, 0.05f, Vector15::Zero()), out);
  const Eigen::Map<const Eigen::Matrix<double, 15, 24>> A(out.jacobian.data());
  const double dt = static_cast<double>(0.05f);
  const double dd = 4 + dt * dt;
  Eigen::Vector4d u(-2 / dd, -dt / dd, 2 / dd, -dt / dd),
      w(dt / dd, -2 / dd, -dt / dd, (2 + dt * dt) / dd);
  EXPECT_TRUE(A.col(18).head<4>().isApprox(u, 1e-14));
  EXPECT_TRUE(A.col(21).head<4>().isApprox(w, 1e-14));
  const double expectedU[4] = {-0.499688, -0.012492, 0.499688, -0.012492};
  const double expectedW[4] = {0.012492, -0.499688, -0.012492, 0.500312};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(A(i, 18), expectedU[i], 1e-6);
    EXPECT_NEAR(A(i, 21), expectedW[i], 1e-6);
  }
  // The other axes' columns stay zero.
  EXPECT_TRUE(A.middleCols<2>(19).isZero(0));
  EXPECT_TRUE(A.middleCols<2>(22).isZero(0));
}

// A linear factor that sees positions and velocities only through u and w
// (as written out from a world-frame factor) converts back exactly, with the
// given residual at the given states.
TEST(ImuFactorConversion, WorldFrameIsExactForKinematicSources) {
  std::mt19937 rng(2);
  for (int trial = 0; trial < 3; ++trial) {
    const States x(rng);
    auto world = randomFactor<aft::WorldFrameImuFactor>(rng);
    world.deltaTime = 0.3f;
    const double dt = world.deltaTime;
    const Eigen::Map<const Eigen::Matrix<double, 15, 24>> W(world.jacobian.data());
    aft::LinearImuFactor linear;
    linear.linearizationRotation1 = world.linearizationRotation1;
    linear.linearizationRotation2 = world.linearizationRotation2;
    Eigen::Map<Eigen::Matrix<double, 15, 30>> L(linear.jacobian.data());
    L << -W.middleCols<3>(18), W.middleCols<3>(0), -dt * W.middleCols<3>(18) - W.middleCols<3>(21),
        W.middleCols<6>(3), W.middleCols<3>(18), W.middleCols<3>(9), W.middleCols<3>(21),
        W.middleCols<6>(12);
    const Vector15 residual = randomVector<15>(rng);
    aft::WorldFrameImuFactor out;
    aft::toWorldFrameImuFactor(x.input(linear, world.deltaTime, residual), out);
    const Eigen::Map<const Eigen::Matrix<double, 15, 24>> A(out.jacobian.data());
    EXPECT_LT((A - W).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_EQ(out.linearizationRotation1, linear.linearizationRotation1);
    EXPECT_EQ(out.linearizationRotation2, linear.linearizationRotation2);
    EXPECT_EQ(out.deltaTime, world.deltaTime);
    // At the linearisation orientations (zero orientation errors) the
    // residual is the given one.
    util::SE3d p1 = x.pose1, p2 = x.pose2;
    p1.rotation.coeffs() = Eigen::Map<const Eigen::Vector4d>(linear.linearizationRotation1.data());
    p2.rotation.coeffs() = Eigen::Map<const Eigen::Vector4d>(linear.linearizationRotation2.data());
    EXPECT_LT((evaluateTangent(out, p1, x.vb1, p2, x.vb2) - residual).norm(), 1e-12);
  }
}

// The source's offset is never read; the input residual goes into the offset.
TEST(ImuFactorConversion, OffsetsFollowTheResidualOnly) {
  std::mt19937 rng(3);
  const States x(rng);
  auto linear = randomFactor<aft::LinearImuFactor>(rng);
  const Vector15 residual = randomVector<15>(rng);
  aft::WorldFrameImuFactor world1, world2;
  aft::NonLinearRecoveredImuFactor recovered1, recovered2;
  aft::toWorldFrameImuFactor(x.input(linear, 0.2f, residual), world1);
  aft::recoverImuFactor(x.input(linear, 0.2f, residual), recovered1);
  auto otherOffset = linear;
  for (double &v : otherOffset.offset) v += 7;
  aft::toWorldFrameImuFactor(x.input(otherOffset, 0.2f, residual), world2);
  aft::recoverImuFactor(x.input(otherOffset, 0.2f, residual), recovered2);
  EXPECT_EQ(world1.offset, world2.offset);
  EXPECT_EQ(recovered1.featureOffset, recovered2.featureOffset);
  EXPECT_EQ(recovered1.featureMatrix, recovered2.featureMatrix);

  const Vector15 shift = randomVector<15>(rng);
  const Vector15 moved = residual + shift;
  aft::toWorldFrameImuFactor(x.input(linear, 0.2f, moved), world2);
  aft::recoverImuFactor(x.input(linear, 0.2f, moved), recovered2);
  EXPECT_TRUE((Eigen::Map<const Vector15>(world2.offset.data()) -
               Eigen::Map<const Vector15>(world1.offset.data()))
                  .isApprox(shift, 1e-12));
  EXPECT_TRUE((Eigen::Map<const Vector15>(recovered2.featureOffset.data()) -
               Eigen::Map<const Vector15>(recovered1.featureOffset.data()))
                  .isApprox(shift, 1e-12));
  // The recovered factor gives the input residual at the input states.
  EXPECT_LT((evaluateTangent(recovered1, x.pose1, x.vb1, x.pose2, x.vb2) - residual).norm(), 1e-9);
}

// The recovered form's record at the input states: the reference rotation,
// the gravity basis of the first key frame and its tilt and relative
// orientation features at zero.
TEST(ImuFactorConversion, RecoveredRecordAtTheInputStates) {
  std::mt19937 rng(4);
  const States x(rng);
  auto world = randomFactor<aft::WorldFrameImuFactor>(rng);
  world.deltaTime = 0.1f;
  aft::NonLinearRecoveredImuFactor out;
  aft::toRecoveredImuFactor(x.input(world, 0.4f, Vector15::Zero()), out);
  const Eigen::Quaterniond q1 = x.pose1.rotation, q2 = x.pose2.rotation;
  EXPECT_TRUE(Eigen::Map<const Eigen::Vector4d>(out.deltaRotation.data())
                  .isApprox((q1.conjugate() * q2).coeffs(), 1e-14));
  EXPECT_EQ(out.deltaTime, 0.4f);
  const Eigen::Vector3d n = q1.conjugate() * Eigen::Vector3d(0, 0, -1);
  const Eigen::Map<const Eigen::Matrix<double, 3, 2>> basis(out.gravityBasis.data());
  EXPECT_TRUE((basis.transpose() * basis).isApprox(Eigen::Matrix2d::Identity(), 1e-12));
  EXPECT_LT((basis.transpose() * n).norm(), 1e-12);
  EXPECT_LT(evaluateTangent(out, x.pose1, x.vb1, x.pose2, x.vb2).norm(), 1e-9);
}

// Pre-integrating the same samples from a start turned about the vertical
// (position and velocity turned with it) gives the same recovered
// information; the rows may come out mixed by an orthogonal matrix.
TEST(ImuFactorConversion, RecoveredFactorIsInvariantToAYawTurn) {
  slam::ResidualWeights weights{odometry::Parameters()};
  std::mt19937 rng(5);
  std::vector<slam::LinkImuSample> samples;
  for (int i = 0; i < 40; ++i) {
    samples.push_back(
        sample(randomVector<3>(rng, 0.5), Eigen::Vector3d(0.5, -0.3, 9.7) + randomVector<3>(rng)));
  }
  const util::SE3d start = pose({1, -2, 0.5}, Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized());
  const slam::VelocityBias vb =
      velocityBias({0.4, -0.2, 0.1}, {0.01, 0.0, -0.02}, {0.03, -0.01, 0.02});
  const auto recover = [&](const util::SE3d &x, const slam::VelocityBias &v) {
    auto integrator = aft::createImuPreIntegrator(weights);
    integrator->reset(x, v);
    for (const auto &s : samples) integrator->integrate(0.005, s);
    aft::NonLinearRecoveredImuFactor factor;
    integrator->recoveredFactor(factor);
    return factor;
  };
  const aft::NonLinearRecoveredImuFactor a = recover(start, vb);
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitZ()));
  util::SE3d turned = start;
  turned.translation = yaw * start.translation;
  turned.rotation = yaw * start.rotation;
  slam::VelocityBias turnedVb = vb;
  turnedVb.head<3>() = yaw * vb.head<3>();
  const aft::NonLinearRecoveredImuFactor b = recover(turned, turnedVb);

  const Eigen::Map<const Matrix15x23> Ma(a.featureMatrix.data()), Mb(b.featureMatrix.data());
  const Eigen::Map<const Vector15> ma(a.featureOffset.data()), mb(b.featureOffset.data());
  const Eigen::Matrix<double, 23, 23> Ia = Ma.transpose() * Ma, Ib = Mb.transpose() * Mb;
  EXPECT_LT((Ia - Ib).cwiseAbs().maxCoeff(), 1e-7 * Ia.cwiseAbs().maxCoeff());
  const Eigen::Matrix<double, 23, 1> ga = Ma.transpose() * ma, gb = Mb.transpose() * mb;
  EXPECT_LT((ga - gb).cwiseAbs().maxCoeff(), 1e-7 * ga.cwiseAbs().maxCoeff());
  EXPECT_TRUE(Eigen::Map<const Eigen::Vector4d>(a.deltaRotation.data())
                  .isApprox(Eigen::Map<const Eigen::Vector4d>(b.deltaRotation.data()), 1e-12));

  // The pre-integrator's factor vanishes at its own states: m = −M·ψ with
  // zero tilt and relative-orientation features.
  auto integrator = aft::createImuPreIntegrator(weights);
  integrator->reset(start, vb);
  for (const auto &s : samples) integrator->integrate(0.005, s);
  util::SE3d end;
  slam::VelocityBias endVb;
  integrator->predict(end, endVb);
  const Eigen::Quaterniond q1 = start.rotation;
  Eigen::Matrix<double, 23, 1> psi;
  psi << 0, 0, Eigen::Vector3d::Zero(),
      q1.conjugate() * (end.translation - start.translation - double(a.deltaTime) * vb.head<3>()),
      q1.conjugate() * (endVb.head<3>() - vb.head<3>()), vb.tail<6>(), endVb.tail<6>();
  EXPECT_LT((ma + Ma * psi).norm(), 1e-9 * (1 + ma.norm()));
}

}  // namespace
}  // namespace imu_factor_conversion_test
