// The prior, IMU, VIO and recovered-IMU kinds against their own defining
// properties: round trips with the step they invert, invariances, and the
// special values of each formula. Derivatives and float agreement are in the
// shared table (residual_kinds_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "residual_cases.hpp"
#include "slam/residuals/imu_factor.hpp"
#include "slam/residuals/imu_step.hpp"
#include "slam/residuals/key_frame_priors.hpp"
#include "slam/residuals/linear_prior.hpp"
#include "slam/residuals/recovered_imu_block.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "slam/residuals/vio_factor.hpp"

namespace inertial_and_prior_kinds_test {
namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;
using Vector9 = Eigen::Matrix<double, 9, 1>;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The components are independent draws from [-a, a). C++ leaves the evaluation order of
// constructor arguments open, so a seed does not fix which draw lands in which component on every
// compiler. Checks built on this must hold for arbitrary values.
Eigen::Vector3d random3(std::mt19937 &rng, double a) {
  std::uniform_real_distribution<double> u(-a, a);
  return Eigen::Vector3d(u(rng), u(rng), u(rng));
}

// Eigen's coeffs() gives x, y, z, w, which is the order in which the quaternion blocks are passed
// to the residual kinds.
Eigen::Vector4d coefficients(const Eigen::Quaterniond &q) { return q.coeffs(); }

// Eigen's four-scalar constructor takes w first while the stored vector has it last, so index 3
// leads: (0, 0, 0, 1) becomes the identity. Nothing is normalised here, so a scaled vector stays
// scaled.
Eigen::Quaterniond asQuaternion(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(3), q(0), q(1), q(2));
}

// Two key-frame states, p q vb each.
struct TwoStates {
  Eigen::Vector3d p1, p2;
  Eigen::Vector4d q1, q2;
  // Entries 0-2 hold the velocity, 3-5 the gyroscope bias and 6-8 the accelerometer bias.
  Vector9 vb1, vb2;
  // The array holds pointers into this object in the block order the two-state factors read, p1 q1
  // vb1 p2 q2 vb2. It must not outlive the state, which is why callers keep both in the same
  // scope.
  std::array<const double *, 6> values() const {
    return {p1.data(), q1.data(), vb1.data(), p2.data(), q2.data(), vb2.data()};
  }
};

// ---------------------------------------------------------------- IMU factor

struct ImuCase {
  // Copying an ImuCase copies the record and the states but shares the weights, so changing a
  // weight through one copy would change it for the other as well.
  std::shared_ptr<slam::ResidualWeights> weights = residual_test::testWeights();
  Blocks::ImuFactor record;
  TwoStates x;

  // The null Jacobian argument asks for the residual alone. The check has to be an EXPECT, because
  // gtest's ASSERT macros return void and do not compile in a function with a return value.
  Eigen::Matrix<double, 15, 1> residual() const {
    Eigen::Matrix<double, 15, 1> r;
    const auto v = x.values();
    EXPECT_TRUE(Blocks::ImuFactor::evaluate(record, *weights, v.data(), r.data(), nullptr));
    return r;
  }
};

// A random state advanced by the producer's own step.
ImuCase roundTrip(std::mt19937 &rng) {
  ImuCase c;
  // 0.0625 is 2^-4, exact in float and double, so the step length adds no rounding error to the
  // round trip.
  c.record.dt = 0.0625f;
  c.record.gyro = random3(rng, 1.0).cast<float>();
  c.record.acc = (random3(rng, 2.0) + Eigen::Vector3d(0, 0, 9.8)).cast<float>();
  util::SE3d pose(random3(rng, 5.0), asQuaternion(residual_test::randomUnitQuaternion(rng)));
  slam::VelocityBias vb;
  vb << random3(rng, 2.0), random3(rng, 0.05), random3(rng, 0.3);
  // The earlier state is saved before the step, because integrateImuStep advances pose and vb in
  // place and the same variables supply the later state below.
  c.x.p1 = pose.translation;
  c.x.q1 = coefficients(pose.rotation);
  c.x.vb1 = vb;
  slam::LinkImuSample sample;
  // The sample is filled from the record's floats, not from the doubles drawn above, so the step
  // and the factor work with the same measurement.
  for (int i = 0; i < 3; ++i) {
    sample.gyroscope[i] = c.record.gyro(i);
    sample.accelerometer[i] = c.record.acc(i);
  }
  slam::integrateImuStep(pose, vb, c.record.dt, sample, *c.weights);
  c.x.p2 = pose.translation;
  c.x.q2 = coefficients(pose.rotation);
  c.x.vb2 = vb;
  return c;
}

