/*
 * Takes a known point in first-camera coordinates, projects it into both cameras through a
 * second-to-first transform, and hands the two observations to the triangulation, which must
 * recover the point as (x/z, y/z, 1/z). Refused inputs must return false and leave the outputs as
 * they were. The analytic Jacobian is compared with central differences of the same function, and
 * the covariance with the product of that Jacobian and its transpose.
 */
#include "tracker/geom/two_ray_triangulation.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace two_ray_triangulation_test {

namespace {

// Second-camera to first-camera transform with rotation R and baseline t.
Eigen::Matrix4d makeTransform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
  // Starting from identity supplies the bottom row 0 0 0 1, since only the rotation and
  // translation blocks are overwritten.
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.block<3, 1>(0, 3) = t;
  return T;
}

// Observations of the first-camera point X in both cameras.
void observe(const Eigen::Matrix4d &T, const Eigen::Vector3d &X, Eigen::Vector2d &first,
             Eigen::Vector2d &second) {
  const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = T.block<3, 1>(0, 3);
  first = X.hnormalized();
  // T maps second-camera to first-camera coordinates, so the inverse is needed here. Dividing by z
  // loses the sign of the depth: X and -X give the same first observation, so points behind a
  // camera still yield ordinary-looking input.
  second = (R.transpose() * (X - t)).hnormalized();
}

const Eigen::Matrix3d kRotation = (Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
                                   Eigen::AngleAxisd(-0.05, Eigen::Vector3d::UnitX()))
                                      .toRotationMatrix();

TEST(TwoRayTriangulation, ReproducesNoiseFreePoints) {
  const Eigen::Matrix4d T = makeTransform(kRotation, Eigen::Vector3d(0.3, 0.02, -0.01));
  // Far, near to both, much nearer to the first and much nearer to the second camera.
  for (const Eigen::Vector3d &X :
       {Eigen::Vector3d(0.5, -0.3, 8.0), Eigen::Vector3d(0.1, 0.2, 1.2),
        Eigen::Vector3d(0.01, 0.0, 0.05), Eigen::Vector3d(0.31, 0.02, 0.06)}) {
    Eigen::Vector2d first, second;
    observe(T, X, first, second);
    Eigen::Vector3d point;
    ASSERT_TRUE(odometry::triangulateTwoRays(first, second, T, point)) << X.transpose();
    // The third component is inverse depth: (0.5, -0.3, 8) becomes (0.0625, -0.0375, 0.125).
    const Eigen::Vector3d expected(X.x() / X.z(), X.y() / X.z(), 1.0 / X.z());
    // The bound is relative because inverse depth runs from 0.125 at z = 8 to 20 at z = 0.05.
    EXPECT_LT((point - expected).norm(), 1e-12 * expected.norm()) << X.transpose();
  }
}

TEST(TwoRayTriangulation, RefusesDegenerateGeometryWithoutWriting) {
  const Eigen::Vector3d X(0.2, -0.1, 3.0);
  struct Case {
    const char *name;
    Eigen::Matrix4d transform;
    Eigen::Vector3d point;  // first-camera coordinates of the observed point
  };
  const Eigen::Matrix4d stereo = makeTransform(kRotation, Eigen::Vector3d(0.3, 0.0, 0.0));
  // In the last case the depth in the second camera is 3 - 5 = -2, so the point projects to (-0.1,
  // 0.05) there.
  const Case cases[] = {
      {"no baseline", Eigen::Matrix4d::Identity(), X},
      {"baseline just below 1e-3", makeTransform(kRotation, Eigen::Vector3d(0.000999, 0.0, 0.0)),
       X},
      {"behind both cameras", stereo, -X},
      // Seen in front of the first camera, behind the second one.
      {"behind the second camera",
       makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 5)), X},
  };
  for (const Case &c : cases) {
    Eigen::Vector2d first, second;
    observe(c.transform, c.point, first, second);
    // The sevens are markers: a write to any output before the refusal would show up in the exact
    // comparisons below.
    Eigen::Vector3d point(7.0, 7.0, 7.0);
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Constant(7.0);
    odometry::TwoRayJacobian jacobian = odometry::TwoRayJacobian::Constant(7.0);
    EXPECT_FALSE(
        odometry::triangulateTwoRays(first, second, c.transform, point, &covariance, &jacobian))
        << c.name;
    EXPECT_EQ(point, Eigen::Vector3d(7.0, 7.0, 7.0)) << c.name;
    EXPECT_EQ(covariance, Eigen::Matrix3d::Constant(7.0)) << c.name;
    EXPECT_EQ(jacobian, odometry::TwoRayJacobian::Constant(7.0)) << c.name;
  }

  // Identical points with R = I and a baseline: exactly parallel rays.
  Eigen::Vector3d point(7.0, 7.0, 7.0);
  // The 0.3 baseline is long enough, so the refusal here has to come from the ray directions.
  const Eigen::Vector2d p(0.1, -0.2);
  EXPECT_FALSE(odometry::triangulateTwoRays(
      p, p, makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.3, 0, 0)), point));
  EXPECT_EQ(point, Eigen::Vector3d(7.0, 7.0, 7.0));
}

