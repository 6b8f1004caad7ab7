/*
 * Checks a rotation spline with five knots per segment: its value, its angular velocity in the
 * body frame and the Jacobians of both with respect to the knots. Equal knots and knots turning
 * about one axis have closed-form answers. Irregular curves, taken from the rotation part of a
 * pose spline, are compared with central differences in time and over left increments of the
 * knots. Queries outside the time range must raise through every overload used here.
 */
#include "calibcore/spline/so3_spline.hpp"

#include <gtest/gtest.h>

#include <string>

#include "calibcore/spline/spline_common.hpp"
#include "spline_fixtures.hpp"
#include "support/test_support.hpp"

namespace so3_spline_test {

namespace {

using calibcore::SO3d;
using calibcore_test::kSplineInterval;
using calibcore_test::kSplineStart;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using RotSpline = calibcore::So3Spline<5, double>;
using Vec5 = Eigen::Matrix<double, 5, 1>;

RotSpline rotationSpline(int count, const std::function<SO3d(int)> &knot) {
  RotSpline spline(kSplineInterval, kSplineStart);
  for (int i = 0; i < count; ++i) spline.knotsPushBack(knot(i));
  return spline;
}

// Body angular velocity by central differences of the rotation in time.
Vector3d numericVelocity(const RotSpline &spline, int64_t t) {
  // The inverse of the earlier rotation stands on the left, which gives the velocity in the body
  // frame. Callers must keep t at least h inside the range.
  const int64_t h = 1000;
  return (spline.evaluate(t - h).inverse() * spline.evaluate(t + h)).log() / (2 * h * 1e-9);
}

TEST(So3Spline, EqualKnotsGiveAConstantRotationAndTheBlendingWeights) {
  const SO3d K = SO3d::exp(Vector3d(0.4, -1.1, 2.0));
  const RotSpline spline = rotationSpline(7, [&](int) { return K; });
  const Eigen::Matrix<double, 5, 5> power = calibcore::buildPowerCoeffTable<double, 5>();
  const Eigen::Matrix<double, 5, 5> blend = calibcore::buildBlendTable<double, 5>();
  const Eigen::Matrix<double, 5, 5> cumulative = calibcore::buildCumulativeBlendTable<double, 5>();
  for (int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += 3100001) {
    SCOPED_TRACE(t);
    RotSpline::JacobianStruct J, Jv;
    EXPECT_LT((spline.evaluate(t, &J).matrix() - K.matrix()).norm(), 1e-15);
    EXPECT_LT(spline.velocityBody(t, &Jv).norm(), 1e-14);
    // Whole intervals drop out in the remainder, leaving the position inside the segment between 0
    // and 1.
    const double u = double((t - kSplineStart) % kSplineInterval) / kSplineInterval;
    const Vec5 w = blend * calibcore::monomialVector<double, 5>(power, 0, u);
    const Vec5 cDot =
        1e9 / kSplineInterval * cumulative * calibcore::monomialVector<double, 5>(power, 1, u);
    // The velocity is built from the differences of neighbouring knots, each scaled by its
    // cumulative weight's rate. Knot i ends difference i and starts difference i + 1, so it gets
    // cDot[i] - cDot[i + 1]. The first knot only starts one and the last only ends one, and the
    // five weights sum to zero.
    const double vWeights[5] = {-cDot[1], cDot[1] - cDot[2], cDot[2] - cDot[3], cDot[3] - cDot[4],
                                cDot[4]};
    for (int i = 0; i < 5; ++i) {
      EXPECT_LT((J.knot_jacobians[i] - w[i] * Matrix3d::Identity()).norm(), 1e-14);
      // Knot increments act in the fixed frame and the velocity is in the body frame, hence the
      // transposed rotation.
      EXPECT_LT((Jv.knot_jacobians[i] - vWeights[i] * K.matrix().transpose()).norm(), 1e-11);
    }
  }
  RotSpline::JacobianStruct J;
  spline.evaluate(spline.minTimeNs(), &J);
  // At u = 0 the weights are 1, 11, 11, 1, 0 over 24; this pins the second one without using the
  // tables.
  EXPECT_LT((J.knot_jacobians[1] - 11.0 / 24 * Matrix3d::Identity()).norm(), 1e-15);
}

TEST(So3Spline, KnotsOnOneAxisTurnAtAConstantRate) {
  // The two steps are about 0.02 and 1.03 rad per knot. Both are below pi, so the relative
  // rotation between neighbours still gives back phi even after the knots themselves have passed a
  // full turn.
  for (const Vector3d &phi : {Vector3d(0.01, -0.02, 0.005), Vector3d(0.3, 0.9, -0.4)}) {
    SCOPED_TRACE(phi.transpose());
    const RotSpline spline = rotationSpline(9, [&](int i) { return SO3d::exp(i * phi); });
    EXPECT_LT((spline.evaluate(spline.minTimeNs()).matrix() - SO3d::exp(1.5 * phi).matrix()).norm(),
              1e-14);
    for (int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += 2700001) {
      EXPECT_LT((spline.velocityBody(t) - phi * 1e9 / kSplineInterval).norm(), 1e-11);
      const double su = double(t - kSplineStart) / kSplineInterval;
      // Rotations about one axis commute, so the angle follows the same rule as a vector spline
      // with linear knots, including the offset of 1.5. Matrices are compared because the angle
      // reaches about 6.7 rad, where a logarithm would have wrapped.
      EXPECT_LT((spline.evaluate(t).matrix() - SO3d::exp((su + 1.5) * phi).matrix()).norm(), 1e-13);
    }
  }
}

TEST(So3Spline, VelocityIsTheTimeDerivativeOfTheRotation) {
  const calibcore_test::PoseSpline pose = calibcore_test::wanderingSpline(12);
  const RotSpline &spline = pose.getSo3Spline();
  for (int64_t t : calibcore_test::spreadTimes(pose, 23)) {
    // The margin of 1000 ns equals the step in numericVelocity and has to change with it.
    if (t - 1000 < spline.minTimeNs() || t + 1000 > spline.maxTimeNs()) continue;
    SCOPED_TRACE(t);
    const Vector3d omega = spline.velocityBody(t);
    EXPECT_LT((omega - numericVelocity(spline, t)).norm(), 1e-6 * (1 + omega.norm()));
    RotSpline::JacobianStruct J;
    // Asking for the Jacobian must not alter the velocity, hence the exact comparison.
    EXPECT_EQ(spline.velocityBody(t, &J), omega);
    EXPECT_EQ(spline.velocityBody(t, nullptr), omega);
  }
}

// Both Jacobians against central differences under left knot increments; the
// evaluate blocks sum to the identity, the velocity blocks to zero.
TEST(So3Spline, KnotJacobiansMatchNumericDifferences) {
  const calibcore_test::PoseSpline pose = calibcore_test::wanderingSpline(11);
  for (int64_t t : calibcore_test::spreadTimes(pose, 17)) {
    SCOPED_TRACE(t);
    RotSpline::JacobianStruct J, Jv;
    const SO3d value = pose.getSo3Spline().evaluate(t, &J);
    pose.getSo3Spline().velocityBody(t, &Jv);
    EXPECT_EQ(J.start_idx, std::size_t((t - kSplineStart) / kSplineInterval));
    EXPECT_EQ(Jv.start_idx, J.start_idx);
    Matrix3d sum = Matrix3d::Zero(), sumV = Matrix3d::Zero();
    for (int i = 0; i < 5; ++i) {
      const Eigen::MatrixXd numeric = calibcore_test::numericKnotJacobian(
          pose, J.start_idx + i, [&](const calibcore_test::PoseSpline &s) -> Eigen::VectorXd {
            // Dividing by the unmoved value on the right gives the change as a left increment, the
            // same side on which the knots are moved.
            return (s.getSo3Spline().evaluate(t) * value.inverse()).log();
          });
      const Eigen::MatrixXd numericV = calibcore_test::numericKnotJacobian(
          pose, J.start_idx + i, [&](const calibcore_test::PoseSpline &s) -> Eigen::VectorXd {
            return s.getSo3Spline().velocityBody(t);
          });
      EXPECT_LT(numeric.leftCols(3).norm(), 1e-12);  // position knots do not matter
      EXPECT_LT((J.knot_jacobians[i] - numeric.rightCols(3)).norm(), 1e-8) << i;
      // The time derivative multiplies the velocity Jacobian and its numeric error by 1e9 /
      // interval, so this bound is wider than the one above.
      EXPECT_LT((Jv.knot_jacobians[i] - numericV.rightCols(3)).norm(), 1e-5) << i;
      sum += J.knot_jacobians[i];
      sumV += Jv.knot_jacobians[i];
    }
    // Turning all five knots by one fixed-frame rotation turns the whole curve with them, while
    // the velocity seen from the body stays the same.
    EXPECT_LT((sum - Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_LT(sumV.norm(), 1e-9);
  }
}

TEST(So3Spline, QueriesOutsideTheRangeRaise) {
  const RotSpline spline = rotationSpline(6, [](int i) { return SO3d::exp(Vector3d(0, 0, i)); });
  // Six knots give two segments, and the last nanosecond of the second is still a valid query.
  EXPECT_EQ(spline.maxTimeNs(), kSplineStart + 2 * kSplineInterval - 1);
  EXPECT_NO_THROW(spline.evaluate(spline.maxTimeNs()));
  // The velocity is called with and without a Jacobian, so the range check has to hold on both
  // routes.
  const std::function<void(int64_t)> calls[] = {
      [&](int64_t t) { spline.evaluate(t); },
      [&](int64_t t) { spline.velocityBody(t); },
      [&](int64_t t) {
        RotSpline::JacobianStruct J;
        spline.velocityBody(t, &J);
      },
  };
  for (const auto &call : calls) {
    testing::internal::CaptureStderr();
    std::string message = quorvex_test::errorOf([&] { call(spline.maxTimeNs() + 1); });
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_THAT(message,
                testing::StartsWith("Quorvex Assertion (size_t(s + N) <= knots_.size()) failed"))
        << message;
    EXPECT_THAT(printed, testing::StartsWith("s 2 N 5 knots.size() 6\n")) << printed;

    testing::internal::CaptureStderr();
    // Ten nanoseconds before the start would truncate to segment 0 on division, so the sign has to
    // be checked before the index is used.
    message = quorvex_test::errorOf([&] { call(kSplineStart - 10); });
    printed = testing::internal::GetCapturedStderr();
    EXPECT_THAT(message, testing::StartsWith("Quorvex Assertion (st_ns >= 0) failed")) << message;
    EXPECT_THAT(printed, testing::StartsWith("st_ns -10 time_ns 123456779 start_t_ns 123456789\n"))
        << printed;
  }
}

}  // namespace

}  // namespace so3_spline_test