// The residual rows are position 0-2, velocity 3-5, rotation 6-8 and biases 9-14. Rows 9-11
// respond to entries 6-8 of vb, so the two biases do not appear in the order they have inside vb.
TEST(ImuFactor, IsZeroAfterTheStepItInverts) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 20; ++trial) {
    const ImuCase c = roundTrip(rng);
    // The step rounds the rotation increment to float; the rotation rows carry
    // w_θ/dt = 800 on top.
    const Eigen::Matrix<double, 15, 1> r = c.residual();
    EXPECT_LT(r.head<6>().norm(), 1e-9) << r.transpose();
    EXPECT_LT(r.segment<3>(6).norm(), 2e-3) << r.transpose();
    // Exact equality works only because the step hands the biases on unchanged, so their
    // difference is zero without any rounding.
    EXPECT_EQ(r.tail<6>().norm(), 0.0);
    // A bias taken at the wrong key frame, or the new velocity in the position
    // step, shows up at once.
    ImuCase moved = c;
    moved.x.vb2.segment<3>(6) += Eigen::Vector3d(0.1, 0, 0);
    EXPECT_GT(moved.residual().segment<3>(9).norm(), 0.0);
    // The velocity rows rotate the earlier key frame's bias.
    EXPECT_EQ(moved.residual().segment<3>(3), r.segment<3>(3));
    // Start again from the consistent case, so that the bias shift above does not leak into the
    // velocity check.
    moved = c;
    // The earlier velocity is replaced by the later one. The position rows must notice, since the
    // step moves p1 with the velocity it had before the update.
    moved.x.vb1.head<3>() = c.x.vb2.head<3>();
    EXPECT_GT(moved.residual().head<3>().norm(), 1e-3);
  }
}

// The gyroscope reading is not set here, so the rest case, which checks all 15 rows, also relies
// on the record's default for it.
TEST(ImuFactor, SpecialStates) {
  ImuCase c;
  c.record.dt = 0.1f;
  c.x.p1 = c.x.p2 = Eigen::Vector3d(1, 2, 3);
  c.x.q1 = c.x.q2 = Eigen::Vector4d(0, 0, 0, 1);
  c.x.vb1.setZero();
  c.x.vb2.setZero();
  // At rest: the accelerometer reads +g.
  c.record.acc = Eigen::Vector3f(0, 0, c.weights->gravity);
  EXPECT_EQ(c.residual().norm(), 0.0);

  // Free fall: v2 − v1 = G·dt, acc = 0.
  c.record.acc.setZero();
  // With gravity 9.81 this is a velocity change of -0.981 along z. The factor 0.1 is a double
  // while dt is the float 0.1f, so the two differ slightly and the check needs a tolerance instead
  // of exact equality.
  c.x.vb2.head<3>() = Eigen::Vector3d(0, 0, -c.weights->gravity * 0.1);
  c.x.p2 = c.x.p1;
  EXPECT_NEAR(c.residual().segment<3>(3).norm(), 0.0, 1e-5);

  // The bias rows do not depend on dt; the others do.
  std::mt19937 rng(5);
  ImuCase d = roundTrip(rng);
  // The biases are moved apart first; otherwise the bias rows would be zero both before and after,
  // and their equality would show nothing.
  d.x.vb2.tail<6>() += Eigen::Matrix<double, 6, 1>::Constant(0.01);
  d.x.vb2.head<3>() += Eigen::Vector3d(0.1, 0.2, 0.3);
  d.x.p2 += Eigen::Vector3d(0.1, 0.2, 0.3);
  const Eigen::Matrix<double, 15, 1> before = d.residual();
  d.record.dt *= 2;
  const Eigen::Matrix<double, 15, 1> after = d.residual();
  EXPECT_EQ(after.tail<6>(), before.tail<6>());
  // The smallest of the nine changes must be positive, so each position, velocity and rotation row
  // has to react to dt. A norm would already pass if a single row did.
  EXPECT_GT((after.head<9>() - before.head<9>()).cwiseAbs().minCoeff(), 0.0);
}

