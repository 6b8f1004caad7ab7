/*
 * Checks one inertial prediction step, for the mean as well as the covariance, against numerical
 * derivatives and closed-form values. The helpers build parameters for a chosen set of optional
 * state blocks, draw a random state and run a single propagate on a fresh EKFInertial; differences
 * of such steps give the reference Jacobians. The state splits at the CAM offset N: the first N
 * values take part in the motion, and the trail after them changes just through its correlations.
 * Further tests cover exact simple motions, holding while stationary, bias random walks, the
 * permitted sizes and the transition matrix as the full filter reports it.
 */
#include "odometry/ekf_inertial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "ekf_test_support.hpp"
#include "odometry/ekf.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace {

using odometry::EKFInertial;
using odometry::EkfStateLayout;
using odometry::EkfVariable;

// Selects the optional state blocks. The position, velocity, orientation and two bias blocks
// always take 16 values; bma and bat add 3 each and sft adds 1.
struct Layout {
  bool bma, bat, sft;
};

// The first two blocks are in the state when their initial deviation is nonzero, so 0 removes
// them. The two trail slots give the covariance a part beyond N to check.
odometry::Parameters layoutParameters(const Layout &layout) {
  odometry::Parameters parameters;
  parameters.odometry.initialAccelerometerMisalignmentStd = layout.bma ? 0.1 : 0;
  parameters.odometry.initialAccelerometerTransformStd = layout.bat ? 1e-5 : 0;
  parameters.odometry.estimateTimeShift = layout.sft;
  parameters.odometry.cameraTrailLength = 2;
  return parameters;
}

// Returns -1 for a block that is not in the state, so callers test optional blocks before indexing
// with the result.
int at(const EkfStateLayout &layout, EkfVariable variable) {
  return layout.offsets[static_cast<int>(variable)];
}

// A state with every block away from its neutral value.
Eigen::VectorXd randomState(const EkfStateLayout &layout, unsigned seed) {
  // The raw normal values are then brought into a plausible range: a unit quaternion, small
  // biases, and transform factors near 1, which is the neutral value of BAT.
  Eigen::VectorXd x = ekf_test::randomVector(static_cast<int>(layout.size()), seed);
  const int ori = at(layout, EkfVariable::ORI);
  x.segment<4>(ori).normalize();
  x.segment<3>(at(layout, EkfVariable::BGA)) *= 0.01;
  x.segment<3>(at(layout, EkfVariable::BAA)) *= 0.1;
  const int bat = at(layout, EkfVariable::BAT);
  if (bat != -1) x.segment<3>(bat) = Eigen::Vector3d::Ones() + 0.01 * x.segment<3>(bat);
  return x;
}

// The mean after one step.
Eigen::VectorXd step(const odometry::Parameters &parameters, const EkfStateLayout &layout,
                     Eigen::VectorXd x, double dt, const Eigen::Vector3d &gyroscope,
                     const Eigen::Vector3d &accelerometer) {
  const int n = static_cast<int>(layout.size());
  // Callers use just the mean, so any valid covariance will do. A new object and a by-value state
  // keep repeated calls independent, as the differences require.
  Eigen::MatrixXd P = Eigen::MatrixXd::Identity(n, n);
  const int N = at(layout, EkfVariable::CAM);
  auto inertial = EKFInertial::create(N, parameters, P);
  inertial->propagate(dt, gyroscope, accelerometer, false, x, P, layout);
  return x;
}

