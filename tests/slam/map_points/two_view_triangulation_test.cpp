/*
 * Checks the triangulation of one 3D point from two viewing rays. The midpoint tests build unit
 * bearings from a known point and a fixed relative pose, pass them to the triangulator and compare
 * the answer with that point, so the expected value needs no stored data. Refusals are checked
 * through the return value, and in the degenerate cases also through an output that must stay
 * untouched. The last test goes one level higher: it starts from key points projected into cameras
 * of a small map and works in world coordinates.
 */
#include "slam/map_points/two_view_triangulation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "map_points_fixture.hpp"

namespace two_view_triangulation_test {
namespace {

// Camera B 0.5 m to the right of A, turned 5 degrees about y.
util::SE3d bInA() {
  return util::SE3d(Eigen::Vector3d(0.5, 0.02, -0.1),
                    Eigen::Quaterniond(Eigen::AngleAxisd(0.0872665, Eigen::Vector3d::UnitY())));
}

struct Bearings {
  Eigen::Vector3d a, b;
};

// X is given in A's frame. The pose maps B coordinates to A, so its inverse is needed to express X
// in B before normalising. Only directions survive, so depth has to come back from the baseline. X
// must not lie at either camera centre, where there is no direction.
Bearings bearingsOf(const Eigen::Vector3d &X, const util::SE3d &pose) {
  return {X.normalized(), pose.inverse().transformPoint(X).normalized()};
}

TEST(WeightedMidpoint, RecoversExactPoints) {
  const util::SE3d pose = bInA();
  for (const Eigen::Vector3d &X : {Eigen::Vector3d(0.3, -0.2, 4.0), Eigen::Vector3d(-1, 0.5, 2),
                                   Eigen::Vector3d(0.1, 0.1, 50.0), Eigen::Vector3d(2, 1, 0.8)}) {
    const Bearings r = bearingsOf(X, pose);
    Eigen::Vector3d x;
    // ASSERT rather than EXPECT, because x is uninitialised until a call succeeds and the next
    // line reads it. The window from 0 to 1e6 is wide enough to let all four points through.
    ASSERT_TRUE(slam::triangulateWeightedMidpoint(r.a, r.b, pose, x, 0.0, 1e6)) << X.transpose();
    EXPECT_LT((x - X).norm(), 1e-9) << X.transpose();
  }
}

TEST(WeightedMidpoint, RefusesBehindParallelAndNonFinite) {
  const util::SE3d pose = bInA();
  // A value no case could produce by chance, so any write to the output on a refused call shows
  // up.
  const Eigen::Vector3d sentinel(7, 7, 7);
  const Bearings front = bearingsOf(Eigen::Vector3d(0.3, -0.2, 4.0), pose);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    Eigen::Vector3d a, b;
    util::SE3d pose;
  };
  // In the nearly parallel case B's ray leans 1e-13 away from A's over a 1 m baseline, so the
  // lines would cross about 1e13 m behind the cameras. It guards against accepting a solution that
  // exists only on paper.
  const Case cases[] = {
      // The rays meet behind both cameras.
      {"behind", -front.a, -front.b, pose},
      // Identical directions with a sideways baseline never meet.
      {"parallel", Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitZ(),
       util::SE3d(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity())},
      {"nearly parallel", Eigen::Vector3d::UnitZ(),
       Eigen::Vector3d(1e-13, 0, 1).normalized(),
       util::SE3d(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity())},
      {"nan bearing", Eigen::Vector3d(nan, 0, 1), front.b, pose},
      {"nan pose", front.a, front.b,
       util::SE3d(Eigen::Vector3d(nan, 0, 0), Eigen::Quaterniond::Identity())},
  };
  for (const Case &c : cases) {
    Eigen::Vector3d x = sentinel;
    EXPECT_FALSE(slam::triangulateWeightedMidpoint(c.a, c.b, c.pose, x, 0.0, 1e6)) << c.name;
    EXPECT_EQ(x, sentinel) << c.name;
  }
}

TEST(WeightedMidpoint, DistanceWindowExcludesMinimumIncludesMaximum) {
  const util::SE3d pose = bInA();
  const Bearings r = bearingsOf(Eigen::Vector3d(0.3, -0.2, 4.0), pose);
  Eigen::Vector3d x;
  ASSERT_TRUE(slam::triangulateWeightedMidpoint(r.a, r.b, pose, x, 0.0, 1e6));
  // The limit comes from the computed x, not from the original point, because a difference in the
  // last bit would decide the two boundary checks below.
  const double d = x.norm();
  Eigen::Vector3d y;
  // With the minimum equal to d the point is refused, and with the maximum equal to d it is
  // accepted: the window is open below and closed above.
  EXPECT_FALSE(slam::triangulateWeightedMidpoint(r.a, r.b, pose, y, d, 1e6));
  EXPECT_TRUE(slam::triangulateWeightedMidpoint(r.a, r.b, pose, y, 0.0, d));
  EXPECT_FALSE(slam::triangulateWeightedMidpoint(r.a, r.b, pose, y, 0.0, d * 0.999));
}

TEST(TwoViews, TriangulatesKeyPointsOfMapCameras) {
  map_points_test::Rig rig;
  rig.addKeyFrame(1, {0, 0, 0});
  rig.addKeyFrame(2, {0.4, 0.1, 0});
  const odometry::Parameters parameters;
  const Eigen::Vector3d X(0.5, -0.3, 3.0);
  const slam::Camera &c0 = rig.map->camera(0);
  const slam::Camera &c1 = rig.map->camera(1);
  // Each view pairs a key frame with a different camera, so the pose of the key frame and that of
  // the camera on it both have to enter the result. A mix-up of cameras 0 and 1 would move the
  // point.
  const util::SE3d poseA = slam::cameraToWorld(rig.map->keyFrame(1).pose, c0);
  const util::SE3d poseB = slam::cameraToWorld(rig.map->keyFrame(2).pose, c1);
  Eigen::Vector3d point;
  ASSERT_TRUE(slam::triangulateTwoViews(poseA, poseB, rig.project(1, 0, X), rig.project(2, 1, X),
                                        c0, c1, parameters, point));
  EXPECT_LT((point - X).norm(), 1e-3);
  // The same key point twice from one place: zero baseline.
  EXPECT_FALSE(slam::triangulateTwoViews(poseA, poseA, rig.project(1, 0, X), rig.project(1, 0, X),
                                         c0, c0, parameters, point));
}

}  // namespace
}  // namespace two_view_triangulation_test
