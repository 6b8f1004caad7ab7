#include "tracker/geom/five_point.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "geom_test_scenes.hpp"

namespace {

// Distance between two matrices after normalising both to unit norm and sign.
double distanceUpToScale(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
  const Eigen::Matrix3d na = a / a.norm();
  const Eigen::Matrix3d nb = b / b.norm();
  return std::min((na - nb).norm(), (na + nb).norm());
}

void splitPoints(const std::vector<geom::FeatureCorrespondence> &correspondences,
                 std::vector<Eigen::Vector2d> *points1, std::vector<Eigen::Vector2d> *points2) {
  for (const auto &c : correspondences) {
    points1->push_back(c.feature1);
    points2->push_back(c.feature2);
  }
}

// Evaluates a polynomial of the given monomial exponents at (x, y, z).
template <int N>
double evaluate(const Eigen::Matrix<double, N, 1> &coefficients, const int (*exponents)[3],
                const Eigen::Vector3d &p) {
  double sum = 0.0;
  for (int m = 0; m < N; ++m) {
    sum += coefficients[m] * std::pow(p.x(), exponents[m][0]) * std::pow(p.y(), exponents[m][1]) *
           std::pow(p.z(), exponents[m][2]);
  }
  return sum;
}

const int kLinear[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
const int kQuadratic[10][3] = {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1},
                               {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
const int kCubic[20][3] = {{3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0}, {2, 0, 1},
                           {1, 1, 1}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {0, 0, 3},
                           {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1},
                           {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};

// The polynomial products and constraint rows agree with direct evaluation at
// random points: products of values, and det / 2EE^TE - tr(EE^T)E of E(x, y, z).
TEST(FivePoint, ConstraintPolynomialsMatchEvaluation) {
  std::mt19937 engine(3u);
  geom::EssentialCoefficientGrid grid;
  for (auto &row : grid) {
    for (auto &cell : row) {
      for (int k = 0; k < 4; ++k) cell[k] = geom_test::uniform(engine, -1.0, 1.0);
    }
  }
  const Eigen::Matrix<double, 10, 20> c = geom::fivePointConstraintMatrix(grid);
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Vector3d p = geom_test::uniformVector(engine, -2.0, 2.0);
    const geom::LinearPolynomial a = grid[0][1];
    const geom::LinearPolynomial b = grid[2][0];
    const double av = evaluate<4>(a, kLinear, p);
    const double bv = evaluate<4>(b, kLinear, p);
    const geom::QuadraticPolynomial ab = geom::multiplyLinearLinear(a, b);
    EXPECT_NEAR(evaluate<10>(ab, kQuadratic, p), av * bv, 1e-12);
    EXPECT_NEAR(evaluate<20>(geom::multiplyQuadraticLinear(ab, grid[1][1]), kCubic, p),
                av * bv * evaluate<4>(grid[1][1], kLinear, p), 1e-12);

    Eigen::Matrix3d e;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) e(i, j) = evaluate<4>(grid[i][j], kLinear, p);
    }
    const Eigen::Matrix3d trace = 2.0 * e * e.transpose() * e - (e * e.transpose()).trace() * e;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const Eigen::Matrix<double, 20, 1> row = c.row(3 * i + j).transpose();
        EXPECT_NEAR(evaluate<20>(row, kCubic, p), trace(i, j), 1e-9);
      }
    }
    const Eigen::Matrix<double, 20, 1> det = c.row(9).transpose();
    EXPECT_NEAR(evaluate<20>(det, kCubic, p), e.determinant(), 1e-10);
  }
}

TEST(FivePoint, ExactCorrespondencesGiveTheTrueEssentialMatrix) {
  std::mt19937 engine(11u);
  for (int trial = 0; trial < 50; ++trial) {
    const geom_test::TwoViewScene scene = geom_test::makeTwoViewScene(engine, 5);
    const Eigen::Matrix3d truth = geom_test::essentialFromPose(scene.rotation, scene.translation);
    std::vector<Eigen::Vector2d> points1, points2;
    splitPoints(scene.correspondences, &points1, &points2);
    std::vector<Eigen::Matrix3d> essentials;
    ASSERT_TRUE(geom::solveFivePoint(points1, points2, &essentials));
    ASSERT_LE(essentials.size(), 10u);
    double best = 1.0;
    for (const Eigen::Matrix3d &e : essentials) {
      best = std::min(best, distanceUpToScale(e, truth));
      const Eigen::Matrix3d n = e / e.norm();
      for (int k = 0; k < 5; ++k) {
        EXPECT_NEAR(points2[k].homogeneous().dot(n * points1[k].homogeneous()), 0.0, 1e-9);
      }
      EXPECT_NEAR(n.determinant(), 0.0, 1e-9);
      EXPECT_LT((2.0 * n * n.transpose() * n - (n * n.transpose()).trace() * n).norm(), 1e-8);
    }
    EXPECT_LT(best, 1e-8) << "trial " << trial;

    // Swapping the views transposes the solutions.
    std::vector<Eigen::Matrix3d> swapped;
    ASSERT_TRUE(geom::solveFivePoint(points2, points1, &swapped));
    double bestSwapped = 1.0;
    for (const Eigen::Matrix3d &e : swapped) {
      bestSwapped = std::min(bestSwapped, distanceUpToScale(e, truth.transpose()));
    }
    EXPECT_LT(bestSwapped, 1e-8) << "trial " << trial;
  }
}

TEST(FivePoint, MoreCorrespondencesTakeTheLeastSquaresPath) {
  std::mt19937 engine(12u);
  const geom_test::TwoViewScene scene = geom_test::makeTwoViewScene(engine, 12);
  const Eigen::Matrix3d truth = geom_test::essentialFromPose(scene.rotation, scene.translation);
  std::vector<Eigen::Vector2d> points1, points2;
  splitPoints(scene.correspondences, &points1, &points2);
  std::vector<Eigen::Matrix3d> essentials = {Eigen::Matrix3d::Identity()};
  ASSERT_TRUE(geom::solveFivePoint(points1, points2, &essentials));
  EXPECT_EQ(essentials[0], Eigen::Matrix3d::Identity());  // appended after what was there
  double best = 1.0;
  for (std::size_t i = 1; i < essentials.size(); ++i) {
    best = std::min(best, distanceUpToScale(essentials[i], truth));
  }
  EXPECT_LT(best, 1e-7);
}

TEST(FivePoint, RepeatedCorrespondenceIsRankDeficient) {
  std::mt19937 engine(13u);
  const geom_test::TwoViewScene scene = geom_test::makeTwoViewScene(engine, 5);
  std::vector<Eigen::Vector2d> points1, points2;
  splitPoints(scene.correspondences, &points1, &points2);
  points1[4] = points1[1];
  points2[4] = points2[1];
  std::vector<Eigen::Matrix3d> essentials;
  EXPECT_FALSE(geom::solveFivePoint(points1, points2, &essentials));
  EXPECT_TRUE(essentials.empty());
  // A second list shorter than the first is refused.
  points2.pop_back();
  EXPECT_FALSE(geom::solveFivePoint(points1, points2, &essentials));
  EXPECT_TRUE(essentials.empty());
}

}  // namespace
