#include "tracker/geom/five_point.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/LU>

#include "geom_test_scenes.hpp"
#include "tracker/geom/eigen_decomposition.hpp"

namespace five_point_test {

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

// The null-space basis of five correspondences is the kernel that the
// library's LU decomposition with full pivoting gives (same basis, not only
// the same space), and a rank below 5 is refused as the library's rank says.
TEST(FivePoint, BasisIsTheLibraryKernel) {
  std::mt19937 engine(14u);
  int compared = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<Eigen::Vector2d> points1, points2;
    for (int k = 0; k < 5; ++k) {
      points1.push_back(geom_test::uniformVector(engine, -0.6, 0.6).head<2>());
      points2.push_back(geom_test::uniformVector(engine, -0.6, 0.6).head<2>());
    }
    // Every third trial repeats a correspondence up to a perturbation at, or
    // far above, the rank threshold.
    if (trial % 3 == 1) {
      points1[3] = points1[0];
      points2[3] = points2[0] + Eigen::Vector2d(trial % 2 ? 1e-17 : 1e-6, 0.0);
    }
    Eigen::Matrix<double, 5, 9> a;
    for (int k = 0; k < 5; ++k) {
      const Eigen::Vector2d &p = points1[k], &q = points2[k];
      a.row(k) << p.x() * q.x(), p.x() * q.y(), p.x(), p.y() * q.x(), p.y() * q.y(), p.y(), q.x(),
          q.y(), 1.0;
    }
    const Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>> lu(a);
    geom::FivePointBasis basis;
    geom::FivePointActionMatrix action;
    const bool ok = geom::fivePointActionMatrix(points1, points2, &basis, &action);
    ASSERT_EQ(ok, lu.rank() == 5) << trial;
    if (!ok) continue;
    const Eigen::Matrix<double, 9, 4> kernel = lu.kernel();
    EXPECT_LT((basis - kernel).norm(), 1e-12 * kernel.norm()) << trial;
    ++compared;
  }
  EXPECT_GT(compared, 150);
}

// The solutions read from a general eigen-decomposition of the action matrix:
// every eigenvalue with a zero imaginary part, its unit eigenvector's entries 6
// to 9 mapped through the basis.
std::vector<Eigen::Matrix3d> eigenDecompositionSolutions(const std::vector<Eigen::Vector2d> &points1,
                                                         const std::vector<Eigen::Vector2d> &points2) {
  std::vector<Eigen::Matrix3d> solutions;
  geom::FivePointBasis basis;
  geom::FivePointActionMatrix action;
  if (!geom::fivePointActionMatrix(points1, points2, &basis, &action)) return solutions;
  Eigen::VectorXcd values;
  Eigen::MatrixXcd vectors;
  if (!geom::eigenDecomposition(action, values, vectors)) return solutions;
  for (int i = 0; i < 10; ++i) {
    if (!(values[i].imag() == 0.0)) continue;
    const Eigen::Matrix<double, 9, 1> e = basis * vectors.col(i).tail<4>().real();
    solutions.push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
  }
  return solutions;
}

// Scene kinds for the comparison with the eigen-decomposition.
enum class SceneKind { General, Arbitrary, NearRotation, Planar, Sideways };

void makeCorrespondences(SceneKind kind, std::mt19937 &engine, std::vector<Eigen::Vector2d> *points1,
                         std::vector<Eigen::Vector2d> *points2) {
  points1->clear();
  points2->clear();
  if (kind == SceneKind::Arbitrary) {
    // Unrelated points: a generic system with any number of real solutions.
    for (int k = 0; k < 5; ++k) {
      points1->push_back(Eigen::Vector2d(geom_test::uniform(engine, -0.6, 0.6),
                                         geom_test::uniform(engine, -0.6, 0.6)));
      points2->push_back(Eigen::Vector2d(geom_test::uniform(engine, -0.6, 0.6),
                                         geom_test::uniform(engine, -0.6, 0.6)));
    }
    return;
  }
  const Eigen::Matrix3d rotation = geom_test::randomRotation(engine, 0.3);
  Eigen::Vector3d translation = geom_test::uniformVector(engine, -1.0, 1.0);
  if (kind == SceneKind::NearRotation) translation *= 1e-4;
  if (kind == SceneKind::Sideways) translation = Eigen::Vector3d(0.2, 0.0, 0.0);
  const Eigen::Vector3d normal = geom_test::uniformVector(engine, -0.3, 0.3) + Eigen::Vector3d::UnitZ();
  while (points1->size() < 5) {
    Eigen::Vector3d point(geom_test::uniform(engine, -2.0, 2.0), geom_test::uniform(engine, -2.0, 2.0),
                          geom_test::uniform(engine, 4.0, 8.0));
    // Planar: on the plane normal . X = 6.
    if (kind == SceneKind::Planar) point.z() = (6.0 - normal.head<2>().dot(point.head<2>())) / normal.z();
    const Eigen::Vector3d second = rotation * point + translation;
    if (second.z() < 1.0) continue;
    points1->push_back(point.hnormalized());
    points2->push_back(second.hnormalized());
  }
}