// The process noise as the parameters state it, for steps without mean
// reversion.
Eigen::MatrixXd processNoise(const odometry::Parameters &parameters, bool bma) {
  const auto &p = parameters.odometry;
  const double s2 = p.ekfVarianceScale * p.ekfVarianceScale;
  // The order is accelerometer, gyroscope, gyroscope bias, accelerometer bias, misalignment, and
  // the columns of G must follow it. Q keeps 15 entries for all layouts; without BMA the last
  // three are zero.
  Eigen::VectorXd diagonal(15);
  diagonal << Eigen::Vector3d::Constant(p.imuNoiseStdA * p.imuNoiseStdA * s2),
      Eigen::Vector3d::Constant(p.imuNoiseStdB * p.imuNoiseStdB * s2),
      Eigen::Vector3d::Constant(p.gyroscopeBiasRandomWalk * p.gyroscopeBiasRandomWalk * s2),
      Eigen::Vector3d::Constant(p.accelerometerBiasRandomWalk * p.accelerometerBiasRandomWalk * s2),
      Eigen::Vector3d::Constant(bma ? p.misalignmentRandomWalk * p.misalignmentRandomWalk * s2 : 0);
  return diagonal.asDiagonal();
}

// Runs the same derivative check once per layout, because optional blocks shift the offsets of
// those behind them.
class EkfInertialLayouts : public testing::TestWithParam<Layout> {};

// F against central differences of the mean step, G against differences
// over the readings (the accelerometer noise adds after the transform), and
// the covariance against F P F^T + G Q G^T over the whole state.
TEST_P(EkfInertialLayouts, JacobiansAndCovarianceMatchFiniteDifferences) {
  odometry::Parameters parameters = layoutParameters(GetParam());
  // Mean reversion scales the biases outside F; without it F is exact.
  parameters.odometry.gyroscopeBiasDecay = 0;
  // A nonzero walk lets the BMA columns of G show up in the expected covariance when that block is
  // present.
  parameters.odometry.misalignmentRandomWalk = 1e-4;
  const EkfStateLayout layout(parameters);
  const int N = at(layout, EkfVariable::CAM);
  const int n = static_cast<int>(layout.size());
  const int bat = at(layout, EkfVariable::BAT);

  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const Eigen::VectorXd x = randomState(layout, seed);
    const Eigen::VectorXd readings = ekf_test::randomVector(6, 100 + seed);
    const Eigen::Vector3d gyroscope = readings.head<3>();
    const Eigen::Vector3d accelerometer = readings.tail<3>() + Eigen::Vector3d(0, 0, 9.8);
    const double dt = 0.01;

    // A full random covariance, including correlations between motion and trail, makes a wrong
    // term in any block visible.
    const Eigen::MatrixXd P0 = ekf_test::randomCovariance(n, 200 + seed);
    Eigen::VectorXd mean = x;
    Eigen::MatrixXd P = P0;
    auto inertial = EKFInertial::create(N, parameters, P);
    inertial->propagate(dt, gyroscope, accelerometer, false, mean, P, layout);
    // A tolerance of 0 demands equality. The helper starts from an identity covariance and this
    // run from a random one, so the mean must not depend on P.
    EXPECT_TRUE(mean.isApprox(step(parameters, layout, x, dt, gyroscope, accelerometer), 0));
    const Eigen::MatrixXd F = inertial->transitionMatrix();

    const double h = 1e-6;
    // Trail columns stay identity because the step leaves the trail poses as they are; the loop
    // fills in the N motion columns.
    Eigen::MatrixXd Fd = Eigen::MatrixXd::Identity(n, n);
    for (int j = 0; j < N; ++j) {
      Eigen::VectorXd plus = x, minus = x;
      plus(j) += h;
      minus(j) -= h;
      // Central differences cancel the second-order term, leaving an error of order h squared plus
      // rounding near 1e-10, well below the 1e-7 allowed.
      Fd.col(j).head(N) = (step(parameters, layout, plus, dt, gyroscope, accelerometer) -
                           step(parameters, layout, minus, dt, gyroscope, accelerometer))
                              .head(N) /
                          (2 * h);
    }
    EXPECT_LT((F - Fd).cwiseAbs().maxCoeff(), 1e-7);

    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(n, 15);
    for (int i = 0; i < 3; ++i) {
      const Eigen::Vector3d e = h * Eigen::Vector3d::Unit(i);
      G.col(i) = (step(parameters, layout, x, dt, gyroscope, accelerometer + e) -
                  step(parameters, layout, x, dt, gyroscope, accelerometer - e)) /
                 (2 * h);
      // The reading is multiplied by the transform before it acts, so the difference carries that
      // factor. The noise enters after it: with a factor of 1.01 the column comes out 1.01 times
      // too large, and the division removes this.
      if (bat != -1) G.col(i) /= x(bat + i);
      G.col(3 + i) = (step(parameters, layout, x, dt, gyroscope + e, accelerometer) -
                      step(parameters, layout, x, dt, gyroscope - e, accelerometer)) /
                     (2 * h);
    }
    // Random walks add directly to their own states, which needs no differencing.
    G.block<3, 3>(at(layout, EkfVariable::BGA), 6).setIdentity();
    G.block<3, 3>(at(layout, EkfVariable::BAA), 9).setIdentity();
    const int bma = at(layout, EkfVariable::BMA);
    if (bma != -1) G.block<3, 3>(bma, 12).setIdentity();
    const Eigen::MatrixXd Q = processNoise(parameters, bma != -1);

    // Uses the numerical Jacobians, so the covariance is checked independently of the F the class
    // reports.
    const Eigen::MatrixXd expected = Fd * P0 * Fd.transpose() + G * Q * G.transpose();
    // The tolerance is relative to the largest entry, since the noise terms carry the variance
    // scale.
    EXPECT_LT((P - expected).cwiseAbs().maxCoeff(), 1e-6 * expected.cwiseAbs().maxCoeff());
    // The trail block is not touched.
    EXPECT_EQ(P.bottomRightCorner(n - N, n - N), P0.bottomRightCorner(n - N, n - N));
  }
}

