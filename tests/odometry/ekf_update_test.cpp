#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>

#include "ekf_test_support.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "util/static_tables.hpp"

// Named after the file: its helpers share a batch with other tests.
namespace ekf_update_test {
namespace {

using odometry::EKF;

const double S2 = 500.0 * 500.0;

// Filters keep a reference to their parameters: these live for the program.
const odometry::Parameters &smallFilter(bool joseph = false) {
  static const auto make = [](bool josephForm) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 3;
    parameters.odometry.landmarkSlots = 1;
    parameters.odometry.ekfUpdateSwitchA = josephForm;
    return parameters;
  };
  static const odometry::Parameters standard = make(false), josephForm = make(true);
  return joseph ? josephForm : standard;
}

// A filter with a unit orientation and a dense covariance of physical size
// about 1e-3 (stored times s2).
std::unique_ptr<EKF> busyFilter(const odometry::Parameters &parameters, unsigned seed = 1) {
  auto ekf = EKF::create(parameters);
  Eigen::VectorXd x = ekf_test::randomVector(ekf->stateSize(), seed);
  x.segment<4>(6).normalize();
  ekf->setMean(x);
  ekf->setCovariance(ekf_test::randomCovariance(ekf->stateSize(), seed + 1, 1e-3 * S2));
  return ekf;
}

// The textbook update with H padded by zero columns to the state size.
void kalman(Eigen::VectorXd &x, Eigen::MatrixXd &P, const Eigen::MatrixXd &H,
            const Eigen::MatrixXd &R, const Eigen::VectorXd &innovation) {
  const int n = static_cast<int>(x.size());
  Eigen::MatrixXd Hn = Eigen::MatrixXd::Zero(H.rows(), n);
  Hn.leftCols(H.cols()) = H;
  const Eigen::MatrixXd S = Hn * P * Hn.transpose() + R;
  const Eigen::MatrixXd K = P * Hn.transpose() * S.inverse();
  x += K * innovation;
  P -= K * Hn * P;
}

void normalizeOrientation(Eigen::VectorXd &x) { x.segment<4>(6).normalize(); }

TEST(EkfUpdate, LinearUpdateIsTheKalmanUpdateOverTheLeadingColumns) {
  const odometry::Parameters &parameters = smallFilter();
  auto ekf = busyFilter(parameters);
  const int m = 30;
  const Eigen::MatrixXd H = ekf_test::randomCovariance(m, 5).topRows(4);
  const Eigen::MatrixXd R = ekf_test::randomCovariance(4, 6, 1e-4 * S2);
  const Eigen::VectorXd z = ekf_test::randomVector(4, 7);
  Eigen::VectorXd x = ekf->mean();
  Eigen::MatrixXd P = ekf->covariance();
  kalman(x, P, H, R, z - H * x.head(m));
  normalizeOrientation(x);
  ekf->linearUpdate(z, H, R);
  EXPECT_TRUE(ekf->mean().isApprox(x, 1e-10));
  EXPECT_TRUE(ekf->covariance().isApprox(P, 1e-10));

  // The residual form with the same innovation gives the same result.
  auto other = busyFilter(parameters);
  other->residualUpdate(z - H * other->mean().head(m), H, R);
  EXPECT_TRUE(other->mean().isApprox(ekf->mean(), 1e-12));
  EXPECT_TRUE(other->covariance().isApprox(ekf->covariance(), 1e-12));
}

TEST(EkfUpdate, StandardAndJosephFormsAgree) {
  auto standard = busyFilter(smallFilter(false));
  auto joseph = busyFilter(smallFilter(true));
  const Eigen::MatrixXd H = ekf_test::randomCovariance(40, 3).topRows(6);
  const Eigen::MatrixXd R = ekf_test::randomCovariance(6, 4, 1e-3 * S2);
  const Eigen::VectorXd z = ekf_test::randomVector(6, 5);
  standard->linearUpdate(z, H, R);
  joseph->linearUpdate(z, H, R);
  EXPECT_EQ(standard->mean(), joseph->mean());
  EXPECT_TRUE(standard->covariance().isApprox(joseph->covariance(), 1e-9));
  EXPECT_NE(standard->covariance(), joseph->covariance());

  // And for the isotropic update.
  auto standardIsotropic = busyFilter(smallFilter(false));
  auto josephIsotropic = busyFilter(smallFilter(true));
  standardIsotropic->updateIsotropic(H, Eigen::VectorXd::Zero(6), z, 0.05);
  josephIsotropic->updateIsotropic(H, Eigen::VectorXd::Zero(6), z, 0.05);
  EXPECT_EQ(standardIsotropic->mean(), josephIsotropic->mean());
  EXPECT_TRUE(standardIsotropic->covariance().isApprox(josephIsotropic->covariance(), 1e-9));
}

// A measurement of the current position alone moves every state value that
// is correlated with it: trail poses and landmarks too.
TEST(EkfUpdate, PositionMeasurementMovesCorrelatedStates) {
  auto ekf = busyFilter(smallFilter());
  const Eigen::VectorXd before = ekf->mean();
  const Eigen::MatrixXd H = Eigen::MatrixXd::Identity(3, 3);
  ekf->linearUpdate(before.head<3>() + Eigen::Vector3d(0.1, -0.1, 0.2), H, 1e-4 * S2 * H);
  const Eigen::VectorXd change = ekf->mean() - before;
  const int n = ekf->stateSize();
  for (const int i : {20, 27, 40, n - 1}) EXPECT_GT(std::abs(change(i)), 1e-4) << i;
}

TEST(EkfUpdate, IsotropicUpdateNormalisesEveryOrientation) {
  const odometry::Parameters &parameters = smallFilter();
  auto ekf = busyFilter(parameters);
  const Eigen::MatrixXd H = ekf_test::randomCovariance(40, 8).topRows(5);
  const Eigen::VectorXd predicted = ekf_test::randomVector(5, 9);
  const Eigen::VectorXd measured = ekf_test::randomVector(5, 10);
  const double sigma = 0.02;
  auto reference = busyFilter(parameters);
  reference->linearUpdate(measured - predicted + H * reference->mean().head(40), H,
                          sigma * sigma * S2 * Eigen::MatrixXd::Identity(5, 5));
  reference->normalizeQuaternions(false);
  ekf->updateIsotropic(H, predicted, measured, sigma);
  EXPECT_TRUE(ekf->mean().isApprox(reference->mean(), 1e-12));
  EXPECT_TRUE(ekf->covariance().isApprox(reference->covariance(), 1e-12));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(ekf->trailOrientation(k).norm(), 1.0, 1e-15);
}

// Rows as the visual update builds them: each track's rows reach the trail
// poses it was seen from, some also the time shift, the inertial velocity or
// a landmark; the rest of every row is zero, and a few values inside a block
// are zero too.
Eigen::MatrixXd visualStyleJacobian(const EKF &ekf, int rows, unsigned seed) {
  const odometry::EkfStateLayout &layout = ekf.stateIndex();
  const int n = ekf.stateSize();
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> pose(0, ekf.camPoseCount() - 1);
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, n);
  for (int row = 0; row < rows;) {
    const int observations = 2 + row % 5;
    const int trackRows = std::min(2 * observations, rows - row);
    auto block = H.middleRows(row, trackRows);
    for (int o = 0; o < observations; ++o) {
      const int k = pose(rng);
      for (int c = 0; c < 7; ++c) {
        for (int i = 0; i < trackRows; ++i) block(i, layout.posePositionIndex(k) + c) = normal(rng);
      }
    }
    if (row % 3 == 0) {
      for (int i = 0; i < trackRows; ++i) block(i, 3 + row % 3) = normal(rng);
    }
    if (row % 4 == 0) {
      for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < trackRows; ++i) block(i, n - 3 + c) = normal(rng);
      }
    }
    row += trackRows;
  }
  if (rows > 8) {
    H(7, layout.posePositionIndex(3) + 2) = 0;
    H(8, layout.posePositionIndex(3) + 2) = 0;
  }
  if (rows > 20) H.row(20).setZero();
  return H;
}