TEST(ImuFactor, SignOfTheLaterOrientationIsIrrelevantToTheRotationRows) {
  std::mt19937 rng(7);
  ImuCase c = roundTrip(rng);
  // The perturbation moves the rotation rows away from zero. Near zero, a formula that only
  // changed sign with q2 would be hard to tell from one that is truly invariant. It also takes q2
  // slightly off unit length.
  c.x.q2 += Eigen::Vector4d(0.01, -0.02, 0.005, 0.0);
  const Eigen::Matrix<double, 15, 1> r = c.residual();
  c.x.q2 = -c.x.q2;
  EXPECT_LT((c.residual().segment<3>(6) - r.segment<3>(6)).norm(), 1e-9);
}

TEST(ImuFactor, VelocityRowsDoNotDependOnTheEarlierOrientation) {
  std::mt19937 rng(8);
  const ImuCase c = roundTrip(rng);
  // Jacobian buffers are row-major, so the matrix must be declared that way to be read correctly.
  // It is not cleared beforehand, so the zero rows checked below have to be written by the
  // evaluator.
  Eigen::Matrix<double, 15, 4, Eigen::RowMajor> Jq1;
  Eigen::Matrix<double, 15, 1> r;
  // Only the q1 entry is set; a null entry means that block's derivative is not wanted.
  double *jacobians[6] = {nullptr, Jq1.data(), nullptr, nullptr, nullptr, nullptr};
  const auto v = c.x.values();
  Blocks::ImuFactor::evaluate(c.record, *c.weights, v.data(), r.data(), jacobians);
  EXPECT_EQ(Jq1.topRows<6>().norm(), 0.0);
  EXPECT_EQ(Jq1.bottomRows<6>().norm(), 0.0);
  // The rotation rows are the only ones left that may depend on q1. Requiring a non-zero block
  // there rules out a Jacobian that is zero throughout.
  EXPECT_GT(Jq1.middleRows<3>(6).norm(), 0.0);
}

// ---------------------------------------------------------------- VIO factor

// h at x through S = I, c = 0.
Eigen::Matrix<double, 26, 1> measurement(Blocks::VioFactor record, const TwoStates &x,
                                         std::vector<RowMajor> *jacobians = nullptr) {
  // The record is taken by value, so overwriting S and c here leaves the caller's record as it
  // was. qRef and B are kept, since h depends on them.
  record.S.fill(0.0);
  for (int i = 0; i < 26; ++i) record.S[i * 26 + i] = 1.0;
  record.c.fill(0.0);
  Eigen::Matrix<double, 26, 1> h;
  const auto v = x.values();
  std::vector<double *> pointers;
  if (jacobians) {
    jacobians->clear();
    for (int size : Blocks::VioFactor::kBlockSizes) jacobians->emplace_back(26, size);
    // Pointers are gathered in a second pass, once the vector has stopped growing, so that no
    // reallocation can move the matrices after their addresses are taken.
    for (auto &J : *jacobians) pointers.push_back(J.data());
  }
  Blocks::VioFactor::evaluate(record, v.data(), h.data(), jacobians ? pointers.data() : nullptr);
  return h;
}

struct VioCase {
  Blocks::VioFactor record;
  TwoStates x;
};

// Builds a factor whose residual at its own state equals c0. The references qRef and B are derived
// from the state, then c is solved from r = S·h + c.
VioCase linearisedVioFactor(std::mt19937 &rng, const Eigen::Matrix<double, 26, 1> &c0) {
  VioCase v;
  v.x.p1 = random3(rng, 5);
  v.x.p2 = random3(rng, 5);
  v.x.q1 = residual_test::randomUnitQuaternion(rng);
  v.x.q2 = residual_test::randomUnitQuaternion(rng);
  v.x.vb1 << random3(rng, 2), random3(rng, 0.05), random3(rng, 0.3);
  v.x.vb2 << random3(rng, 2), random3(rng, 0.05), random3(rng, 0.3);
  const Eigen::Quaterniond Q1 = asQuaternion(v.x.q1), Q2 = asQuaternion(v.x.q2);
  // The reference is the relative rotation of this very state, which makes the rotation rows 11-13
  // of h vanish here.
  const Eigen::Vector4d qRef = coefficients(Q1.conjugate() * Q2);
  for (int i = 0; i < 4; ++i) v.record.qRef[i] = qRef(i);
  const Eigen::Vector3d g0 = Q1.conjugate() * Eigen::Vector3d(0, 0, -1);
  // g0 is the downward direction seen from the first body. The two basis vectors are perpendicular
  // to it, so rows 0 and 1 of h are zero at this state. b1 needs no normalising, as g0 and b0 are
  // orthonormal.
  const Eigen::Vector3d b0 = g0.unitOrthogonal(), b1 = g0.cross(b0);
  for (int i = 0; i < 3; ++i) {
    v.record.B[i] = b0(i);
    v.record.B[3 + i] = b1(i);
  }
  std::uniform_real_distribution<double> u(-1, 1);
  // The diagonal of 3 keeps S invertible. The random entries above it make S asymmetric, so
  // reading it transposed would change the residual.
  Eigen::Matrix<double, 26, 26> S = Eigen::Matrix<double, 26, 26>::Identity() * 3;
  for (int i = 0; i < 26; ++i)
    for (int j = i + 1; j < 26; ++j) S(i, j) = u(rng);
  // The map is column-major: entry (i, j) lies at index j·26 + i of the stored array.
  Eigen::Map<Eigen::Matrix<double, 26, 26>>(v.record.S.data()) = S;
  // This must come after qRef and B are filled, because measurement reads both. The result
  // satisfies S·h + c = c0.
  const Eigen::Matrix<double, 26, 1> c = c0 - S * measurement(v.record, v.x);
  for (int i = 0; i < 26; ++i) v.record.c[i] = c(i);
  return v;
}