// These layouts give N = 16, 17, 20, 19 and 23.
INSTANTIATE_TEST_SUITE_P(Sizes, EkfInertialLayouts,
                         testing::Values(Layout{false, false, false}, Layout{false, false, true},
                                         Layout{false, true, true}, Layout{true, false, false},
                                         Layout{true, true, true}));

TEST(EkfInertial, GravityAloneLeavesTheVelocityUnchanged) {
  const odometry::Parameters parameters;
  const EkfStateLayout layout(parameters);
  // A zero state is not neutral: the quaternion needs w = 1 and the transform factors need to be
  // 1, or the accelerometer reading would be multiplied away.
  Eigen::VectorXd x = Eigen::VectorXd::Zero(layout.size());
  x(6) = 1;
  x.segment<3>(16).setOnes();  // BAT
  x.segment<3>(3) << 0.5, -0.25, 1;
  const Eigen::VectorXd next =
      step(parameters, layout, x, 0.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
  // The upward reading cancels gravity without a rounding residue, so the velocity is compared
  // exactly. The position moves by v dt, for instance 0.5 * 0.01 = 0.005.
  EXPECT_EQ(next.segment<3>(3), x.segment<3>(3));
  EXPECT_EQ(next.segment<4>(6), x.segment<4>(6));
  EXPECT_EQ(next.head<3>(), Eigen::Vector3d(0.005, -0.0025, 0.01));
}

TEST(EkfInertial, FromRestTheFirstStepMovesOnlyTheVelocity) {
  const odometry::Parameters parameters;
  const EkfStateLayout layout(parameters);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(layout.size());
  x(6) = 1;
  x.segment<3>(16).setOnes();
  // Specific force of a world acceleration (1, 2, 3) with the IMU level.
  const Eigen::VectorXd next =
      step(parameters, layout, x, 0.1, Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 2, 3 + 9.819));
  // The position advances with the velocity from before the step, so it stays at zero here; a term
  // in half the acceleration times dt squared would move it by 0.005 in x.
  EXPECT_EQ(next.head<3>(), Eigen::Vector3d::Zero());
  EXPECT_TRUE(next.segment<3>(3).isApprox(Eigen::Vector3d(0.1, 0.2, 0.3), 1e-12));
}

