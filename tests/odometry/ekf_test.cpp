/*
 * Checks how a filter is built from its parameters and how its accessors, setters, clock and text
 * dump behave, without running any prediction. The tests create a filter through the factory,
 * sometimes overwrite its mean, covariance or time, and read the result back through the public
 * interface. Exact comparison is used where values should be copied through unchanged, and a
 * tolerance where they come out of scaled products. Expected error texts are part of the contract
 * here, so rewording a message breaks these tests.
 */
#include "odometry/ekf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "ekf_test_support.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::EKF;
using odometry::EkfVariable;

TEST(EkfConstruction, DefaultMeanAndCovariance) {
  const odometry::Parameters parameters;
  const auto ekf = EKF::create(parameters);
  ASSERT_EQ(ekf->stateSize(), 160);
  EXPECT_EQ(ekf->camPoseCount(), 20);

  Eigen::VectorXd mean = Eigen::VectorXd::Zero(160);
  mean(6) = 1;                                            // ORI
  mean.segment<3>(16).setOnes();                          // BAT
  // Each trail pose is three position entries and a quaternion with w first, so the 1 of the
  // identity rotation sits at offset 3 of the pose.
  for (int k = 0; k < 20; ++k) mean(20 + 7 * k + 3) = 1;  // trail orientations
  EXPECT_EQ(ekf->mean(), mean);

  // The parameters' variances are multiplied by the square of the scale, 500 by default, so a POS
  // variance of 1e-10 becomes 1e-10 * 250000 = 2.5e-5.
  const double s2 = 500.0 * 500.0;
  Eigen::VectorXd diagonal(160);
  // The comma initialiser must supply all 160 entries: 20 inertial ones in layout order, then 140
  // zeros as placeholders that the loop below overwrites for the trail.
  diagonal << Eigen::Vector3d::Constant(1e-10 * s2), Eigen::Vector3d::Constant(0.01 * s2),
      Eigen::Vector4d::Constant(s2), Eigen::Vector3d::Constant(1e-8 * s2),
      Eigen::Vector3d::Constant(1e-8 * s2), Eigen::Vector3d::Constant(1e-10 * s2),
      Eigen::VectorXd::Constant(1, 1e-10 * s2), Eigen::VectorXd::Zero(140);
  for (int k = 0; k < 20; ++k) {
    diagonal.segment<3>(20 + 7 * k).setConstant(1e4 * s2);
    diagonal.segment<4>(23 + 7 * k).setConstant(3.16227766 * 3.16227766 * s2);
  }
  const Eigen::MatrixXd &P = ekf->covariance();
  for (int i = 0; i < 160; ++i) EXPECT_DOUBLE_EQ(P(i, i), diagonal(i)) << "index " << i;
  // Rebuilding a matrix from the diagonal alone and comparing it with P shows that every
  // off-diagonal entry starts at exactly zero.
  EXPECT_EQ(Eigen::MatrixXd(P.diagonal().asDiagonal()), P);
  EXPECT_DOUBLE_EQ(P(0, 0), 2.5e-5);
  EXPECT_DOUBLE_EQ(P(3, 3), 2500);
  EXPECT_DOUBLE_EQ(P(20, 20), 2.5e9);
  // The orientation deviation is the square root of 10 cut to nine digits, so its square falls
  // just short of 10 and the variance just short of 2.5e6.
  EXPECT_LT(P(23, 23), 2.5e6);
  EXPECT_GT(P(23, 23), 2.4999e6);
}

TEST(EkfConstruction, EveryVarianceCarriesTheSquaredScale) {
  odometry::Parameters unit;
  unit.odometry.ekfVarianceScale = 1;
  // A positive deviation adds the BMA block and the next line adds landmark slots, so the
  // comparison covers these optional parts of the covariance too.
  unit.odometry.initialAccelerometerMisalignmentStd = 0.2;
  unit.odometry.landmarkSlots = 2;
  odometry::Parameters scaled = unit;
  scaled.odometry.ekfVarianceScale = 3;
  const auto a = EKF::create(unit);
  const auto b = EKF::create(scaled);
  // Tripling the scale multiplies the whole covariance by 3 * 3 = 9, while the mean does not
  // depend on the scale.
  EXPECT_TRUE(b->covariance().isApprox(9 * a->covariance(), 1e-15));
  EXPECT_EQ(a->mean(), b->mean());
  EXPECT_DOUBLE_EQ(a->magnetometerBiasVariance()(0), 0.04);
}