// Filters of the default trail with two landmark slots, in both covariance
// forms.
const odometry::Parameters &trailFilter(bool joseph) {
  static const auto make = [](bool josephForm) {
    odometry::Parameters parameters;
    parameters.odometry.landmarkSlots = 2;
    parameters.odometry.ekfUpdateSwitchA = josephForm;
    return parameters;
  };
  static const odometry::Parameters standard = make(false), josephForm = make(true);
  return joseph ? josephForm : standard;
}

// The result must be the dense textbook update within rounding, with a
// symmetric covariance, in both covariance forms.
TEST(EkfUpdate, SparseJacobianGivesTheDenseUpdate) {
  for (const bool joseph : {false, true}) {
    SCOPED_TRACE(joseph ? "Joseph form" : "standard form");
    auto ekf = busyFilter(trailFilter(joseph), 11);
    // Exactly symmetric, so that the update must keep it so.
    ekf->setCovariance(0.5 * (ekf->covariance() + ekf->covariance().transpose()));
    const odometry::EkfStateLayout &layout = ekf->stateIndex();
    const int rows = 60;
    const Eigen::MatrixXd H = visualStyleJacobian(*ekf, rows, 12);
    const Eigen::VectorXd predicted = ekf_test::randomVector(rows, 13) * 1e-2;
    const Eigen::VectorXd measured = ekf_test::randomVector(rows, 14) * 1e-2;
    const double sigma = 0.05;

    Eigen::VectorXd x = ekf->mean();
    Eigen::MatrixXd P = ekf->covariance();
    kalman(x, P, H, sigma * sigma * S2 * Eigen::MatrixXd::Identity(rows, rows),
           measured - predicted);
    // Only the orientations of the current pose and the trail are renormalised.
    normalizeOrientation(x);
    for (int k = 0; k < ekf->camPoseCount(); ++k) {
      x.segment<4>(layout.poseOrientationIndex(k)).normalize();
    }

    ekf->updateIsotropic(H, predicted, measured, sigma);
    EXPECT_TRUE(ekf->mean().isApprox(x, 1e-10));
    EXPECT_TRUE(ekf->covariance().isApprox(P, 1e-9));
    const Eigen::MatrixXd &updated = ekf->covariance();
    if (!joseph) {
      EXPECT_EQ(updated, updated.transpose());
    }
    EXPECT_LT((updated - updated.transpose()).norm(), 1e-12 * updated.norm());
  }
}