TEST(TwoRayTriangulation, AcceptsABaselineOfExactly1e3) {
  const Eigen::Matrix4d T =
      makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.0, 0.0, 0.0));
  Eigen::Matrix4d small = T;
  // A translation whose squared length is exactly 1e-6 in double precision.
  small(0, 3) = std::sqrt(1e-6);
  // The boundary is only tested if squaring the rounded root gives back 1e-6 exactly, hence a
  // fatal check.
  ASSERT_EQ((small.block<3, 1>(0, 3).squaredNorm()), 1e-6);
  Eigen::Vector2d first, second;
  // A depth of 0.05 keeps the rays well apart despite the tiny baseline: the second observation is
  // x = -0.001 / 0.05 = -0.02. The expected inverse depth is 1 / 0.05 = 20.
  const Eigen::Vector3d X(0.0, 0.0, 0.05);
  observe(small, X, first, second);
  Eigen::Vector3d point;
  EXPECT_TRUE(odometry::triangulateTwoRays(first, second, small, point));
  EXPECT_NEAR(point.z(), 20.0, 1e-6);
}

TEST(TwoRayTriangulation, JacobianMatchesFiniteDifferencesAndCovarianceIsJJt) {
  const Eigen::Matrix4d T = makeTransform(kRotation, Eigen::Vector3d(0.25, -0.03, 0.02));
  // Well conditioned, then a point much nearer to the first camera.
  for (const Eigen::Vector3d &X :
       {Eigen::Vector3d(0.4, 0.3, 2.5), Eigen::Vector3d(0.02, 0.01, 0.08)}) {
    Eigen::Vector2d first, second;
    observe(T, X, first, second);
    Eigen::Vector3d point;
    Eigen::Matrix3d covariance;
    odometry::TwoRayJacobian jacobian;
    ASSERT_TRUE(odometry::triangulateTwoRays(first, second, T, point, &covariance, &jacobian));
    // Away from the exact intersection the rays are skew: perturb each coordinate.
    const double h = 1e-7;
    // Jacobian columns follow the order first x, first y, second x, second y; k = 3, for example,
    // shifts the y of the second observation.
    for (int k = 0; k < 4; ++k) {
      Eigen::Vector2d f1 = first, f2 = second, b1 = first, b2 = second;
      (k < 2 ? f1 : f2)[k % 2] += h;
      (k < 2 ? b1 : b2)[k % 2] -= h;
      Eigen::Vector3d plus, minus;
      ASSERT_TRUE(odometry::triangulateTwoRays(f1, f2, T, plus));
      ASSERT_TRUE(odometry::triangulateTwoRays(b1, b2, T, minus));
      const Eigen::Vector3d numeric = (plus - minus) / (2.0 * h);
      // The 1 + norm factor makes the tolerance absolute for small columns and relative for large
      // ones.
      EXPECT_LT((numeric - jacobian.col(k)).norm(), 1e-5 * (1.0 + numeric.norm()))
          << "column " << k << " of point " << X.transpose() << "\n"
          << numeric.transpose() << "\n"
          << jacobian.col(k).transpose();
    }
    // A precision of zero demands exact symmetry, not just symmetry up to rounding.
    EXPECT_TRUE(covariance.isApprox(covariance.transpose(), 0.0));
    EXPECT_TRUE(covariance.isApprox(jacobian * jacobian.transpose(), 1e-12));
  }
}

}  // namespace

}  // namespace two_ray_triangulation_test
