/*
 * Checks a pose spline made of a position spline and a rotation spline that share one time grid.
 * Poses, body twists and the rotation, gyro and accelerometer residuals are compared with formulas
 * built from the two member splines, and their Jacobians with central differences over knots,
 * calibration parameters and gravity. Further tests cover resizing, the knot increment that the
 * Jacobians refer to, and the errors raised when a query leaves the range or the two members no
 * longer agree in start time or knot count. The last test covers a free-standing pose logarithm.
 */
#include "calibcore/spline/se3_spline.hpp"

#include <gtest/gtest.h>

#include <string>

#include "calibcore/utils/sophus_utils.hpp"
#include "spline_fixtures.hpp"
#include "support/test_support.hpp"

namespace se3_spline_test {

namespace {

using calibcore::SE3d;
using calibcore::SO3d;
using calibcore_test::kSplineInterval;
using calibcore_test::kSplineStart;
using calibcore_test::PoseSpline;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// All nine entries are non-zero, so no parameter's contribution to the calibrated reading vanishes
// by accident. Eigen's comma initialiser needs exactly as many values as the vector has entries.
calibcore::CalibAccelBias<double> accelCalibration() {
  calibcore::CalibAccelBias<double> bias;
  bias.getParam() << 0.1, -0.2, 0.05, 0.01, -0.02, 0.03, 0.015, -0.005, 0.02;
  return bias;
}

// Twelve non-zero entries, one for each column of the 3x12 calibration Jacobian checked below.
calibcore::GyroBiasCalibration<double> gyroCalibration() {
  calibcore::GyroBiasCalibration<double> calib;
  calib.getParam() << 0.01, 0.02, -0.03, 0.01, 0.002, -0.003, 0.001, -0.02, 0.004, 0.005, 0.006,
      0.015;
  return calib;
}

// Central differences of f over the entries of a parameter vector; the
// residuals are linear in these, so a long step loses nothing.
template <typename Vector>
Eigen::MatrixXd numericParamJacobian(const Vector &param,
                                     const std::function<Eigen::VectorXd(const Vector &)> &f) {
  const double h = 1e-2;
  Eigen::MatrixXd jacobian;
  for (int k = 0; k < param.size(); ++k) {
    Vector plus = param, minus = param;
    plus[k] += h;
    minus[k] -= h;
    // The explicit vector type evaluates the difference here, while the two temporaries returned
    // by f still exist; with auto the expression would refer to them after their end.
    const Eigen::VectorXd column = (f(plus) - f(minus)) / (2 * h);
    // The residual's length is known only after the first evaluation, so the matrix is sized then.
    if (k == 0) jacobian.resize(column.size(), param.size());
    jacobian.col(k) = column;
  }
  return jacobian;
}

TEST(Se3Spline, PoseJacobianMatchesNumericBodyIncrements) {
  const PoseSpline spline = calibcore_test::wanderingSpline(10);
  for (int64_t t : calibcore_test::spreadTimes(spline, 13)) {
    SCOPED_TRACE(t);
    PoseSpline::PoseJacobianStruct J;
    const SE3d pose = spline.poseAt(t, &J);
    const SE3d plain = spline.poseAt(t);
    // Exact equality: asking for the Jacobian must not change the pose by even a rounding error.
    EXPECT_EQ(pose.matrix(), plain.matrix());
    EXPECT_EQ(pose.translation(), spline.getPosSpline().evaluate<0>(t));
    EXPECT_EQ(J.start_idx, std::size_t((t - kSplineStart) / kSplineInterval));
    for (int i = 0; i < 5; ++i) {
      // The body-frame increment of the pose: R^T dp, then the right rotation increment.
      const Eigen::MatrixXd numeric = calibcore_test::numericKnotJacobian(
          spline, J.start_idx + i, [&](const PoseSpline &s) -> Eigen::VectorXd {
            const SE3d moved = s.poseAt(t);
            Vector6d inc;
            // Both parts are measured against the unmoved pose and in its body frame, so they
            // vanish at zero step. Position comes first, in rows 0 to 2, and rotation in rows 3 to
            // 5.
            inc.head<3>() = pose.so3().inverse() * (moved.translation() - pose.translation());
            inc.tail<3>() = (pose.so3().inverse() * moved.so3()).log();
            return inc;
          });
      EXPECT_LT((J.knot_jacobians[i] - numeric).norm(), 1e-8) << i;
    }
  }
}

TEST(Se3Spline, BodyTwistIsTheTimeDerivativeOfThePose) {
  const PoseSpline spline = calibcore_test::wanderingSpline(9);
  const int64_t h = 1000;
  for (int64_t t : calibcore_test::spreadTimes(spline, 11)) {
    // Times closer than h to an end are skipped, since poseAt raises outside the range.
    if (t - h < spline.minTimeNs() || t + h > spline.maxTimeNs()) continue;
    SCOPED_TRACE(t);
    const Vector6d twist = spline.bodyTwist(t);
    // The relative pose over 2h, seen from the earlier one, divided by 2e-6 s. Having the inverse
    // on the left makes this the velocity in the body frame; the other order would give the one in
    // the world frame.
    const Vector6d numeric =
        (spline.poseAt(t - h).inverse() * spline.poseAt(t + h)).log() / (2 * h * 1e-9);
    EXPECT_LT((twist - numeric).norm(), 1e-6 * (1 + twist.norm()));
    // The twist holds the linear part first and the angular part last, and the latter must be the
    // rotation spline's own value bit for bit.
    EXPECT_EQ(Vector3d(twist.tail<3>()), spline.getSo3Spline().velocityBody(t));
  }
}

TEST(Se3Spline, RotationResidualAndItsJacobian) {
  const PoseSpline spline = calibcore_test::wanderingSpline(8);
  const SO3d measured = SO3d::exp(Vector3d(0.3, 2.0, -1.0));
  for (int64_t t : calibcore_test::spreadTimes(spline, 9)) {
    SCOPED_TRACE(t);
    PoseSpline::SO3JacobianStruct J;
    const Vector3d residual = spline.rotationResidual(t, measured, &J);
    // The residual is the logarithm of R(t) * measured^-1, an error seen in the fixed frame.
    // Comparing the matrices after exp avoids the logarithm's jump near half a turn.
    EXPECT_LT((SO3d::exp(residual).matrix() -
               (spline.getSo3Spline().evaluate(t) * measured.inverse()).matrix())
                  .norm(),
              1e-14);
    EXPECT_EQ(spline.rotationResidual(t, measured), residual);
    for (int i = 0; i < 5; ++i) {
      const Eigen::MatrixXd numeric = calibcore_test::numericKnotJacobian(
          spline, J.start_idx + i,
          [&](const PoseSpline &s) -> Eigen::VectorXd { return s.rotationResidual(t, measured); });
      // The numeric Jacobian has six columns per knot, three for position and three for rotation.
      // This residual has rotation blocks only, so they are compared with the last three columns.
      EXPECT_LT((J.knot_jacobians[i] - numeric.rightCols(3)).norm(), 1e-7) << i;
    }
  }
}

TEST(Se3Spline, GyroResidualAndItsJacobians) {
  const PoseSpline spline = calibcore_test::wanderingSpline(8);
  const calibcore::GyroBiasCalibration<double> calib = gyroCalibration();
  const Vector3d m(1.5, -0.7, 3.0);
  for (int64_t t : calibcore_test::spreadTimes(spline, 9)) {
    SCOPED_TRACE(t);
    PoseSpline::SO3JacobianStruct J;
    PoseSpline::Mat312 dCalib;
    const Vector3d residual = spline.gyroResidual(t, m, calib, &J, &dCalib);
    // The sign is spline minus measurement, with the calibration applied to the raw reading m and
    // not to the spline's velocity.
    EXPECT_LT((residual - (spline.getSo3Spline().velocityBody(t) - calib.getCalibrated(m))).norm(),
              1e-12);
    EXPECT_EQ(spline.gyroResidual(t, m, calib), residual);
    for (int i = 0; i < 5; ++i) {
      const Eigen::MatrixXd numeric = calibcore_test::numericKnotJacobian(
          spline, J.start_idx + i,
          [&](const PoseSpline &s) -> Eigen::VectorXd { return s.gyroResidual(t, m, calib); });
      // Angular velocity carries a factor of 1e9 / interval from the time derivative, which also
      // scales up the error of the differences; the bound is looser than for the rotation
      // residual.
      EXPECT_LT((J.knot_jacobians[i] - numeric.rightCols(3)).norm(), 1e-5) << i;
    }
    using Param = calibcore::GyroBiasCalibration<double>::VecN;
    const Eigen::MatrixXd numeric =
        numericParamJacobian<Param>(calib.getParam(), [&](const Param &p) -> Eigen::VectorXd {
          calibcore::GyroBiasCalibration<double> moved;
          // The whole parameter vector is replaced, so nothing of the default calibration remains
          // in the moved one.
          moved.getParam() = p;
          return spline.gyroResidual(t, m, moved);
        });
    EXPECT_LT((dCalib - numeric).norm(), 1e-8);
  }
}

TEST(Se3Spline, AccelResidualAndItsJacobians) {
  const PoseSpline spline = calibcore_test::wanderingSpline(8);
  const calibcore::CalibAccelBias<double> bias = accelCalibration();
  const Vector3d m(0.5, 9.0, -2.0), g(0.1, -0.2, -9.81);
  for (int64_t t : calibcore_test::spreadTimes(spline, 9)) {
    SCOPED_TRACE(t);
    PoseSpline::AccelPosSO3JacobianStruct J;
    PoseSpline::Mat39 dBias;
    Matrix3d dG;
    const Vector3d residual = spline.accelResidual(t, m, bias, g, &J, &dBias, &dG);
    // Gravity is added to the fixed-frame acceleration before both are turned into the body frame,
    // so a caller has to choose the sign of g to suit. The calibrated reading is subtracted last.
    const Vector3d expected =
        spline.getSo3Spline().evaluate(t).inverse() * (spline.getPosSpline().evaluate<2>(t) + g) -
        bias.getCalibrated(m);
    EXPECT_LT((residual - expected).norm(), 1e-9 * (1 + expected.norm()));
    EXPECT_EQ(J.start_idx, std::size_t((t - kSplineStart) / kSplineInterval));
    for (int i = 0; i < 5; ++i) {
      const Eigen::MatrixXd numeric = calibcore_test::numericKnotJacobian(
          spline, J.start_idx + i, [&](const PoseSpline &s) -> Eigen::VectorXd {
            // A struct local to the lambda receives this call's Jacobian, so the J under test is
            // not overwritten.
            PoseSpline::AccelPosSO3JacobianStruct unused;
            return s.accelResidual(t, m, bias, g, &unused);
          });
      // Central differences of a second derivative: about 1e-6 of error.
      EXPECT_LT((J.knot_jacobians[i] - numeric).norm(), 1e-5 * (1 + numeric.norm())) << i;
    }
    using Param = calibcore::CalibAccelBias<double>::VecN;
    const Eigen::MatrixXd numericBias =
        numericParamJacobian<Param>(bias.getParam(), [&](const Param &p) -> Eigen::VectorXd {
          calibcore::CalibAccelBias<double> moved;
          moved.getParam() = p;
          // Only the calibration differs between these calls. The knots stay fixed, so the knot
          // Jacobian is not requested.
          return spline.accelResidual(t, m, moved, g, nullptr);
        });
    EXPECT_LT((dBias - numericBias).norm(), 1e-8);
    const Eigen::MatrixXd numericG =
        numericParamJacobian<Vector3d>(g, [&](const Vector3d &gravity) -> Eigen::VectorXd {
          return spline.accelResidual(t, m, bias, gravity, nullptr);
        });
    EXPECT_LT((dG - numericG).norm(), 1e-8);
  }
}

// Identity rotations, constant acceleration a, an identity calibration:
// residual a + g - m, and the gravity Jacobian is the identity.
TEST(Se3Spline, AccelResidualOfAnUnrotatedConstantAcceleration) {
  PoseSpline spline(kSplineInterval, kSplineStart);
  spline.fillKnots(SE3d(), 8);
  const Vector3d a(0.2, -0.1, 0.05);
  // Only the positions are overwritten; the rotations stay at the identity that fillKnots set.
  // Squares times a have the constant second difference 2a.
  for (int i = 0; i < 8; ++i) spline.getKnotPos(i) = double(i * i) * a;
  // Two factors of 1e9 turn nanoseconds squared into seconds squared. With an interval of 1e7 ns
  // this is 20000 a, or (4000, -2000, 1000).
  const Vector3d acceleration = 2 * a * 1e18 / double(kSplineInterval * kSplineInterval);
  const Vector3d g(0, 0, 9.81), m(0.3, 0.2, 9.0);
  for (int64_t t : calibcore_test::spreadTimes(spline, 7)) {
    PoseSpline::AccelPosSO3JacobianStruct J;
    Matrix3d dG;
    // The bias Jacobian is left out while the gravity Jacobian is requested, so each output has to
    // be optional by itself.
    const Vector3d residual =
        spline.accelResidual(t, m, calibcore::CalibAccelBias<double>(), g, &J, nullptr, &dG);
    EXPECT_LT((residual - (acceleration + g - m)).norm(), 1e-9);
    // The gravity Jacobian is the inverse rotation, here exactly the identity.
    EXPECT_EQ(dG, Matrix3d::Identity());
  }
}

TEST(Se3Spline, FillKnotsShrinksAndGrowsAtTheBack) {
  PoseSpline spline = calibcore_test::wanderingSpline(9);
  EXPECT_EQ(spline.maxTimeNs(), kSplineStart + 5 * kSplineInterval - 1);
  const SE3d pose(SO3d::exp(Vector3d(0.1, 0.2, 0.3)), Vector3d(1, 2, 3));
  // From nine knots the count goes down to 6, up to 14 and down to 5, the smallest count with a
  // valid time. Old knots must take the new pose as well as the added ones.
  for (std::size_t count : {std::size_t(6), std::size_t(14), std::size_t(5)}) {
    spline.fillKnots(pose, count);
    EXPECT_EQ(spline.numKnots(), count);
    EXPECT_EQ(spline.getPosSpline().getKnots().size(), count);
    EXPECT_EQ(spline.getSo3Spline().getKnots().size(), count);
    EXPECT_EQ(spline.maxTimeNs(), kSplineStart + int64_t(count - 4) * kSplineInterval - 1);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(spline.getKnot(i).matrix(), pose.matrix());
    }
    // Equal knots give a constant curve, so the pose at the last valid time is the knot itself.
    EXPECT_LT((spline.poseAt(spline.maxTimeNs()).matrix() - pose.matrix()).norm(), 1e-14);
  }
  // The start time has to reach both member splines, otherwise minTimeNs of the pose spline would
  // raise. A negative start is legal.
  spline.setStartTimeNs(-7);
  EXPECT_EQ(spline.minTimeNs(), -7);
  EXPECT_EQ(spline.getSo3Spline().minTimeNs(), -7);
}

// A knot increment moves the position by inc[0..2] and rotates the knot on
// the left by exp(inc[3..5]): the convention of every knot Jacobian.
TEST(Se3Spline, KnotIncrement) {
  PoseSpline spline = calibcore_test::wanderingSpline(6);
  const SE3d before = spline.getKnot(2);
  Vector6d inc;
  inc << 0.1, 0.2, 0.3, -0.4, 0.5, 0.6;
  // The rotation increment multiplies from the left, in the fixed frame. This differs from the
  // pose increment in the Jacobian test above, which is taken in the body frame on the right.
  spline.applyKnotIncrement(2, inc);
  EXPECT_EQ(spline.getKnotPos(2), Vector3d(before.translation() + inc.head<3>()));
  EXPECT_LT(
      (spline.getKnotSO3(2).matrix() - (SO3d::exp(inc.tail<3>()) * before.so3()).matrix()).norm(),
      1e-15);
}

TEST(Se3Spline, QueriesOutsideTheRangeAndMembersOutOfStepRaise) {
  PoseSpline spline = calibcore_test::wanderingSpline(7);
  EXPECT_NO_THROW(spline.poseAt(spline.maxTimeNs()));
  // One way to make the spline raise: change is applied to a copy, call then triggers the check,
  // and the last two strings are the start of the expected error text and stderr output.
  struct Case {
    std::string name;
    std::function<void(PoseSpline &)> change;
    std::function<void(const PoseSpline &)> call;
    std::string condition;
    std::string diagnostic;
  };
  const auto nothing = [](PoseSpline &) {};
  const calibcore::CalibAccelBias<double> bias;
  // The numbers follow from the start 123456789 and the interval 10000000. Seven knots have three
  // segments and end at start + 30000000 - 1 = 153456788; one extra position knot moves that
  // spline's end to 163456788. One nanosecond past the seven-knot end is segment 3, which would
  // need 3 + 5 knots.
  const Case cases[] = {
      {"pose after the end", nothing, [](const PoseSpline &s) { s.poseAt(s.maxTimeNs() + 1); },
       "size_t(s + N) <= knots_.size()", "s 3 N 5 knots.size() 7"},
      {"start times apart",
       [](PoseSpline &s) { s.getPosSpline().setStartTimeNs(kSplineStart + 1); },
       [](const PoseSpline &s) { s.minTimeNs(); },
       "so3_spline_.minTimeNs() == pos_spline_.minTimeNs()",
       "so3_spline.minTimeNs() 123456789 pos_spline.minTimeNs() 123456790"},
      {"knot counts apart", [](PoseSpline &s) { s.getPosSpline().knotsPushBack(Vector3d::Zero()); },
       [](const PoseSpline &s) { s.maxTimeNs(); },
       "so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs()",
       "so3_spline.maxTimeNs() 153456788 pos_spline.maxTimeNs() 163456788"},
      {"accel, knot counts apart",
       [](PoseSpline &s) { s.getPosSpline().knotsPushBack(Vector3d::Zero()); },
       [&](const PoseSpline &s) {
         PoseSpline::AccelPosSO3JacobianStruct J;
         // The start time is valid in both members, so the range check passes and the differing
         // knot counts are what raises.
         s.accelResidual(kSplineStart, Vector3d::Zero(), bias, Vector3d::Zero(), &J);
       },
       "so3_spline_.getKnots().size() == pos_spline_.getKnots().size()",
       "so3_spline.getKnots().size() 7 pos_spline.getKnots().size() 8"},
      {"accel, start times apart",
       [](PoseSpline &s) { s.getSo3Spline().setStartTimeNs(kSplineStart - kSplineInterval); },
       [&](const PoseSpline &s) {
         // Knot counts agree here, but the rotation spline starts one interval earlier. The same
         // time is therefore in its segment 1 and in the position spline's segment 0, which would
         // pair the wrong knots.
         s.accelResidual(kSplineStart, Vector3d::Zero(), bias, Vector3d::Zero(), nullptr);
       },
       "Jr.start_idx == Jp.start_idx", "Jr.start_idx 1 Jp.start_idx 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so one case's damage does not leak into the next.
    PoseSpline changed = spline;
    c.change(changed);
    testing::internal::CaptureStderr();
    const std::string message = quorvex_test::errorOf([&] { c.call(changed); });
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_THAT(message, testing::StartsWith("Quorvex Assertion (" + c.condition + ") failed"))
        << message;
    EXPECT_THAT(printed,
                testing::StartsWith(c.diagnostic + "\n***** Assertion (" + c.condition + ")"))
        << printed;
  }
}

TEST(DecoupledPose, LogAndInverseJacobian) {
  // The rotation vector is about 2.06 rad long, well below pi, so the small steps below do not
  // cross the logarithm's jump.
  const SE3d pose(SO3d::exp(Vector3d(0.7, -1.9, 0.4)), Vector3d(1.0, -2.0, 0.5));
  const Vector6d v = calibcore::decoupledPoseLog(pose);
  EXPECT_EQ(Vector3d(v.head<3>()), pose.translation());
  EXPECT_EQ(Vector3d(v.tail<3>()), pose.so3().log());
  // Against the change of the 6-vector under a body-frame increment: the
  // translation moves by R dt, the rotation by a right increment.
  const double h = 1e-6;
  Eigen::Matrix<double, 6, 6> numeric;
  for (int k = 0; k < 6; ++k) {
    const auto moved = [&](double step) {
      Vector6d inc = Vector6d::Zero();
      inc[k] = step;
      // The increment is in the body frame: the translation step is turned by the rotation before
      // it is added, and the rotation step multiplies on the right.
      const SE3d changed(pose.so3() * SO3d::exp(inc.tail<3>()),
                         pose.translation() + pose.so3() * Vector3d(inc.head<3>()));
      return calibcore::decoupledPoseLog(changed);
    };
    numeric.col(k) = (moved(h) - moved(-h)) / (2 * h);
  }
  // The function takes the 6-vector and not the pose, so the rotation that its translation block
  // needs must be recovered from the last three entries.
  EXPECT_LT((calibcore::decoupledPoseJacobianInv(v) - numeric).norm(), 1e-8);
}

}  // namespace

}  // namespace se3_spline_test
