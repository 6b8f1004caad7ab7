// Conversion of a marginalisation result to square-root form and its
// usability test.
#include "aft/solver/marginal_prior.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <Eigen/Dense>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// linearizationPoint gets a fixed three-element value whatever the size of H, so the tests can
// check that the conversion leaves it alone.
slam::MapPrior prior(const Eigen::MatrixXd &H, const Eigen::VectorXd &b) {
  slam::MapPrior p;
  p.matrix = H;
  p.vector = b;
  p.linearizationPoint = Eigen::VectorXd::Constant(3, 0.5);
  return p;
}

TEST(MarginalPrior, SmallExamples) {
  struct Case {
    const char *name;
    Eigen::MatrixXd H;
    Eigen::VectorXd b;
    bool ok;
    Eigen::MatrixXd R;
    Eigen::VectorXd r;
  };
  auto m = [](std::initializer_list<std::initializer_list<double>> rows) { return Eigen::MatrixXd(rows); };
  auto v = [](std::initializer_list<double> values) {
    Eigen::VectorXd out(values.size());
    int i = 0;
    for (double x : values) out(i++) = x;
    return out;
  };
  // The 2 x 2 case by hand: RᵀR = [4 2; 2 1+4] gives back H, and Rᵀr = -b gives 2·r0 = -2, so r0 =
  // -1, then r0 + 2·r1 = -1, so r1 = 0. The limit applies to R and r, not to H: 1e40 has the root
  // 1e20 and passes, 1e42 has 1e21 and fails.
  const Case cases[] = {
      {"1 x 1", m({{4}}), v({2}), true, m({{2}}), v({-1})},
      {"2 x 2", m({{4, 2}, {2, 5}}), v({2, 1}), true, m({{2, 1}, {0, 2}}), v({-1, 0})},
      {"upper triangle ignored", m({{4, -7}, {2, 5}}), v({2, 1}), true, m({{2, 1}, {0, 2}}), v({-1, 0})},
      {"NaN above the diagonal ignored", m({{4, kNaN}, {2, 5}}), v({2, 1}), true, m({{2, 1}, {0, 2}}),
       v({-1, 0})},
      {"R of exactly 1e20 passes", m({{1e40}}), v({0}), true, m({{1e20}}), v({0})},
      {"R above 1e20", m({{1e42}}), v({0}), false, {}, {}},
      {"r above 1e20", m({{1}}), v({1e21}), false, {}, {}},
      {"infinite b", m({{1}}), v({kInf}), false, {}, {}},
      {"NaN in b", m({{4, 2}, {2, 5}}), v({kNaN, 1}), false, {}, {}},
      {"NaN below the diagonal", m({{4, 0}, {kNaN, 5}}), v({1, 1}), false, {}, {}},
      {"NaN on the diagonal", m({{kNaN}}), v({1}), false, {}, {}},
      {"indefinite", m({{1, 2}, {2, 1}}), v({1, 1}), false, {}, {}},
      {"singular", m({{1, 1}, {1, 1}}), v({1, 1}), false, {}, {}},
      {"empty", Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), true, Eigen::MatrixXd(0, 0), Eigen::VectorXd(0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    slam::MapPrior p = prior(c.H, c.b);
    const bool ok = aft::computeMarginalPrior(p);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(p.form, ok ? slam::MapPrior::SQUARE_ROOT_FORM : slam::MapPrior::INFORMATION_FORM);
    EXPECT_EQ(p.linearizationPoint, Eigen::VectorXd::Constant(3, 0.5));
    // Failing rows leave the expected R and r empty, so there is nothing to compare.
    if (!ok) continue;
    // The bound grows with R, to 1e8 for the 1e20 case, but keeps a floor: for the empty case the
    // norm is 0, and a strict less-than against 0 would fail.
    EXPECT_LT((p.matrix - c.R).norm(), 1e-12 * std::max(1.0, c.R.norm()));
    EXPECT_LT((p.vector - c.r).norm(), 1e-12);
  }
  // A failed conversion has already overwritten the record.
  slam::MapPrior p = prior(Eigen::MatrixXd::Constant(1, 1, 1e42), Eigen::VectorXd::Constant(1, 4));
  EXPECT_FALSE(aft::computeMarginalPrior(p));
  EXPECT_NE(p.matrix(0, 0), 1e42);
  EXPECT_NE(p.vector(0), 4);
}

TEST(MarginalPrior, SquareRootFormDescribesTheSameCost) {
  std::mt19937 rng(9);
  std::normal_distribution<double> normal;
  const int n = 12;
  Eigen::MatrixXd J(20, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < 20; ++i) J(i, j) = normal(rng);
  Eigen::VectorXd b(n);
  for (int i = 0; i < n; ++i) b(i) = normal(rng);
  // Twenty random rows over twelve columns give JᵀJ full rank, which the conversion needs because
  // it refuses singular input.
  const Eigen::MatrixXd H = J.transpose() * J;
  slam::MapPrior p = prior(H, b);
  ASSERT_TRUE(aft::computeMarginalPrior(p));
  EXPECT_TRUE(p.matrix.triangularView<Eigen::StrictlyLower>().toDenseMatrix().isZero(0));
  EXPECT_LT((p.matrix.transpose() * p.matrix - H).norm(), 1e-10 * H.norm());
  // ½|Rx + r|² has Hessian RᵀR and gradient Rᵀr, so b is the negative gradient and the sum here
  // must vanish.
  EXPECT_LT((p.matrix.transpose() * p.vector + b).norm(), 1e-10 * b.norm());
}

}  // namespace
