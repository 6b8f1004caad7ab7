/*
 * Checks the robust-loss arithmetic against hand-computed values, then the in-place Jacobian
 * rescaling that uses such factors. The loss functions turn s and a threshold into a
 * RobustLossFactors; correctJacobian applies its jacobianScale and correction to a raw row-major
 * block, together with the residual r. The Jacobian tests fill the factors by hand, so a failure
 * there does not come from the loss functions. A NaN s, scale or correction has to come out as
 * NaN, whereas a NaN threshold just selects the trivial loss.
 */
#include "util/solver/robust_loss.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using aft::RobustLossFactors;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One table row. s is on the scale of c squared: the threshold for c = 1.5 lies at s = 2.25, and
// up to there the cost is s / 2.
struct LossCase {
  const char *name;
  double s, c;
  double cost, residualScale, jacobianScale;
};

TEST(RobustLoss, HuberAndTrivialFactors) {
  const double c = 1.5;
  // Beyond the threshold the cost is c * sqrt(s) - c * c / 2 and both scales are sqrt(c /
  // sqrt(s)). For s = 100 and c = 1.5 that is 15 - 1.125 = 13.875 and sqrt(0.15), about 0.387.
  const LossCase cases[] = {
      {"zero residual", 0, c, 0, 1, 1},
      {"inside", 1, c, 0.5, 1, 1},
      {"at the threshold", c * c, c, 0.5 * c * c, 1, 1},
      {"at twice the threshold", 4 * c * c, c, 1.5 * c * c, std::sqrt(0.5), std::sqrt(0.5)},
      {"far outside", 100, c, c * 10 - 0.5 * c * c, std::sqrt(c / 10), std::sqrt(c / 10)},
      {"zero threshold is trivial", 9, 0, 4.5, 1, 1},
      {"negative threshold is trivial", 9, -1, 4.5, 1, 1},
      {"NaN threshold is trivial", 9, kNaN, 4.5, 1, 1},
  };
  for (const LossCase &k : cases) {
    SCOPED_TRACE(k.name);
    const RobustLossFactors<double> d = aft::robustLoss(k.s, true, k.c);
    EXPECT_NEAR(d.cost, k.cost, 1e-14);
    EXPECT_NEAR(d.residualScale, k.residualScale, 1e-15);
    EXPECT_NEAR(d.jacobianScale, k.jacobianScale, 1e-15);
    EXPECT_EQ(d.correction, 0);
    // Without derivatives only the cost is produced, and it is the same.
    EXPECT_EQ(aft::robustLoss(k.s, false, k.c).cost, d.cost);

    const RobustLossFactors<float> f =
        aft::robustLoss(static_cast<float>(k.s), true, static_cast<float>(k.c));
    // The tolerance grows with the cost because float spacing does: near 13.875 neighbouring
    // floats are about 1e-6 apart, so a fixed 1e-6 would allow barely one rounding step.
    EXPECT_NEAR(f.cost, d.cost, 1e-6 * (1 + d.cost));
    EXPECT_NEAR(f.residualScale, d.residualScale, 1e-6);
    EXPECT_NEAR(f.jacobianScale, d.jacobianScale, 1e-6);
    EXPECT_EQ(f.correction, 0);
  }
  // The Huber loss itself at the threshold: rho' = 1 and rho'' = -1/(2c²) < 0,
  // so no correction, and a NaN s propagates.
  EXPECT_EQ(aft::huberLoss(c * c, true, c).jacobianScale, 1);
  EXPECT_TRUE(std::isnan(aft::huberLoss(kNaN, true, c).cost));
  EXPECT_TRUE(std::isnan(aft::huberLoss(kNaN, true, c).jacobianScale));
  EXPECT_EQ(aft::trivialLoss(3.0, true).cost, 1.5);
}

TEST(RobustLoss, TriggsCorrectionWithPositiveCurvature) {
  // s = 1, rho' = 1, rho'' = 1.5: D = 4, alpha = -1.
  const RobustLossFactors<double> d = aft::triggsCorrection(0.7, 1.0, 1.0, 1.5);
  EXPECT_EQ(d.cost, 0.7);
  EXPECT_EQ(d.jacobianScale, 1);
  // sqrt(rho') / (1 - alpha) = 1 / 2, and the correction is alpha / s = -1. These values are exact
  // in binary, which is why plain equality works here.
  EXPECT_EQ(d.residualScale, 0.5);
  EXPECT_EQ(d.correction, -1);
  const RobustLossFactors<float> f = aft::triggsCorrection(0.7f, 1.0f, 1.0f, 1.5f);
  EXPECT_EQ(f.residualScale, 0.5f);
  EXPECT_EQ(f.correction, -1.0f);
  // A general case against the closed form.
  const double s = 2, rp = 0.5, rpp = 0.1;
  // Here the root is sqrt(1.8), about 1.342, so alpha is about -0.342, the residual scale about
  // 0.527 and the correction about -0.171.
  const double alpha = 1 - std::sqrt(1 + 2 * s * rpp / rp);
  const RobustLossFactors<double> g = aft::triggsCorrection(1.0, s, rp, rpp);
  EXPECT_DOUBLE_EQ(g.residualScale, std::sqrt(rp) / (1 - alpha));
  EXPECT_DOUBLE_EQ(g.correction, alpha / s);
  // s = 0 or rho'' <= 0: no correction; a NaN s counts as nonzero.
  EXPECT_EQ(aft::triggsCorrection(0.0, 0.0, 4.0, 1.0).correction, 0);
  // Without a correction the residual scale falls back to sqrt(rho') = sqrt(4) = 2.
  EXPECT_EQ(aft::triggsCorrection(0.0, 0.0, 4.0, 1.0).residualScale, 2);
  EXPECT_EQ(aft::triggsCorrection(0.0, 1.0, 4.0, -1.0).correction, 0);
  EXPECT_TRUE(std::isnan(aft::triggsCorrection(0.0, kNaN, 1.0, 1.0).correction));
}