Eigen::Matrix<double, 26, 1> vioResidual(const VioCase &v) {
  Eigen::Matrix<double, 26, 1> r;
  const auto values = v.x.values();
  EXPECT_TRUE(Blocks::VioFactor::evaluate(v.record, values.data(), r.data(), nullptr));
  return r;
}

TEST(VioFactor, GivesItsOffsetAtTheLinearisationState) {
  std::mt19937 rng(21);
  Eigen::Matrix<double, 26, 1> c0;
  for (int i = 0; i < 26; ++i) c0(i) = 0.1 * i - 1.0;
  // An initialiser list needs a single element type, so the zero expression is evaluated into a
  // plain matrix like c0. The second offset runs from -1.0 in row 0 to 1.5 in row 25, so swapped
  // rows would show.
  for (const auto &offset : {Eigen::Matrix<double, 26, 1>::Zero().eval(), c0}) {
    const VioCase v = linearisedVioFactor(rng, offset);
    EXPECT_LT((vioResidual(v) - offset).norm(), 1e-9);
    const Eigen::Matrix<double, 26, 1> h = measurement(v.record, v.x);
    EXPECT_LT(h.head<2>().norm(), 1e-12);
    EXPECT_LT(h.segment<3>(11).norm(), 1e-12);
  }
}

// Each move below starts from a fresh copy of the linearisation state and compares h, not the
// whitened residual, so that the individual rows stay visible.
TEST(VioFactor, IgnoresTheGaugeAndSeparatesACommonVelocity) {
  std::mt19937 rng(22);
  const VioCase v = linearisedVioFactor(rng, Eigen::Matrix<double, 26, 1>::Zero());
  const Eigen::Matrix<double, 26, 1> h = measurement(v.record, v.x);

  TwoStates moved = v.x;
  moved.p1 += Eigen::Vector3d(10, -20, 3);
  moved.p2 += Eigen::Vector3d(10, -20, 3);
  EXPECT_LT((measurement(v.record, moved) - h).norm(), 1e-9);

  // A common yaw of positions, velocities and orientations.
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()));
  moved = v.x;
  // The turn is about the vertical, so gravity seen from the body is unchanged; a roll or pitch
  // would move rows 0 and 1. The biases are not turned, since they are expressed in the body
  // frame.
  moved.p1 = yaw * v.x.p1;
  moved.p2 = yaw * v.x.p2;
  moved.vb1.head<3>() = yaw * v.x.vb1.head<3>();
  moved.vb2.head<3>() = yaw * v.x.vb2.head<3>();
  moved.q1 = coefficients(yaw * asQuaternion(v.x.q1));
  moved.q2 = coefficients(yaw * asQuaternion(v.x.q2));
  EXPECT_LT((measurement(v.record, moved) - h).norm(), 1e-9);

  // A common velocity offset moves only rows 8-10.
  moved = v.x;
  moved.vb1.head<3>() += Eigen::Vector3d(0.5, 0.1, -0.2);
  moved.vb2.head<3>() += Eigen::Vector3d(0.5, 0.1, -0.2);
  const Eigen::Matrix<double, 26, 1> d = measurement(v.record, moved) - h;
  EXPECT_LT(d.head<8>().norm(), 1e-12);
  EXPECT_LT(d.tail<15>().norm(), 1e-12);
  // The offset has length sqrt(0.25 + 0.01 + 0.04), about 0.55, and the rotation into the first
  // body keeps that length, so 0.1 is a comfortable lower bound.
  EXPECT_GT(d.segment<3>(8).norm(), 0.1);

  // q2 → −q2 leaves the rotation rows alone.
  moved = v.x;
  moved.q2 = -v.x.q2;
  EXPECT_LT((measurement(v.record, moved) - h).norm(), 1e-12);
}

