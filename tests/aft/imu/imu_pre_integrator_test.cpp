// The IMU pre-integrator: the worked numbers, the propagated Jacobian against
// finite differences of the integration itself, the linear factor's defining
// properties, and predictions along a synthetic trajectory and a real flight.
#include "aft/imu/imu_pre_integrator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>

#include "aft/imu/imu_factor_test_support.hpp"
#include "parameters/parameters.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "support/test_support.hpp"
#include "synthetic/imu.hpp"
#include "synthetic/trajectory.hpp"
#include "util/quaternion_algebra.hpp"

namespace imu_pre_integrator_test {
namespace {

using namespace imu_factor_test_support;
using Matrix15 = Eigen::Matrix<double, 15, 15>;

slam::ResidualWeights exampleWeights() {
  slam::ResidualWeights w{odometry::Parameters()};
  w.noiseWeightA = 4;         // accelerometer noise weight
  w.noiseWeightB = 5;         // gyroscope noise weight
  w.combinedNoiseWeight = 2;  // position weight
  w.scaledC = 0.3f;           // accelerometer bias random walk
  w.scaledD = 0.7f;           // gyroscope bias random walk
  w.gravity = 9.81f;
  return w;
}

// The example start state and sample.
struct Example {
  util::SE3d start = pose({1, 2, 3}, {0.1, 0.2, 0.3, std::sqrt(0.86)});
  slam::VelocityBias vb = velocityBias({0.5, 0.6, 0.7}, {0.01, 0.02, 0.03}, {0.04, 0.05, 0.06});
  slam::LinkImuSample imu = sample({0.1, -0.2, 0.3}, {0.5, 0.2, 9.7});
};

// 15 tangent coordinates of b relative to a: position, half rotation vector
// of a* ⊗ b, velocity and biases.
Vector15 tangentDifference(const util::SE3d &a, const slam::VelocityBias &va, const util::SE3d &b,
                           const slam::VelocityBias &vb) {
  Vector15 d;
  d << b.translation - a.translation,
      util::quaternionDifferenceLog<double>(b.rotation.coeffs(), a.rotation.coeffs()), vb - va;
  return d;
}

// Moves a state by 15 tangent coordinates.
void perturb(util::SE3d &x, slam::VelocityBias &v, const Vector15 &d) {
  x.translation += d.head<3>();
  x.rotation.coeffs() = util::quaternionPlus<double>(d.segment<3>(3), x.rotation.coeffs());
  v += d.tail<9>();
}

// P15 = T·P·Tᵀ of the pre-integrator's 16-value covariance.
Matrix15 tangentCovariance(const aft::ImuPreIntegrator &integrator) {
  util::SE3d end;
  slam::VelocityBias v;
  integrator.predict(end, v);
  Eigen::Matrix<double, 15, 16> T = Eigen::Matrix<double, 15, 16>::Zero();
  T.block<3, 3>(0, 0).setIdentity();
  T.block<3, 4>(3, 3) =
      util::quaternionProductVectorJacobian<double>(end.rotation.coeffs()).transpose();
  T.block<9, 9>(6, 7).setIdentity();
  const Eigen::MatrixXd P = integrator.covariance();
  return T * P * T.transpose();
}

TEST(ImuPreIntegrator, StartsEmptyAfterReset) {
  const Example ex;
  auto integrator = aft::createImuPreIntegrator(exampleWeights());
  integrator->reset(ex.start, ex.vb);
  EXPECT_TRUE(integrator->covariance().isZero(0));
  EXPECT_FALSE(integrator->hasIntegration());
  util::SE3d end;
  slam::VelocityBias v;
  integrator->predict(end, v);
  EXPECT_EQ(end.translation, ex.start.translation);
  EXPECT_EQ(end.rotation.coeffs(), ex.start.rotation.coeffs());
  EXPECT_EQ(v, ex.vb);
  Eigen::VectorXd mean(16);
  mean << Eigen::Vector3d::Zero(), ex.start.rotation.coeffs(), ex.vb;
  EXPECT_EQ(integrator->mean(), mean);
  // Nothing integrated: no factor can be formed.
  aft::LinearImuFactor factor;
  EXPECT_NE(
      quorvex_test::errorOf([&] { integrator->linearFactor(factor); }).find("Quorvex error: "),
      std::string::npos);
}

TEST(ImuPreIntegrator, WorkedExampleOfOneSample) {
  const Example ex;
  auto integrator = aft::createImuPreIntegrator(exampleWeights());
  integrator->reset(ex.start, ex.vb);
  integrator->integrate(0.01, ex.imu);
  util::SE3d end;
  slam::VelocityBias v;
  integrator->predict(end, v);
  EXPECT_NEAR(
      (end.rotation.coeffs() - Eigen::Vector4d(0.10101715, 0.19897958, 0.30105145, 0.92713035))
          .cwiseAbs()
          .maxCoeff(),
      0, 1e-8);
  EXPECT_NEAR(
      (v.head<3>() - Eigen::Vector3d(0.54405595, 0.59744269, 0.68774231)).cwiseAbs().maxCoeff(), 0,
      1e-8);
  EXPECT_NEAR((end.translation - Eigen::Vector3d(1.005, 2.006, 3.007)).cwiseAbs().maxCoeff(), 0,
              1e-12);
  EXPECT_EQ(v.tail<6>(), ex.vb.tail<6>());
  const Eigen::MatrixXd P = integrator->covariance();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(P(i, i), 2.5e-5, 1e-15);
  EXPECT_NEAR(P(3, 3), 9.898e-7, 1e-10);
  EXPECT_NEAR(P(7, 7), 6.2795e-6, 1e-9);
  for (int i = 10; i < 13; ++i) EXPECT_NEAR(P(i, i), 0.49, 1e-7);
  for (int i = 13; i < 16; ++i) EXPECT_NEAR(P(i, i), 0.09, 1e-7);
  EXPECT_TRUE(P.isApprox(P.transpose(), 1e-14));
  EXPECT_TRUE(integrator->hasIntegration());
}

TEST(ImuPreIntegrator, WorkedExampleOfTheLinearFactor) {
  auto integrator = aft::createImuPreIntegrator(exampleWeights());
  integrator->reset(util::SE3d(), slam::VelocityBias::Zero());
  const slam::LinkImuSample rest = sample(Eigen::Vector3d::Zero(), {0, 0, 9.81});
  integrator->integrate(0.01, rest);
  integrator->integrate(0.01, rest);
  EXPECT_NEAR(tangentCovariance(*integrator)(0, 0), 5.0000629e-5, 1e-12);
  aft::LinearImuFactor factor;
  integrator->linearFactor(factor);
  const Eigen::Map<const Eigen::Matrix<double, 15, 30>> A(factor.jacobian.data());
  EXPECT_NEAR(A(0, 0), -141.42047, 1e-4);
  EXPECT_NEAR(A(0, 6), -2.8284093, 1e-6);
  EXPECT_NEAR(A(0, 15), 141.42047, 1e-4);
  EXPECT_TRUE(Eigen::Map<const Vector15>(factor.offset.data()).isZero(1e-12));
  const Eigen::Vector4d identity(0, 0, 0, 1);
  EXPECT_EQ(Eigen::Map<const Eigen::Vector4d>(factor.linearizationRotation1.data()), identity);
  EXPECT_EQ(Eigen::Map<const Eigen::Vector4d>(factor.linearizationRotation2.data()), identity);
}

TEST(ImuPreIntegrator, AtRestNothingMovesAndTheTimeAddsUp) {
  auto integrator = aft::createImuPreIntegrator(exampleWeights());
  const util::SE3d start = pose({1, 2, 3}, {0, 0, 0, 1});
  integrator->reset(start, slam::VelocityBias::Zero());
  for (int i = 0; i < 4; ++i)
    integrator->integrate(0.25, sample(Eigen::Vector3d::Zero(), {0, 0, 9.81}));
  util::SE3d end;
  slam::VelocityBias v;
  integrator->predict(end, v);
  EXPECT_EQ(end.translation, start.translation);
  EXPECT_EQ(v, slam::VelocityBias::Zero());
  aft::WorldFrameImuFactor factor;
  integrator->worldFrameFactor(factor);
  EXPECT_EQ(factor.deltaTime, 1.0f);
}

// A step that is not greater than zero, NaN included, changes nothing.
TEST(ImuPreIntegrator, IgnoresStepsThatAreNotPositive) {
  const Example ex;
  auto integrator = aft::createImuPreIntegrator(exampleWeights());
  integrator->reset(ex.start, ex.vb);
  integrator->integrate(0.01, ex.imu);
  const Eigen::VectorXd mean = integrator->mean();
  const Eigen::MatrixXd P = integrator->covariance();
  aft::LinearImuFactor before;
  integrator->linearFactor(before);
  for (double dt : {0.0, -0.01, -0.0, std::numeric_limits<double>::quiet_NaN(),
                    -std::numeric_limits<double>::infinity()}) {
    integrator->integrate(dt, ex.imu);
  }
  EXPECT_EQ(integrator->mean(), mean);
  EXPECT_EQ(integrator->covariance(), P);
  aft::LinearImuFactor after;
  integrator->linearFactor(after);
  EXPECT_EQ(after.jacobian, before.jacobian);
  aft::WorldFrameImuFactor world;
  integrator->worldFrameFactor(world);
  EXPECT_EQ(world.deltaTime, 0.01f);
}

// Zero bias random walks would leave the bias blocks of the covariance zero;
// they are floored so that a finite factor can still be formed.
TEST(ImuPreIntegrator, FloorsZeroBiasRandomWalks) {
  slam::ResidualWeights weights = exampleWeights();
  weights.scaledC = 0;
  weights.scaledD = -0.0f;
  const Example ex;
  auto integrator = aft::createImuPreIntegrator(weights);
  integrator->reset(ex.start, ex.vb);
  for (int i = 0; i < 3; ++i) integrator->integrate(0.01, ex.imu);
  const Eigen::MatrixXd P = integrator->covariance();
  for (int i = 10; i < 16; ++i) {
    EXPECT_GT(P(i, i), 0);
    EXPECT_LT(P(i, i), 1e-10);
  }
  aft::LinearImuFactor linear;
  integrator->linearFactor(linear);
  EXPECT_TRUE(
      (Eigen::Map<const Eigen::Matrix<double, 15, 30>>(linear.jacobian.data()).allFinite()));
  aft::NonLinearRecoveredImuFactor recovered;
  integrator->recoveredFactor(recovered);
  EXPECT_TRUE((
      Eigen::Map<const Eigen::Matrix<double, 15, 23>>(recovered.featureMatrix.data()).allFinite()));
}

TEST(ImuPreIntegrator, HasIntegrationTurnsTrueAboveTheBound) {
  slam::ResidualWeights weights = exampleWeights();
  weights.combinedNoiseWeight = 1000;  // position noise variance 1e-6 per s²
  for (const auto &c :
       {std::make_pair(1e-3 * (1 - 1e-6), false), std::make_pair(1e-3 * (1 + 1e-6), true)}) {
    auto integrator = aft::createImuPreIntegrator(weights);
    integrator->reset(util::SE3d(), slam::VelocityBias::Zero());
    integrator->integrate(c.first, sample(Eigen::Vector3d::Zero(), {0, 0, 9.81}));
    EXPECT_EQ(integrator->hasIntegration(), c.second) << c.first;
  }
}

// The factor's left half is −W·Φ15: Φ15 = −W⁻¹·left must be the derivative
// of the integrated end state by the start state, here by central differences
// of whole integrations.
TEST(ImuPreIntegrator, TransitionMatchesFiniteDifferencesOfTheIntegration) {
  const Example ex;
  std::mt19937 rng(7);
  std::normal_distribution<double> n(0, 1);
  std::vector<slam::LinkImuSample> samples;
  for (int i = 0; i < 20; ++i) {
    samples.push_back(sample({0.3 + 0.1 * n(rng), -0.2 + 0.1 * n(rng), 0.5 + 0.1 * n(rng)},
                             {1 + n(rng), 0.5 + n(rng), 9.5 + n(rng)}));
  }
  const auto run = [&](const util::SE3d &start, const slam::VelocityBias &vb, util::SE3d &end,
                       slam::VelocityBias &v, aft::LinearImuFactor *factor) {
    auto integrator = aft::createImuPreIntegrator(exampleWeights());
    integrator->reset(start, vb);
    for (const auto &s : samples) integrator->integrate(0.005, s);
    integrator->predict(end, v);
    if (factor) integrator->linearFactor(*factor);
  };
  util::SE3d end0;
  slam::VelocityBias v0;
  aft::LinearImuFactor factor;
  run(ex.start, ex.vb, end0, v0, &factor);
  const Eigen::Map<const Eigen::Matrix<double, 15, 30>> A(factor.jacobian.data());
  const Matrix15 W = A.rightCols<15>();
  const Matrix15 phi = -W.triangularView<Eigen::Lower>().solve(A.leftCols<15>());

  Matrix15 numeric;
  const double h = 1e-6;
  for (int j = 0; j < 15; ++j) {
    Vector15 diff[2];
    for (int s = 0; s < 2; ++s) {
      util::SE3d start = ex.start, end;
      slam::VelocityBias vb = ex.vb, v;
      perturb(start, vb, (s ? -h : h) * Vector15::Unit(j));
      run(start, vb, end, v, nullptr);
      diff[s] = tangentDifference(end0, v0, end, v);
    }
    numeric.col(j) = (diff[0] - diff[1]) / (2 * h);
  }
  // The noise Jacobian of a step approximates the derivative of the rotation
  // exponential to first order in ω·dt; everything else is exact.
  EXPECT_LT((phi - numeric).cwiseAbs().maxCoeff(), 2e-4) << "analytic\n"
                                                         << phi << "\nnumeric\n"
                                                         << numeric;
}

// The whole propagated covariance against a numerical propagation in the 15
// tangent coordinates: each step's transition and noise Jacobians by central
// differences of one integration step from the state before it, then
// P <- F P F' + G Q G' with the position noise and the (floored) bias walks.
TEST(ImuPreIntegrator, CovarianceFollowsANumericalPropagation) {
  slam::ResidualWeights weights = exampleWeights();
  // Bias walks at their floor: the measurement noises and their
  // orientation-velocity coupling shape P.
  weights.scaledC = 0.0f;
  weights.scaledD = 0.0f;
  const double dt = 0.01;
  const Example ex;
  std::mt19937 rng(11);
  std::normal_distribution<double> n(0, 1);
  std::vector<slam::LinkImuSample> samples;
  for (int i = 0; i < 12; ++i) {
    samples.push_back(sample({0.6 + 0.2 * n(rng), -0.4 + 0.2 * n(rng), 0.8 + 0.2 * n(rng)},
                             {1 + n(rng), 0.5 + n(rng), 9.5 + n(rng)}));
  }
  // One integration step from a state.
  const auto step = [&](const util::SE3d &start, const slam::VelocityBias &vb,
                        const slam::LinkImuSample &imu, util::SE3d &end, slam::VelocityBias &v) {
    auto integrator = aft::createImuPreIntegrator(weights);
    integrator->reset(start, vb);
    integrator->integrate(dt, imu);
    integrator->predict(end, v);
  };

  const double accelerometerVariance = 1.0 / (4.0 * 4.0);
  const double gyroscopeVariance = 1.0 / (5.0 * 5.0);
  const double positionVariance = dt * dt / (2.0 * 2.0);
  Eigen::Matrix<double, 6, 6> Q = Eigen::Matrix<double, 6, 6>::Zero();
  Q.diagonal() << Eigen::Vector3d::Constant(accelerometerVariance),
      Eigen::Vector3d::Constant(gyroscopeVariance);

  auto integrator = aft::createImuPreIntegrator(weights);
  integrator->reset(ex.start, ex.vb);
  Matrix15 P = Matrix15::Zero();
  for (const slam::LinkImuSample &imu : samples) {
    util::SE3d x, end0;
    slam::VelocityBias vx, v0;
    integrator->predict(x, vx);
    step(x, vx, imu, end0, v0);
    Matrix15 F;
    const double h = 1e-6;
    for (int j = 0; j < 15; ++j) {
      Vector15 diff[2];
      for (int s = 0; s < 2; ++s) {
        util::SE3d start = x, end;
        slam::VelocityBias vb = vx, v;
        perturb(start, vb, (s ? -h : h) * Vector15::Unit(j));
        step(start, vb, imu, end, v);
        diff[s] = tangentDifference(end0, v0, end, v);
      }
      F.col(j) = (diff[0] - diff[1]) / (2 * h);
    }
    // Noise inputs: accelerometer, then gyroscope, through the sample's floats.
    Eigen::Matrix<double, 15, 6> G;
    for (int j = 0; j < 6; ++j) {
      Vector15 diff[2];
      float applied[2];
      for (int s = 0; s < 2; ++s) {
        slam::LinkImuSample moved = imu;
        float &value = j < 3 ? moved.accelerometer[static_cast<size_t>(j)]
                             : moved.gyroscope[static_cast<size_t>(j - 3)];
        value = static_cast<float>(value + (s ? -1e-3 : 1e-3));
        applied[s] = value;
        util::SE3d end;
        slam::VelocityBias v;
        step(x, vx, moved, end, v);
        diff[s] = tangentDifference(end0, v0, end, v);
      }
      G.col(j) = (diff[0] - diff[1]) / static_cast<double>(applied[0] - applied[1]);
    }
    P = F * P * F.transpose() + G * Q * G.transpose();
    P.diagonal().head<3>().array() += positionVariance;
    P.diagonal().tail<6>().array() += 1e-12;
    integrator->integrate(dt, imu);
  }

  const Matrix15 analytic = tangentCovariance(*integrator);
  // Compared as correlations, so that every block counts alike.
  const Vector15 scale = P.diagonal().cwiseSqrt();
  const Matrix15 difference =
      scale.cwiseInverse().asDiagonal() * (analytic - P) * scale.cwiseInverse().asDiagonal();
  EXPECT_LT(difference.cwiseAbs().maxCoeff(), 2e-3) << "analytic\n"
                                                    << analytic << "\nnumeric\n"
                                                    << P;
}

TEST(ImuPreIntegrator, LinearFactorVanishesAtItsStatesAndWhitensByTheCovariance) {
  const Example ex;
  auto integrator = aft::createImuPreIntegrator(exampleWeights());
  integrator->reset(ex.start, ex.vb);
  for (int i = 0; i < 10; ++i) integrator->integrate(0.005, ex.imu);
  util::SE3d end;
  slam::VelocityBias v;
  integrator->predict(end, v);
  aft::LinearImuFactor factor;
  integrator->linearFactor(factor);
  EXPECT_LT(evaluateTangent(factor, ex.start, ex.vb, end, v).norm(), 1e-9);

  const Eigen::Map<const Eigen::Matrix<double, 15, 30>> A(factor.jacobian.data());
  const Matrix15 W = A.rightCols<15>();
  EXPECT_TRUE(W.isLowerTriangular(0));
  EXPECT_GT(W.diagonal().minCoeff(), 0);
  const Matrix15 P15 = tangentCovariance(*integrator);
  EXPECT_TRUE((W.transpose() * W * P15).isApprox(Matrix15::Identity(), 1e-9));

  // A common translation of both key frames changes nothing.
  util::SE3d moved = ex.start;
  moved.translation += Eigen::Vector3d(10, -20, 5);
  integrator->reset(moved, ex.vb);
  for (int i = 0; i < 10; ++i) integrator->integrate(0.005, ex.imu);
  aft::LinearImuFactor shifted;
  integrator->linearFactor(shifted);
  EXPECT_EQ(shifted.jacobian, factor.jacobian);
  for (int i = 0; i < 15; ++i)
    EXPECT_NEAR(shifted.offset[i], factor.offset[i], 1e-9 * (1 + std::abs(factor.offset[i])));
  EXPECT_EQ(shifted.linearizationRotation2, factor.linearizationRotation2);
}

// The three forms the pre-integrator hands out agree at its states: zero
// residual and the same tangent Jacobian.
TEST(ImuPreIntegrator, FactorFormsAgreeAtTheIntegratedStates) {
  const Example ex;
  auto integrator = aft::createImuPreIntegrator(exampleWeights());
  integrator->reset(ex.start, ex.vb);
  for (int i = 0; i < 10; ++i) integrator->integrate(0.005, ex.imu);
  util::SE3d end;
  slam::VelocityBias v;
  integrator->predict(end, v);
  aft::LinearImuFactor linear;
  aft::WorldFrameImuFactor world;
  aft::NonLinearRecoveredImuFactor recovered;
  integrator->linearFactor(linear);
  integrator->worldFrameFactor(world);
  integrator->recoveredFactor(recovered);
  Eigen::Matrix<double, 15, 30> JL, JW, JR;
  evaluateTangent(linear, ex.start, ex.vb, end, v, &JL);
  EXPECT_LT(evaluateTangent(world, ex.start, ex.vb, end, v, &JW).norm(), 1e-9);
  EXPECT_LT(evaluateTangent(recovered, ex.start, ex.vb, end, v, &JR).norm(), 1e-9);
  const double scale = JL.cwiseAbs().maxCoeff();
  // Up to the rounding of the integrated time to single precision.
  EXPECT_LT((JW - JL).cwiseAbs().maxCoeff(), 1e-6 * scale);
  EXPECT_LT((JR - JL).cwiseAbs().maxCoeff(), 1e-6 * scale);
  EXPECT_EQ(world.deltaTime, recovered.deltaTime);
  const Eigen::Vector4d delta = util::quaternionProduct<double>(
      util::quaternionConjugate<double>(ex.start.rotation.coeffs()), end.rotation.coeffs());
  EXPECT_TRUE(
      Eigen::Map<const Eigen::Vector4d>(recovered.deltaRotation.data()).isApprox(delta, 1e-14));
}

// Noise-free samples of a known smooth trajectory: the prediction follows it
// and the recovered factor is small at the true states.
TEST(ImuPreIntegrator, FollowsASyntheticTrajectory) {
  synthetic::ShapeConfig shape;
  shape.duration = 10;
  const auto trajectory = synthetic::createFigureEight(shape);
  synthetic::ImuConfig config;
  config.rate = 1000;
  config.noise = false;
  config.initialGyroscopeBias = Eigen::Vector3d(0.01, -0.02, 0.015);
  config.initialAccelerometerBias = Eigen::Vector3d(0.05, 0.02, -0.04);
  const odometry::Parameters parameters;
  const slam::ResidualWeights weights{parameters};
  config.gravity = weights.gravity;
  const double t0 = 2.0, t1 = 2.5;
  const auto samples = synthetic::synthesizeImu(*trajectory, t0, t1, config);
  const synthetic::BodyState s0 = trajectory->state(t0), s1 = trajectory->state(t1);
  const auto poseOf = [](const synthetic::BodyState &s) {
    return pose(s.position, s.orientation.coeffs());
  };
  const slam::VelocityBias vb0 =
      velocityBias(s0.velocity, config.initialGyroscopeBias, config.initialAccelerometerBias);
  const slam::VelocityBias vb1 =
      velocityBias(s1.velocity, config.initialGyroscopeBias, config.initialAccelerometerBias);
  ASSERT_GT(s0.velocity.norm(), 0.5);

  auto integrator = aft::createImuPreIntegrator(weights);
  integrator->reset(poseOf(s0), vb0);
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    const auto &s = samples[i];
    integrator->integrate(samples[i + 1].time - s.time, sample(s.gyroscope, s.accelerometer));
  }
  util::SE3d end;
  slam::VelocityBias v;
  integrator->predict(end, v);
  EXPECT_LT((end.translation - s1.position).norm(), 2e-3);
  EXPECT_LT((v.head<3>() - s1.velocity).norm(), 5e-3);
  // Each sample is held over its step: first-order error in the step.
  EXPECT_LT(end.rotation.normalized().angularDistance(s1.orientation), 1e-3);
  EXPECT_NEAR(end.rotation.norm(), 1, 1e-9);