// An update after a gate reuses the gate's products only while H and the
// covariance are the ones the gate saw: the result is the dense textbook
// update of the covariance at the time of the update in every case. An
// indefinite covariance (no Cholesky factors of S) is updated as well.
TEST(EkfUpdate, UpdateAfterAGateGivesTheDenseUpdate) {
  const int rows = 40;
  const double sigma = 0.05;
  // The covariance changes after the gate through the setter or through the
  // filter's own operations (trail shift, conditioning, prediction).
  enum Step {
    SAME,
    COVARIANCE_CHANGED,
    TRAIL_AUGMENTED,
    CONDITIONED,
    PREDICTED,
    OTHER_JACOBIAN,
    INDEFINITE
  };
  for (const bool joseph : {false, true}) {
    for (const Step step : {SAME, COVARIANCE_CHANGED, TRAIL_AUGMENTED, CONDITIONED, PREDICTED,
                            OTHER_JACOBIAN, INDEFINITE}) {
      SCOPED_TRACE(testing::Message() << joseph << " " << step);
      auto ekf = busyFilter(trailFilter(joseph), 31);
      // A running clock and a full trail, for the filter's own operations.
      ekf->setTime(1.0);
      for (int k = 0; k < ekf->camPoseCount(); ++k) ekf->augmentTrail(-1);
      const int n = ekf->stateSize();
      Eigen::MatrixXd start = ekf->covariance();
      start = 0.5 * (start + start.transpose()).eval();
      // Far from positive definite: so is S, which takes the pivoted LDLT.
      if (step == INDEFINITE)
        start -= 2 * start.diagonal().maxCoeff() * Eigen::MatrixXd::Identity(n, n);
      ekf->setCovariance(start);
      const Eigen::MatrixXd gated = visualStyleJacobian(*ekf, rows, 32);
      const Eigen::MatrixXd H =
          step == OTHER_JACOBIAN ? visualStyleJacobian(*ekf, rows, 33) : gated;
      const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(rows);
      const Eigen::VectorXd measured = ekf_test::randomVector(rows, 34) * 1e-3;
      ekf->outlierTestIsotropic(gated, predicted, measured, 2 * sigma, -1);
      if (step == COVARIANCE_CHANGED) ekf->setCovariance(0.5 * start);
      if (step == TRAIL_AUGMENTED) ekf->augmentTrail(-1);
      if (step == CONDITIONED) ekf->conditionOnLastPose();
      if (step == PREDICTED) {
        double t = 0;
        ASSERT_TRUE(ekf->currentTime(t));
        ekf->predict(t + 0.005, Eigen::Vector3d(0.1, -0.2, 0.05), Eigen::Vector3d(0.2, 0.1, 9.7));
      }

      Eigen::VectorXd x = ekf->mean();
      Eigen::MatrixXd P = ekf->covariance();
      kalman(x, P, H, sigma * sigma * S2 * Eigen::MatrixXd::Identity(rows, rows), measured);
      normalizeOrientation(x);
      for (int k = 0; k < ekf->camPoseCount(); ++k) {
        x.segment<4>(ekf->stateIndex().poseOrientationIndex(k)).normalize();
      }
      ekf->updateIsotropic(H, predicted, measured, sigma);
      EXPECT_TRUE(ekf->mean().isApprox(x, 1e-9));
      EXPECT_TRUE(ekf->covariance().isApprox(P, 1e-8));
      if (!joseph) {
        EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose());
      }
    }
  }
}