// Fixes the row layout of h: position difference 2-4, velocity difference 5-7, first velocity
// 8-10, biases of the first state 14-19 and of the second 20-25. World-frame differences are
// turned into the first body by R1ᵀ.
TEST(VioFactor, WithIdentityWhiteningTheJacobiansAreThoseOfTheMeasurement) {
  std::mt19937 rng(23);
  const VioCase v = linearisedVioFactor(rng, Eigen::Matrix<double, 26, 1>::Zero());
  std::vector<RowMajor> J;
  measurement(v.record, v.x, &J);
  const Eigen::Matrix3d R1t = asQuaternion(v.x.q1).toRotationMatrix().transpose();
  RowMajor expected = RowMajor::Zero(26, 9);
  expected.block<3, 3>(5, 0) = -R1t;
  expected.block<3, 3>(8, 0) = R1t;
  expected.block<3, 3>(14, 3).setIdentity();
  expected.block<3, 3>(17, 6).setIdentity();
  EXPECT_LT((J[2] - expected).norm(), 1e-12);
  // The matrix is cleared before reuse, because the later velocity enters only the difference rows
  // and its biases sit in other rows.
  expected.setZero();
  expected.block<3, 3>(5, 0) = R1t;
  expected.block<3, 3>(20, 3).setIdentity();
  expected.block<3, 3>(23, 6).setIdentity();
  EXPECT_LT((J[5] - expected).norm(), 1e-12);
  RowMajor p = RowMajor::Zero(26, 3);
  p.block<3, 3>(2, 0) = R1t;
  EXPECT_LT((J[3] - p).norm(), 1e-12);
  // p1 enters the position difference with the opposite sign to p2, so the two Jacobians must
  // cancel.
  EXPECT_LT((J[0] + p).norm(), 1e-12);
}

// ------------------------------------------------------ recovered IMU factor

using RecoveredBlock = slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>;

struct RecoveredCase {
  RecoveredBlock record;
  TwoStates x;
};

RecoveredCase recoveredCase(std::mt19937 &rng) {
  RecoveredCase c;
  c.x.p1 = random3(rng, 5);
  c.x.p2 = random3(rng, 5);
  c.x.q1 = residual_test::randomUnitQuaternion(rng);
  c.x.q2 = residual_test::randomUnitQuaternion(rng);
  c.x.vb1 << random3(rng, 2), random3(rng, 0.05), random3(rng, 0.3);
  c.x.vb2 << random3(rng, 2), random3(rng, 0.05), random3(rng, 0.3);
  // The reference rotation is drawn independently of q1 and q2, so the rotation error can be
  // large, unlike in the VIO case, which is set up at its own reference.
  const Eigen::Vector4d q0 = residual_test::randomUnitQuaternion(rng);
  for (int i = 0; i < 4; ++i) c.record.factor.deltaRotation[i] = q0(i);
  const Eigen::Vector3d b1 = random3(rng, 1).normalized();
  const Eigen::Vector3d b2 = b1.unitOrthogonal();
  for (int i = 0; i < 3; ++i) {
    c.record.factor.gravityBasis[i] = b1(i);
    c.record.factor.gravityBasis[3 + i] = b2(i);
  }
  c.record.factor.deltaTime = 0.3f;
  return c;
}