using Block23 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;

TEST(CorrectJacobian, ScalesCorrectsOrLeavesTheBlock) {
  Block23 J;
  J << 1, 2, 3, -4, 5, 0.5;
  const Eigen::Vector2d r(0.3, -0.7);

  RobustLossFactors<double> unit;
  unit.jacobianScale = 1;
  unit.correction = 0;
  Block23 untouched = J;
  untouched(0, 0) = kNaN;  // a bitwise no-op even for NaN entries
  aft::correctJacobian<double, 2, 3>(untouched.data(), r.data(), unit);
  EXPECT_TRUE(std::isnan(untouched(0, 0)));
  // Column 0 is left out because it holds the NaN, which compares unequal even to itself.
  EXPECT_EQ(untouched.rightCols<2>(), J.rightCols<2>());

  RobustLossFactors<double> scaled;
  scaled.jacobianScale = 0.5;
  scaled.correction = -2;  // k <= 0 only scales
  Block23 halved = J;
  aft::correctJacobian<double, 2, 3>(halved.data(), r.data(), scaled);
  EXPECT_EQ(halved, 0.5 * J);

  RobustLossFactors<double> nanScale;
  nanScale.jacobianScale = kNaN;
  Block23 poisoned = J;
  aft::correctJacobian<double, 2, 3>(poisoned.data(), r.data(), nanScale);
  EXPECT_TRUE(poisoned.array().isNaN().all());

  RobustLossFactors<double> corrected;
  corrected.jacobianScale = 0.8;
  corrected.correction = 0.25;
  Block23 fixedWidth = J;
  aft::correctJacobian<double, 2, 3>(fixedWidth.data(), r.data(), corrected);
  // Built from the unmodified J, since the call overwrites its own buffer. For entry (0, 0),
  // column 0 of r^T J is 0.3 * 1 + 0.7 * 4 = 3.1, giving 0.8 * (1 - 0.25 * 0.3 * 3.1) = 0.614.
  const Block23 expected = 0.8 * (J - 0.25 * r * (r.transpose() * J));
  EXPECT_TRUE(fixedWidth.isApprox(expected, 1e-15));
  // The run-time width gives the same.
  Block23 runtimeWidth = J;
  aft::correctJacobian<double, 2>(runtimeWidth.data(), 3, r.data(), corrected);
  // Exact equality: the run-time width must round just like the fixed one, not merely come close.
  EXPECT_EQ(runtimeWidth, fixedWidth);

  // A NaN correction takes the correcting branch.
  RobustLossFactors<double> nanCorrection;
  nanCorrection.jacobianScale = 1;
  nanCorrection.correction = kNaN;
  // With a scale of 1, treating the NaN as "nothing to correct" would return J unchanged and hide
  // the bad factor.
  Block23 nanBlock = J;
  aft::correctJacobian<double, 2, 3>(nanBlock.data(), r.data(), nanCorrection);
  EXPECT_TRUE(nanBlock.array().isNaN().all());
}

TEST(CorrectJacobian, ThreeRowsInFloat) {
  Eigen::Matrix<float, 3, 4, Eigen::RowMajor> J;
  J << 1, 2, 3, 4, -1, 0, 2, 1, 0.5f, 0.25f, -3, 2;
  const Eigen::Vector3f r(0.1f, 0.2f, -0.4f);
  RobustLossFactors<float> factors;
  factors.jacobianScale = 0.9f;
  factors.correction = 1.5f;
  Eigen::Matrix<float, 3, 4, Eigen::RowMajor> out = J;
  aft::correctJacobian<float, 3, 4>(out.data(), r.data(), factors);
  // Entry (0, 0): column 0 of r^T J is 0.1 - 0.2 - 0.2 = -0.3, so the result is 0.9 * (1 + 1.5 *
  // 0.1 * 0.3) = 0.9405.
  const Eigen::Matrix<float, 3, 4, Eigen::RowMajor> expected =
      0.9f * (J - 1.5f * r * (r.transpose() * J));
  EXPECT_TRUE(out.isApprox(expected, 1e-6f));
}

}  // namespace