// The gate on the same kind of sparse rows decides as the dense Mahalanobis
// distance does, just below and just above the threshold, for one track's
// rows and for many tracks' rows at once.
TEST(EkfUpdate, SparseJacobianGatesAsTheDenseDistance) {
  auto ekf = busyFilter(trailFilter(false), 21);
  const double sigma = 0.05;
  for (const int rows : {6, 14, 60}) {
    SCOPED_TRACE(rows);
    const Eigen::MatrixXd H = visualStyleJacobian(*ekf, rows, 22 + rows);
    const Eigen::VectorXd residual = ekf_test::randomVector(rows, 23);
    const Eigen::MatrixXd S = H * ekf->covariance() * H.transpose() +
                              sigma * sigma * S2 * Eigen::MatrixXd::Identity(rows, rows);
    const double distance = S2 * residual.dot(S.ldlt().solve(residual));
    const double threshold = util::chiSquared95At(static_cast<std::size_t>(rows));
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(rows);
    for (const double factor : {1 - 1e-6, 1 + 1e-6}) {
      const Eigen::VectorXd measured = std::sqrt(factor * threshold / distance) * residual;
      EXPECT_EQ(ekf->outlierTestIsotropic(H, predicted, measured, sigma, -1), factor < 1 ? 0 : 3)
          << factor;
    }
  }
}

TEST(EkfUpdate, ZeroOrientationIsNotNormalised) {
  auto ekf = busyFilter(smallFilter());
  Eigen::VectorXd x = ekf->mean();
  x.segment<4>(6).setZero();
  ekf->setMean(x);
  Eigen::MatrixXd P = Eigen::MatrixXd::Identity(ekf->stateSize(), ekf->stateSize());
  ekf->setCovariance(P);
  const Eigen::MatrixXd H = Eigen::MatrixXd::Identity(3, 3);
  ekf->linearUpdate(Eigen::Vector3d(1, 2, 3), H, H);
  EXPECT_EQ(ekf->orientation(), Eigen::Vector4d::Zero());
  EXPECT_TRUE(ekf->mean().allFinite());
}

