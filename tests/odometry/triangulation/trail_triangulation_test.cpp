/*
 * Checks triangulation of one point from two camera views: the point in the first camera's frame,
 * the inputs that must be refused, and the 3 by 15 Jacobian. A TwoViews owns the poses, points and
 * velocities, and its input() hands triangulateFromTrail pointers to them. The views come from a
 * synthetic scene or from hand-set identity rotations, where the answer can be worked out
 * directly. The derivative test moves copies of the views through perturb and compares the
 * differences with the analytic columns.
 */
#include <gtest/gtest.h>

#include <limits>

#include "odometry/triangulation/trail_triangulation.hpp"
#include "odometry/triangulation/triangulation_scene.hpp"

namespace {

using odometry::TrailCameraPose;
using odometry::TrailTriangulationInput;
using odometry::TrailTriangulationJacobian;
using triangulation_test::Scene;

struct TwoViews {
  TrailCameraPose first, second;
  Eigen::Vector2d firstPoint, secondPoint, firstVelocity, secondVelocity;
  // The returned input points into this object, so the object must outlive it. The derivative
  // flags keep their defaults.
  TrailTriangulationInput input() const {
    TrailTriangulationInput in;
    in.firstPose = &first;
    in.secondPose = &second;
    in.firstPoint = &firstPoint;
    in.secondPoint = &secondPoint;
    in.firstVelocity = &firstVelocity;
    in.secondVelocity = &secondVelocity;
    return in;
  }
};

TwoViews fromScene(const Scene &scene, int a, int b) {
  return {scene.poses[a],  scene.poses[b],      scene.points[a],
          scene.points[b], scene.velocities[a], scene.velocities[b]};
}

TEST(TriangulateFromTrail, NoiseFreeViewsGiveThePointInTheFirstCamera) {
  for (double distance : {1.0, 3.0, 30.0}) {
    const Scene scene = triangulation_test::makeScene(4, distance, 0.0, 7);
    const TwoViews views = fromScene(scene, 0, 2);
    Eigen::Vector3d point;
    ASSERT_TRUE(odometry::triangulateFromTrail(views.input(), point, nullptr));
    const Eigen::Vector3d expected = scene.poses[0].rotation * (scene.point - scene.poses[0].centre);
    EXPECT_LT((point - expected).norm(), 1e-9 * distance) << distance;
  }
}

TEST(TriangulateFromTrail, BaselineTestInTheFirstCameraFrame) {
  // Identity camera rotations: t is the difference of the centres.
  const Eigen::Vector4d identity(1, 0, 0, 0);
  TwoViews views;
  views.first = triangulation_test::cameraPose(Eigen::Vector3d::Zero(), identity, {});
  views.firstPoint = Eigen::Vector2d(0.01, 0.02);
  views.secondPoint = Eigen::Vector2d(0.0, 0.02);
  const Eigen::Vector3d untouched(7, 8, 9);
  struct Case {
    Eigen::Vector3d centre;
    bool accepted;
  };
  // The first offset has a norm of about 0.00173 and must still be rejected, so the limit applies
  // to each component's magnitude, not to the length. One component of exactly 0.001, of either
  // sign, is enough.
  for (const Case &c : {Case{Eigen::Vector3d(0.000999, -0.000999, 0.000999), false},
                        Case{Eigen::Vector3d(0.001, 0, 0), true},
                        Case{Eigen::Vector3d(0, 0, -0.001), true}}) {
    views.second = triangulation_test::cameraPose(c.centre, identity, {});
    Eigen::Vector3d point = untouched;
    EXPECT_EQ(odometry::triangulateFromTrail(views.input(), point, nullptr), c.accepted)
        << c.centre.transpose();
    if (!c.accepted) {
      EXPECT_EQ(point, untouched);
    }
  }
}

TEST(TriangulateFromTrail, ParallelRaysGiveTheMinimumNormSolution) {
  const Eigen::Vector4d identity(1, 0, 0, 0);
  TwoViews views;
  views.first = triangulation_test::cameraPose(Eigen::Vector3d::Zero(), identity, {});
  views.second = triangulation_test::cameraPose(Eigen::Vector3d(0.5, 0.1, 0.2), identity, {});
  // Equal image points under equal rotations make the rays parallel, so the system has rank one
  // and no unique solution. Here u.t = 0.23 / sqrt(1.05), about 0.2245, and the point is about
  // 0.1095 * (0.1, -0.2, 1).
  views.firstPoint = views.secondPoint = Eigen::Vector2d(0.1, -0.2);
  Eigen::Vector3d point;
  ASSERT_TRUE(odometry::triangulateFromTrail(views.input(), point, nullptr));
  // lambda1 u + lambda2 u = t has the minimum-norm solution lambda1 = lambda2 = u.t / 2.
  const Eigen::Vector3d u = Eigen::Vector3d(0.1, -0.2, 1).normalized();
  const Eigen::Vector3d t(0.5, 0.1, 0.2);
  EXPECT_LT((point - 0.5 * u.dot(t) * u).norm(), 1e-12);
}

TEST(TriangulateFromTrail, NonFinitePointIsAFailure) {
  const Scene scene = triangulation_test::makeScene(3, 3.0, 0.0, 3);
  TwoViews views = fromScene(scene, 0, 1);
  views.second.centre.x() = std::numeric_limits<double>::quiet_NaN();
  const Eigen::Vector3d untouched(1, 2, 3);
  Eigen::Vector3d point = untouched;
  EXPECT_FALSE(odometry::triangulateFromTrail(views.input(), point, nullptr));
  EXPECT_EQ(point, untouched);
}

// Moves one parameter column of the two views by eps.
void perturb(TwoViews &views, int column, double eps) {
  // Columns 0-2 are the first centre, 3-6 the first rotation's four quaternion components, 7-13
  // the same for the second view, and 14 the time shift. Column 12 selects the second view with c
  // = 5, hence rotation derivative 2.
  TrailCameraPose &pose = column < 7 ? views.first : views.second;
  const int c = column < 7 ? column : column - 7;
  // This case has to come first: c is 7 here and would index past the four rotation derivatives.
  if (column == 14) {
    views.firstPoint += eps * views.firstVelocity;
    views.secondPoint += eps * views.secondVelocity;
  } else if (c < 3) {
    pose.centre(c) += eps;
  } else {
    // The centre stays fixed although cameraPose computes it from the rotation, so these columns
    // are partial derivatives at a constant camera centre.
    pose.rotation += eps * pose.rotationDerivatives[c - 3];
  }
}

TEST(TriangulateFromTrail, DerivativesAgreeWithCentralDifferences) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const Scene scene = triangulation_test::makeScene(5, 2.0 + 4.0 * seed, 0.3, seed);
    const TwoViews views = fromScene(scene, 0, 3);
    TrailTriangulationInput input = views.input();
    input.computeDerivatives = true;
    input.timeShiftColumn = true;
    Eigen::Vector3d point;
    TrailTriangulationJacobian J;
    ASSERT_TRUE(odometry::triangulateFromTrail(input, point, &J));
    for (int column = 0; column < 15; ++column) {
      const Eigen::Vector3d numeric = triangulation_test::centralDifference(
          [&](double eps) {
            TwoViews moved = views;
            perturb(moved, column, eps);
            Eigen::Vector3d X;
            EXPECT_TRUE(odometry::triangulateFromTrail(moved.input(), X, nullptr));
            return X;
          },
          1e-6);
      EXPECT_LT((J.col(column) - numeric).norm(), 1e-5 * (1 + numeric.norm()))
          << "seed " << seed << " column " << column << ": " << J.col(column).transpose()
          << " vs " << numeric.transpose();
    }
    // Only the difference of the centres matters: moving both cameras together leaves the point
    // unchanged in the first camera's frame.
    EXPECT_TRUE((J.middleCols<3>(7) + J.leftCols<3>()).isZero(0.0));

    input.timeShiftColumn = false;
    // The non-zero fill shows that the call itself clears the time column when it is switched off.
    J.setConstant(5.0);
    ASSERT_TRUE(odometry::triangulateFromTrail(input, point, &J));
    EXPECT_TRUE(J.col(14).isZero(0.0));
  }
}

}  // namespace