// Largest normalised residual of a solution: the five epipolar constraints,
// det(E) and 2 E E^T E - trace(E E^T) E.
double constraintResidual(const Eigen::Matrix3d &e, const std::vector<Eigen::Vector2d> &points1,
                          const std::vector<Eigen::Vector2d> &points2) {
  const Eigen::Matrix3d n = e / e.norm();
  double r = std::abs(n.determinant());
  r = std::max(r, (2.0 * n * n.transpose() * n - (n * n.transpose()).trace() * n).norm());
  for (std::size_t k = 0; k < points1.size(); ++k) {
    r = std::max(r, std::abs(points2[k].homogeneous().dot(n * points1[k].homogeneous())));
  }
  return r;
}

// The solver gives what the general eigen-decomposition of the action matrix
// gives: where the solutions are well conditioned, the same number of them and
// the same matrices at the same scale (up to sign and order). Near a pure
// rotation (and for a purely sideways motion) the solutions of five points
// approach a continuum: the eigenvalues of the action matrix cluster and move
// by far more than rounding under any change of rounding, so that a pair of
// them may come out real in one route and complex in the other. There both
// routes return arbitrary members of the continuum, and the new ones must
// satisfy the constraints about as well, or to well below any measurement
// noise (the rounding of the two routes differs between builds, so a strict
// ratio of two tiny residuals is not a fault).
TEST(FivePoint, SameSolutionsAsTheEigenDecomposition) {
  std::mt19937 engine(21u);
  struct Case {
    SceneKind kind;
    bool wellConditioned;
  };
  const Case cases[] = {{SceneKind::General, true},
                        {SceneKind::Arbitrary, true},
                        {SceneKind::Planar, true},
                        {SceneKind::NearRotation, false},
                        {SceneKind::Sideways, false}};
  for (const Case &c : cases) {
    double worstOld = 0.0, worstNew = 0.0, sumOld = 0.0, sumNew = 0.0;
    int countOld = 0, countNew = 0;
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<Eigen::Vector2d> points1, points2;
      makeCorrespondences(c.kind, engine, &points1, &points2);
      const std::vector<Eigen::Matrix3d> reference = eigenDecompositionSolutions(points1, points2);
      std::vector<Eigen::Matrix3d> solutions;
      const bool solved = geom::solveFivePoint(points1, points2, &solutions);
      EXPECT_EQ(solved, !solutions.empty());
      if (c.wellConditioned) {
        ASSERT_EQ(solutions.size(), reference.size())
            << "kind " << static_cast<int>(c.kind) << " trial " << trial;
        for (std::size_t i = 0; i < reference.size(); ++i) {
          double nearest = std::numeric_limits<double>::max();
          for (const Eigen::Matrix3d &e : solutions) {
            nearest = std::min({nearest, (reference[i] - e).norm(), (reference[i] + e).norm()});
          }
          EXPECT_LT(nearest, 1e-5 * reference[i].norm())
              << "kind " << static_cast<int>(c.kind) << " trial " << trial << " solution " << i;
        }
      }
      for (const Eigen::Matrix3d &e : reference) {
        const double residual = constraintResidual(e, points1, points2);
        worstOld = std::max(worstOld, residual);
        sumOld += residual;
        ++countOld;
      }
      for (const Eigen::Matrix3d &e : solutions) {
        const double residual = constraintResidual(e, points1, points2);
        worstNew = std::max(worstNew, residual);
        sumNew += residual;
        ++countNew;
      }
    }
    constexpr double NEGLIGIBLE = 1e-7;
    EXPECT_LE(worstNew, std::max(2.0 * worstOld, NEGLIGIBLE)) << "kind " << static_cast<int>(c.kind);
    EXPECT_LE(sumNew / std::max(countNew, 1), std::max(1.5 * sumOld / std::max(countOld, 1), NEGLIGIBLE))
        << "kind " << static_cast<int>(c.kind);
    // About as many solutions in all: only the clustered pairs may differ.
    EXPECT_NEAR(countNew, countOld, 0.1 * countOld) << "kind " << static_cast<int>(c.kind);
  }
}

}  // namespace

}  // namespace five_point_test
