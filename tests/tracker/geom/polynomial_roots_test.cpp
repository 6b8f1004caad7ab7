/*
 * Tests the polynomial root finder on its return value, its roots, its printed messages and its
 * treatment of missing outputs. Coefficients run from the highest degree down, and the roots come
 * back as two parallel lists of real and imaginary parts. A table covers ordinary and invalid
 * polynomials, comparing roots after sorting because their order is not part of what it checks.
 * Separate tests look at the exact order and precision of quadratics, at null outputs, and at
 * roots that span eight orders of magnitude.
 */
#include "tracker/geom/polynomial_roots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

namespace polynomial_roots_test {

namespace {

// The first value is the coefficient of the highest power: {2, -4} stands for 2x - 4, with root 2.
Eigen::VectorXd poly(std::initializer_list<double> coefficients) {
  Eigen::VectorXd p(coefficients.size());
  int i = 0;
  for (double c : coefficients) p[i++] = c;
  return p;
}

// Roots as complex numbers sorted by real part (to 1e-9), then imaginary part.
std::vector<std::complex<double>> sortedRoots(const std::vector<double> &re,
                                              const std::vector<double> &im) {
  std::vector<std::complex<double>> roots;
  for (std::size_t i = 0; i < re.size(); ++i) roots.emplace_back(re[i], im[i]);
  std::sort(roots.begin(), roots.end(), [](const auto &a, const auto &b) {
    // Rounding to a grid keeps conjugate pairs in a fixed order. The roots i and -i may come back
    // with real parts such as 1e-17 and -2e-17; both round to zero, so the imaginary part decides.
    const double ra = std::round(a.real() * 1e9);
    const double rb = std::round(b.real() * 1e9);
    return ra != rb ? ra < rb : a.imag() < b.imag();
  });
  return roots;
}

TEST(FindPolynomialRoots, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    Eigen::VectorXd polynomial;
    bool result;
    std::vector<std::complex<double>> roots;  // sorted; empty: outputs untouched
    // The exact text expected on standard output; an empty string demands silence, also for the
    // failing NaN and infinity cases.
    std::string output;
  };
  const std::vector<Case> cases = {
      {"empty",
       Eigen::VectorXd(0),
       false,
       {},
       "Invalid polynomial of size 0 passed to FindPolynomialRoots\n"},
      {"constant",
       poly({0, 0, 0}),
       true,
       {},
       "Trying to extract roots from a constant polynomial in "
       "FindPolynomialRootsCompanionMatrix\n"},
      {"linear after leading zeros", poly({0, 0, 2, -4}), true, {{2, 0}}, ""},
      {"x^2 - 1", poly({1, 0, -1}), true, {{-1, 0}, {1, 0}}, ""},
      {"roots 1 and 2", poly({1, -3, 2}), true, {{1, 0}, {2, 0}}, ""},
      {"x^2 + 1", poly({1, 0, 1}), true, {{0, -1}, {0, 1}}, ""},
      {"x^4 - 1", poly({1, 0, 0, 0, -1}), true, {{-1, 0}, {0, -1}, {0, 1}, {1, 0}}, ""},
      {"scaled cubic", poly({2, -12, 22, -12}), true, {{1, 0}, {2, 0}, {3, 0}}, ""},
      {"NaN leading coefficient", poly({nan, 1, 2, 3, 4}), false, {}, ""},
      {"infinite coefficient",
       poly({1, 0, std::numeric_limits<double>::infinity(), 0, 1}),
       false,
       {},
       ""},
  };
  for (const Case &c : cases) {
    // Marker values that must survive whenever the case lists no roots, whether the call reports
    // success, as for a constant, or failure.
    std::vector<double> re = {42.0};
    std::vector<double> im = {43.0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(geom::FindPolynomialRoots(c.polynomial, &re, &im), c.result) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.name;
    if (c.roots.empty()) {
      EXPECT_EQ(re, std::vector<double>{42.0}) << c.name;
      EXPECT_EQ(im, std::vector<double>{43.0}) << c.name;
      continue;
    }
    const auto roots = sortedRoots(re, im);
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(roots.size(), c.roots.size()) << c.name;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      EXPECT_NEAR(roots[i].real(), c.roots[i].real(), 1e-12) << c.name;
      EXPECT_NEAR(roots[i].imag(), c.roots[i].imag(), 1e-12) << c.name;
    }
  }
}

TEST(FindPolynomialRoots, QuadraticBranchesAvoidCancellation) {
  std::vector<double> re, im;
  // b < 0: the first root comes from the product of the roots.
  ASSERT_TRUE(geom::FindPolynomialRoots(poly({1, -3, 2}), &re, &im));
  // Exact equality, in the order returned: the larger root is (3 + 1) / 2 = 2, and the product of
  // the roots, 2, divided by it gives 1.
  EXPECT_EQ(re, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(im, (std::vector<double>{0.0, 0.0}));
  // Roots 1e-9 and 1e9: the small one keeps full relative precision.
  ASSERT_TRUE(geom::FindPolynomialRoots(poly({1, -(1e9 + 1e-9), 1}), &re, &im));
  // Subtracting two numbers near 1e9 would lose this root completely, because neighbouring doubles
  // there are about 1e-7 apart. The bound of 1e-24 is a relative error of 1e-15.
  EXPECT_NEAR(re[0], 1e-9, 1e-24);
  EXPECT_NEAR(re[1], 1e9, 1e-6);
  ASSERT_TRUE(geom::FindPolynomialRoots(poly({1, 0, 1}), &re, &im));
  EXPECT_EQ(re, (std::vector<double>{0.0, 0.0}));
  // Not sorted here: a complex pair of a quadratic comes with the positive imaginary part first.
  EXPECT_EQ(im, (std::vector<double>{1.0, -1.0}));
}

TEST(FindPolynomialRoots, MissingOutputs) {
  std::vector<double> im;
  testing::internal::CaptureStdout();
  // x^3 + x has the roots 0, i and -i. The missing list is reported, yet the other one is still
  // filled and the call succeeds.
  EXPECT_TRUE(geom::FindPolynomialRoots(poly({1, 0, 1, 0}), nullptr, &im));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots "
            "will not be returned.\n");
  std::sort(im.begin(), im.end());
  ASSERT_EQ(im.size(), 3u);
  EXPECT_NEAR(im[0], -1.0, 1e-12);
  EXPECT_NEAR(im[1], 0.0, 1e-12);
  EXPECT_NEAR(im[2], 1.0, 1e-12);
  // Degrees one and two skip a missing output silently.
  std::vector<double> re;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(geom::FindPolynomialRoots(poly({1, -3, 2}), &re, nullptr));
  EXPECT_TRUE(geom::FindPolynomialRoots(poly({4, 2}), nullptr, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Balancing keeps polynomials with widely spread coefficients accurate.
TEST(FindPolynomialRoots, WidelyScaledRoots) {
  // Ascending, so that the sorted results line up by index.
  const std::vector<double> expected = {1e-3, 0.5, 7.0, 2e3, 1e5};
  Eigen::VectorXd p = poly({1.0});
  for (double root : expected) {
    // Multiplies p by (x - root): the head adds x * p and the tail subtracts root * p. Both need
    // the old p, hence the separate vector. Starting from {1}, the root 1e-3 gives {1, -0.001},
    // and 0.5 then gives {1, -0.501, 0.0005}.
    Eigen::VectorXd next = Eigen::VectorXd::Zero(p.size() + 1);
    next.head(p.size()) += p;
    next.tail(p.size()) -= root * p;
    p = next;
  }
  std::vector<double> re, im;
  // The factor 3 leaves the roots alone but makes the leading coefficient differ from one.
  ASSERT_TRUE(geom::FindPolynomialRoots(3.0 * p, &re, &im));
  std::sort(re.begin(), re.end());
  ASSERT_EQ(re.size(), expected.size());
  for (std::size_t i = 0; i < re.size(); ++i) {
    // The tolerance is relative, since an absolute one that suits 1e5 would say nothing about
    // 1e-3.
    EXPECT_NEAR(re[i], expected[i], 1e-9 * expected[i]) << i;
    EXPECT_EQ(im[i], 0.0) << i;  // all real, in whatever order
  }
}

}  // namespace

}  // namespace polynomial_roots_test
