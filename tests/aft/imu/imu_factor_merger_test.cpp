// The IMU factor merger: the merged factor is the Schur complement of the two
// stacked factors with respect to the middle key frame, for all three forms;
// merging two pre-integrated intervals gives the pre-integration of the whole.
#include "aft/imu/imu_factor_merger.hpp"

#include <gtest/gtest.h>

#include <random>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "aft/imu/imu_factor_test_support.hpp"
#include "aft/imu/imu_pre_integrator.hpp"
#include "parameters/parameters.hpp"
#include "slam/residuals/residual_weights.hpp"

namespace imu_factor_merger_test {
namespace {

using namespace imu_factor_test_support;
using Matrix30 = Eigen::Matrix<double, 30, 30>;
using Vector30 = Eigen::Matrix<double, 30, 1>;

// Copies four stored values into a vector that can be assigned to Eigen's `coeffs()`, so the order
// is x, y, z, w. The result is a copy and does not depend on the array afterwards.
Eigen::Vector4d coefficients(const std::array<double, 4> &q) {
  return Eigen::Map<const Eigen::Vector4d>(q.data());
}

// Three key-frame states.
struct Chain {
  // Index 0 is the left key frame, 1 the middle one that the merge eliminates and 2 the right one.
  util::SE3d pose[3];
  slam::VelocityBias vb[3];
};

Chain randomChain(std::mt19937 &rng) {
  Chain c;
  for (int k = 0; k < 3; ++k) {
    c.pose[k] = pose(randomVector<3>(rng, 3), randomQuaternion(rng));
    c.vb[k] = randomVector<9>(rng);
  }
  return c;
}

template <typename Factor>
aft::ImuFactorMergeInput<Factor> mergeInput(const Factor &first, const Factor &second,
                                            const Chain &c, float deltaTime) {
  // The input holds only addresses of the factors and of the chain's states, so all of them must
  // outlive the merge call. The time is that of the whole merged interval, for example 0.75 for
  // parts of 0.25 and 0.5.
  return {&first,         &second,        &c.pose[0],     &c.pose[1], &c.pose[2],
          c.vb[0].data(), c.vb[1].data(), c.vb[2].data(), deltaTime};
}

// Fills the members that the linear and world-frame forms share. The 15 rows are dense random
// numbers, so two stacked factors give 30 generic rows for the middle key frame's 15 columns,
// which is enough to determine it.
template <typename Factor>
void randomize(Factor &f, std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  Eigen::Map<Eigen::Vector4d>(f.linearizationRotation1.data()) = randomQuaternion(rng);
  Eigen::Map<Eigen::Vector4d>(f.linearizationRotation2.data()) = randomQuaternion(rng);
  for (double &v : f.jacobian) v = u(rng);
  for (double &v : f.offset) v = u(rng);
}

aft::LinearImuFactor randomLinear(std::mt19937 &rng) {
  aft::LinearImuFactor f;
  randomize(f, rng);
  return f;
}

aft::WorldFrameImuFactor randomWorld(std::mt19937 &rng, float dt) {
  aft::WorldFrameImuFactor f;
  randomize(f, rng);
  // `randomize` does not set the time, yet the position rows depend on it through Δt·v1, so it has
  // to be given here.
  f.deltaTime = dt;
  return f;
}

aft::NonLinearRecoveredImuFactor randomRecovered(std::mt19937 &rng, float dt) {
  std::uniform_real_distribution<double> u(-1, 1);
  aft::NonLinearRecoveredImuFactor f;
  Eigen::Map<Eigen::Vector4d>(f.deltaRotation.data()) = randomQuaternion(rng);
  // A unit normal, a unit vector orthogonal to it and their cross product make the two basis
  // columns orthonormal. With n = (0, 0, 1) and b1 = (1, 0, 0), b2 is (0, 1, 0).
  const Eigen::Vector3d n = randomVector<3>(rng).normalized();
  const Eigen::Vector3d b1 = n.unitOrthogonal(), b2 = n.cross(b1);
  Eigen::Map<Eigen::Matrix<double, 3, 2>> basis(f.gravityBasis.data());
  basis << b1, b2;
  for (double &v : f.featureMatrix) v = u(rng);
  for (double &v : f.featureOffset) v = u(rng);
  f.deltaTime = dt;
  return f;
}

// The reduced information (JᵀJ and Jᵀe over key frames 1 and 3, key frame 2
// eliminated) of the two factors stacked at the given states.
template <typename Factor>
std::pair<Matrix30, Vector30> schurComplement(const Factor &first, const Factor &second,
                                              const util::SE3d *x, const slam::VelocityBias *vb) {
  // Key frame k owns columns 15k to 15k + 14. The first factor fills columns 0 to 29 and the
  // second 15 to 44, so they overlap in the middle key frame's columns 15 to 29. The two corner
  // blocks are never written and rely on the zero start.
  Eigen::Matrix<double, 30, 45> J = Eigen::Matrix<double, 30, 45>::Zero();
  Eigen::Matrix<double, 30, 1> e;
  Tangent15x30 T;
  e.head<15>() = evaluateTangent(first, x[0], vb[0], x[1], vb[1], &T);
  J.block<15, 30>(0, 0) = T;
  e.tail<15>() = evaluateTangent(second, x[1], vb[1], x[2], vb[2], &T);
  J.block<15, 30>(15, 15) = T;
  const Eigen::Matrix<double, 45, 45> H = J.transpose() * J;
  const Eigen::Matrix<double, 45, 1> g = J.transpose() * e;
  // Maps the 30 kept coordinates to their places among the 45, skipping the middle key frame:
  // outer[14] is 14, outer[15] is 30 and outer[29] is 44.
  int outer[30];
  for (int i = 0; i < 15; ++i) {
    outer[i] = i;
    outer[15 + i] = 30 + i;
  }
  Matrix30 Hoo;
  Eigen::Matrix<double, 30, 15> Hom;
  Vector30 go;
  for (int i = 0; i < 30; ++i) {
    go(i) = g(outer[i]);
    Hom.row(i) = H.block<1, 15>(outer[i], 15);
    for (int j = 0; j < 30; ++j) Hoo(i, j) = H(outer[i], outer[j]);
  }
  // The middle block sums the contributions of both factors and must be invertible. This reference
  // does not check that, so it is meant for factors that determine key frame 2.
  const Eigen::LDLT<Eigen::Matrix<double, 15, 15>> Hmm(H.block<15, 15>(15, 15));
  // Eliminating the middle state gives Hoo − Hom·Hmm⁻¹·Homᵀ and go − Hom·Hmm⁻¹·gm. One
  // factorisation serves both solves, and the results are stored as plain matrices before the
  // locals go away.
  return {Hoo - Hom * Hmm.solve(Hom.transpose()), go - Hom * Hmm.solve(g.segment<15>(15))};
}

// Factors are compared by JᵀJ and Jᵀr because their rows are not unique: multiplying J and r from
// the left by the same orthogonal matrix changes every row but neither product. A direct
// comparison of Jacobians would reject equivalent factors.
template <typename Factor>
std::pair<Matrix30, Vector30> information(const Factor &f, const util::SE3d &a,
                                          const slam::VelocityBias &va, const util::SE3d &b,
                                          const slam::VelocityBias &vb) {
  Tangent15x30 T;
  const Vector15 r = evaluateTangent(f, a, va, b, vb, &T);
  return {T.transpose() * T, T.transpose() * r};
}

// The matrix error is relative to the largest expected entry: with 2000 and a tolerance of 1e-9,
// deviations must stay below 2e-6. The gradient scale is at least 1, because at the integrated
// states the expected gradient is nearly zero and a purely relative bound could not be met.
void expectSameInformation(const std::pair<Matrix30, Vector30> &actual,
                           const std::pair<Matrix30, Vector30> &expected, double tolerance) {
  const double hScale = expected.first.cwiseAbs().maxCoeff();
  const double gScale = std::max(1.0, expected.second.cwiseAbs().maxCoeff());
  EXPECT_LT((actual.first - expected.first).cwiseAbs().maxCoeff(), tolerance * hScale);
  EXPECT_LT((actual.second - expected.second).cwiseAbs().maxCoeff(), tolerance * gScale);
}

// The linear forms are linearised at their own rotations; the states of the
// key frames carry those, positions and velocity-bias states as given.
template <typename Factor>
Chain atLinearizationRotations(Chain c, const Factor &first, const Factor &second) {
  // Both factors carry a rotation for the middle key frame, and with random factors these differ.
  // The first factor's is used, so the second is evaluated away from its own linearisation and the
  // reference includes that orientation difference.
  c.pose[0].rotation.coeffs() = coefficients(first.linearizationRotation1);
  c.pose[1].rotation.coeffs() = coefficients(first.linearizationRotation2);
  c.pose[2].rotation.coeffs() = coefficients(second.linearizationRotation2);
  return c;
}

TEST(ImuFactorMerger, LinearMergeIsTheSchurComplement) {
  std::mt19937 rng(1);
  auto merger = aft::createImuFactorMerger();
  for (int trial = 0; trial < 3; ++trial) {
    const auto first = randomLinear(rng), second = randomLinear(rng);
    const Chain current = randomChain(rng);
    aft::LinearImuFactor out;
    // Stops the test on failure, since the comparisons below need a filled output.
    ASSERT_TRUE(merger->merge(mergeInput(first, second, current, 0.5f), out));
    EXPECT_EQ(out.linearizationRotation1, first.linearizationRotation1);
    EXPECT_EQ(out.linearizationRotation2, second.linearizationRotation2);
    const Chain c = atLinearizationRotations(current, first, second);
    expectSameInformation(information(out, c.pose[0], c.vb[0], c.pose[2], c.vb[2]),
                          schurComplement(first, second, c.pose, c.vb), 1e-9);

    // Only the positions and velocity-bias states of the poses are read.
    Chain turned = current;
    // Positions and velocity-bias states stay the same and only the rotations are redrawn. The
    // results are then compared exactly, without a tolerance, as an unused input cannot even
    // change the rounding.
    for (auto &p : turned.pose) p.rotation.coeffs() = randomQuaternion(rng);
    aft::LinearImuFactor again;
    ASSERT_TRUE(merger->merge(mergeInput(first, second, turned, 0.5f), again));
    EXPECT_EQ(again.jacobian, out.jacobian);
    EXPECT_EQ(again.offset, out.offset);
  }
}

// World-frame and recovered factors see positions and velocities only through
// p2 − p1 − Δt·v1 and v2 − v1; merged over the summed time, the result keeps
// that form exactly.
TEST(ImuFactorMerger, WorldFrameMergeIsTheSchurComplement) {
  std::mt19937 rng(2);
  auto merger = aft::createImuFactorMerger();
  for (int trial = 0; trial < 3; ++trial) {
    // The form survives because p3 − p1 − 0.75·v1 equals (p2 − p1 − 0.25·v1) + (p3 − p2 − 0.5·v2)
    // + 0.5·(v2 − v1). The three times are exact in binary, so no rounding of the sum disturbs
    // this.
    const auto first = randomWorld(rng, 0.25f), second = randomWorld(rng, 0.5f);
    const Chain current = randomChain(rng);
    aft::WorldFrameImuFactor out;
    ASSERT_TRUE(merger->merge(mergeInput(first, second, current, 0.75f), out));
    EXPECT_EQ(out.deltaTime, 0.75f);
    const Chain c = atLinearizationRotations(current, first, second);
    expectSameInformation(information(out, c.pose[0], c.vb[0], c.pose[2], c.vb[2]),
                          schurComplement(first, second, c.pose, c.vb), 1e-9);
  }
}

TEST(ImuFactorMerger, RecoveredMergeIsTheSchurComplementAtTheCurrentStates) {
  std::mt19937 rng(3);
  auto merger = aft::createImuFactorMerger();
  for (int trial = 0; trial < 3; ++trial) {
    const auto first = randomRecovered(rng, 0.25f), second = randomRecovered(rng, 0.5f);
    // The recovered form stores no linearisation rotations, so the random states are used as they
    // are, both for the merge and for the reference.
    const Chain c = randomChain(rng);
    aft::NonLinearRecoveredImuFactor out;
    ASSERT_TRUE(merger->merge(mergeInput(first, second, c, 0.75f), out));
    EXPECT_EQ(out.deltaTime, 0.75f);
    // The merged reference rotation is the relative orientation of the outer key frames at the
    // current states, not a product of the two factors' own random ones. Comparing coefficients
    // also fixes the sign, although q and −q are the same rotation.
    const Eigen::Quaterniond delta = c.pose[0].rotation.conjugate() * c.pose[2].rotation;
    EXPECT_TRUE(Eigen::Map<const Eigen::Vector4d>(out.deltaRotation.data())
                    .isApprox(delta.coeffs(), 1e-14));
    expectSameInformation(information(out, c.pose[0], c.vb[0], c.pose[2], c.vb[2]),
                          schurComplement(first, second, c.pose, c.vb), 1e-8);
  }
}

// When neither factor determines one of key frame 2's variable groups the
// merge fails and leaves the output as it was; one factor suffices.
TEST(ImuFactorMerger, UndeterminedMiddleKeyFrameFails) {
  std::mt19937 rng(4);
  auto merger = aft::createImuFactorMerger();
  const Chain c = randomChain(rng);
  // The groups are position, orientation, velocity, gyroscope bias and accelerometer bias, three
  // columns each. Group 2, for example, clears the velocity columns 6 to 8 of the second factor
  // and later 21 to 23 of the first.
  for (int group = 0; group < 5; ++group) {
    auto first = randomLinear(rng), second = randomLinear(rng);
    // Key frame 2 is the right key frame of the first factor and the left of
    // the second.
    Eigen::Map<Eigen::Matrix<double, 15, 30>>(second.jacobian.data())
        .middleCols<3>(3 * group)
        .setZero();
    // Starts from random values so that any write by the failing merge would show up against the
    // copy.
    aft::LinearImuFactor out = randomLinear(rng);
    const aft::LinearImuFactor before = out;
    EXPECT_TRUE(merger->merge(mergeInput(first, second, c, 0.5f), out)) << group;
    Eigen::Map<Eigen::Matrix<double, 15, 30>>(first.jacobian.data())
        .middleCols<3>(15 + 3 * group)
        .setZero();
    // The successful merge above has overwritten the output, so it is put back before the failing
    // one.
    out = before;
    EXPECT_FALSE(merger->merge(mergeInput(first, second, c, 0.5f), out)) << group;
    EXPECT_EQ(out.jacobian, before.jacobian);
    EXPECT_EQ(out.offset, before.offset);
    EXPECT_EQ(out.linearizationRotation1, before.linearizationRotation1);
  }
  // A failed merge leaves nothing behind for the next one.
  const auto first = randomLinear(rng), second = randomLinear(rng);
  // This merger's last call was the failing one for group 4. Exact equality with a new merger
  // shows that no partial sums carried over.
  aft::LinearImuFactor reused, fresh;
  ASSERT_TRUE(merger->merge(mergeInput(first, second, c, 0.5f), reused));
  ASSERT_TRUE(aft::createImuFactorMerger()->merge(mergeInput(first, second, c, 0.5f), fresh));
  EXPECT_EQ(reused.jacobian, fresh.jacobian);
  EXPECT_EQ(reused.offset, fresh.offset);
}

TEST(ImuFactorMerger, MergingTwiceEqualsAFreshMerger) {
  std::mt19937 rng(5);
  const auto first = randomRecovered(rng, 0.25f), second = randomRecovered(rng, 0.5f);
  const Chain c = randomChain(rng);
  auto merger = aft::createImuFactorMerger();
  // The second merge into `b` would differ from `a` if the merger kept accumulating, and `fresh`
  // rules out both being affected alike.
  aft::NonLinearRecoveredImuFactor a, b, fresh;
  ASSERT_TRUE(merger->merge(mergeInput(first, second, c, 0.75f), a));
  ASSERT_TRUE(merger->merge(mergeInput(first, second, c, 0.75f), b));
  ASSERT_TRUE(aft::createImuFactorMerger()->merge(mergeInput(first, second, c, 0.75f), fresh));
  EXPECT_EQ(a.featureMatrix, b.featureMatrix);
  EXPECT_EQ(a.featureOffset, b.featureOffset);
  EXPECT_EQ(a.featureMatrix, fresh.featureMatrix);
  EXPECT_EQ(a.featureOffset, fresh.featureOffset);
  EXPECT_EQ(a.gravityBasis, fresh.gravityBasis);
}

// Two consecutive pre-integrated intervals, merged, carry the information of
// one pre-integration over both: the Gaussian of the chain marginalised over
// the middle state. At the integrated states every residual is zero.
TEST(ImuFactorMerger, MergedPreIntegrationsEqualOnePreIntegration) {
  const slam::ResidualWeights weights{odometry::Parameters()};
  std::mt19937 rng(6);
  std::vector<slam::LinkImuSample> samples;
  for (int i = 0; i < 60; ++i) {
    samples.push_back(sample(Eigen::Vector3d(0.3, -0.5, 0.8) + randomVector<3>(rng, 0.3),
                             Eigen::Vector3d(1.0, -0.5, 9.6) + randomVector<3>(rng)));
  }
  const double dt = 0.005;
  Chain c;
  c.pose[0] = pose({0.5, 1, -2}, Eigen::Vector4d(0.2, -0.1, 0.4, 0.9).normalized());
  c.vb[0] = velocityBias({0.5, -0.3, 0.2}, {0.01, -0.02, 0.005}, {0.05, 0.02, -0.03});
  auto whole = aft::createImuPreIntegrator(weights);
  auto part = aft::createImuPreIntegrator(weights);
  whole->reset(c.pose[0], c.vb[0]);
  part->reset(c.pose[0], c.vb[0]);
  aft::LinearImuFactor linear[2];
  aft::NonLinearRecoveredImuFactor recovered[2];
  for (int i = 0; i < 60; ++i) {
    whole->integrate(dt, samples[i]);
    part->integrate(dt, samples[i]);
    // Splits after 25 samples, leaving 35 for the second part: 0.125 s and 0.175 s of 0.3 s.
    if (i == 24 || i == 59) {
      const int k = i == 24 ? 0 : 1;
      // Factors and prediction must be read before the reset, which discards the integrated
      // interval. Restarting at the predicted state makes the second part continue exactly where
      // the first ended, with the covariance back at zero.
      part->linearFactor(linear[k]);
      part->recoveredFactor(recovered[k]);
      part->predict(c.pose[k + 1], c.vb[k + 1]);
      part->reset(c.pose[k + 1], c.vb[k + 1]);
    }
  }
  aft::LinearImuFactor direct;
  whole->linearFactor(direct);
  aft::NonLinearRecoveredImuFactor directRecovered;
  whole->recoveredFactor(directRecovered);
  // Taken from the whole integration, so both merges get the same single-precision time as the
  // direct factor.
  const float total = directRecovered.deltaTime;

  auto merger = aft::createImuFactorMerger();
  aft::LinearImuFactor mergedLinear;
  ASSERT_TRUE(merger->merge(mergeInput(linear[0], linear[1], c, total), mergedLinear));
  aft::NonLinearRecoveredImuFactor merged;
  ASSERT_TRUE(merger->merge(mergeInput(recovered[0], recovered[1], c, total), merged));

  // The direct linear factor is the reference for both merged forms. The recovered one gets a
  // looser bound, as its time is rounded to single precision.
  const auto expected = information(direct, c.pose[0], c.vb[0], c.pose[2], c.vb[2]);
  expectSameInformation(information(mergedLinear, c.pose[0], c.vb[0], c.pose[2], c.vb[2]), expected,
                        1e-6);
  expectSameInformation(information(merged, c.pose[0], c.vb[0], c.pose[2], c.vb[2]), expected,
                        1e-5);
  EXPECT_LT(evaluateTangent(merged, c.pose[0], c.vb[0], c.pose[2], c.vb[2]).norm(), 1e-8);
  EXPECT_LT(evaluateTangent(mergedLinear, c.pose[0], c.vb[0], c.pose[2], c.vb[2]).norm(), 1e-8);
  const Eigen::Quaterniond delta = c.pose[0].rotation.conjugate() * c.pose[2].rotation;
  EXPECT_TRUE(Eigen::Map<const Eigen::Vector4d>(merged.deltaRotation.data())
                  .isApprox(delta.coeffs(), 1e-14));
  EXPECT_EQ(merged.deltaTime, total);
}

}  // namespace
}  // namespace imu_factor_merger_test
