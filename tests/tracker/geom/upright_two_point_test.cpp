/*
 * Tests a solver that recovers a camera pose from two points and their bearings when the rotation
 * axis is already known. Random scenes are built from a chosen pose, so the solver's answers can
 * be measured against that pose and also checked by moving the points back onto their bearings.
 * Further cases feed it bearings for which the equations break down. The quadratic root helpers
 * are checked separately on polynomials whose roots are known.
 */
#include "tracker/geom/upright_two_point.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <random>

#include "geom_test_scenes.hpp"

namespace upright_two_point_test {

namespace {

// The pose maps a point p to rotation * p + translation in the camera's frame. b1 and b2 are the
// unit directions of the mapped p1 and p2.
struct UprightCase {
  Eigen::Vector3d axis;
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  Eigen::Vector3d p1, p2, b1, b2;
};

UprightCase makeCase(std::mt19937 &engine, const Eigen::Vector3d &axis, double angle) {
  UprightCase c;
  c.axis = axis.normalized();
  c.rotation = Eigen::AngleAxisd(angle, c.axis).toRotationMatrix();
  c.translation = geom_test::uniformVector(engine, -1.0, 1.0);
  const auto bearing = [&](const Eigen::Vector3d &p) {
    return Eigen::Vector3d((c.rotation * p + c.translation).normalized());
  };
  // Points are drawn in the camera's frame at depth 3 to 8 and moved back by the inverse pose, so
  // both surely lie in front of the camera. Pairs closer than 0.5 are redrawn, because nearly
  // equal bearings would leave the pose poorly determined.
  do {
    c.p1 = c.rotation.transpose() *
           (Eigen::Vector3d(geom_test::uniform(engine, -2, 2), geom_test::uniform(engine, -2, 2),
                            geom_test::uniform(engine, 3, 8)) -
            c.translation);
    c.p2 = c.rotation.transpose() *
           (Eigen::Vector3d(geom_test::uniform(engine, -2, 2), geom_test::uniform(engine, -2, 2),
                            geom_test::uniform(engine, 3, 8)) -
            c.translation);
  } while ((c.p1 - c.p2).norm() < 0.5);
  c.b1 = bearing(c.p1);
  c.b2 = bearing(c.p2);
  return c;
}

// Index of the solution nearest to the true pose, and its distance.
std::pair<int, double> nearest(const UprightCase &c, const Eigen::Quaterniond *quaternions,
                               const Eigen::Vector3d *translations, int count) {
  // With count 0 the index stays -1 and the distance 1e300, which fails a closeness check.
  std::pair<int, double> best(-1, 1e300);
  for (int i = 0; i < count; ++i) {
    const double d = (quaternions[i].toRotationMatrix() - c.rotation).norm() +
                     (translations[i] - c.translation).norm();
    if (d < best.second) best = {i, d};
  }
  return best;
}

TEST(UprightTwoPoint, RecoversPosesAboutTheAxis) {
  std::mt19937 engine(61u);
  const Eigen::Vector3d axes[] = {Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0.2, -1, 0.1)};
  for (const Eigen::Vector3d &axis : axes) {
    for (int trial = 0; trial < 50; ++trial) {
      // The first trial of each axis uses a fixed 30 degrees; the others cover about -172 to 172
      // degrees.
      const double angle = trial == 0 ? 30.0 * M_PI / 180.0 : geom_test::uniform(engine, -3, 3);
      const UprightCase c = makeCase(engine, axis, angle);
      Eigen::Quaterniond quaternions[2];
      Eigen::Vector3d translations[2];
      const int count =
          geom::solveUprightTwoPoint(c.axis, c.p1, c.p2, c.b1, c.b2, quaternions, translations);
      ASSERT_GE(count, 1);
      ASSERT_LE(count, 2);
      EXPECT_LT(nearest(c, quaternions, translations, count).second, 1e-9) << trial;
      for (int i = 0; i < count; ++i) {
        EXPECT_NEAR(quaternions[i].norm(), 1.0, 1e-12);
        // Every solution satisfies the model: both points on their rays, in front.
        const Eigen::Matrix3d r = quaternions[i].toRotationMatrix();
        for (const auto &[p, b] : {std::pair(c.p1, c.b1), std::pair(c.p2, c.b2)}) {
          const Eigen::Vector3d q = r * p + translations[i];
          EXPECT_GT(q.dot(b), 0.0);
          EXPECT_LT((q.normalized() - b).norm(), 1e-9);
        }
      }
    }
  }
}

TEST(UprightTwoPoint, DegenerateBearings) {
  std::mt19937 engine(62u);
  const Eigen::Vector3d axis(0, 1, 0);
  UprightCase c = makeCase(engine, axis, 0.4);
  // First bearing perpendicular to the axis: the correspondences are exchanged.
  c.b1.y() = 0.0;
  // Zeroing y removes the part along the axis (0, 1, 0). The bearing no longer points at p1, so
  // the two argument orders are compared with each other, not with the true pose.
  c.b1.normalize();
  Eigen::Quaterniond q1[2], q2[2];
  Eigen::Vector3d t1[2], t2[2];
  const int n1 = geom::solveUprightTwoPoint(axis, c.p1, c.p2, c.b1, c.b2, q1, t1);
  const int n2 = geom::solveUprightTwoPoint(axis, c.p2, c.p1, c.b2, c.b1, q2, t2);
  ASSERT_EQ(n1, n2);
  for (int i = 0; i < n1; ++i) {
    // Exact equality also tells a quaternion from its negative, though both describe the same
    // rotation.
    EXPECT_EQ(q1[i].coeffs(), q2[i].coeffs());
    EXPECT_EQ(t1[i], t2[i]);
  }
  // Both perpendicular: no solution.
  c.b2.y() = 0.0;
  c.b2.normalize();
  EXPECT_EQ(geom::solveUprightTwoPoint(axis, c.p1, c.p2, c.b1, c.b2, q1, t1), 0);
  // Identical bearings make the depth equation degenerate: no solution.
  const UprightCase d = makeCase(engine, axis, 0.4);
  EXPECT_EQ(geom::solveUprightTwoPoint(axis, d.p1, d.p2, d.b1, d.b1, q1, t1), 0);
}

TEST(UprightTwoPoint, QuadraticRoots) {
  std::complex<double> roots[2];
  ASSERT_EQ(geom::quadraticRoots(1, -3, 2, roots), 2);
  EXPECT_EQ(roots[0], std::complex<double>(1.0, 0.0));
  EXPECT_EQ(roots[1], std::complex<double>(2.0, 0.0));
  // Roots come in ascending order, not by magnitude: x^2 + 3x + 2 gives -2 before -1.
  ASSERT_EQ(geom::quadraticRoots(1, 3, 2, roots), 2);
  EXPECT_EQ(roots[0], std::complex<double>(-2.0, 0.0));
  EXPECT_EQ(roots[1], std::complex<double>(-1.0, 0.0));
  // A zero leading coefficient leaves the linear equation 2x - 4 = 0, with the single root 2.
  ASSERT_EQ(geom::quadraticRoots(0, 2, -4, roots), 1);
  EXPECT_EQ(roots[0], std::complex<double>(2.0, 0.0));
  // Dividing by 2 gives x^2 - 2x + 5, so the roots are 1 +- sqrt(1 - 5) = 1 +- 2i, positive
  // imaginary part first.
  ASSERT_EQ(geom::quadraticRoots(2, -4, 10, roots), 2);
  EXPECT_EQ(roots[0], std::complex<double>(1.0, 2.0));
  EXPECT_EQ(roots[1], std::complex<double>(1.0, -2.0));
  double values[2];
  // The roots of x^2 + 1 are i and -i; both still count, each with real part 0.
  ASSERT_EQ(geom::quadraticRootRealParts(1, 0, 1, values), 2);
  EXPECT_EQ(values[0], 0.0);
  EXPECT_EQ(values[1], 0.0);
}

}  // namespace

}  // namespace upright_two_point_test