// The 23 features written out independently.
Eigen::Matrix<double, 23, 1> features(const RecoveredCase &c) {
  const aft::NonLinearRecoveredImuFactor &f = c.record.factor;
  const Eigen::Quaterniond Q1 = asQuaternion(c.x.q1), Q2 = asQuaternion(c.x.q2);
  const Eigen::Quaterniond Q0(f.deltaRotation[3], f.deltaRotation[0], f.deltaRotation[1],
                              f.deltaRotation[2]);
  const Eigen::Matrix3d R1t = Q1.toRotationMatrix().transpose();
  const Eigen::Vector3d g1 = R1t * Eigen::Vector3d(0, 0, -1);
  const Eigen::Vector3d b1(f.gravityBasis[0], f.gravityBasis[1], f.gravityBasis[2]);
  const Eigen::Vector3d b2(f.gravityBasis[3], f.gravityBasis[4], f.gravityBasis[5]);
  Eigen::AngleAxisd error(Q0.conjugate() * Q1.conjugate() * Q2);
  // The stored float is widened rather than written again as 0.3: the two differ by about 1e-8,
  // which would exceed the 1e-12 tolerance once multiplied by a velocity.
  const double dt = f.deltaTime;
  Eigen::Matrix<double, 23, 1> u;
  // Feature order: gravity 0-1, half the rotation vector 2-4, position 5-7, velocity change 8-10,
  // earlier biases 11-16, later biases 17-22. An angle of 3.5 would be replaced by 3.5 - 2π, about
  // -2.78, giving -1.39 along the same axis.
  u << b1.dot(g1), b2.dot(g1), 0.5 * error.angle() * error.axis(),
      R1t * (c.x.p2 - c.x.p1 - dt * c.x.vb1.head<3>()),
      R1t * (c.x.vb2.head<3>() - c.x.vb1.head<3>()), c.x.vb1.tail<6>(), c.x.vb2.tail<6>();
  // The shortest arc.
  if (error.angle() > M_PI) u.segment<3>(2) = 0.5 * (error.angle() - 2 * M_PI) * error.axis();
  return u;
}

Eigen::Matrix<double, 15, 1> recoveredResidual(const RecoveredCase &c,
                                               std::vector<RowMajor> *jacobians = nullptr) {
  Eigen::Matrix<double, 15, 1> r;
  const auto v = c.x.values();
  std::vector<double *> pointers;
  if (jacobians) {
    jacobians->clear();
    for (int size : RecoveredBlock::kBlockSizes) jacobians->emplace_back(15, size);
    for (auto &J : *jacobians) pointers.push_back(J.data());
  }
  EXPECT_TRUE(RecoveredBlock::evaluate(c.record, v.data(), r.data(),
                                       jacobians ? pointers.data() : nullptr));
  return r;
}

TEST(RecoveredImuFactor, SelectingOneFeatureReadsTheFeatureTable) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 3; ++trial) {
    RecoveredCase c = recoveredCase(rng);
    const Eigen::Matrix<double, 23, 1> u = features(c);
    for (int j = 0; j < 23; ++j) {
      c.record.factor.featureMatrix.fill(0.0);
      const int i = j % 15;
      // The matrix is 15×23 in column-major order, so feature j feeds residual row i through index
      // j·15 + i. For j = 17 that is row 2 and index 257. With a single entry set, that row is the
      // feature itself.
      c.record.factor.featureMatrix[j * 15 + i] = 1.0;
      EXPECT_NEAR(recoveredResidual(c)(i), u(j), 1e-12) << "feature " << j;
    }
  }
  // With q1 the identity, features 0 and 1 are −b1.z and −b2.z.
  RecoveredCase c = recoveredCase(rng);
  // At the identity, gravity in the body frame is (0, 0, -1), so each dot product leaves just the
  // negated z entry of its basis vector, at indices 2 and 5.
  c.x.q1 = Eigen::Vector4d(0, 0, 0, 1);
  c.record.factor.featureMatrix.fill(0.0);
  c.record.factor.featureMatrix[0 * 15 + 0] = 1.0;
  c.record.factor.featureMatrix[1 * 15 + 1] = 1.0;
  const Eigen::Matrix<double, 15, 1> r = recoveredResidual(c);
  EXPECT_DOUBLE_EQ(r(0), -c.record.factor.gravityBasis[2]);
  EXPECT_DOUBLE_EQ(r(1), -c.record.factor.gravityBasis[5]);
}

TEST(RecoveredImuFactor, ZeroMatrixGivesTheOffsetAndZeroJacobians) {
  std::mt19937 rng(32);
  RecoveredCase c = recoveredCase(rng);
  for (int i = 0; i < 15; ++i) c.record.factor.featureOffset[i] = 0.5 * i;
  std::vector<RowMajor> J;
  const Eigen::Matrix<double, 15, 1> r = recoveredResidual(c, &J);
  // Multiples of 0.5 are exact in binary and the zero matrix contributes nothing, so exact
  // equality is justified.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(r(i), 0.5 * i);
  for (const RowMajor &block : J) EXPECT_EQ(block.norm(), 0.0);
}