TEST(EkfConstruction, ListParametersTakeEffectWithExactlyThreeValues) {
  odometry::Parameters parameters;
  parameters.gyroscopeAdditiveBias = Eigen::Vector3d(0.1, 0.2, 0.3);
  parameters.accelerometerAdditiveBias = Eigen::Vector3d(-0.1, -0.2, -0.3);
  // Two values are not a position, so this list is ignored as a whole and the position stays zero;
  // the four-value gyroscope bias below is ignored in the same way.
  parameters.odometry.initialPosition = {1, 2};
  parameters.odometry.initialVelocity = {0.25, -0.5, 0.75};
  parameters.odometry.initialGyroscopeBias = {1, 2, 3, 4};
  parameters.odometry.initialAccelerometerBias = {0.01, 0.02, 0.03};
  parameters.odometry.initialAccelerometerTransform = {1.01, 0.99, 1.02};
  auto ekf = EKF::create(parameters);
  EXPECT_EQ(ekf->position(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->velocity(), Eigen::Vector3d(0.25, -0.5, 0.75));
  // The calibration biases hold unless a three-value list replaces them.
  EXPECT_EQ(ekf->gyroscopeBias(), Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(ekf->accelerometerBias(), Eigen::Vector3d(0.01, 0.02, 0.03));
  EXPECT_EQ(ekf->accelerometerTransform(), Eigen::Vector3d(1.01, 0.99, 1.02));
  EXPECT_EQ(ekf->orientation(), Eigen::Vector4d(1, 0, 0, 0));
  EXPECT_DOUBLE_EQ(ekf->speed(), std::sqrt(0.25 * 0.25 + 0.5 * 0.5 + 0.75 * 0.75));
  EXPECT_DOUBLE_EQ(ekf->horizontalSpeed(), std::sqrt(0.25 * 0.25 + 0.5 * 0.5));

  parameters.odometry.initialPosition = {1, 2, 3};
  ekf = EKF::create(parameters);
  EXPECT_EQ(ekf->position(), Eigen::Vector3d(1, 2, 3));
  // Slot -1 stands for the current pose, so it returns the initial position although no pose has
  // been added to the trail.
  EXPECT_EQ(ekf->trailPosition(-1), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(ekf->trailOrientation(-1), Eigen::Vector4d(1, 0, 0, 0));
}

TEST(EkfConstruction, OptionalBlocksAndTheirFallbacks) {
  odometry::Parameters parameters;
  parameters.odometry.initialAccelerometerTransformStd = 0;
  parameters.odometry.estimateTimeShift = false;
  parameters.odometry.initialAccelerometerMisalignment = {0.5, -0.5, 2};
  auto ekf = EKF::create(parameters);
  EXPECT_EQ(ekf->stateSize(), 16 + 140);
  // Without a BMA block the fixed bias is reported.
  EXPECT_EQ(ekf->magnetometerBias(), Eigen::Vector3d(0.5, -0.5, 2));
  EXPECT_EQ(ekf->magnetometerBiasVariance(), Eigen::Vector3d::Zero());
  // With no BAT block the scale factors read as one and with no SFT block the shift reads as zero,
  // so callers can apply them without asking which blocks exist.
  EXPECT_EQ(ekf->accelerometerTransform(), Eigen::Vector3d::Ones());
  EXPECT_EQ(ekf->accelerometerTransformVariance(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->timeShift(), 0);

  parameters.odometry.initialAccelerometerMisalignmentStd = 0.1;
  parameters.odometry.estimateTimeShift = true;
  ekf = EKF::create(parameters);
  const int bma = ekf->stateIndex().index(EkfVariable::BMA);
  // BAT is still switched off, so BMA directly follows the 16 fixed entries and SFT comes after
  // it.
  ASSERT_EQ(bma, 16);
  EXPECT_EQ(ekf->mean().segment<3>(bma), Eigen::Vector3d(0.5, -0.5, 2));
  EXPECT_EQ(ekf->magnetometerBias(), Eigen::Vector3d(0.5, -0.5, 2));
  EXPECT_DOUBLE_EQ(ekf->magnetometerBiasVariance()(2), 0.01 * 250000);
  EXPECT_DOUBLE_EQ(ekf->gyroscopeBiasVariance()(1), 1e-8 * 250000);
  EXPECT_DOUBLE_EQ(ekf->accelerometerBiasVariance()(0), 1e-8 * 250000);
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // argument list.
  EXPECT_EQ(ekf->positionCovariance(), (ekf->covariance().block<3, 3>(0, 0)));
  EXPECT_EQ(ekf->velocityCovariance(), (ekf->covariance().block<3, 3>(3, 3)));
}

TEST(EkfConstruction, RejectsTrailAndLandmarkCountsWithoutMeaning) {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 0;
  EXPECT_THAT([&] { EKF::create(parameters); },
              testing::ThrowsMessage<std::invalid_argument>(
                  testing::StrEq("Quorvex error: Invalid value for cameraTrailLength: 0")));
  parameters.odometry.cameraTrailLength = 1;
  parameters.odometry.landmarkSlots = -2;
  EXPECT_THAT([&] { EKF::create(parameters); },
              testing::ThrowsMessage<std::invalid_argument>(
                  testing::StrEq("Quorvex error: Invalid value for landmarkSlots: -2")));
  parameters.odometry.landmarkSlots = 0;
  // One pose is enough and zero landmarks are allowed: 16 fixed entries, 3 for BAT, 1 for SFT and
  // 7 for the pose make 27.
  EXPECT_EQ(EKF::create(parameters)->stateSize(), 27);
}

TEST(EkfClock, NewFilterHasNoTime) {
  const odometry::Parameters parameters;
  auto ekf = EKF::create(parameters);
  double t = 0;
  EXPECT_FALSE(ekf->currentTime(t));
  // A failed query still writes to its argument, replacing the 0 with -1, so callers must check
  // the return value before using the time.
  EXPECT_EQ(t, -1);
  // The count includes the current pose, so it is 1 even with an empty trail. Asking for the time
  // of slot 0 is then out of range, whereas slot -1 exists but has no time yet, hence the two
  // different exception types.
  EXPECT_EQ(ekf->storedPoseCount(), 1);
  EXPECT_THAT([&] { ekf->trailTime(-1); },
              testing::ThrowsMessage<std::runtime_error>(testing::StartsWith("Quorvex error: x:")));
  EXPECT_THROW(ekf->trailTime(0), std::out_of_range);

  ekf->setTime(5.0);
  EXPECT_TRUE(ekf->currentTime(t));
  EXPECT_EQ(t, 5.0);
  EXPECT_EQ(ekf->trailTime(-1), 5.0);
  // The dump does not show the absolute clock: with the time set to 5.0 it still prints zero.
  EXPECT_THAT(ekf->printState(), testing::EndsWith("t 0.000"));
}

TEST(EkfSetters, MeanAndCovarianceMustFitTheState) {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  auto ekf = EKF::create(parameters);
  const int n = ekf->stateSize();
  const Eigen::VectorXd x = ekf_test::randomVector(n, 1);
  const Eigen::MatrixXd P = ekf_test::randomCovariance(n, 2);
  ekf->setMean(x);
  ekf->setCovariance(P);
  // The random vector holds a quaternion that is not of unit length, so exact equality also shows
  // that setMean stores values without normalising them.
  EXPECT_EQ(ekf->mean(), x);
  EXPECT_EQ(ekf->covariance(), P);
  EXPECT_EQ(ekf->covarianceCopy(), P);

  EXPECT_THAT([&] { ekf->setMean(Eigen::VectorXd::Zero(n + 1)); },
              testing::ThrowsMessage<std::runtime_error>(
                  testing::StrEq("Quorvex error: setMean needs 41 values, got 42")));
  EXPECT_THROW(ekf->setCovariance(Eigen::MatrixXd::Zero(n, n - 1)), std::runtime_error);
  EXPECT_THROW(ekf->setCovariance(Eigen::MatrixXd::Zero(n - 1, n - 1)), std::runtime_error);
  // The refused calls must leave the earlier mean and covariance untouched.
  EXPECT_EQ(ekf->mean(), x);
  EXPECT_EQ(ekf->covariance(), P);
}

TEST(EkfSetters, InertialStateRoundTripEmptiesTheTrailTimes) {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  auto source = EKF::create(parameters);
  source->setMean(ekf_test::randomVector(source->stateSize(), 3));
  source->setCovariance(ekf_test::randomCovariance(source->stateSize(), 4));
  Eigen::VectorXd inertialMean;
  Eigen::MatrixXd inertialCovariance;
  source->inertialState(inertialMean, inertialCovariance);
  ASSERT_EQ(inertialMean.size(), 20);
  ASSERT_EQ(inertialCovariance.rows(), 20);
  ASSERT_EQ(inertialCovariance.cols(), 20);

  auto target = EKF::create(parameters);
  target->setTime(1.0);
  // Adding a trail pose first gives setInertialState something to forget; the count of 1 checked
  // further down means only the current pose is left.
  target->augmentTrail(-1);
  const Eigen::VectorXd meanBefore = target->mean();
  const Eigen::MatrixXd covarianceBefore = target->covariance();
  target->setInertialState(inertialMean, inertialCovariance);
  EXPECT_EQ(target->mean().head(20), source->mean().head(20));
  // Only the leading 20 entries and their 20 by 20 covariance block are replaced. The last 21
  // entries, three poses of seven, and the cross-covariances with them keep their old values,
  // although the trail times are dropped.
  EXPECT_EQ(target->mean().tail(21), meanBefore.tail(21));
  EXPECT_EQ(target->covariance().topLeftCorner(20, 20), source->covariance().topLeftCorner(20, 20));
  EXPECT_EQ(target->covariance().rightCols(21), covarianceBefore.rightCols(21));
  EXPECT_EQ(target->covariance().bottomLeftCorner(21, 20),
            covarianceBefore.bottomLeftCorner(21, 20));
  EXPECT_EQ(target->storedPoseCount(), 1);

  // Larger arguments contribute their leading block; smaller ones are refused.
  target->setInertialState(source->mean(), source->covariance());
  EXPECT_EQ(target->mean().head(20), source->mean().head(20));
  EXPECT_THROW(target->setInertialState(inertialMean.head(19), inertialCovariance),
               std::runtime_error);
  EXPECT_THROW(target->setInertialState(inertialMean, inertialCovariance.leftCols(19)),
               std::runtime_error);
}

TEST(EkfSetters, StationaryFlag) {
  const odometry::Parameters parameters;
  auto ekf = EKF::create(parameters);
  EXPECT_FALSE(ekf->isStationary());
  ekf->setStationary(true);
  EXPECT_TRUE(ekf->isStationary());
}

TEST(EkfStateDump, DefaultLayout) {
  const odometry::Parameters parameters;
  auto ekf = EKF::create(parameters);
  // The number in brackets is a standard deviation, the root of the variance, with two significant
  // digits: VEL has variance 2500 and prints 50, ORI has 250000 and prints 5e+02.
  EXPECT_EQ(ekf->printState(),
            "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
            " BGA 0 0 0  [0.05], BAA 0 0 0  [0.05], BAT 1 1 1  [0.005], SFT 0  [0.005], t 0.000");
  ekf->setStationary(true);
  EXPECT_THAT(ekf->printState(), testing::EndsWith("SFT 0  [0.005], t 0.000 [stat.]"));
}

TEST(EkfStateDump, MarksNegativeVariances) {
  odometry::Parameters parameters;
  parameters.odometry.initialAccelerometerMisalignmentStd = 1;
  parameters.odometry.initialAccelerometerTransformStd = 0;
  parameters.odometry.estimateTimeShift = false;
  auto ekf = EKF::create(parameters);
  Eigen::VectorXd x = ekf->mean();
  // These values exercise the three significant digits of the mean: 1.23456 prints as 1.23 and
  // 1e-7 switches to exponent form.
  x.head<3>() << 1.23456, -0.5, 1e-7;
  x.segment<4>(6) << 0.7071, 0, 0, 0.7071;
  ekf->setMean(x);
  Eigen::MatrixXd P = Eigen::MatrixXd::Zero(ekf->stateSize(), ekf->stateSize());
  // Covers the 16 fixed entries and BMA; the next two lines then overwrite parts of it, so their
  // order matters.
  P.diagonal().head<19>().setConstant(1e-4);
  P.diagonal().segment<3>(13) << 1e-6, 4e-6, -1e-6;  // BAA
  P.diagonal().segment<3>(16).setConstant(-1);       // BMA
  ekf->setCovariance(P);
  // One negative entry is enough to mark a block. BAA still prints 0.002, the root of 4e-6, its
  // largest variance, while BMA has only negative variances and its root is not a number. How that
  // prints, sign included, depends on the platform.
  EXPECT_EQ(ekf->printState(),
            "POS 1.23 -0.5 1e-07  [0.01], VEL 0 0 0  [0.01], ORI 0.707 0 0 0.707  [0.01], \n"
            " BGA 0 0 0  [0.01], BAA 0 0 0  [NEGATIVE VARIANCE]  [0.002], "
            "BMA 0 0 0  [NEGATIVE VARIANCE]  [-nan], t 0.000");
}

}  // namespace
