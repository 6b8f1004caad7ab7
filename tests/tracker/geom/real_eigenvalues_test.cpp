#include "tracker/geom/real_eigenvalues.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "geom_test_scenes.hpp"
#include "tracker/geom/eigen_decomposition.hpp"

namespace real_eigenvalues_test {

namespace {

using Complex = std::complex<double>;

std::vector<Complex> sorted(std::vector<Complex> values) {
  std::sort(values.begin(), values.end(), [](const Complex &a, const Complex &b) {
    return a.real() != b.real() ? a.real() < b.real() : a.imag() < b.imag();
  });
  return values;
}

// Eigenvalues by the routines under test, through the Hessenberg reduction.
bool ownEigenvalues(const Eigen::MatrixXd &matrix, std::vector<Complex> *values) {
  const int n = static_cast<int>(matrix.rows());
  Eigen::MatrixXd work = matrix;
  geom::reduceToHessenberg(work.data(), n, n);
  std::vector<double> re(n), im(n);
  if (!geom::hessenbergEigenvalues(work.data(), n, n, re.data(), im.data())) return false;
  values->clear();
  for (int i = 0; i < n; ++i) values->emplace_back(re[i], im[i]);
  // A complex pair stands at consecutive positions, positive imaginary part first.
  for (int i = 0; i < n; ++i) {
    if (im[i] == 0.0) continue;
    EXPECT_LT(i + 1, n);
    if (i + 1 >= n) break;
    EXPECT_GT(im[i], 0.0);
    EXPECT_EQ(re[i + 1], re[i]);
    EXPECT_EQ(im[i + 1], -im[i]);
    ++i;
  }
  return true;
}

}  // namespace

// Random matrices of the solvers' sizes and others, with real and complex
// eigenvalues, against the general eigen-decomposition.
TEST(RealEigenvalues, MatchTheGeneralDecomposition) {
  std::mt19937 engine(7u);
  for (int n : {1, 2, 3, 4, 5, 7, 10, 12}) {
    for (int trial = 0; trial < 200; ++trial) {
      Eigen::MatrixXd m(n, n);
      for (int k = 0; k < n * n; ++k) m(k) = geom_test::uniform(engine, -1.0, 1.0);
      // Some matrices with widely spread entries, as the action matrices have.
      if (trial % 4 == 0) m.row(trial % n) *= 1e4;
      Eigen::VectorXcd reference;
      Eigen::MatrixXcd vectors;
      ASSERT_TRUE(geom::eigenDecomposition(m, reference, vectors));
      std::vector<Complex> values;
      ASSERT_TRUE(ownEigenvalues(m, &values)) << n << " " << trial;
      const std::vector<Complex> expected =
          sorted(std::vector<Complex>(reference.data(), reference.data() + n));
      const std::vector<Complex> actual = sorted(values);
      const double scale = m.cwiseAbs().maxCoeff();
      for (int i = 0; i < n; ++i) {
        EXPECT_LT(std::abs(actual[i] - expected[i]), 1e-9 * scale) << n << " " << trial << " " << i;
        // Real exactly where the reference is.
        EXPECT_EQ(actual[i].imag() == 0.0, expected[i].imag() == 0.0) << n << " " << trial;
      }
    }
  }
}

TEST(RealEigenvalues, StructuredCases) {
  // Triangular: the diagonal; a rotation block: a complex pair; zero: zeros;
  // a Jordan block: a repeated real value.
  Eigen::Matrix3d triangular;
  triangular << 3, 1, 2,  //
      0, -1, 5,           //
      0, 0, 2;
  std::vector<Complex> values;
  ASSERT_TRUE(ownEigenvalues(triangular, &values));
  EXPECT_EQ(sorted(values), (std::vector<Complex>{{-1, 0}, {2, 0}, {3, 0}}));

  Eigen::Matrix2d rotation;
  rotation << 0, -2, 2, 0;
  ASSERT_TRUE(ownEigenvalues(rotation, &values));
  EXPECT_EQ(values, (std::vector<Complex>{{0, 2}, {0, -2}}));

  ASSERT_TRUE(ownEigenvalues(Eigen::Matrix4d::Zero(), &values));
  EXPECT_EQ(values, std::vector<Complex>(4, Complex(0, 0)));

  Eigen::Matrix3d jordan;
  jordan << 2, 1, 0, 0, 2, 1, 0, 0, 2;
  ASSERT_TRUE(ownEigenvalues(jordan, &values));
  for (const Complex &v : values) EXPECT_EQ(v, Complex(2, 0));
}

TEST(RealEigenvalues, ValuesThatAreNotNumbersFail) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(1, 2) = bad;
    double re[4], im[4];
    geom::reduceToHessenberg(m.data(), 4, 4);
    EXPECT_FALSE(geom::hessenbergEigenvalues(m.data(), 4, 4, re, im));
  }
}

}  // namespace real_eigenvalues_test
