/*
 * Tests the measurement updates of the filter by running a named update on one filter and a
 * hand-built equivalent on an identically seeded twin, then comparing mean and covariance. The
 * equivalent is often linearUpdate or residualUpdate with an explicit H and noise, so state
 * columns are written out as numbers: position 0, velocity 3, orientation 6, gyroscope bias 10,
 * trail pose k at 20 + 7k. Named updates take plain variances or deviations, while the generic
 * ones take noise already multiplied by S2. Cases that must leave the estimate alone compare the
 * mean exactly with a copy taken beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ekf_test_support.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_implementation.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::EKF;

// Factor between plain variances and the covariance inside the filter: 500 squared is 250000, so a
// variance of 1e-3 becomes 250 in setCovariance or in the R of linearUpdate and residualUpdate.
const double S2 = 500.0 * 500.0;

odometry::Parameters defaults() {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 4;
  return parameters;
}

// Random but reproducible state: the same seed gives the same mean and covariance, so two calls
// yield twins and a third can stand for the state before an update. The parameters must outlive
// the returned filter.
std::unique_ptr<EKF> busyFilter(const odometry::Parameters &parameters, unsigned seed = 1) {
  auto ekf = EKF::create(parameters);
  Eigen::VectorXd x = ekf_test::randomVector(ekf->stateSize(), seed);
  const auto &layout = ekf->stateIndex();
  // Index -1 is the current pose, 0 onwards the trail. Random blocks have arbitrary length, while
  // the orientation updates and the rotation model below work on unit quaternions.
  for (int k = -1; k < ekf->camPoseCount(); ++k) {
    x.segment<4>(layout.poseOrientationIndex(k)).normalize();
  }
  ekf->setMean(x);
  ekf->setCovariance(ekf_test::randomCovariance(ekf->stateSize(), seed + 1, 1e-3 * S2));
  return ekf;
}

// isApprox scales the tolerance by the norm of the whole vector or matrix, so an error in a small
// entry can hide behind large ones.
void expectSameState(const EKF &a, const EKF &b, double tolerance) {
  EXPECT_TRUE(a.mean().isApprox(b.mean(), tolerance));
  EXPECT_TRUE(a.covariance().isApprox(b.covariance(), tolerance));
}

// H of `rows` rows and column + rows columns with the identity from `column`.
Eigen::MatrixXd selection(int rows, int column) {
  // H may be narrower than the state; the columns left out count as zero. selection(3, 34) is 3 by
  // 37 with ones in columns 34 to 36.
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, column + rows);
  H.rightCols(rows).setIdentity();
  return H;
}

// Every single-quantity update against the generic linear update with the H,
// z and R it is made of.
TEST(EkfMeasurements, UpdatesAreLinearUpdatesOfTheirBlock) {
  const odometry::Parameters parameters = defaults();
  struct Case {
    const char *name;
    std::function<void(EKF &)> specific;
    std::function<void(EKF &)> generic;
  };
  const Eigen::Vector3d p(0.3, -0.2, 1.5);
  const Eigen::Matrix3d C = ekf_test::randomCovariance(3, 9, 1e-4);
  const Eigen::Matrix2d C2 = C.topLeftCorner<2, 2>();
  // The lambdas capture p, C and C2 by reference, so those have to stay in scope for as long as
  // the cases run.
  const std::vector<Case> cases = {
      {"position of trail pose 2", [&](EKF &e) { e.positionUpdate(p, C, 2); },
       [&](EKF &e) {
         // N = 20: trail pose 2 starts at column 34.
         e.linearUpdate(p, selection(3, 34), S2 * C);
         e.symmetrizeCovariance();
       }},
      {"current position", [&](EKF &e) { e.positionUpdate(p, C, -1); },
       [&](EKF &e) {
         e.linearUpdate(p, selection(3, 0), S2 * C);
         e.symmetrizeCovariance();
       }},
      {"horizontal position", [&](EKF &e) { e.horizontalPositionUpdate(p, C2, 1); },
       [&](EKF &e) {
         // Trail pose 1 starts at 20 + 7 = 27, and two rows pick its x and y. Its z changes only
         // through correlations.
         e.linearUpdate(p.head<2>(), selection(2, 27), S2 * C2);
         e.symmetrizeCovariance();
       }},
      {"altitude in single precision", [&](EKF &e) { e.altitudeUpdate(123.456789f, 0.5, 0); },
       [&](EKF &e) {
         // Column 22 is z of trail pose 0. The float is widened rather than the decimal literal
         // used, because near 123 the two can differ by up to about 4e-6. The argument 0.5 is a
         // deviation, hence the variance 0.25.
         e.linearUpdate(Eigen::VectorXd::Constant(1, static_cast<double>(123.456789f)),
                        selection(1, 22), Eigen::MatrixXd::Constant(1, 1, 0.25 * S2));
         e.symmetrizeCovariance();
       }},
      {"velocity", [&](EKF &e) { e.velocityUpdate(p, C); },
       [&](EKF &e) { e.linearUpdate(p, selection(3, 3), S2 * C); }},
      {"vertical velocity", [&](EKF &e) { e.verticalVelocityUpdate(-0.75f, 0.1); },
       [&](EKF &e) {
         // Column 5 is the vertical velocity. -0.75 is exact in single precision and needs no
         // cast, and the deviation 0.1 becomes the variance 0.01.
         e.linearUpdate(Eigen::VectorXd::Constant(1, -0.75), selection(1, 5),
                        Eigen::MatrixXd::Constant(1, 1, 0.01 * S2));
         e.symmetrizeCovariance();
       }},
      {"gyroscope bias", [&](EKF &e) { e.gyroscopeBiasUpdate(p, 1e-6); },
       [&](EKF &e) {
         // Unlike the altitude and vertical velocity updates, this one takes a variance, so 1e-6
         // is scaled by S2 without squaring.
         e.linearUpdate(p, selection(3, 10), 1e-6 * S2 * Eigen::MatrixXd::Identity(3, 3));
       }},
      {"zero velocity", [&](EKF &e) { e.zeroVelocityUpdate(1e-7); },
       [&](EKF &e) {
         e.linearUpdate(Eigen::VectorXd::Zero(3), selection(3, 3),
                        1e-7 * S2 * Eigen::MatrixXd::Identity(3, 3));
       }},
      {"orientation of trail pose 1",
       [&](EKF &e) {
         // The offset keeps the measurement on the same side as the estimate: for a unit q the dot
         // product is at least 1 - 0.02 = 0.98. No sign flip occurs, so the generic side can use
         // the same vector as it is.
         e.orientationUpdate(e.trailOrientation(1) + Eigen::Vector4d::Constant(0.01), 1e-4, 1);
       },
       [&](EKF &e) {
         e.linearUpdate(e.trailOrientation(1) + Eigen::Vector4d::Constant(0.01), selection(4, 30),
                        1e-4 * S2 * Eigen::MatrixXd::Identity(4, 4));
         // linearUpdate leaves the quaternions off unit length, so this step is needed to match
         // orientationUpdate. The position and velocity cases have no such call: there the
         // correlated quaternions are expected to stay as the linear update left them.
         e.normalizeQuaternions(false);
         e.symmetrizeCovariance();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto a = busyFilter(parameters);
    auto b = busyFilter(parameters);
    c.specific(*a);
    c.generic(*b);
    expectSameState(*a, *b, 1e-12);
    // Guards against a vacuous pass: two updates that both did nothing would also agree.
    EXPECT_NE(a->mean(), busyFilter(parameters)->mean());
  }

  // The isotropic position update is the full one with v I.
  auto a = busyFilter(parameters);
  auto b = busyFilter(parameters);
  // The comparison is exact, so the isotropic form has to reach the same rounding as the full one,
  // not just the same formula.
  a->isotropicPositionUpdate(p, 2e-4, 3);
  b->positionUpdate(p, 2e-4 * Eigen::Matrix3d::Identity(), 3);
  EXPECT_EQ(a->mean(), b->mean());
  EXPECT_EQ(a->covariance(), b->covariance());
}

// q and -q are one orientation: either sign gives the same update.
TEST(EkfMeasurements, OrientationSignDoesNotMatter) {
  const odometry::Parameters parameters = defaults();
  for (const int k : {-1, 2}) {
    auto a = busyFilter(parameters);
    auto b = busyFilter(parameters);
    // A slightly turned estimate gives a nonzero innovation. Used with its raw sign, -q would lie
    // almost 2 away from the estimate, so the sign has to be settled before the innovation is
    // formed. Negation is exact, which permits the exact comparisons.
    const Eigen::Vector4d q =
        (a->trailOrientation(k) + Eigen::Vector4d(0.05, -0.02, 0, 0.03)).normalized();
    a->orientationUpdate(q, 1e-3, k);
    b->orientationUpdate(-q, 1e-3, k);
    EXPECT_EQ(a->mean(), b->mean());
    EXPECT_EQ(a->covariance(), b->covariance());
  }
}

// Covers the three situations of a speed measurement: no velocity direction to linearise along, a
// speed that agrees with the estimate, and a real correction for both the full and the horizontal
// speed.
TEST(EkfMeasurements, SpeedUpdates) {
  odometry::Parameters parameters = defaults();
  auto ekf = busyFilter(parameters);
  Eigen::VectorXd x = ekf->mean();
  // No direction at zero velocity: no update.
  x.segment<3>(3).setZero();
  ekf->setMean(x);
  ekf->speedUpdate(2.0, 0.01);
  ekf->horizontalSpeedUpdate(2.0, 0.01);
  EXPECT_EQ(ekf->mean(), x);

  // At the measured speed the innovation is zero, but the covariance shrinks.
  x.segment<3>(3) << 3, 4, 0;
  ekf->setMean(x);
  // The velocity (3, 4, 0) has length 5, equal to the speed measured next, so only the covariance
  // may react.
  const Eigen::MatrixXd P = ekf->covariance();
  ekf->speedUpdate(5.0, 0.01);
  EXPECT_TRUE(ekf->mean().isApprox(x, 1e-15));
  EXPECT_LT(ekf->covariance().trace(), P.trace());

  // Otherwise the scalar update along the velocity direction.
  for (const int width : {3, 2}) {
    SCOPED_TRACE(width);
    // The length is 3, so a speed of 2.5 gives the innovation -0.5. Horizontally the length is
    // sqrt(5), about 2.236, and the innovation about 0.264, so the two widths correct in opposite
    // directions.
    x.segment<3>(3) << 1, -2, 2;
    auto a = busyFilter(parameters);
    auto b = busyFilter(parameters);
    a->setMean(x);
    b->setMean(x);
    if (width == 3) {
      a->speedUpdate(2.5, 0.04);
    } else {
      a->horizontalSpeedUpdate(2.5, 0.04);
    }
    const Eigen::VectorXd u = x.segment(3, width);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, 3 + width);
    // The derivative of the speed with respect to velocity is the unit vector along it, placed in
    // columns 3 to 5, or 3 and 4 for the horizontal speed.
    H.rightCols(width) = u.transpose() / u.norm();
    b->residualUpdate(Eigen::VectorXd::Constant(1, 2.5 - u.norm()), H,
                      Eigen::MatrixXd::Constant(1, 1, 0.04 * S2));
    expectSameState(*a, *b, 1e-12);
  }
}

// The prior applies at most every interval during the first seconds, with a
// variance growing from its start value, and never after a zero-velocity
// update.
TEST(EkfMeasurements, EarlyVelocityPrior) {
  odometry::Parameters parameters = defaults();
  auto ekf = busyFilter(parameters);
  ekf->setTime(0.0);
  const std::vector<std::pair<double, bool>> steps = {
      {0.0, true}, {0.05, false}, {0.1, true}, {0.15, false}, {2.5, false}};
  for (const auto &[t, applies] : steps) {
    SCOPED_TRACE(t);
    // Prediction comes first, and the reference copies its result, so the prior is the only step
    // in which the two filters can differ.
    ekf->predict(t, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
    auto reference = EKF::create(parameters);
    reference->setMean(ekf->mean());
    reference->setCovariance(ekf->covariance());
    const double elapsed = t;
    // The clock started at 0, so t is the elapsed time. At t = 0.1 the variance is 1e-4 *
    // exp(0.05), about 1.051e-4; velocityUpdate applies S2 itself.
    reference->velocityUpdate(Eigen::Vector3d::Zero(),
                              1e-4 * std::exp(2 * elapsed / 4.0) * Eigen::Matrix3d::Identity());
    const Eigen::VectorXd before = ekf->mean();
    ekf->earlyVelocityPrior();
    if (applies) {
      expectSameState(*ekf, *reference, 1e-12);
    } else {
      // At 0.05 and 0.15 too little time has passed since the last application. At 2.5 the gap is
      // 2.4 seconds, so there the end of the early period is what blocks the prior.
      EXPECT_EQ(ekf->mean(), before);
    }
  }
  auto fresh = busyFilter(parameters);
  fresh->setTime(0.0);
  // Time 0 is where the first step above did apply the prior, so only the zero-velocity update can
  // be what suppresses it here.
  fresh->zeroVelocityUpdate(1e-2);
  const Eigen::VectorXd before = fresh->mean();
  fresh->earlyVelocityPrior();
  EXPECT_EQ(fresh->mean(), before);
}

// At rest with the IMU level, unit accelerometer transform and no bias the
// reading is gravity: zero innovation. Otherwise the update is the residual
// update of the model BAA - BAT a - R(q) g with its Jacobian by finite
// differences (standard form, no renormalisation).
TEST(EkfMeasurements, StationaryAccelerometerUpdate) {
  for (const bool transform : {true, false}) {
    SCOPED_TRACE(transform);
    odometry::Parameters parameters = defaults();
    // A deviation of 0 takes the transform out of the estimated state; the model below then uses
    // the raw reading and H ends after the accelerometer bias, at column 15.
    if (!transform) parameters.odometry.initialAccelerometerTransformStd = 0;
    // The Joseph form does not apply to this update.
    odometry::Parameters josephParameters = parameters;
    josephParameters.odometry.ekfUpdateSwitchA = true;
    auto level = EKF::create(josephParameters);
    level->setCovariance(ekf_test::randomCovariance(level->stateSize(), 3, 1e-3 * S2));
    const Eigen::VectorXd mean = level->mean();
    // The method is reached through the implementation class. A reference dynamic_cast throws
    // std::bad_cast if create returns another type, which fails the test instead of dereferencing
    // null.
    dynamic_cast<odometry::EKFImplementation &>(*level).stationaryAccelerometerUpdate(
        Eigen::Vector3d(0, 0, 9.819), 1e-7);
    EXPECT_EQ(level->mean(), mean);

    // Only this filter has the Joseph switch set, so its agreement with b also shows that the
    // switch has no effect on this update.
    auto a = busyFilter(josephParameters);
    auto b = busyFilter(parameters);
    const Eigen::Vector3d reading(0.3, -0.4, 9.7);
    const auto &layout = a->stateIndex();
    const int bat = layout.index(odometry::EkfVariable::BAT);
    const int columns = transform ? bat + 3 : 16;
    // The explicit return type forces evaluation; a deduced one would be an Eigen expression
    // referring to temporaries that are gone on return. For the level filter the model gives
    // -9.819 + 9.819 = 0.
    auto model = [&](const Eigen::VectorXd &x) -> Eigen::Vector3d {
      const Eigen::Vector3d force =
          transform ? Eigen::Vector3d(x.segment<3>(bat).cwiseProduct(reading)) : reading;
      return x.segment<3>(13) - force -
             odometry::quaternionToRotationMatrix(Eigen::Vector4d(x.segment<4>(6))) *
                 Eigen::Vector3d(0, 0, -9.819);
    };
    const Eigen::VectorXd x = a->mean();
    Eigen::MatrixXd H(3, columns);
    // Central differences over the raw state, quaternion entries included and not renormalised.
    // Rounding near 1e-15 divided by 2e-6 leaves errors around 1e-9, hence the tolerance 1e-8
    // below instead of 1e-12.
    for (int j = 0; j < columns; ++j) {
      Eigen::VectorXd plus = x, minus = x;
      plus(j) += 1e-6;
      minus(j) -= 1e-6;
      H.col(j) = (model(plus) - model(minus)) / 2e-6;
    }
    dynamic_cast<odometry::EKFImplementation &>(*a).stationaryAccelerometerUpdate(reading, 1e-4);
    // The model should be zero at rest, so the innovation is minus its value. x was copied before
    // a was updated.
    b->residualUpdate(-model(x), H, 1e-4 * S2 * Eigen::MatrixXd::Identity(3, 3));
    EXPECT_TRUE(a->covariance().isApprox(b->covariance(), 1e-8));
    // The residual update renormalises the orientation; this one does not.
    Eigen::VectorXd aMean = a->mean();
    aMean.segment<4>(6).normalize();
    EXPECT_TRUE(aMean.isApprox(b->mean(), 1e-8));
    // Shows that the normalisation of aMean above had something to do, so the missing
    // renormalisation is really observed.
    EXPECT_GT(std::abs(a->orientation().norm() - 1), 1e-9);
  }
}

// Heading in compass degrees (clockwise from north, world +y) of an IMU
// axis: the innovation is the measured minus the predicted horizontal
// direction, with almost no weight along the measured heading.
TEST(EkfMeasurements, HeadingOfAnAxis) {
  odometry::Parameters parameters = defaults();
  struct Case {
    const char *name;
    Eigen::Vector3d axis;
    double heading;
    bool updates;
    Eigen::Vector2d innovation;
  };
  const std::vector<Case> cases = {
      {"north axis, north", {0, 1, 0}, 0, true, {0, 0}},
      {"east axis, north", {1, 0, 0}, 0, true, {-1, 1}},
      {"east axis, east", {2, 0, 0.5}, 90, true, {0, 0}},
      {"north axis, south", {0, 1, 0}, 180, false, {0, 0}},
      {"vertical axis", {0, 0, 1}, 0, false, {0, 0}},
      {"zero axis", {0, 0, 0}, 0, false, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto a = EKF::create(parameters);
    a->setCovariance(ekf_test::randomCovariance(a->stateSize(), 4, 1e-3 * S2));
    auto b = EKF::create(parameters);
    b->setCovariance(a->covariance());
    const Eigen::VectorXd mean = a->mean();
    // The fifth argument is the gate, and -1 turns it off, so a skipped update here comes from the
    // geometry alone.
    a->headingUpdateForAxis(c.heading, c.axis, 1e-3, -1, -1, false);
    if (!c.updates) {
      EXPECT_EQ(a->mean(), mean);
      continue;
    }
    Eigen::Vector2d direction;
    Eigen::MatrixXd H;
    // Without a horizontal direction, H and direction would be unusable, so a failure ends the
    // test here. The derivative lands in the orientation columns from 6.
    ASSERT_TRUE(odometry::horizontalDirection(c.axis, mean.segment<4>(6), direction, 6, &H, -1));
    // Compass degrees become an angle from world +x: heading 0 gives 90 degrees and the vector (0,
    // 1), heading 90 gives (1, 0).
    const double angle = M_PI / 2 - c.heading * M_PI / 180;
    const Eigen::Vector2d along(std::cos(angle), std::sin(angle));
    const Eigen::Vector2d across(-std::sin(angle), std::cos(angle));
    // isApprox is relative and practically never holds against a zero vector: cos(pi / 2) comes
    // out near 6e-17, not 0. The absolute test covers those cases.
    EXPECT_TRUE((along - direction).isApprox(c.innovation, 1e-12) ||
                (along - direction).norm() < 1e-12);
    // For heading 0 this is S2 * diag(1e-3, 1e5). With the east axis the innovation (-1, 1) then
    // acts through its x part, while the y part hardly counts.
    const Eigen::Matrix2d R =
        S2 * (1e5 * along * along.transpose() + 1e-3 * across * across.transpose());
    b->residualUpdate(along - direction, H, R);
    expectSameState(*a, *b, 1e-12);
  }
}

TEST(EkfMeasurements, HeadingGateAndForwardAxis) {
  odometry::Parameters parameters = defaults();
  parameters.imuForward = Eigen::Vector3d(1, 0, 0);
  auto ekf = EKF::create(parameters);
  ekf->setCovariance(1e-6 * S2 * Eigen::MatrixXd::Identity(ekf->stateSize(), ekf->stateSize()));
  const Eigen::VectorXd mean = ekf->mean();
  // East axis measured 60 degrees off: far outside a tight covariance.
  ekf->headingUpdateForAxis(30, Eigen::Vector3d(1, 0, 0), 1e-6, -1, 1.0, false);
  EXPECT_EQ(ekf->mean(), mean);
  ekf->headingUpdateForAxis(30, Eigen::Vector3d(1, 0, 0), 1e-6, -1, -1, false);
  EXPECT_NE(ekf->mean(), mean);

  // The forward axis of the calibration, through single precision.
  auto a = EKF::create(parameters);
  auto b = EKF::create(parameters);
  // The other side widens the same float, since 80.3 has no exact single-precision value and the
  // means are compared exactly.
  a->headingUpdate(80.3f, 1e-2, -1);
  b->headingUpdateForAxis(static_cast<double>(80.3f), Eigen::Vector3d(1, 0, 0), 1e-2, -1, -1,
                          false);
  EXPECT_EQ(a->mean(), b->mean());
  EXPECT_NE(a->mean(), mean);
}

// The magnetometer heading corrects the magnetometer bias when it is part of
// the state; otherwise it uses the fixed bias and touches only the
// orientation columns.
TEST(EkfMeasurements, MagnetometerHeading) {
  for (const bool biasInState : {true, false}) {
    SCOPED_TRACE(biasInState);
    odometry::Parameters parameters = defaults();
    // As the assertions below show, this value is what magnetometerBias() starts from, and a
    // deviation of 0 keeps it constant.
    parameters.odometry.initialAccelerometerMisalignment = {0.1, 0.2, 0.0};
    parameters.odometry.initialAccelerometerMisalignmentStd = biasInState ? 0.05 : 0;
    auto a = EKF::create(parameters);
    auto b = EKF::create(parameters);
    const Eigen::Vector3d reading(0.6, 0.9, -0.4);
    a->magnetometerUpdate(reading, 20.0, 1e-3, -1);
    // The bias is subtracted first, leaving the axis (0.5, 0.7, -0.4). Its compass heading is
    // about 35.5 degrees, so the measured 20 gives a real correction.
    b->headingUpdateForAxis(20.0, reading - Eigen::Vector3d(0.1, 0.2, 0), 1e-3, -1, -1,
                            biasInState);
    EXPECT_EQ(a->mean(), b->mean());
    if (biasInState) {
      EXPECT_NE(a->magnetometerBias(), Eigen::Vector3d(0.1, 0.2, 0));
    } else {
      EXPECT_EQ(a->magnetometerBias(), Eigen::Vector3d(0.1, 0.2, 0));
    }
  }
}

}  // namespace
