// The linearised and world-frame IMU factor forms against central differences
// and their defining properties, and the back end's recovered factor against
// the residual kind that shares its body.
#include "aft/imu/linear_imu_factor.hpp"

#include <gtest/gtest.h>

#include <random>

#include <Eigen/Geometry>

#include "slam/residuals/recovered_imu_block.hpp"
#include "support/solver_fixtures.hpp"

namespace linear_imu_factor_test {
namespace {

// Checks IMU factors through one harness: a factor is filled with random coefficients, evaluated
// at six state blocks, and its 15-row residual and Jacobians are compared with central differences
// or with values known in closed form. The state is two copies of a 3, 4 and 9 element block, the
// 4 being a quaternion, and this size table drives both the states and the Jacobian buffers. The
// last test instead runs one recovered factor directly and through its back-end block, in double
// and in float. Each test seeds its own generator, so its draws do not depend on the other tests.
constexpr std::array<int, 6> kSizes = {3, 4, 9, 3, 4, 9};

Eigen::Vector4d unitQuaternion(std::mt19937 &rng) {
  std::normal_distribution<double> n;
  return Eigen::Vector4d(n(rng), n(rng), n(rng), n(rng)).normalized();
}

std::vector<Eigen::VectorXd> randomStates(std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Eigen::VectorXd> x;
  for (int size : kSizes) {
    if (size == 4) {
      x.push_back(unitQuaternion(rng));
    } else {
      Eigen::VectorXd v(size);
      // Entries fall in [-2, 2), while the quaternion blocks have unit norm.
      for (int i = 0; i < size; ++i) v(i) = 2 * u(rng);
      x.push_back(v);
    }
  }
  return x;
}

// Works for any type with a static evaluate over raw block pointers. Without a Jacobian output it
// passes null, so only the residual is requested.
template <typename Factor>
Eigen::VectorXd evaluate(const Factor &f, const std::vector<Eigen::VectorXd> &x,
                         std::vector<Eigen::MatrixXd> *jacobians = nullptr) {
  std::vector<const double *> values;
  for (const auto &v : x) values.push_back(v.data());
  Eigen::VectorXd r(15);
  // Row-major because the factor writes through bare pointers; copying into MatrixXd later
  // converts the storage order but keeps each entry's row and column.
  std::vector<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> buffers;
  std::vector<double *> pointers;
  for (int size : kSizes) buffers.emplace_back(15, size);
  // Pointers are taken only after the vector has stopped growing.
  for (auto &b : buffers) pointers.push_back(b.data());
  EXPECT_TRUE(Factor::evaluate(f, values.data(), r.data(), jacobians ? pointers.data() : nullptr));
  if (jacobians) {
    jacobians->clear();
    for (auto &b : buffers) jacobians->push_back(b);
  }
  return r;
}

// Fills only the members the linearised and world-frame forms share; deltaTime is left for the
// caller to set.
template <typename Factor>
Factor randomFactor(std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  Factor f;
  const Eigen::Vector4d q1 = unitQuaternion(rng), q2 = unitQuaternion(rng);
  for (int i = 0; i < 4; ++i) {
    f.linearizationRotation1[i] = q1(i);
    f.linearizationRotation2[i] = q2(i);
  }
  for (double &v : f.jacobian) v = u(rng);
  for (double &v : f.offset) v = u(rng);
  return f;
}

template <typename Factor>
void expectJacobiansMatchDifferences(const Factor &f, std::mt19937 &rng) {
  std::vector<Eigen::VectorXd> x = randomStates(rng);
  // Orientations near the linearisation ones, as in use.
  const Eigen::Quaterniond d(0.99, 0.05, -0.08, 0.03);
  // Eigen's constructor takes w first while the stored array and coeffs() keep w last, hence index
  // 3 in front. The normalised d is a turn of about 0.2 rad.
  x[1] = (Eigen::Quaterniond(f.linearizationRotation1[3], f.linearizationRotation1[0],
                             f.linearizationRotation1[1], f.linearizationRotation1[2]) *
          d.normalized())
             .coeffs();
  // The opposite turn, then scaled to norm 1.1, so the derivatives are also checked at a
  // quaternion that is not of unit length.
  x[4] = (Eigen::Quaterniond(f.linearizationRotation2[3], f.linearizationRotation2[0],
                             f.linearizationRotation2[1], f.linearizationRotation2[2]) *
          d.conjugate().normalized())
             .coeffs() * 1.1;
  std::vector<Eigen::MatrixXd> J;
  evaluate(f, x, &J);
  std::vector<aft_test::FiniteDifferenceVariable> variables;
  for (const auto &v : x) variables.push_back({v, false});
  const aft_test::ResidualFunction residual =
      [&f](const std::vector<aft_test::FiniteDifferenceVariable> &moved) {
        std::vector<Eigen::VectorXd> y;
        for (const auto &v : moved) y.push_back(v.value);
        return evaluate(f, y);
      };
  for (size_t i = 0; i < kSizes.size(); ++i) {
    const Eigen::MatrixXd numeric = aft_test::tangentJacobian(residual, variables, i);
    // Relative above norm 1 and absolute below it: a norm of 20 allows 2e-6, a norm of 0.3 allows
    // 1e-7.
    EXPECT_LT((J[i] - numeric).norm(), 1e-7 * std::max(1.0, numeric.norm())) << "block " << i;
  }
}

TEST(LinearImuFactorForms, JacobiansMatchDifferencesOverAllCoordinates) {
  std::mt19937 rng(1);
  for (int trial = 0; trial < 3; ++trial) {
    expectJacobiansMatchDifferences(randomFactor<aft::LinearImuFactor>(rng), rng);
    auto world = randomFactor<aft::WorldFrameImuFactor>(rng);
    world.deltaTime = 0.25f;
    expectJacobiansMatchDifferences(world, rng);
  }
}

TEST(LinearImuFactorForms, SpecialValues) {
  std::mt19937 rng(2);
  auto linear = randomFactor<aft::LinearImuFactor>(rng);
  std::vector<Eigen::VectorXd> x = randomStates(rng);
  x[1] = Eigen::Map<const Eigen::Vector4d>(linear.linearizationRotation1.data());
  x[4] = Eigen::Map<const Eigen::Vector4d>(linear.linearizationRotation2.data());
  // At the linearisation orientations: A·y + b with zero orientation entries.
  Eigen::Matrix<double, 30, 1> y = Eigen::Matrix<double, 30, 1>::Zero();
  // Orientation takes three entries here, not four, so the blocks fill 3 + 3 + 9 twice, the 30
  // columns of A.
  y << x[0], Eigen::Vector3d::Zero(), x[2], x[3], Eigen::Vector3d::Zero(), x[5];
  // Both maps view the factor's own arrays: A is read in column-major order, and b stays valid for
  // the check after the Jacobian is cleared.
  const Eigen::Map<const Eigen::Matrix<double, 15, 30>> A(linear.jacobian.data());
  const Eigen::Map<const Eigen::Matrix<double, 15, 1>> b(linear.offset.data());
  EXPECT_LT((evaluate(linear, x) - (A * y + b)).norm(), 1e-12);
  // A = 0: the offset at any state.
  linear.jacobian.fill(0.0);
  // Exact equality holds because zero coefficients add nothing to the offset, whatever the state.
  EXPECT_EQ(evaluate(linear, randomStates(rng)), Eigen::VectorXd(b));

  auto world = randomFactor<aft::WorldFrameImuFactor>(rng);
  world.deltaTime = 0.5f;
  x = randomStates(rng);
  const Eigen::VectorXd r = evaluate(world, x);
  std::vector<Eigen::VectorXd> moved = x;
  // The same shift on both position blocks must cancel, so only their difference may enter the
  // residual. The tolerance is looser than below, since subtracting values near 100 loses more
  // digits.
  moved[0].head<3>() += Eigen::Vector3d(100, -50, 7);
  moved[3].head<3>() += Eigen::Vector3d(100, -50, 7);
  EXPECT_LT((evaluate(world, moved) - r).norm(), 1e-9);
  world.deltaTime = 0.0f;
  // Evaluated afresh, because the earlier residual belongs to a deltaTime of 0.5.
  const Eigen::VectorXd r0 = evaluate(world, x);
  moved = x;
  // With no elapsed time, a shift common to the first three entries of both 9-element blocks must
  // cancel too.
  moved[2].head<3>() += Eigen::Vector3d(1, 2, 3);
  moved[5].head<3>() += Eigen::Vector3d(1, 2, 3);
  EXPECT_LT((evaluate(world, moved) - r0).norm(), 1e-12);
  world.jacobian.fill(0.0);
  EXPECT_EQ(evaluate(world, x), Eigen::Map<const Eigen::VectorXd>(world.offset.data(), 15));
}

TEST(RecoveredImuFactor, BackEndEvaluationIsTheResidualKindsInBothPrecisions) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor> block;
  // A reference into the block, so both evaluation paths below read the same coefficients.
  aft::NonLinearRecoveredImuFactor &f = block.factor;
  const Eigen::Vector4d q0 = unitQuaternion(rng);
  for (int i = 0; i < 4; ++i) f.deltaRotation[i] = q0(i);
  // Read in threes, the unit x and y axes.
  f.gravityBasis = {1, 0, 0, 0, 1, 0};
  for (double &v : f.featureMatrix) v = u(rng);
  for (double &v : f.featureOffset) v = u(rng);
  f.deltaTime = 0.2f;
  const std::vector<Eigen::VectorXd> x = randomStates(rng);
  std::vector<Eigen::MatrixXd> J, Jblock;
  const Eigen::VectorXd r = evaluate(f, x, &J);
  const Eigen::VectorXd rb =
      evaluate<slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>>(block, x, &Jblock);
  // Bitwise equality, not a tolerance: the block must run the same double arithmetic as the factor
  // itself.
  EXPECT_EQ(r, rb);
  std::vector<const double *> values;
  for (const auto &v : x) values.push_back(v.data());
  Eigen::Matrix<float, 15, 1> rf;
  std::vector<Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> Jf;
  std::vector<float *> pointers;
  for (int size : kSizes) Jf.emplace_back(15, size);
  for (auto &b : Jf) pointers.push_back(b.data());
  // The states go in as double; only the residual and Jacobians come out as float.
  slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>::evaluateFloat(
      block, values.data(), rf.data(), pointers.data());
  EXPECT_LT((rf.cast<double>() - r).norm(), 1e-5 * r.norm());
  for (size_t i = 0; i < kSizes.size(); ++i) {
    EXPECT_EQ(J[i], Jblock[i]);
    // The floor of 1 keeps the bound usable for a block whose Jacobian is small or zero, where a
    // purely relative one would shrink to nothing.
    EXPECT_LT((Jf[i].cast<double>() - J[i]).norm(), 1e-5 * std::max(1.0, J[i].norm())) << i;
  }
}

}  // namespace
}  // namespace linear_imu_factor_test
