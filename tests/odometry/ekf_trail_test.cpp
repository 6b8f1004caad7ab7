/*
 * Exercises the trail of past camera poses in the filter state: storing a pose, dropping one,
 * removing the newest and conditioning on the oldest. The tests put known values in the filter,
 * run a trail operation and compare mean, covariance or time stamps with a reference product or
 * with copies taken before. Slot 0 is the newest pose, and each slot takes seven state values,
 * three of position and four of orientation, from index 20 on. storedPoseCount() includes the
 * current pose, so it is 1 for an empty trail and the trail length plus 1 for a full one. The
 * clock must be set before a pose is stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "ekf_test_support.hpp"
#include "odometry/ekf.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::EKF;

// A filter with a trail of `poses`, a random mean and covariance and a clock.
std::unique_ptr<EKF> randomFilter(const odometry::Parameters &parameters, unsigned seed) {
  auto ekf = EKF::create(parameters);
  // The covariance takes the next seed, so mean and covariance don't come from the same one.
  ekf->setMean(ekf_test::randomVector(ekf->stateSize(), seed));
  ekf->setCovariance(ekf_test::randomCovariance(ekf->stateSize(), seed + 1));
  // Any time will do, but augmentTrail() throws while the clock is unset. Setting the mean and
  // covariance stores no pose, so the trail still counts as empty here.
  ekf->setTime(10.0);
  return ekf;
}

odometry::Parameters trailParameters(int poses, int landmarks = 0) {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = poses;
  parameters.odometry.landmarkSlots = landmarks;
  return parameters;
}

// Expected process noise of one augmentation: 1e-12 * 250000 = 2.5e-7 on the seven diagonal
// entries of one pose slot, starting at CAM, and zero elsewhere.
Eigen::MatrixXd augmentationNoise(const EKF &ekf) {
  const int cam = ekf.stateIndex().index(odometry::EkfVariable::CAM);
  Eigen::MatrixXd noise = Eigen::MatrixXd::Zero(ekf.stateSize(), ekf.stateSize());
  noise.diagonal().segment<7>(cam).setConstant(1e-12 * 250000);
  return noise;
}

TEST(EkfTrail, AugmentationAppliesTheShiftMatrixOfTheSlot) {
  for (int poses : {1, 3}) {
    for (int landmarks : {0, 2}) {
      // k = -1 asks for the oldest slot to be dropped, so it must match k = poses - 1; with one
      // pose, -1 and 0 both mean slot 0.
      for (int k = -1; k < poses; ++k) {
        SCOPED_TRACE(testing::Message()
                     << "poses " << poses << " landmarks " << landmarks << " k " << k);
        // A named local declared before the filter outlives it; a temporary would be gone while
        // the filter is still in use.
        const odometry::Parameters parameters = trailParameters(poses, landmarks);
        auto ekf = randomFilter(parameters, 10 + k);
        const Eigen::MatrixXd A = ekf_test::shiftMatrix(ekf->stateIndex(), k == -1 ? poses - 1 : k);
        // Copied into own matrices, because the augmentation changes the filter's mean and
        // covariance.
        const Eigen::VectorXd x = ekf->mean();
        const Eigen::MatrixXd P = ekf->covariance();
        ekf->augmentTrail(k);
        // Compared without a tolerance: augmenting must give exactly the same values as the
        // product with the shift matrix.
        EXPECT_EQ(ekf->mean(), A * x);
        EXPECT_EQ(ekf->covariance(), A * P * A.transpose() + augmentationNoise(*ekf));
        EXPECT_EQ(ekf->trailPosition(0), x.head<3>());
        // The orientation is copied as it stands, from state 6 on; the random values are not
        // scaled to unit length first.
        EXPECT_EQ(ekf->trailOrientation(0), x.segment<4>(6));
      }
    }
  }
}

TEST(EkfTrail, ShiftMatrixAccessorIsTheOldestSlotShift) {
  const odometry::Parameters parameters = trailParameters(3, 1);
  auto ekf = randomFilter(parameters, 20);
  const Eigen::MatrixXd A = ekf->trailShiftMatrix();
  EXPECT_EQ(A, ekf_test::shiftMatrix(ekf->stateIndex(), 2));
  // Computed before the augmentation, which replaces the mean that the product needs.
  const Eigen::VectorXd shifted = A * ekf->mean();
  ekf->augmentTrail(-1);
  EXPECT_EQ(ekf->mean(), shifted);
}

TEST(EkfTrail, OverwriteShiftAndTimeStamps) {
  const odometry::Parameters parameters = trailParameters(3);
  auto ekf = EKF::create(parameters);
  // Stores a pose recognisable by its x value. The time is set before augmentTrail(), since the
  // new slot is stamped with the clock at that moment.
  auto pushPose = [&](double t, double x) {
    Eigen::VectorXd mean = ekf->mean();
    mean(0) = x;
    ekf->setMean(mean);
    ekf->setTime(t);
    ekf->augmentTrail(-1);
  };
  pushPose(1, 10);
  // One stored pose plus the current one.
  EXPECT_EQ(ekf->storedPoseCount(), 2);
  EXPECT_EQ(ekf->trailTime(0), 1);
  pushPose(2, 20);
  pushPose(3, 30);
  pushPose(4, 40);  // full: the oldest pose and time stamp leave
  EXPECT_EQ(ekf->storedPoseCount(), 4);
  EXPECT_EQ(ekf->trailTime(0), 4);
  EXPECT_EQ(ekf->trailTime(1), 3);
  EXPECT_EQ(ekf->trailTime(2), 2);
  EXPECT_THROW(ekf->trailTime(3), std::out_of_range);
  // The pushes 20, 30 and 40 now sit in slots 2, 1 and 0; the pose with x = 10 is gone.
  EXPECT_EQ(ekf->trailPosition(2)(0), 20);

  // Dropping slot 1: slot 0 moves to 1, slot 2 stays.
  Eigen::VectorXd mean = ekf->mean();
  mean(0) = 50;
  ekf->setMean(mean);
  ekf->setTime(5);
  // The x values go from 40, 30, 20 to 50, 40, 20, and the stamps from 4, 3, 2 to 5, 4, 2, so both
  // must shift by the same rule.
  ekf->augmentTrail(1);
  EXPECT_EQ(ekf->trailPosition(0)(0), 50);
  EXPECT_EQ(ekf->trailPosition(1)(0), 40);
  EXPECT_EQ(ekf->trailPosition(2)(0), 20);
  EXPECT_EQ(ekf->trailTime(0), 5);
  EXPECT_EQ(ekf->trailTime(1), 4);
  EXPECT_EQ(ekf->trailTime(2), 2);

  // Overwriting slot 0 replaces the newest pose and its time.
  mean = ekf->mean();
  mean(0) = 60;
  ekf->setMean(mean);
  ekf->setTime(6);
  ekf->augmentTrail(0);
  EXPECT_EQ(ekf->trailPosition(0)(0), 60);
  EXPECT_EQ(ekf->trailPosition(1)(0), 40);
  EXPECT_EQ(ekf->trailTime(0), 6);
  EXPECT_EQ(ekf->trailTime(1), 4);
  // Replacing a slot of a full trail leaves the count at three poses plus the current one.
  EXPECT_EQ(ekf->storedPoseCount(), 4);
}

TEST(EkfTrail, AugmentationWithoutClockLeavesTheStateAlone) {
  const odometry::Parameters parameters = trailParameters(3);
  auto ekf = EKF::create(parameters);
  const Eigen::VectorXd x = ekf->mean();
  const Eigen::MatrixXd P = ekf->covariance();
  // The error must come before any change, or the state would be shifted without a matching time
  // stamp.
  EXPECT_THAT([&] { ekf->augmentTrail(-1); },
              testing::ThrowsMessage<std::runtime_error>(testing::StartsWith("Quorvex error: x:")));
  EXPECT_EQ(ekf->mean(), x);
  EXPECT_EQ(ekf->covariance(), P);
  EXPECT_EQ(ekf->storedPoseCount(), 1);
}

TEST(EkfTrail, InvalidTrailIndicesAreErrors) {
  const odometry::Parameters parameters = trailParameters(3);
  auto ekf = randomFilter(parameters, 30);
  const Eigen::VectorXd x = ekf->mean();
  // -2 is the first invalid negative index for augmentTrail(), as -1 selects the oldest slot; 3 is
  // the first one past the end.
  for (int k : {-2, 3, 100}) {
    SCOPED_TRACE(k);
    EXPECT_THROW(ekf->augmentTrail(k), std::out_of_range);
    EXPECT_THROW(ekf->trailPosition(k), std::out_of_range);
    EXPECT_THROW(ekf->trailOrientation(k), std::out_of_range);
  }
  EXPECT_THAT([&] { ekf->trailPosition(3); },
              testing::ThrowsMessage<std::out_of_range>(testing::StrEq(
                  "Quorvex error: Invalid trail pose index 3 for a trail of 3 poses")));
  EXPECT_THROW(ekf->trailTime(-2), std::out_of_range);
  EXPECT_EQ(ekf->mean(), x);
  // Slot 2 starts at 20 + 2 * 7 = 34. It can be read although no pose has been stored, so
  // positions are checked against the trail length, not the stored count.
  EXPECT_EQ(ekf->trailPosition(2), x.segment<3>(20 + 14));
}

TEST(EkfTrail, RemovingTheNewestPoseUndoesAnAugmentation) {
  for (int poses : {1, 3}) {
    SCOPED_TRACE(poses);
    const odometry::Parameters parameters = trailParameters(poses, 1);
    auto ekf = randomFilter(parameters, 40);
    // Fills every slot, with stamps 1 to poses, so that the next augmentation has to push out the
    // oldest.
    for (int i = 0; i < poses; ++i) {
      ekf->setTime(1 + i);
      ekf->augmentTrail(-1);
    }
    const Eigen::VectorXd x = ekf->mean();
    const Eigen::MatrixXd P = ekf->covariance();
    const Eigen::MatrixXd B = ekf_test::removalMatrix(ekf->stateIndex());

    ekf->setTime(7);
    ekf->augmentTrail(-1);
    const Eigen::VectorXd augmented = ekf->mean();
    const Eigen::MatrixXd augmentedP = ekf->covariance();
    ekf->removeNewestTrailPose();
    EXPECT_EQ(ekf->mean(), B * augmented);
    EXPECT_EQ(ekf->covariance(), B * augmentedP * B.transpose());

    // Start of the last slot: 20 for one pose, 34 for three. Removal moves the later slots forward
    // and leaves this one zero, as the pose pushed out cannot be restored.
    const int oldest = 20 + 7 * (poses - 1);
    EXPECT_EQ(ekf->mean().head(oldest), x.head(oldest));
    EXPECT_EQ(ekf->mean().segment<7>(oldest), Eigen::VectorXd::Zero(7));
    // The single landmark behind the trail must not move with the poses.
    EXPECT_EQ(ekf->mean().tail(3), x.tail(3));
    EXPECT_TRUE(ekf->covariance().middleRows<7>(oldest).isZero(0));
    EXPECT_TRUE(ekf->covariance().middleCols<7>(oldest).isZero(0));
    // Exact equality holds because the noise added by the augmentation sits in the newest slot and
    // leaves with it.
    EXPECT_EQ(ekf->covariance().topLeftCorner(oldest, oldest), P.topLeftCorner(oldest, oldest));
    // The time stamps are those before the augmentation, without the oldest.
    EXPECT_EQ(ekf->storedPoseCount(), poses);
    // With three poses the stamps go 3, 2, 1, then 7, 3, 2, then 3, 2. With one pose none is left
    // and the loop does not run.
    for (int i = 0; i + 1 < poses; ++i) EXPECT_EQ(ekf->trailTime(i), poses - i);
  }
}

TEST(EkfTrail, RemovingFromAnEmptyTrailIsAnError) {
  const odometry::Parameters parameters = trailParameters(3);
  auto ekf = randomFilter(parameters, 50);
  const Eigen::VectorXd x = ekf->mean();
  const Eigen::MatrixXd P = ekf->covariance();
  // The trail part of the state holds random values here, so emptiness is decided by the stored
  // poses and not by the state.
  EXPECT_THAT([&] { ekf->removeNewestTrailPose(); },
              testing::ThrowsMessage<std::runtime_error>(
                  testing::StrEq("Quorvex error: removeNewestTrailPose: the trail is empty")));
  EXPECT_EQ(ekf->mean(), x);
  EXPECT_EQ(ekf->covariance(), P);
}

TEST(EkfTrail, ConditioningNeedsAFullTrail) {
  const odometry::Parameters parameters = trailParameters(3);
  auto ekf = randomFilter(parameters, 60);
  ekf->augmentTrail(-1);
  ekf->augmentTrail(-1);
  const Eigen::VectorXd x = ekf->mean();
  const Eigen::MatrixXd P = ekf->covariance();
  // Two of three slots are filled. That is a warning and a skipped step, not an exception, so
  // stderr is captured around this call alone.
  testing::internal::CaptureStderr();
  ekf->conditionOnLastPose();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
  EXPECT_EQ(ekf->mean(), x);
  EXPECT_EQ(ekf->covariance(), P);
  EXPECT_EQ(ekf->storedPoseCount(), 3);
}

TEST(EkfTrail, ConditioningOnTheOldestPoseIsTheSchurComplement) {
  const odometry::Parameters parameters = trailParameters(3);
  auto ekf = EKF::create(parameters);
  const int n = ekf->stateSize();
  ekf->setTime(1);
  // The trail is filled before the random mean and covariance are set, since each augmentation
  // would alter them.
  for (int i = 0; i < 3; ++i) ekf->augmentTrail(-1);
  ekf->setMean(ekf_test::randomVector(n, 70));
  const Eigen::MatrixXd P = ekf_test::randomCovariance(n, 71, 1e4);
  ekf->setCovariance(P);
  ekf->conditionOnLastPose();

  // Without landmarks the oldest pose is the last seven states: n = 20 + 3 * 7 = 41, so b = 34.
  const int b = n - 7;
  // The conditional covariance of the other states given the oldest pose is
  // the inverse of the matching block of the information matrix.
  const Eigen::MatrixXd information = P.inverse();
  const Eigen::MatrixXd conditioned = information.topLeftCorner(b, b).inverse();
  const Eigen::MatrixXd &result = ekf->covariance();
  // The bound is relative to the covariance scale of 1e4, which gives 1e-4; two matrix inversions
  // rule out exact equality.
  EXPECT_LT((result.topLeftCorner(b, b) - conditioned).cwiseAbs().maxCoeff(), 1e-8 * 1e4);
  EXPECT_TRUE(result.topRightCorner(b, 7).isZero(0));
  EXPECT_TRUE(result.bottomLeftCorner(7, b).isZero(0));
  // The freed slot is reset to a large variance of 100 * 100 * 250000 = 2.5e9 with no correlation
  // to the other states.
  EXPECT_EQ(Eigen::MatrixXd(result.bottomRightCorner(7, 7)),
            Eigen::MatrixXd::Identity(7, 7) * (100.0 * 100.0 * 250000));
  EXPECT_EQ(result, result.transpose());
  EXPECT_TRUE(ekf->isPositiveSemiDefinite());
  // Conditioning drops the oldest stamp, so the count falls from 4 to 3 while the mean keeps its
  // values.
  EXPECT_EQ(ekf->storedPoseCount(), 3);
  EXPECT_EQ(ekf->mean(), ekf_test::randomVector(n, 70));

  // The next augmentation fills the trail again.
  ekf->augmentTrail(-1);
  EXPECT_EQ(ekf->storedPoseCount(), 4);
}

TEST(EkfTrail, ConditioningLeavesTheLandmarksAlone) {
  const odometry::Parameters parameters = trailParameters(3, 2);
  auto ekf = EKF::create(parameters);
  const int n = ekf->stateSize();
  ekf->setTime(1);
  for (int i = 0; i < 3; ++i) ekf->augmentTrail(-1);
  const Eigen::MatrixXd P = ekf_test::randomCovariance(n, 80);
  ekf->setCovariance(P);
  ekf->conditionOnLastPose();
  // Two landmarks take the last six states: n = 47, the landmarks start at 41 and the oldest pose
  // at b = 34.
  const int landmarks = n - 6;
  const Eigen::MatrixXd &result = ekf->covariance();
  EXPECT_EQ(result.bottomRows(6), P.bottomRows(6));
  // Covers the cross terms with the poses too, which conditioning must leave as they were.
  EXPECT_EQ(result.rightCols(6), P.rightCols(6));
  const int b = landmarks - 7;
  EXPECT_DOUBLE_EQ(result(b, b), 2.5e9);
  EXPECT_TRUE(result.block(0, b, b, 7).isZero(0));
  // Guards against a skipped conditioning, which would also leave the landmark rows unchanged.
  EXPECT_NE(result.topLeftCorner(b, b), P.topLeftCorner(b, b));
}

}  // namespace