TEST(RecoveredImuFactor, ZeroTimeDropsTheVelocityFromThePositionFeature) {
  std::mt19937 rng(33);
  RecoveredCase c = recoveredCase(rng);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double &v : c.record.factor.featureMatrix) v = u(rng);
  c.record.factor.deltaTime = 0.0f;
  std::vector<RowMajor> J;
  recoveredResidual(c, &J);
  const Eigen::Map<const Eigen::Matrix<double, 15, 23>> M(c.record.factor.featureMatrix.data());
  const Eigen::Matrix3d R1t = asQuaternion(c.x.q1).toRotationMatrix().transpose();
  // The earlier velocity reaches the residual through the position feature, scaled by -dt, and
  // through the velocity change. At dt = 0 only the second path, matrix columns 8-10, is left.
  EXPECT_LT((J[2].leftCols<3>() - (-M.middleCols<3>(8) * R1t)).norm(), 1e-12);
  // Moving v1 then changes only the velocity feature.
  RecoveredCase moved = c;
  moved.x.vb1.head<3>() += Eigen::Vector3d(1, 2, 3);
  c.record.factor.featureMatrix.fill(0.0);
  for (int k = 0; k < 3; ++k) c.record.factor.featureMatrix[(5 + k) * 15 + k] = 1.0;
  // The matrix was replaced after moved was copied, so the record is copied again. The two cases
  // then differ only in v1.
  moved.record = c.record;
  EXPECT_LT((recoveredResidual(moved) - recoveredResidual(c)).norm(), 1e-12);
}

// ------------------------------------------------------------------- priors

TEST(GaugeFix, ResidualIsTheYawAboutTheReference) {
  const auto weights = residual_test::testWeights();
  std::mt19937 rng(41);
  Blocks::GaugeFixConstraint record;
  const Eigen::Quaterniond g = asQuaternion(residual_test::randomUnitQuaternion(rng));
  // The reference is rounded to float, hence the tolerances of 1e-6 and 1e-5 instead of values
  // near double precision.
  record.reference = g.coeffs().cast<float>();
  const double rho = weights->gaugeFixWeight;
  auto residual = [&](const Eigen::Quaterniond &q) {
    const Eigen::Vector4d v = q.coeffs();
    const double *values[1] = {v.data()};
    double r;
    EXPECT_TRUE(Blocks::GaugeFixConstraint::evaluate(record, *weights, values, &r, nullptr));
    return r;
  };
  EXPECT_NEAR(residual(g), 0.0, 1e-6);
  for (double theta : {0.3, -1.2, 2.5}) {
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()));
    // The yaw multiplies from the left, so it turns about the world's z axis. With the weight 20
    // and theta 0.3 the residual is 20·sin(0.15), about 2.99.
    EXPECT_NEAR(residual(yaw * g), rho * std::sin(theta / 2), 1e-5) << theta;
    const std::array<Eigen::Vector3d, 2> axes = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY()};
    // Turns about the world's x or y axis leave no z component in the rotation relative to the
    // reference, so the residual must stay at zero.
    for (const Eigen::Vector3d &axis : axes)
      EXPECT_NEAR(residual(Eigen::AngleAxisd(theta, axis) * g), 0.0, 1e-5);
  }
}

TEST(GravityPrior, ZeroWhenTheDirectionIsPerpendicularToBothRows) {
  std::mt19937 rng(42);
  for (int trial = 0; trial < 5; ++trial) {
    Blocks::GravityPrior record;
    const Eigen::Vector4d q = residual_test::randomUnitQuaternion(rng);
    record.reference = random3(rng, 1).cast<float>();
    record.weight << 2, 0.5, 0, 3;
    const Eigen::Vector3d d =
        asQuaternion(q).conjugate() * record.reference.cast<double>();
    // The reference is not of unit length, so d is not either. unitOrthogonal returns a unit
    // vector regardless, while the cross product has the length of d and needs normalising.
    const Eigen::Vector3d b0 = d.unitOrthogonal(), b1 = d.cross(b0).normalized();
    for (int i = 0; i < 3; ++i) {
      record.directions[i] = static_cast<float>(b0(i));
      record.directions[3 + i] = static_cast<float>(b1(i));
    }
    const double *values[1] = {q.data()};
    double r[2];
    Blocks::GravityPrior::evaluate(record, values, r, nullptr);
    EXPECT_NEAR(r[0], 0.0, 1e-6);
    EXPECT_NEAR(r[1], 0.0, 1e-6);
  }
}