// Stationary with the motion held: the mean is bit-for-bit unchanged and
// only the bias blocks gain their random-walk variance; without holding, a
// stationary step is the full propagation.
TEST(EkfInertial, StationaryStepHoldsTheMotion) {
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold);
    odometry::Parameters parameters;
    parameters.odometry.holdMotionWhileStationary = hold;
    parameters.odometry.cameraTrailLength = 3;
    const EkfStateLayout layout(parameters);
    const int n = static_cast<int>(layout.size());
    const Eigen::VectorXd x = randomState(layout, 7);
    const Eigen::MatrixXd P0 = ekf_test::randomCovariance(n, 8);
    // The readings clearly indicate motion, so an unchanged mean can come just from the stationary
    // flag and not from quiet input.
    const Eigen::Vector3d gyroscope(0.1, -0.2, 0.3), accelerometer(0.5, 0.2, 9.7);

    Eigen::VectorXd mean = x, movingMean = x;
    Eigen::MatrixXd P = P0, movingP = P0;
    auto inertial = EKFInertial::create(20, parameters, P);
    inertial->propagate(0.005, gyroscope, accelerometer, true, mean, P, layout);
    // The moving reference has its own object, mean and covariance, so neither run can influence
    // the other.
    auto moving = EKFInertial::create(20, parameters, movingP);
    moving->propagate(0.005, gyroscope, accelerometer, false, movingMean, movingP, layout);
    if (!hold) {
      EXPECT_EQ(mean, movingMean);
      EXPECT_EQ(P, movingP);
      continue;
    }
    // The held step also skips the decay of the gyroscope bias, although its reversion rate is
    // nonzero here.
    EXPECT_EQ(mean, x);
    EXPECT_TRUE(inertial->transitionMatrix().isIdentity(0));
    const double s2 = 500.0 * 500.0;
    // With rate 1e-5 and dt 0.005 the weight is about 0.005. The exponent is only -1e-7, where 1 -
    // exp would lose most digits and expm1 keeps them.
    const double gyroWalk = 5e-7 * 5e-7 * s2 * (-std::expm1(-2 * 1e-5 * 0.005) / (2 * 1e-5));
    // The accelerometer bias has no mean reversion here, so it gains the full variance of 2.5e-7
    // whatever the step length.
    const double accelerometerWalk = 1e-6 * 1e-6 * s2;
    Eigen::MatrixXd expected = P0;
    expected.block<3, 3>(10, 10).diagonal().array() += gyroWalk;
    expected.block<3, 3>(13, 13).diagonal().array() += accelerometerWalk;
    EXPECT_TRUE(P.isApprox(expected, 1e-15));
    // An identity transition must leave the correlations between motion and trail exactly as they
    // were, on both sides of the diagonal.
    EXPECT_EQ(P.bottomLeftCorner(n - 20, 20), P0.bottomLeftCorner(n - 20, 20));
    EXPECT_EQ(P.topRightCorner(20, n - 20), P0.topRightCorner(20, n - 20));
  }
}