  aft::NonLinearRecoveredImuFactor factor;
  integrator->recoveredFactor(factor);
  EXPECT_LT(evaluateTangent(factor, poseOf(s0), vb0, poseOf(s1), vb1).norm(), 3.0);
  // ...and not at a wrong one.
  util::SE3d wrong = poseOf(s1);
  wrong.translation.x() += 0.05;
  EXPECT_GT(evaluateTangent(factor, poseOf(s0), vb0, wrong, vb1).norm(), 10.0);
}

// A real flight: every 0.25 s of the 40 s, pre-integrate the 200 Hz IMU from
// one ground-truth state (with the ground-truth biases) to the next.
TEST(ImuPreIntegrator, FollowsTheGroundTruthOfARealFlight) {
  QUORVEX_REQUIRE_DATA(data, "euroc-v1-01-motion");
  const synthetic::GroundTruth truth = synthetic::readEurocGroundTruth(data + "/mav0/gt0/data.csv");
  const auto imu = synthetic::readEurocImu(data + "/mav0/imu0/data.csv", truth.originNs);
  ASSERT_GT(imu.size(), 7000u);
  const slam::ResidualWeights weights{odometry::Parameters()};
  auto integrator = aft::createImuPreIntegrator(weights);
  const auto stateOf = [](const synthetic::GroundTruthSample &g, util::SE3d &x,
                          slam::VelocityBias &vb) {
    x = pose(g.position, g.orientation.coeffs());
    vb = velocityBias(g.velocity, g.gyroscopeBias, g.accelerometerBias);
  };

  double worstPosition = 0, worstVelocity = 0, worstAngle = 0, worstResidual = 0, residualSum = 0;
  int intervals = 0;
  std::size_t k = 0;
  for (std::size_t g = 0; g + 10 < truth.samples.size(); g += 10) {
    const auto &a = truth.samples[g], &b = truth.samples[g + 10];
    if (b.time > imu.back().time) break;
    while (k + 1 < imu.size() && imu[k + 1].time <= a.time) ++k;
    util::SE3d x0, x1;
    slam::VelocityBias v0, v1;
    stateOf(a, x0, v0);
    stateOf(b, x1, v1);
    integrator->reset(x0, v0);
    // Each sample holds until the next one, cut to [a, b].
    for (std::size_t i = k; i + 1 < imu.size() && imu[i].time < b.time; ++i) {
      const double from = std::max(imu[i].time, a.time), to = std::min(imu[i + 1].time, b.time);
      integrator->integrate(to - from, sample(imu[i].gyroscope, imu[i].accelerometer));
    }
    util::SE3d end;
    slam::VelocityBias v;
    integrator->predict(end, v);
    worstPosition = std::max(worstPosition, (end.translation - x1.translation).norm());
    worstVelocity = std::max(worstVelocity, (v.head<3>() - v1.head<3>()).norm());
    worstAngle = std::max(worstAngle, end.rotation.normalized().angularDistance(x1.rotation));
    aft::NonLinearRecoveredImuFactor factor;
    integrator->recoveredFactor(factor);
    const double residual = evaluateTangent(factor, x0, v0, x1, v1).norm();
    worstResidual = std::max(worstResidual, residual);
    residualSum += residual;
    ++intervals;
  }
  EXPECT_GT(intervals, 150);
  EXPECT_LT(worstPosition, 0.02);
  EXPECT_LT(worstVelocity, 0.1);
  EXPECT_LT(worstAngle, 0.01);
  // Whitened: about the size of a 15-dimensional standard normal on average;
  // the worst intervals sit in the fastest turns, where the 40 Hz ground truth
  // is least exact.
  EXPECT_LT(residualSum / intervals, 3.0);
  EXPECT_LT(worstResidual, 10.0);
}

}  // namespace
}  // namespace imu_pre_integrator_test
