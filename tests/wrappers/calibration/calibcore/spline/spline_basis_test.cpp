/*
 * Checks the coefficient tables behind the splines. A power table and a monomial vector give the
 * powers of u or their derivatives, and a blend table turns these into one weight per knot; the
 * cumulative table gives the tail sums of those weights. The order-5 tables are compared with
 * integer forms, a recursive definition of the basis, numeric derivatives and hand-computed
 * values, and the order-4 tables with integers alone.
 */
#include "calibcore/spline/spline_common.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>

namespace spline_basis_test {

namespace {

using Mat5 = Eigen::Matrix<double, 5, 5>;
using Vec5 = Eigen::Matrix<double, 5, 1>;

// Independent truth: the Cox-de Boor recursion for the B-spline of order k on
// the integer knots i, i + 1, ..., i + k.
double coxDeBoor(int i, int k, double x) {
  // The half-open interval assigns each knot value to a single piece. Callers must pass k of at
  // least 1, as the recursion ends only here.
  if (k == 1) return (x >= i && x < i + 1) ? 1.0 : 0.0;
  return (x - i) / (k - 1) * coxDeBoor(i, k - 1, x) +
         (i + k - x) / (k - 1) * coxDeBoor(i + 1, k - 1, x);
}

// Weights of the knots j = 0 .. 4 of a segment at normalised time u: the
// segment is [4, 5) of the integer knot line.
Vec5 coxDeBoorWeights(double u) {
  Vec5 w;
  // On [4, 5) just these five functions are non-zero. This holds for u from 0 up to but not
  // including 1; at u = 1 the next segment begins.
  for (int j = 0; j < 5; ++j) w[j] = coxDeBoor(j, 5, 4.0 + u);
  return w;
}

TEST(SplineBasis, TablesMatchTheirIntegerForms) {
  Mat5 power, blend, cumulative;
  // Row d, column n is the factor that u^n gains after d derivatives: 4 * 3 = 12 for u^4 in row 2.
  power << 1, 1, 1, 1, 1,  //
      0, 1, 2, 3, 4,       //
      0, 0, 2, 6, 12,      //
      0, 0, 0, 6, 24,      //
      0, 0, 0, 0, 24;
  // Rows are knots and columns are powers of u, scaled by 4! = 24. Row 1 reads (11 - 12u - 6u^2 +
  // 12u^3 - 4u^4) / 24.
  blend << 1, -4, 6, -4, 1,  //
      11, -12, -6, 12, -4,   //
      11, 12, -6, -12, 6,    //
      1, 4, 6, 4, -4,        //
      0, 0, 0, 0, 1;
  cumulative << 24, 0, 0, 0, 0,  //
      23, 4, -6, 4, -1,          //
      12, 16, 0, -8, 3,          //
      1, 4, 6, 4, -3,            //
      0, 0, 0, 0, 1;
  // The extra parentheses stop the comma in <double, 5> from splitting the macro's arguments.
  EXPECT_EQ((calibcore::buildPowerCoeffTable<double, 5>()), power);
  EXPECT_LT(((calibcore::buildBlendTable<double, 5>()) * 24 - blend).norm(), 1e-12);
  EXPECT_LT(((calibcore::buildCumulativeBlendTable<double, 5>()) * 24 - cumulative).norm(), 1e-12);
}

TEST(SplineBasis, WeightsAreTheBSplineBasisAndAPartitionOfUnity) {
  const Mat5 power = calibcore::buildPowerCoeffTable<double, 5>();
  const Mat5 blend = calibcore::buildBlendTable<double, 5>();
  const Mat5 cumulative = calibcore::buildCumulativeBlendTable<double, 5>();
  for (int k = 0; k <= 100; ++k) {
    // Dividing by 101 keeps u below 1, where the recursive weights are valid.
    const double u = k / 101.0;
    SCOPED_TRACE(u);
    const Vec5 w = blend * calibcore::monomialVector<double, 5>(power, 0, u);
    EXPECT_LT((w - coxDeBoorWeights(u)).norm(), 1e-14);
    EXPECT_NEAR(w.sum(), 1.0, 1e-15);
    EXPECT_TRUE((w.array() >= 0).all());
    // Derivatives of the weights in u: central differences, and they sum to 0.
    const double h = 1e-5;
    const Vec5 d1 = blend * calibcore::monomialVector<double, 5>(power, 1, u);
    const Vec5 d2 = blend * calibcore::monomialVector<double, 5>(power, 2, u);
    const auto weightsAt = [&](double v) {
      // The polynomials also hold just outside the segment, so u - h may be negative at k = 0.
      return Vec5(blend * calibcore::monomialVector<double, 5>(power, 0, v));
    };
    EXPECT_LT((d1 - (weightsAt(u + h) - weightsAt(u - h)) / (2 * h)).norm(), 1e-9);
    // Dividing by h^2 = 1e-10 magnifies rounding to around 1e-6, hence the wide bound.
    EXPECT_LT((d2 - (weightsAt(u + h) - 2 * w + weightsAt(u - h)) / (h * h)).norm(), 1e-5);
    EXPECT_NEAR(d1.sum(), 0.0, 1e-14);
    EXPECT_NEAR(d2.sum(), 0.0, 1e-13);
    // Cumulative weights: row j is the sum of the weights j .. 4.
    const Vec5 c = cumulative * calibcore::monomialVector<double, 5>(power, 0, u);
    double tailSum = 0;
    for (int j = 4; j >= 0; --j) {
      tailSum += w[j];
      EXPECT_NEAR(c[j], tailSum, 1e-15);
    }
  }
}

TEST(SplineBasis, WeightsAtZeroHalfAndOne) {
  const Mat5 power = calibcore::buildPowerCoeffTable<double, 5>();
  const Mat5 blend = calibcore::buildBlendTable<double, 5>();
  const Mat5 cumulative = calibcore::buildCumulativeBlendTable<double, 5>();
  const auto p = [&](int derivative, double u) {
    return calibcore::monomialVector<double, 5>(power, derivative, u);
  };
  EXPECT_LT((blend * p(0, 0.0) - Vec5(1, 11, 11, 1, 0) / 24).norm(), 1e-16);
  EXPECT_LT(
      (blend * p(0, 0.5) - Vec5(1.0 / 384, 19.0 / 96, 115.0 / 192, 19.0 / 96, 1.0 / 384)).norm(),
      1e-15);
  EXPECT_LT((blend * p(1, 0.0) - Vec5(-1.0 / 6, -0.5, 0.5, 1.0 / 6, 0)).norm(), 1e-15);
  EXPECT_LT((blend * p(2, 0.0) - Vec5(0.5, -0.5, -0.5, 0.5, 0)).norm(), 1e-15);
  EXPECT_LT((cumulative * p(0, 0.0) - Vec5(1, 23.0 / 24, 0.5, 1.0 / 24, 0)).norm(), 1e-16);
  // These are the values at u = 0 moved along by one knot, which is what makes neighbouring
  // segments join.
  EXPECT_LT((cumulative * p(0, 1.0) - Vec5(1, 1, 23.0 / 24, 0.5, 1.0 / 24)).norm(), 1e-15);
  // The derivatives of 1, u, u^2, u^3, u^4 are 0, 1, 2u, 3u^2, 4u^3, all exact in binary at one
  // half.
  EXPECT_EQ(p(1, 0.5), Vec5(0, 1, 1, 0.75, 0.5));
  EXPECT_EQ(p(2, 0.5), Vec5(0, 0, 2, 3, 3));
}

// The order-4 tables (the vignetting curve's order) follow the same rules.
TEST(SplineBasis, CubicTables) {
  using Mat4 = Eigen::Matrix4d;
  Mat4 blend;
  // Scaled by 3! = 6, so the weights at u = 0 are 1, 4, 1, 0 over 6.
  blend << 1, -3, 3, -1,  //
      4, 0, -6, 3,        //
      1, 3, 3, -3,        //
      0, 0, 0, 1;
  EXPECT_LT(((calibcore::buildBlendTable<double, 4>()) * 6 - blend).norm(), 1e-12);
  // The first cumulative row sums all the weights, so it is the constant 1 for any u.
  EXPECT_EQ((calibcore::buildCumulativeBlendTable<double, 4>()).row(0),
            Eigen::RowVector4d(1, 0, 0, 0));
}

}  // namespace

}  // namespace spline_basis_test