// The bias random walks: with no mean reversion the full variance per step
// whatever dt; with reversion rate b the weight (1 - exp(-2 b dt)) / (2 b) and
// a decaying mean; a walk of 0 switches both off; BMA only when in the state.
TEST(EkfInertial, BiasRandomWalks) {
  // One walk and one decay value are applied to all the bias-like blocks; bma decides whether the
  // misalignment is among them.
  struct Case {
    double walk, decay, dt;
    bool bma;
  };
  const double s2 = 500.0 * 500.0;
  for (const Case &c : {Case{1e-3, 0, 0.5, false}, Case{1e-3, 0, 0.001, true},
                        Case{1e-3, 2.0, 0.25, true}, Case{0, 2.0, 0.25, true}}) {
    SCOPED_TRACE(testing::Message() << c.walk << " " << c.decay << " " << c.dt << " " << c.bma);
    odometry::Parameters parameters;
    auto &p = parameters.odometry;
    p.gyroscopeBiasRandomWalk = p.accelerometerBiasRandomWalk = p.misalignmentRandomWalk = c.walk;
    p.gyroscopeBiasDecay = p.accelerometerBiasDecay = p.misalignmentDecay = c.decay;
    p.initialAccelerometerMisalignmentStd = c.bma ? 0.1 : 0;
    // With no reading noise and a zero initial covariance, the variance after the step comes from
    // the random walks alone.
    p.imuNoiseStdA = p.imuNoiseStdB = 0;
    const EkfStateLayout layout(parameters);
    const int n = static_cast<int>(layout.size());
    Eigen::VectorXd x = randomState(layout, 3);
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
    auto inertial = EKFInertial::create(at(layout, EkfVariable::CAM), parameters, P);
    const Eigen::VectorXd before = x;
    inertial->propagate(c.dt, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.8), false, x, P,
                        layout);

    const bool on = c.walk > 0;
    // For a decay of 2 and dt of 0.25 the weight is (1 - exp(-1)) / 4, about 0.158, so a walk of
    // 1e-3 yields 0.25 * 0.158 = 0.0395 in scaled units, and the mean shrinks by exp(-0.5), about
    // 0.607.
    const double weight = c.decay > 0 ? (1 - std::exp(-2 * c.decay * c.dt)) / (2 * c.decay) : 1;
    const double variance = on ? c.walk * c.walk * s2 * weight : 0;
    // A walk of 0 freezes the bias: the decay rate of 2 in the last case must then have no effect
    // on the mean either.
    const double decay = on ? std::exp(-c.decay * c.dt) : 1;
    std::vector<int> blocks = {at(layout, EkfVariable::BGA), at(layout, EkfVariable::BAA)};
    if (c.bma) blocks.push_back(at(layout, EkfVariable::BMA));
    for (const int block : blocks) {
      SCOPED_TRACE(block);
      EXPECT_NEAR(P(block, block), variance, 1e-12 * s2);
      EXPECT_TRUE(x.segment<3>(block).isApprox(decay * before.segment<3>(block), 1e-14));
    }
    // Nothing else gains variance: the readings carry no noise here and P was 0.
    EXPECT_NEAR(P.trace(), blocks.size() * 3 * variance, 1e-9 * s2);
  }
}

TEST(EkfInertial, SupportedSizesOnly) {
  const odometry::Parameters parameters;
  const Eigen::MatrixXd P = Eigen::MatrixXd::Identity(30, 30);
  // These are the sums 16 + 0, 3 or 6 + 0 or 1 that the optional blocks can produce. 18 is not
  // among them and must fail with a message naming the size.
  for (int N : {16, 17, 19, 20, 22, 23}) EXPECT_NE(EKFInertial::create(N, parameters, P), nullptr);
  EXPECT_EQ(quorvex_test::errorOf([&] { EKFInertial::create(18, parameters, P); }),
            "Quorvex error: EKFInertial support not compiled for size 18.");
}

TEST(EkfInertial, FilterTransitionMatrixBeforeAndAfterAPrediction) {
  const odometry::Parameters parameters;
  auto ekf = odometry::EKF::create(parameters);
  Eigen::MatrixXd T = ekf->inertialTransitionMatrix();
  ASSERT_EQ(T.rows(), 160);
  // Before the first prediction the motion block is zero rather than identity, while the 20 trail
  // slots of 7 states already have their identity part.
  EXPECT_TRUE(T.topLeftCorner(20, 20).isZero(0));
  EXPECT_TRUE(T.bottomRightCorner(140, 140).isIdentity(0));
  ekf->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
  // The two timestamps make the last step 0.01 long. That dt appears as the derivative of position
  // x by velocity x, and with no rotation the quaternion w keeps a factor of 1.
  ekf->predict(0.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
  T = ekf->inertialTransitionMatrix();
  EXPECT_EQ(T(0, 3), 0.01);
  EXPECT_EQ(T(6, 6), 1.0);
}

}  // namespace
