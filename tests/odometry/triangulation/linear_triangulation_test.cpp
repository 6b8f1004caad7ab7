/*
 * Checks triangulateLinear, a free function that needs neither a triangulator nor parameters, on
 * synthetic scenes with a known point. The tests cover accuracy from two views upwards, the
 * statuses for a point behind a camera and for rays that do not meet, and the derivatives against
 * central differences of re-solved scenes. A behind-camera status still delivers the point and
 * derivatives, whereas an ill-conditioned one leaves the caller's result as it was.
 */
#include <gtest/gtest.h>

#include "odometry/triangulation/linear_triangulation.hpp"
#include "odometry/triangulation/triangulation_scene.hpp"

namespace {

using odometry::TriangulationInput;
using odometry::TriangulationResult;
using triangulation_test::Scene;
namespace status = odometry::triangulation_status;

// Passes no frame pairs, mode 0 and a false stereo flag, leaving the two derivative switches to
// the caller.
TriangulationInput inputOf(const Scene &scene, bool derivatives, bool timeShift) {
  return {{}, scene.points, scene.velocities, scene.poses, 0, false, derivatives, timeShift};
}

TEST(LinearTriangulation, NoiseFreeRaysMeetAtThePoint) {
  for (int n : {2, 5, 20}) {
    for (double distance : {1.0, 3.0, 30.0}) {
      // The view count doubles as the seed, so each count gets its own scene. Two views are the
      // smallest case tried here.
      const Scene scene = triangulation_test::makeScene(n, distance, 0.0, n);
      TriangulationResult result;
      ASSERT_EQ(odometry::triangulateLinear(inputOf(scene, false, false), result), status::kSuccess);
      EXPECT_LT((result.point - scene.point).norm(), 1e-9 * distance) << n << " " << distance;
      EXPECT_TRUE(result.positionDerivatives.empty());
    }
  }
}

TEST(LinearTriangulation, NoisyRaysLandNearThePoint) {
  const Scene scene = triangulation_test::makeScene(8, 3.0, 0.3, 11);
  TriangulationResult result;
  ASSERT_EQ(odometry::triangulateLinear(inputOf(scene, false, false), result), status::kSuccess);
  EXPECT_LT((result.point - scene.point).norm(), 0.03);
}

TEST(LinearTriangulation, PointBehindACameraIsReportedAndStillWritten) {
  Scene scene = triangulation_test::makeScene(4, 3.0, 0.0, 5);
  // Turn camera 2 around: the ray is the same line, the point is now behind it.
  odometry::TrailCameraPose &pose = scene.poses[2];
  // Camera coordinates (x, y, z) become (-x, y, -z). A point at (0.3, 0.6, 3) was seen at (0.1,
  // 0.2) and is now seen at (0.1, -0.2) with depth -3, which is why the observation has to be
  // projected again after the turn.
  const Eigen::Matrix3d flip = Eigen::Vector3d(-1, 1, -1).asDiagonal();
  pose.rotation = flip * pose.rotation;
  for (auto &D : pose.rotationDerivatives) D = flip * D;
  scene.points[2] = triangulation_test::project(pose, scene.point);
  TriangulationResult result;
  EXPECT_EQ(odometry::triangulateLinear(inputOf(scene, true, false), result),
            status::kBehindCamera);
  EXPECT_LT((result.point - scene.point).norm(), 1e-9);
  EXPECT_EQ(result.positionDerivatives.size(), 4u);
}

TEST(LinearTriangulation, RaysWithoutAFiniteIntersectionFailAndWriteNothing) {
  // Rays along the optical axis of identity cameras: one ray, or two parallel ones.
  const Eigen::Vector4d identity(1, 0, 0, 0);
  // A single ray leaves the depth free, and rays from x = 0 and x = 1 along the same axis have no
  // finite meeting point. Neither scene can determine a point.
  Scene single;
  single.poses = {triangulation_test::cameraPose(Eigen::Vector3d::Zero(), identity, {})};
  single.points = {Eigen::Vector2d::Zero()};
  single.velocities = {Eigen::Vector2d(0.1, 0.1)};
  Scene parallel = single;
  parallel.poses.push_back(triangulation_test::cameraPose(Eigen::Vector3d(1, 0, 0), identity, {}));
  parallel.points.push_back(Eigen::Vector2d::Zero());
  parallel.velocities.push_back(Eigen::Vector2d(0.1, 0.1));
  for (const Scene *scene : {&single, &parallel}) {
    TriangulationResult result;
    result.point = Eigen::Vector3d(1, 2, 3);
    // Five entries are more than either scene has views, so a size of 5 afterwards means the list
    // was not refilled.
    result.positionDerivatives.assign(5, Eigen::Matrix3d::Identity());
    EXPECT_EQ(odometry::triangulateLinear(inputOf(*scene, true, true), result),
              status::kIllConditioned);
    EXPECT_EQ(result.point, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(result.positionDerivatives.size(), 5u);
  }
}

TEST(LinearTriangulation, DerivativesAgreeWithCentralDifferences) {
  const Scene scene = triangulation_test::makeScene(6, 4.0, 0.3, 21);
  TriangulationResult result;
  ASSERT_EQ(odometry::triangulateLinear(inputOf(scene, true, true), result), status::kSuccess);
  ASSERT_EQ(result.positionDerivatives.size(), 6u);
  ASSERT_EQ(result.orientationDerivatives.size(), 6u);
  // Solves a perturbed copy without derivatives and returns its point, the function that the
  // central differences sample.
  const auto solve = [](const Scene &moved) {
    TriangulationResult r;
    EXPECT_EQ(odometry::triangulateLinear(inputOf(moved, false, false), r), status::kSuccess);
    return r.point;
  };
  Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
  for (size_t k = 0; k < 6; ++k) {
    // Accumulates the derivatives for a common shift of all cameras, which is the sum of the
    // individual position blocks.
    sum += result.positionDerivatives[k];
    for (int c = 0; c < 7; ++c) {
      const Eigen::Vector3d numeric = triangulation_test::centralDifference(
          [&](double eps) {
            Scene moved = scene;
            if (c < 3) {
              moved.poses[k].centre(c) += eps;
            } else {
              // The centre stays fixed while the rotation moves, so the orientation columns are
              // checked as derivatives at constant camera centre. The iterative test moves the
              // centre along with the rotation instead.
              moved.poses[k].rotation += eps * moved.poses[k].rotationDerivatives[c - 3];
            }
            return solve(moved);
          },
          1e-6);
      const Eigen::Vector3d analytic = c < 3 ? Eigen::Vector3d(result.positionDerivatives[k].col(c))
                                             : Eigen::Vector3d(result.orientationDerivatives[k].col(c - 3));
      EXPECT_LT((analytic - numeric).norm(), 1e-5 * (1 + numeric.norm())) << k << " " << c;
    }
  }
  // Moving every camera by the same vector moves the point by that vector.
  EXPECT_TRUE(sum.isApprox(Eigen::Matrix3d::Identity(), 1e-9)) << sum;

  const Eigen::Vector3d numeric = triangulation_test::centralDifference(
      [&](double eps) {
        Scene moved = scene;
        // Shifts each observation along its velocity, so that the single derivative covers the
        // effect of all six views.
        for (size_t k = 0; k < 6; ++k) moved.points[k] += eps * moved.velocities[k];
        return solve(moved);
      },
      1e-6);
  EXPECT_LT((result.timeShiftDerivative - numeric).norm(), 1e-5 * (1 + numeric.norm()));

  // The old value 3 must be replaced by exact zeros when the time shift is off, while the pose
  // derivatives are still produced.
  result.timeShiftDerivative.setConstant(3.0);
  ASSERT_EQ(odometry::triangulateLinear(inputOf(scene, true, false), result), status::kSuccess);
  EXPECT_TRUE(result.timeShiftDerivative.isZero(0.0));
  EXPECT_EQ(result.positionDerivatives.size(), 6u);
}

}  // namespace
