/*
 * Checks the filter operations that judge, repair or reset the mean and covariance outside a
 * prediction: the chi-square gate on residuals, the semidefiniteness check, symmetrisation,
 * quaternion normalisation, clearing of bias covariances and landmark setup, followed by the
 * horizontal direction of a vector with its Jacobian. The filter tests create an EKF from
 * parameters, often overwrite its mean or covariance through the setters, run an operation and
 * compare, in many cases bit for bit. Covariances are stored multiplied by the squared variance
 * scale, 250000 by default, so expected distances and variances carry that factor. State indices
 * are plain numbers that depend on which optional blocks the parameters turn on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "ekf_test_support.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_implementation.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"
#include "util/static_tables.hpp"

namespace {

using odometry::EKF;
using odometry::EkfVariable;

// Three trail slots of seven values (position, then quaternion) follow the 20 inertial states,
// which keeps the matrices small. Tests that write fixed trail indices rely on this layout.
odometry::Parameters smallParameters() {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  return parameters;
}

// One row selecting state i.
Eigen::MatrixXd selectRow(int i) {
  // H has just i + 1 columns, because outlierTest takes a Jacobian narrower than the state and
  // applies it to the leading states.
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, i + 1);
  H(0, i) = 1;
  return H;
}

// A residual without rows has no distance to judge and passes with 0, even though H still has
// three columns.
TEST(EkfOutlierTest, EmptyResidualPasses) {
  const odometry::Parameters parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  EXPECT_EQ(ekf->outlierTest(Eigen::VectorXd(0), Eigen::MatrixXd(0, 3), Eigen::MatrixXd(0, 0)), 0);
}

TEST(EkfOutlierTest, ScalarDistanceAgainstTheTable) {
  const odometry::Parameters parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  // d = s2 e^2 / P_ii with the stored (scaled) variance of VEL x: 2500.
  const double variance = ekf->covariance()(3, 3);
  // With R zero the innovation variance is the state variance alone, so the distance can be set
  // exactly through y.
  const Eigen::MatrixXd R = Eigen::MatrixXd::Zero(1, 1);
  for (const auto &[d, expected] : {std::pair{3.5, 0}, {3.9, 3}, {0.0, 0}, {100.0, 3}}) {
    // Inverts the distance formula. For d = 3.9 and a variance of 2500, y = sqrt(3.9 * 2500 /
    // 250000), about 0.197, which lies just beyond the one-row 95 % quantile of about 3.84, while
    // 3.5 lies within it.
    const Eigen::VectorXd y = Eigen::VectorXd::Constant(1, std::sqrt(d * variance / 250000));
    EXPECT_EQ(ekf->outlierTest(y, selectRow(3), R), expected) << "d = " << d;
  }
}

TEST(EkfOutlierTest, DistanceEqualToTheQuantilePasses) {
  odometry::Parameters parameters = smallParameters();
  // A scale of 1 removes the factor from the distance, so that no further rounding disturbs the
  // exact tie built below.
  parameters.odometry.ekfVarianceScale = 1;
  auto ekf = EKF::create(parameters);
  const double threshold = util::chiSquared95[1];
  // A variance whose reciprocal is exactly the quantile: d = 1 / S.
  double S = 1 / threshold;
  while (1 / S != threshold) S = std::nextafter(S, 1.0);
  // State 0 has H = 1, y = 1 and R = 0, which leaves 1 / S as the whole distance.
  Eigen::MatrixXd P = ekf->covariance();
  P(0, 0) = S;
  ekf->setCovariance(P);
  const Eigen::VectorXd y = Eigen::VectorXd::Ones(1);
  const Eigen::MatrixXd R = Eigen::MatrixXd::Zero(1, 1);
  EXPECT_EQ(ekf->outlierTest(y, selectRow(0), R), 0);
  // The next smaller double for the variance pushes the distance past the quantile. Together with
  // the tie above this pins the comparison as strict: equal passes, greater is rejected.
  P(0, 0) = std::nextafter(S, 0.0);
  ekf->setCovariance(P);
  EXPECT_EQ(ekf->outlierTest(y, selectRow(0), R), 3);
}

TEST(EkfOutlierTest, MultiRowDistanceUsesTheLeadingColumns) {
  const odometry::Parameters parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  ekf->setCovariance(ekf_test::randomCovariance(ekf->stateSize(), 5, 250000));
  std::mt19937 rng(6);
  std::normal_distribution<double> normal;
  // Ten columns cover position, velocity and orientation. The random covariance correlates them
  // with the rest of the state, so using the wrong block would change S.
  Eigen::MatrixXd H(3, 10);
  for (int j = 0; j < 10; ++j)
    for (int i = 0; i < 3; ++i) H(i, j) = normal(rng);
  // R is given in the same scaled units as the stored covariance, hence the factor 250000 on a
  // variance of 0.5.
  const Eigen::MatrixXd R = 250000 * 0.5 * Eigen::MatrixXd::Identity(3, 3);
  const Eigen::Vector3d direction(1, -2, 0.5);
  const Eigen::MatrixXd S = H * ekf->covariance().topLeftCorner(10, 10) * H.transpose() + R;
  const double unitDistance = 250000 * direction.dot(S.inverse() * direction);
  const double threshold = util::chiSquared95[3];
  // The distance grows with the square of the residual, so a factor sqrt(0.99 * threshold /
  // unitDistance) lands at 99 % of the quantile and the next one at 101 %.
  const Eigen::VectorXd inside = direction * std::sqrt(0.99 * threshold / unitDistance);
  const Eigen::VectorXd outside = direction * std::sqrt(1.01 * threshold / unitDistance);
  const Eigen::MatrixXd before = ekf->covariance();
  EXPECT_EQ(ekf->outlierTest(inside, H, R), 0);
  EXPECT_EQ(ekf->outlierTest(outside, H, R), 3);
  // The gate is a pure query: neither a pass nor a rejection may alter the covariance.
  EXPECT_EQ(ekf->covariance(), before);
}

// Comparisons with NaN are false, so a plain "distance > threshold" would let NaN through. The
// gate has to reject whatever it cannot show to be within the quantile.
TEST(EkfOutlierTest, NonFiniteDistanceIsAnOutlier) {
  const odometry::Parameters parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  const Eigen::MatrixXd R = Eigen::MatrixXd::Zero(1, 1);
  for (double e :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(ekf->outlierTest(Eigen::VectorXd::Constant(1, e), selectRow(3), R), 3);
  }
  // Here the residual is small and finite and the NaN comes from the covariance instead.
  Eigen::MatrixXd P = ekf->covariance();
  P(3, 3) = std::numeric_limits<double>::quiet_NaN();
  ekf->setCovariance(P);
  EXPECT_EQ(ekf->outlierTest(Eigen::VectorXd::Constant(1, 0.001), selectRow(3), R), 3);
}

TEST(EkfOutlierTest, ShapeErrors) {
  const odometry::Parameters parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  const int n = ekf->stateSize();
  // More rows than the gate supports raise out_of_range. This is a logic_error and not a
  // runtime_error, so callers can tell it from the shape mismatches below.
  EXPECT_THROW(ekf->outlierTest(Eigen::VectorXd::Zero(201), Eigen::MatrixXd::Zero(201, 3),
                                Eigen::MatrixXd::Zero(201, 201)),
               std::out_of_range);
  // H may be narrower than the state but not wider, since the extra column would have no state to
  // act on.
  EXPECT_THAT(
      [&] {
        ekf->outlierTest(Eigen::VectorXd::Ones(1), Eigen::MatrixXd::Ones(1, n + 1),
                         Eigen::MatrixXd::Zero(1, 1));
      },
      testing::ThrowsMessage<std::runtime_error>(testing::StartsWith("Quorvex error: ")));
  // The last two calls break one agreement at a time: first y and H differ in rows, then R does
  // not match the residual length.
  EXPECT_THROW(ekf->outlierTest(Eigen::VectorXd::Ones(2), Eigen::MatrixXd::Ones(1, 3),
                                Eigen::MatrixXd::Zero(1, 1)),
               std::runtime_error);
  EXPECT_THROW(ekf->outlierTest(Eigen::VectorXd::Ones(1), Eigen::MatrixXd::Ones(1, 3),
                                Eigen::MatrixXd::Zero(2, 2)),
               std::runtime_error);
}

TEST(EkfCovariance, PositiveSemiDefiniteCheck) {
  const odometry::Parameters parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  const int n = ekf->stateSize();
  EXPECT_TRUE(ekf->isPositiveSemiDefinite());
  // The zero matrix is the boundary case: semidefinite but not definite, so a check that demands
  // strictly positive pivots would fail here.
  ekf->setCovariance(Eigen::MatrixXd::Zero(n, n));
  EXPECT_TRUE(ekf->isPositiveSemiDefinite());
  Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
  P(0, 0) = 1;
  // Even a negative eigenvalue as small as 1e-12 beside a 1 must be reported.
  P(1, 1) = -1e-12;
  ekf->setCovariance(P);
  EXPECT_FALSE(ekf->isPositiveSemiDefinite());
  // The diagonal is made valid again so that the NaN pair is the sole reason for the second
  // failure.
  P(1, 1) = 1;
  P(0, 1) = P(1, 0) = std::numeric_limits<double>::quiet_NaN();
  ekf->setCovariance(P);
  EXPECT_FALSE(ekf->isPositiveSemiDefinite());
}

TEST(EkfCovariance, Symmetrize) {
  const odometry::Parameters parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  const int n = ekf->stateSize();
  // The random term breaks the symmetry of the covariance. Its values are not seeded here, but the
  // expectation holds for any matrix.
  const Eigen::MatrixXd P = ekf_test::randomCovariance(n, 7) + 0.1 * Eigen::MatrixXd::Random(n, n);
  ekf->setCovariance(P);
  ekf->symmetrizeCovariance();
  const Eigen::MatrixXd expected = (P + P.transpose()) / 2;
  EXPECT_EQ(ekf->covariance(), expected);
}

TEST(EkfCovariance, NormalizeQuaternions) {
  const odometry::Parameters parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  // Quaternions sit at 6 for the current pose and at 20 + 7 i + 3 for trail slot i, giving 23 and
  // 30.
  Eigen::VectorXd x = ekf->mean();
  x.segment<4>(6) << 2, 0, 0, 0;
  x.segment<4>(23) << 0, 3, 4, 0;  // trail slot 0
  x.segment<4>(30).setZero();      // trail slot 1
  ekf->setMean(x);
  ekf->normalizeQuaternions(true);
  EXPECT_EQ(ekf->orientation(), Eigen::Vector4d(1, 0, 0, 0));
  // With true just the current orientation is normalised and the trail keeps its length of 5;
  // false extends the work to the trail.
  EXPECT_EQ(ekf->trailOrientation(0), Eigen::Vector4d(0, 3, 4, 0));
  ekf->normalizeQuaternions(false);
  EXPECT_EQ(ekf->trailOrientation(0), Eigen::Vector4d(0, 0.6, 0.8, 0));
  // A zero quaternion has no direction. It must stay zero, as dividing by its norm would fill the
  // mean with NaN.
  EXPECT_EQ(ekf->trailOrientation(1), Eigen::Vector4d::Zero());
  EXPECT_EQ(ekf->trailOrientation(2), Eigen::Vector4d(1, 0, 0, 0));
}

TEST(EkfCovariance, ClearBiasCovariances) {
  for (bool transform : {true, false}) {
    SCOPED_TRACE(transform);
    odometry::Parameters parameters = smallParameters();
    // A nonzero misalignment deviation puts three more states at 16 to 18, which moves the
    // accelerometer transform to 19 to 21.
    parameters.odometry.initialAccelerometerMisalignmentStd = 0.1;
    if (!transform) parameters.odometry.initialAccelerometerTransformStd = 0;
    auto ekf = EKF::create(parameters);
    const int n = ekf->stateSize();
    const Eigen::MatrixXd P = ekf_test::randomCovariance(n, 8);
    ekf->setCovariance(P);
    ekf->clearBiasCovariances();
    // Both biases are cleared, and the transform when it is in the state. The misalignment at 16
    // to 18 is left out on purpose: its covariance has to survive.
    std::vector<int> cleared = {10, 11, 12, 13, 14, 15};
    if (transform) cleared.insert(cleared.end(), {19, 20, 21});
    Eigen::MatrixXd expected = P;
    for (int i : cleared) {
      // Clearing rows and columns also drops the correlations with other states, which keeps the
      // matrix semidefinite once the variances are zero.
      expected.row(i).setZero();
      expected.col(i).setZero();
    }
    EXPECT_EQ(ekf->covariance(), expected);
  }
}

TEST(EkfLandmarks, SlotsAndInitialisation) {
  odometry::Parameters parameters;
  parameters.odometry.initialAccelerometerMisalignmentStd = 0.5;
  parameters.odometry.cameraTrailLength = 10;
  parameters.odometry.landmarkSlots = 3;
  auto ekf = EKF::create(parameters);
  // 23 inertial states, 10 trail slots of 7 and 3 landmarks of 3 give 23 + 70 + 9 = 102, so
  // landmarks start at 93 and slot 1 at 96.
  ASSERT_EQ(ekf->stateSize(), 102);
  // Slot -1 maps to index -1 instead of throwing, though reading or initialising that slot does
  // throw.
  EXPECT_EQ(ekf->landmarkIndex(-1), -1);
  EXPECT_EQ(ekf->landmarkIndex(0), 93);
  EXPECT_EQ(ekf->landmarkIndex(2), 99);

  const Eigen::MatrixXd P = ekf_test::randomCovariance(102, 9);
  ekf->setCovariance(P);
  ekf->initializeLandmark(1, Eigen::Vector3d(7, 8, 9));
  const Eigen::VectorXd meanOnce = ekf->mean();
  const Eigen::MatrixXd covarianceOnce = ekf->covariance();
  EXPECT_EQ(ekf->landmarkPosition(1), Eigen::Vector3d(7, 8, 9));
  Eigen::MatrixXd expected = P;
  expected.middleRows(96, 3).setZero();
  expected.middleCols(96, 3).setZero();
  // A new landmark is uncorrelated with everything and has a deviation of 100 per axis, stored
  // with the scale.
  expected.block<3, 3>(96, 96) = Eigen::Matrix3d::Identity() * (100.0 * 100.0 * 250000);
  EXPECT_EQ(covarianceOnce, expected);

  // Initialising a slot twice must equal doing it once with the last position, so a reused slot
  // keeps no trace of its former landmark.
  ekf->setCovariance(P);
  ekf->initializeLandmark(1, Eigen::Vector3d(1, 2, 3));
  ekf->initializeLandmark(1, Eigen::Vector3d(7, 8, 9));
  EXPECT_EQ(ekf->mean(), meanOnce);
  EXPECT_EQ(ekf->covariance(), covarianceOnce);

  for (int k : {-2, 3}) EXPECT_THROW(ekf->landmarkIndex(k), std::out_of_range);
  for (int k : {-1, 3}) {
    EXPECT_THROW(ekf->landmarkPosition(k), std::out_of_range);
    EXPECT_THROW(ekf->initializeLandmark(k, Eigen::Vector3d::Zero()), std::out_of_range);
  }
  // The rejected calls must throw before they write anything.
  EXPECT_EQ(ekf->covariance(), covarianceOnce);

  const odometry::Parameters none = smallParameters();
  EXPECT_THAT([&] { EKF::create(none)->landmarkPosition(0); },
              testing::ThrowsMessage<std::out_of_range>(
                  testing::StrEq("Quorvex error: Invalid landmark slot 0 for 0 landmark slots")));
}

TEST(HorizontalDirection, ShortHorizontalPartFails) {
  const Eigen::Vector4d identity(1, 0, 0, 0);
  Eigen::Vector2d direction(5, 5);
  // Recognisable fill values, and a shape that differs from a real Jacobian, show whether a failed
  // call touched its outputs.
  Eigen::MatrixXd J = Eigen::MatrixXd::Constant(2, 2, 7);
  EXPECT_FALSE(
      odometry::horizontalDirection(Eigen::Vector3d(0, 0, 1), identity, direction, 0, &J, -1));
  // A horizontal length of 0.005 is still too short to give a direction, whereas 0.02 below is
  // accepted.
  EXPECT_FALSE(
      odometry::horizontalDirection(Eigen::Vector3d(0.005, 0, 0), identity, direction, 0, &J, -1));
  EXPECT_EQ(direction, Eigen::Vector2d(5, 5));
  EXPECT_EQ(J, Eigen::MatrixXd::Constant(2, 2, 7));
  EXPECT_TRUE(
      odometry::horizontalDirection(Eigen::Vector3d(0.02, 0, 0), identity, direction, 0, &J, -1));
  EXPECT_EQ(direction, Eigen::Vector2d(1, 0));
  EXPECT_EQ(J.rows(), 2);
  // The Jacobian is resized to end after the last block in use: four quaternion columns from index
  // 0, and none for a bias when its index is -1.
  EXPECT_EQ(J.cols(), 4);
}

TEST(HorizontalDirection, JacobianMatchesFiniteDifferences) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  const double h = 1e-6;
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Vector4d q =
        Eigen::Vector4d(normal(rng), normal(rng), normal(rng), normal(rng)).normalized();
    const Eigen::Vector3d v(normal(rng), normal(rng), normal(rng));
    // Separate offsets leave gaps at columns 0, 1 and 6 to 8, which must be zero. The width is 9 +
    // 3 = 12.
    const int a = 2, b = 9;
    Eigen::Vector2d direction;
    Eigen::MatrixXd J;
    ASSERT_TRUE(odometry::horizontalDirection(v, q, direction, a, &J, b));
    ASSERT_EQ(J.rows(), 2);
    ASSERT_EQ(J.cols(), 12);
    // Independent: the world-frame vector is R(q)^T v.
    auto world = [](const Eigen::Vector4d &quat, const Eigen::Vector3d &vec) {
      const Eigen::Vector2d u =
          (odometry::quaternionToRotationMatrix(quat).transpose() * vec).head<2>();
      return Eigen::Vector2d(u / u.norm());
    };
    EXPECT_TRUE(direction.isApprox(world(q, v), 1e-14));
    Eigen::MatrixXd numeric = Eigen::MatrixXd::Zero(2, 12);
    for (int i = 0; i < 4; ++i) {
      // The four components are stepped freely without renormalising, matching a Jacobian over the
      // raw quaternion states.
      const Eigen::Vector4d step = h * Eigen::Vector4d::Unit(i);
      numeric.col(a + i) = (world(q + step, v) - world(q - step, v)) / (2 * h);
    }
    for (int i = 0; i < 3; ++i) {
      const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(i);
      // The bias is subtracted from v.
      numeric.col(b + i) = (world(q, v - step) - world(q, v + step)) / (2 * h);
    }
    EXPECT_LT((numeric - J).cwiseAbs().maxCoeff(), 1e-7);
  }
}

}  // namespace