// The isotropic gate: 2 for an RMS residual over the limit, 3 for a failed
// chi-square test, 0 otherwise; a negative limit or deviation switches its
// test off. It changes neither mean nor covariance.
TEST(EkfUpdate, IsotropicGate) {
  auto ekf = busyFilter(smallFilter());
  const Eigen::MatrixXd H = Eigen::MatrixXd::Identity(2, 2);
  const double variance = ekf->covariance()(0, 0);  // of state 0
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(2);
  struct Case {
    Eigen::Vector2d measured;
    double sigma, limit;
    int expected;
  };
  const Eigen::Vector2d small(1e-4, -1e-4), large(10, 10);
  const std::vector<Case> cases = {
      {small, 0.01, 0.5, 0},  {large, 0.01, 0.5, 2},
      {large, 0.01, -1, 3},   {large, -1, 0.5, 2},
      {large, -1, -1, 0},     {small, 0.01, -1, 0},
      {large, 0.01, 20.0, 3}, {Eigen::Vector2d(NAN, 0), 0.01, 0.5, 2},
  };
  const Eigen::VectorXd mean = ekf->mean();
  const Eigen::MatrixXd P = ekf->covariance();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.measured.transpose() << " " << c.sigma << " " << c.limit);
    EXPECT_EQ(ekf->outlierTestIsotropic(H, zero, c.measured, c.sigma, c.limit), c.expected);
  }
  EXPECT_EQ(ekf->mean(), mean);
  EXPECT_EQ(ekf->covariance(), P);

  // One row of state 0: the distance is s2 e^2 / (P00 + sigma^2 s2) against 3.84.
  const Eigen::MatrixXd H1 = Eigen::MatrixXd::Identity(1, 1);
  const double sigma = 0.01;
  const double edge = std::sqrt(3.841458820694124 * (variance + sigma * sigma * S2) / S2);
  EXPECT_EQ(ekf->outlierTestIsotropic(H1, Eigen::VectorXd::Zero(1),
                                      Eigen::VectorXd::Constant(1, 0.999 * edge), sigma, -1),
            0);
  EXPECT_EQ(ekf->outlierTestIsotropic(H1, Eigen::VectorXd::Zero(1),
                                      Eigen::VectorXd::Constant(1, 1.001 * edge), sigma, -1),
            3);

  const Eigen::MatrixXd tall = Eigen::MatrixXd::Zero(201, 3);
  EXPECT_THROW(ekf->outlierTestIsotropic(tall, Eigen::VectorXd::Zero(201),
                                         Eigen::VectorXd::Zero(201), 0.01, -1),
               std::out_of_range);
}

TEST(EkfUpdate, WrongShapesAreErrors) {
  auto ekf = busyFilter(smallFilter());
  const int n = ekf->stateSize();
  const Eigen::MatrixXd H = Eigen::MatrixXd::Identity(3, 3);
  const Eigen::VectorXd z = Eigen::VectorXd::Zero(3);
  const std::vector<std::function<void()>> calls = {
      [&] { ekf->linearUpdate(Eigen::VectorXd::Zero(2), H, H); },
      [&] { ekf->linearUpdate(z, H, Eigen::MatrixXd::Identity(2, 2)); },
      [&] { ekf->linearUpdate(z, Eigen::MatrixXd::Zero(3, n + 1), H); },
      [&] { ekf->residualUpdate(z, H, Eigen::MatrixXd::Identity(3, 2)); },
      [&] { ekf->updateIsotropic(H, z, Eigen::VectorXd::Zero(4), 0.1); },
      [&] { ekf->outlierTestIsotropic(H, Eigen::VectorXd::Zero(4), z, 0.1, 1); },
  };
  for (const auto &call : calls) {
    EXPECT_THAT(quorvex_test::errorOf(call), testing::StartsWith("Quorvex error: "));
  }

  // No rows: nothing to do.
  const Eigen::VectorXd mean = ekf->mean();
  const Eigen::MatrixXd P = ekf->covariance();
  const Eigen::MatrixXd none(0, 5);
  ekf->linearUpdate(Eigen::VectorXd(), none, Eigen::MatrixXd(0, 0));
  ekf->residualUpdate(Eigen::VectorXd(), none, Eigen::MatrixXd(0, 0));
  ekf->updateIsotropic(none, Eigen::VectorXd(), Eigen::VectorXd(), 0.1);
  EXPECT_EQ(ekf->outlierTestIsotropic(none, Eigen::VectorXd(), Eigen::VectorXd(), 0.1, 1), 0);
  EXPECT_EQ(ekf->mean(), mean);
  EXPECT_EQ(ekf->covariance(), P);
}

