/*
 * Checks a vector spline with five knots per segment against closed-form curves, numeric
 * differences and the edges of its time range. Splines are built knot by knot through one helper,
 * and the closed-form tests query them at times from another. Times are integer nanoseconds, while
 * derivatives come out per second. A time t falls in segment (t - start) / interval, which uses
 * the five knots from that index on, so n knots give n - 4 segments.
 */
#include "calibcore/spline/rd_spline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "support/test_support.hpp"

namespace rd_spline_test {

namespace {

using Spline = calibcore::RdSpline<3, 5, double>;
using Eigen::Vector3d;

constexpr int64_t kInterval = 10000000;  // 10 ms
constexpr int64_t kStart = 1000;

Spline splineWith(int count, const std::function<Vector3d(int)> &knot) {
  Spline spline(kInterval, kStart);
  for (int i = 0; i < count; ++i) spline.knotsPushBack(knot(i));
  return spline;
}

// Query times across the range: knot boundaries, inner points, both ends.
std::vector<int64_t> queryTimes(const Spline &spline) {
  std::vector<int64_t> times = {spline.minTimeNs(), spline.maxTimeNs()};
  // The step is 1428584 ns, so seven steps overshoot an interval by 88 ns and the position inside
  // the segment drifts from one segment to the next.
  for (int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += kInterval / 7 + 13) {
    times.push_back(t);
  }
  return times;
}

// (s, u) -> value (s + 1.5 + u) a, velocity a / dt, no acceleration.
TEST(RdSpline, LinearKnotsGiveALinearCurve) {
  const Vector3d a(0.3, -1.2, 2.0);
  const Spline spline = splineWith(9, [&](int i) { return Vector3d(i * a); });
  EXPECT_EQ(spline.minTimeNs(), kStart);
  EXPECT_EQ(spline.maxTimeNs(), kStart + 5 * kInterval - 1);
  for (int64_t t : queryTimes(spline)) {
    SCOPED_TRACE(t);
    // Position in segments, whole part plus fraction. At a segment's start the weights are 1, 11,
    // 11, 1, 0 over 24, which averages the knot numbers to (11 + 22 + 3) / 24 = 1.5, hence the
    // offset below.
    const double su = double(t - kStart) / kInterval;
    EXPECT_LT((spline.evaluate<0>(t) - (su + 1.5) * a).norm(), 1e-12);
    EXPECT_LT((spline.evaluate<1>(t) - a * 1e9 / kInterval).norm(), 1e-9);
    EXPECT_LT(spline.evaluate<2>(t).norm(), 1e-5);
  }
}

TEST(RdSpline, QuadraticKnotsGiveAConstantAcceleration) {
  const Vector3d a(1.0, 0.5, -0.25);
  const Spline spline = splineWith(8, [&](int i) { return Vector3d(double(i * i) * a); });
  const double perSecond = 1e9 / kInterval;
  for (int64_t t : queryTimes(spline)) {
    SCOPED_TRACE(t);
    // Knots i^2 a have the second difference 2a; at 100 intervals per second that is 20000 a, here
    // (20000, 10000, -5000).
    EXPECT_LT((spline.evaluate<2>(t) - 2 * a * perSecond * perSecond).norm(), 1e-6);
  }
}

// Derivatives against central differences of the value in time, and the knot
// weights against the change of the value when one knot moves.
TEST(RdSpline, DerivativesAndKnotWeightsMatchNumericDifferences) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const Spline spline =
      splineWith(10, [&](int) { return Vector3d(uniform(rng), uniform(rng), uniform(rng)); });
  const int64_t h = 2000;  // ns
  const double hs = h * 1e-9;
  // Staying h inside both ends keeps t - h and t + h valid queries.
  for (int64_t t = spline.minTimeNs() + h; t < spline.maxTimeNs() - h; t += 3333331) {
    SCOPED_TRACE(t);
    const Vector3d velocity = (spline.evaluate<0>(t + h) - spline.evaluate<0>(t - h)) / (2 * hs);
    const Vector3d accel = (spline.evaluate<1>(t + h) - spline.evaluate<1>(t - h)) / (2 * hs);
    EXPECT_LT((spline.evaluate<1>(t) - velocity).norm(), 1e-6 * (1 + velocity.norm()));
    EXPECT_LT((spline.evaluate<2>(t) - accel).norm(), 1e-6 * (1 + accel.norm()));

    for (int derivative = 0; derivative < 3; ++derivative) {
      Spline::JacobianStruct J;
      const auto eval = [&](const Spline &s) -> Vector3d {
        // Each call refills J, also the calls on moved splines below. The weights depend on the
        // time alone, so J holds the same numbers after them.
        if (derivative == 0) return s.evaluate<0>(t, &J);
        if (derivative == 1) return s.evaluate<1>(t, &J);
        return s.evaluate<2>(t, &J);
      };
      const Vector3d value = eval(spline);
      const std::size_t start = J.start_idx;
      EXPECT_EQ(start, std::size_t((t - kStart) / kInterval));
      double sum = 0;
      for (int i = 0; i < 5; ++i) {
        Spline moved = spline;
        const Vector3d d(0.1, -0.2, 0.3);
        moved.getKnot(start + i) += d;
        // The value is linear in the knots, so even a step as large as d has no truncation error
        // and the bound can sit near rounding.
        EXPECT_LT((eval(moved) - value - J.knot_jacobians[i] * d).norm(),
                  1e-12 * (1 + value.norm()));
        sum += J.knot_jacobians[i];
      }
      // Shifting all the knots alike shifts the curve but leaves its velocity and acceleration
      // alone.
      EXPECT_NEAR(sum, derivative == 0 ? 1.0 : 0.0, 1e-9);
    }
  }
}

TEST(RdSpline, RangeEndsAndTheirKnots) {
  const Spline spline = splineWith(5, [](int i) { return Vector3d(i, 0, 0); });
  // Five knots: one segment.
  EXPECT_EQ(spline.maxTimeNs(), kStart + kInterval - 1);
  Spline::JacobianStruct J;
  spline.evaluate<0>(spline.minTimeNs(), &J);
  EXPECT_EQ(J.start_idx, 0u);
  EXPECT_DOUBLE_EQ(J.knot_jacobians[0], 1.0 / 24);
  EXPECT_DOUBLE_EQ(J.knot_jacobians[4], 0.0);
  // At maxTimeNs u = (interval - 1) / interval: the last knot's weight is u^4 / 24.
  spline.evaluate<0>(spline.maxTimeNs(), &J);
  EXPECT_EQ(J.start_idx, 0u);
  const double u = double(kInterval - 1) / kInterval;
  EXPECT_NEAR(J.knot_jacobians[4], u * u * u * u / 24, 1e-15);

  // Fewer than five knots: no valid time.
  const Spline four = splineWith(4, [](int) { return Vector3d::Zero(); });
  // start + (count - 4) * interval - 1 gives 999 for four knots, one below the start.
  EXPECT_LT(four.maxTimeNs(), four.minTimeNs());
  const Spline none(kInterval, kStart);
  EXPECT_LT(none.maxTimeNs(), none.minTimeNs());
}

TEST(RdSpline, QueriesOutsideTheRangeRaise) {
  const Spline spline = splineWith(6, [](int i) { return Vector3d(i, 1, 2); });
  struct Case {
    int64_t time;
    std::string condition;
    std::string diagnostic;
  };
  // Six knots end with segment 1, so one step past the end lands in segment 2 and would need 2 + 5
  // knots. The early query needs its own check: -1 divided by the interval truncates to 0, which
  // would pass as a valid segment.
  const Case cases[] = {
      {spline.maxTimeNs() + 1, "size_t(s + N) <= knots_.size()", "s 2 N 5 knots.size() 6\n"},
      {kStart - 1, "st_ns >= 0", "st_ns -1 time_ns 999 start_t_ns 1000\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.condition);
    for (int derivative = 0; derivative < 3; ++derivative) {
      // GoogleTest allows one stderr capture at a time, so each must be fetched before the next
      // starts.
      testing::internal::CaptureStderr();
      const std::string message = quorvex_test::errorOf([&] {
        if (derivative == 0) spline.evaluate<0>(c.time);
        if (derivative == 1) spline.evaluate<1>(c.time);
        if (derivative == 2) spline.evaluate<2>(c.time);
      });
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_THAT(message, testing::StartsWith("Quorvex Assertion (" + c.condition + ") failed"))
          << message;
      EXPECT_THAT(printed,
                  testing::StartsWith(c.diagnostic + "***** Assertion (" + c.condition + ")"))
          << printed;
    }
  }
  EXPECT_NO_THROW(spline.evaluate<2>(spline.maxTimeNs()));
}

TEST(RdSpline, NonPositiveIntervalIsRefused) {
  for (int64_t interval : {int64_t(0), int64_t(-5)}) {
    testing::internal::CaptureStderr();
    // A zero interval would divide by zero in the segment lookup, so construction itself must
    // fail.
    const std::string message = quorvex_test::errorOf([&] { Spline spline(interval, 0); });
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(message, testing::StartsWith("Quorvex Assertion (interval_ns > 0)")) << message;
  }
}

}  // namespace

}  // namespace rd_spline_test
