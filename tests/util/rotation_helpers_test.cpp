/*
 * Checks small geometry helpers against independent references: a rotation matrix with its
 * quaternion derivative, an orthonormal basis of a plane, a reciprocal scaled square root and a
 * projection to inverse depth. The rotation tests compare with Eigen, with central differences of
 * a locally written quadratic form and with a second quaternion ordering. The other tests combine
 * worked values with properties checked on random input. The random engines have fixed seeds, so a
 * failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>

#include "util/inverse_depth.hpp"
#include "util/plane_basis.hpp"
#include "util/reciprocal_scaled_sqrt.hpp"
#include "util/rotation_matrix_jacobian.hpp"

namespace {

// R(q) entries in column-major order, straight from the quadratic form.
Eigen::Matrix<double, 9, 1> rotationEntries(const Eigen::Vector4d &q) {
  // The vector is ordered (x, y, z, w). Each row of the initialiser below lists one column of R,
  // which matches the column-major layout of the 9-row Jacobian.
  const double x = q(0), y = q(1), z = q(2), w = q(3);
  Eigen::Matrix<double, 9, 1> e;
  e << w * w + x * x - y * y - z * z, 2 * (x * y + w * z), 2 * (x * z - w * y),  //
      2 * (x * y - w * z), w * w - x * x + y * y - z * z, 2 * (y * z + w * x),   //
      2 * (x * z + w * y), 2 * (y * z - w * x), w * w - x * x - y * y + z * z;
  return e;
}

TEST(RotationMatrixJacobian, MatchesEigenAndFiniteDifferencesWithWLast) {
  std::mt19937 rng(4);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 10; ++trial) {
    // The quaternion is deliberately left unnormalised, so R is a rotation scaled by the squared
    // norm of q and the derivative has no normalisation term.
    const Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
    Eigen::Matrix<double, 9, 4> J;
    const Eigen::Matrix3d R = util::rotationMatrixQuaternionJacobian<double>(q, J);
    // Eigen's constructor takes w first, while q stores it last, hence the reordering.
    const Eigen::Quaterniond unit = Eigen::Quaterniond(q(3), q(0), q(1), q(2)).normalized();
    EXPECT_TRUE(R.isApprox(q.squaredNorm() * unit.toRotationMatrix(), 1e-13));

    Eigen::Matrix<double, 9, 4> numeric;
    // The entries are quadratic in q, so a central difference has no truncation error and only
    // rounding remains. Dividing by 2e-6 magnifies that rounding, which is why the bound is looser
    // than for R itself.
    const double h = 1e-6;
    for (int i = 0; i < 4; ++i) {
      const Eigen::Vector4d step = h * Eigen::Vector4d::Unit(i);
      numeric.col(i) = (rotationEntries(q + step) - rotationEntries(q - step)) / (2 * h);
    }
    EXPECT_LT((numeric - J).norm(), 1e-8);

    // The (w, x, y, z) form has the same entries with the w column first.
    Eigen::Matrix<double, 9, 4> Jwxyz;
    const Eigen::Matrix3d Rwxyz = util::rotationMatrixQuaternionJacobianWxyz<double>(
        Eigen::Vector4d(q(3), q(0), q(1), q(2)), Jwxyz);
    EXPECT_EQ(Rwxyz, R);
    // The comparisons are exact: both orderings must yield identical bits, not merely close
    // values.
    EXPECT_EQ(Eigen::VectorXd(Jwxyz.col(0)), Eigen::VectorXd(J.col(3)));
    EXPECT_EQ(Eigen::MatrixXd(Jwxyz.rightCols<3>()), Eigen::MatrixXd(J.leftCols<3>()));

    Eigen::Matrix<float, 9, 4> Jf;
    const Eigen::Matrix3f Rf = util::rotationMatrixQuaternionJacobian<float>(q.cast<float>(), Jf);
    EXPECT_TRUE(Rf.isApprox(R.cast<float>(), 1e-5f));
    EXPECT_TRUE(Jf.isApprox(J.cast<float>(), 1e-6f));
  }
}

TEST(RotationMatrixJacobian, IdentityAndNonUnitQuaternions) {
  Eigen::Matrix<double, 9, 4> J;
  EXPECT_EQ(util::rotationMatrixQuaternionJacobian<double>(Eigen::Vector4d(0, 0, 0, 1), J),
            Eigen::Matrix3d::Identity());
  // dR/dx at the identity: twice the cross-product matrix of x (R21 = 2, R12 = -2).
  Eigen::Matrix3d dRdx = Eigen::Map<const Eigen::Matrix3d>(J.col(0).data());
  Eigen::Matrix3d expected = Eigen::Matrix3d::Zero();
  expected(2, 1) = 2;
  expected(1, 2) = -2;
  EXPECT_EQ(dRdx, expected);
  // The diagonal entries all contain w², whose derivative at w = 1 is 2, and the off-diagonal w
  // terms are multiplied by x, y or z, which are 0 here. The result is 2I.
  EXPECT_EQ(Eigen::Matrix3d(Eigen::Map<const Eigen::Matrix3d>(J.col(3).data())),
            2 * Eigen::Matrix3d::Identity());
  // No normalisation.
  EXPECT_EQ(util::rotationMatrixQuaternionJacobian<double>(Eigen::Vector4d(0, 0, 0, 2), J),
            4 * Eigen::Matrix3d::Identity());
  Eigen::Matrix<float, 9, 4> Jf;
  EXPECT_EQ(util::rotationMatrixQuaternionJacobian<float>(Eigen::Vector4f(0, 0, 0, 2), Jf),
            4 * Eigen::Matrix3f::Identity());
}

struct PlaneCase {
  Eigen::Vector3d n, b1, b2;
};

TEST(OrthonormalBasisOfPlane, Examples) {
  // Each row is a normal followed by the expected b1 and b2, and b1 × b2 gives n back. For n =
  // (0.6, 0, -0.8), (0.8, 0, 0.6) × (0, -1, 0) = (0.6, 0, -0.8). The signs are part of the
  // expectation, since any turn of the pair within the plane would also be orthonormal. A zero
  // normal must give a zero basis, not NaN.
  const PlaneCase cases[] = {
      {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}},
      {{0.6, 0, -0.8}, {0.8, 0, 0.6}, {0, -1, 0}},
      {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const PlaneCase &c : cases) {
    SCOPED_TRACE(c.n.transpose());
    const Eigen::Matrix<double, 3, 2> basis = util::orthonormalBasisOfPlane(c.n);
    EXPECT_LT((basis.col(0) - c.b1).norm(), 1e-15);
    EXPECT_LT((basis.col(1) - c.b2).norm(), 1e-15);
  }
}

TEST(OrthonormalBasisOfPlane, RandomDirectionsGiveOrthonormalBasesOfThePlane) {
  std::mt19937 rng(8);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Vector3d n = Eigen::Vector3d(normal(rng), normal(rng), normal(rng)).normalized();
    const Eigen::Matrix<double, 3, 2> B = util::orthonormalBasisOfPlane(n);
    EXPECT_LT((B.transpose() * B - Eigen::Matrix2d::Identity()).norm(), 1e-14);
    EXPECT_LT((n.transpose() * B).norm(), 1e-14);
    // Right-handed: b1 × b2 = n.
    EXPECT_LT((B.col(0).cross(B.col(1)) - n).norm(), 1e-14);
  }
}

TEST(ReciprocalScaledSqrt, DoubleAndFloatRounding) {
  // The value is 1 / (a·sqrt(b)): sqrt(4) = 2, 0.5 · 2 = 1, and its reciprocal is 1.
  EXPECT_EQ(util::reciprocalScaledSqrt(0.5, 4.0), 1.0);
  EXPECT_DOUBLE_EQ(util::reciprocalScaledSqrt(0.01, 200.0), 1 / (0.01 * std::sqrt(200.0)));
  EXPECT_EQ(util::reciprocalScaledSqrt(0.0, 1.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(util::reciprocalScaledSqrt(1.0, 0.0), std::numeric_limits<double>::infinity());
  // A negative second argument has no real root. NaN differs from itself, so it needs isnan
  // instead of an equality check.
  EXPECT_TRUE(std::isnan(util::reciprocalScaledSqrt(1.0, -1.0)));
  EXPECT_TRUE(std::isnan(util::reciprocalScaledSqrt(1.0f, -1.0f)));
  EXPECT_EQ(util::reciprocalScaledSqrt(0.0f, 1.0f), std::numeric_limits<float>::infinity());
  // Float: root and product in float, reciprocal in double, one final rounding.
  std::mt19937 rng(2);
  // The lower bound keeps the product away from zero, so the relative comparison below has finite
  // values.
  std::uniform_real_distribution<float> uniform(1e-4f, 10.0f);
  for (int trial = 0; trial < 1000; ++trial) {
    const float a = uniform(rng), b = uniform(rng);
    const float product = a * std::sqrt(b);
    EXPECT_EQ(util::reciprocalScaledSqrt(a, b), static_cast<float>(1.0 / product));
    EXPECT_NEAR(util::reciprocalScaledSqrt(a, b), util::reciprocalScaledSqrt(double(a), double(b)),
                1e-6 * util::reciprocalScaledSqrt(double(a), double(b)));
  }
}

TEST(RotateToInverseDepth, ProjectsAndFloorsTheDepth) {
  // The turned point stays well in front, with a depth far above the 0.1 floor, so this case
  // exercises the plain projection.
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).matrix();
  const Eigen::Vector3d x(0.5, -1, 4);
  const Eigen::Vector3d p = R * x;
  const Eigen::Vector3d h = slam::rotateToInverseDepth<double>(R, x, 0.1);
  EXPECT_TRUE(h.isApprox(Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z()), 1e-15));
  // Behind the camera: the depth is floored.
  const Eigen::Vector3f behind = util::rotateToInverseDepth<float>(Eigen::Matrix3f::Identity(),
                                                                   Eigen::Vector3f(1, 2, -3), 0.5f);
  // The depth -3 is replaced by 0.5, whose inverse is 2, giving (1 · 2, 2 · 2, 2).
  EXPECT_EQ(behind, Eigen::Vector3f(2, 4, 2));
}

}  // namespace