// A variance that is not positive and finite, or a measurement that is not
// finite, is refused with a warning and leaves the filter as it was, so the
// covariance stays positive semi-definite.
TEST(EkfUpdate, InvalidVariancesAndMeasurementsAreRefused) {
  auto ekf = busyFilter(smallFilter());
  ekf->setTime(0.0);
  const Eigen::VectorXd mean = ekf->mean();
  const Eigen::MatrixXd P = ekf->covariance();
  const Eigen::Matrix3d I3 = Eigen::Matrix3d::Identity();
  const Eigen::MatrixXd H = Eigen::MatrixXd::Identity(3, 3);
  const Eigen::Vector3d p(1, 2, 3);
  const double nan = std::nan("");
  const std::vector<std::pair<const char *, std::function<void()>>> calls = {
      {"linearUpdate", [&] { ekf->linearUpdate(p, H, 0 * H); }},
      {"linearUpdate", [&] { ekf->linearUpdate(p, H, -H); }},
      {"linearUpdate", [&] { ekf->linearUpdate(Eigen::Vector3d(nan, 0, 0), H, H); }},
      {"residualUpdate", [&] { ekf->residualUpdate(p, H, nan * H); }},
      {"updateIsotropic", [&] { ekf->updateIsotropic(H, p, p, 0); }},
      {"updateIsotropic", [&] { ekf->updateIsotropic(H, p, p, -0.1); }},
      {"positionUpdate", [&] { ekf->positionUpdate(p, 0 * I3, -1); }},
      {"positionUpdate",
       [&] {
         ekf->positionUpdate(p, (Eigen::Matrix3d() << 1, 2, 0, 2, 1, 0, 0, 0, 1).finished(), 0);
       }},
      {"positionUpdate", [&] { ekf->positionUpdate(Eigen::Vector3d(INFINITY, 0, 0), I3, 0); }},
      {"isotropicPositionUpdate", [&] { ekf->isotropicPositionUpdate(p, 0, 1); }},
      {"isotropicPositionUpdate", [&] { ekf->isotropicPositionUpdate(p, -1, -1); }},
      {"isotropicPositionUpdate", [&] { ekf->isotropicPositionUpdate(p, nan, -1); }},
      {"horizontalPositionUpdate",
       [&] { ekf->horizontalPositionUpdate(p, Eigen::Matrix2d::Zero(), -1); }},
      {"altitudeUpdate", [&] { ekf->altitudeUpdate(1.0f, 0, -1); }},
      {"altitudeUpdate", [&] { ekf->altitudeUpdate(NAN, 0.1, -1); }},
      {"orientationUpdate", [&] { ekf->orientationUpdate(Eigen::Vector4d(1, 0, 0, 0), 0, -1); }},
      {"velocityUpdate", [&] { ekf->velocityUpdate(p, INFINITY * I3); }},
      {"zeroVelocityUpdate", [&] { ekf->zeroVelocityUpdate(0); }},
      {"verticalVelocityUpdate", [&] { ekf->verticalVelocityUpdate(1.0f, -2); }},
      {"gyroscopeBiasUpdate", [&] { ekf->gyroscopeBiasUpdate(p, -1e-6); }},
      {"speedUpdate", [&] { ekf->speedUpdate(1, 0); }},
      {"horizontalSpeedUpdate", [&] { ekf->horizontalSpeedUpdate(nan, 1); }},
      {"headingUpdateForAxis",
       [&] { ekf->headingUpdateForAxis(10, Eigen::Vector3d(0, 1, 0), 0, -1, -1, false); }},
      {"headingUpdateForAxis",
       [&] { ekf->headingUpdateForAxis(nan, Eigen::Vector3d(0, 1, 0), 1e-3, -1, -1, false); }},
      {"poseListUpdate", [&] { ekf->poseListUpdate({EKF::PoseRecord{}}, 0, true); }},
      {"posePairsUpdate",
       [&] {
         ekf->posePairsUpdate({EKF::PoseRecord{}, EKF::PoseRecord{p, {1, 0, 0, 0}, 0}}, -1, true);
       }},
  };
  for (const auto &[operation, call] : calls) {
    SCOPED_TRACE(operation);
    testing::internal::CaptureStderr();
    call();
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_THAT(warning, testing::StartsWith(std::string("Quorvex WARN: ") + operation + ": "))
        << warning;
    EXPECT_EQ(ekf->mean(), mean);
    EXPECT_EQ(ekf->covariance(), P);
  }
  // The refused zero-velocity update did not stop the early prior.
  ekf->earlyVelocityPrior();
  EXPECT_NE(ekf->mean(), mean);
}

}  // namespace
}  // namespace ekf_update_test