// The velocity-only mode keeps the nine-row shape but zeroes the six bias rows and their Jacobian,
// so the block size does not depend on the flag.
TEST(VelocityBiasPrior, VelocityOnlyKeepsNineRows) {
  const auto weights = residual_test::testWeights();
  Blocks::VelocityBiasPrior record;
  record.velocityOnly = 1;
  Vector9 vb;
  vb << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  const double *values[1] = {vb.data()};
  Eigen::Matrix<double, 9, 1> r;
  Eigen::Matrix<double, 9, 9, Eigen::RowMajor> J;
  double *jacobians[1] = {J.data()};
  Blocks::VelocityBiasPrior::evaluate(record, *weights, values, r.data(), jacobians);
  EXPECT_EQ(r.head<3>(), weights->velocityOnlyWeight * vb.head<3>());
  EXPECT_EQ(r.tail<6>().norm(), 0.0);
  EXPECT_EQ(J.bottomRows<6>().norm(), 0.0);
  record.velocityOnly = 0;
  Blocks::VelocityBiasPrior::evaluate(record, *weights, values, r.data(), nullptr);
  // The products 90·4 = 360 and 0.5·7 = 3.5 are exact in float, so equality can be demanded.
  EXPECT_EQ(r(3), weights->gyroscopeBiasWeight * 4.0f);
  EXPECT_EQ(r(6), weights->accelerometerBiasWeight * 7.0f);
}

// q and -q are the same rotation, yet this prior compares coefficients. The distance is |-q - q| =
// 2 for a unit q, which presumes that the matrix, not set here, defaults to the identity.
TEST(LinearPrior4, TheSignOfTheQuaternionCounts) {
  Blocks::LinearPrior4 record;
  record.value = Eigen::Vector4d(0.1, 0.2, 0.3, 0.9).normalized();
  const Eigen::Vector4d q = record.value, minus = -q;
  Eigen::Vector4d r;
  const double *values[1] = {q.data()};
  Blocks::LinearPrior4::evaluate(record, values, r.data(), nullptr);
  EXPECT_EQ(r.norm(), 0.0);
  values[0] = minus.data();
  Blocks::LinearPrior4::evaluate(record, values, r.data(), nullptr);
  EXPECT_NEAR(r.norm(), 2.0, 1e-12);
}

TEST(AbsolutePositionPrior, ZeroOffsetAndFarPositions) {
  Blocks::AbsolutePositionPrior record;
  record.position = Eigen::Vector3d(1e6, -2e6, 3e5);
  record.weight << 2, 0.5, 0, 0, 3, 0.2, 0, 0, 4;
  // The displacement is a few centimetres, while neighbouring floats near 1e6 are 0.0625 apart.
  // Only a difference formed in double before any narrowing keeps it.
  const Eigen::Vector3d p = record.position + Eigen::Vector3d(0.012, -0.034, 0.056);
  const Eigen::Vector4d q = Eigen::Vector4d(0.2, -0.1, 0.3, 0.9).normalized();
  const double *values[2] = {p.data(), q.data()};
  Eigen::Vector3d rd;
  Eigen::Matrix<double, 3, 4, Eigen::RowMajor> Jq;
  double *jacobians[2] = {nullptr, Jq.data()};
  Blocks::AbsolutePositionPrior::evaluate(record, values, rd.data(), jacobians);
  EXPECT_LT((rd - record.weight.cast<double>() * (p - record.position)).norm(), 1e-9);
  // Without a body offset, the orientation has no lever arm to act on, so its Jacobian must be
  // exactly zero.
  EXPECT_EQ(Jq.norm(), 0.0);
  // A body offset, far from the origin: float keeps the centimetres.
  record.offset = Eigen::Vector3f(0.3, -0.2, 0.1);
  Eigen::Vector3f rf;
  Blocks::AbsolutePositionPrior::evaluate(record, values, rd.data(), nullptr);
  Blocks::AbsolutePositionPrior::evaluateFloat(record, values, rf.data(), nullptr);
  EXPECT_LT((rf.cast<double>() - rd).norm(), 1e-5);
}

}  // namespace
}  // namespace inertial_and_prior_kinds_test
