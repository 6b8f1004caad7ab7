/*
 * Runs TrackTriangulator with the stereo flag off on synthetic tracks whose true point is known,
 * and checks the iterative solution, its statuses and its derivatives. A test builds a Scene,
 * distorts it or changes the fixture's parameters, and passes it to a run that builds a new
 * triangulator, so parameter changes must come before the call they are meant for. Result objects
 * are often filled with recognisable values first, which shows whether a failure rewrote, cleared
 * or left them. The derivatives are compared with central differences of complete re-solves.
 */
#include <gtest/gtest.h>

#include <limits>

#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/trail_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "odometry/triangulation/triangulation_scene.hpp"

namespace {

using odometry::TrackTriangulator;
using odometry::TriangulationInput;
using odometry::TriangulationResult;
using triangulation_test::Scene;
namespace status = odometry::triangulation_status;

// The fields are positional: an empty list of frame pairs comes first, and the false after the
// mode is the stereo flag. The last two booleans must keep their order, derivatives before time
// shift.
TriangulationInput inputOf(const Scene &scene, uint32_t mode = 0, bool derivatives = true,
                           bool timeShift = true) {
  return {{}, scene.points, scene.velocities, scene.poses, mode, false, derivatives, timeShift};
}

// The start point of the iteration in the anchor camera frame.
Eigen::Vector3d startPoint(const Scene &scene, size_t second) {
  // Uses just the anchor, view 0, and the view at index second, so a test can predict the point
  // that a run reports when it fails after the start.
  odometry::TrailTriangulationInput in;
  in.firstPose = &scene.poses[0];
  in.secondPose = &scene.poses[second];
  in.firstPoint = &scene.points[0];
  in.secondPoint = &scene.points[second];
  Eigen::Vector3d point;
  EXPECT_TRUE(odometry::triangulateFromTrail(in, point, nullptr));
  return point;
}

// Moves camera k to centre c, keeping its rotation and its view of the point.
void moveCamera(Scene &scene, size_t k, const Eigen::Vector3d &c) {
  // The centre has to be set before projecting, because project reads the pose. In the other order
  // the observation would still belong to the old centre and the scene would no longer be
  // consistent.
  scene.poses[k].centre = c;
  scene.points[k] = triangulation_test::project(scene.poses[k], scene.point);
}

class IterativeTriangulation : public ::testing::Test {
 protected:
  uint8_t run(const Scene &scene, TriangulationResult &result, uint32_t mode = 0,
              bool derivatives = true, bool timeShift = true) {
    // A new triangulator for each call picks up the parameters as the test has just set them and
    // carries no work storage over from an earlier track.
    TrackTriangulator triangulator(parameters.odometry);
    return triangulator.triangulate(inputOf(scene, mode, derivatives, timeShift), result);
  }
  odometry::Parameters parameters;
};

TEST_F(IterativeTriangulation, NoiseFreeTracksGiveThePoint) {
  for (int n : {3, 5, 10, 20}) {
    for (double distance : {1.0, 3.0, 30.0}) {
      const Scene scene = triangulation_test::makeScene(n, distance, 0.0, n + 100);
      // With exact observations the start already is the solution, so a limit of one iteration
      // still succeeds. Noisy data with the same limit ends as not converged, as FailureStatuses
      // shows.
      for (uint32_t iterations : {10u, 1u}) {
        parameters.odometry.triangulationMaxIterations = iterations;
        TriangulationResult result;
        ASSERT_EQ(run(scene, result), status::kSuccess) << n << " " << distance << " " << iterations;
        // The bound grows with the distance: 1e-9 at distance 1, but 3e-8 at distance 30.
        EXPECT_LT((result.point - scene.point).norm(), 1e-9 * distance);
        EXPECT_EQ(result.positionDerivatives.size(), static_cast<size_t>(n));
      }
    }
  }
}

TEST_F(IterativeTriangulation, NoisyTracksLandNearThePoint) {
  for (int n : {3, 5, 10, 20}) {
    const Scene scene = triangulation_test::makeScene(n, 3.0, 0.3, n);
    TriangulationResult result;
    ASSERT_EQ(run(scene, result), status::kSuccess) << n;
    // 0.03 is one percent of the distance 3.0 used for these scenes.
    EXPECT_LT((result.point - scene.point).norm(), 0.03) << n;
  }
}

TEST_F(IterativeTriangulation, FailureStatuses) {
  const Scene noisy = triangulation_test::makeScene(5, 3.0, 0.3, 8);
  const Eigen::Vector3d start = startPoint(noisy, 4);
  // The point (9, 9, 9) and the two entries in each list cannot come from a solve of the five-view
  // scene. Afterwards size 0 means the lists were cleared and size 2 means they were left alone.
  const TriangulationResult stale = [] {
    TriangulationResult r;
    r.point = Eigen::Vector3d(9, 9, 9);
    r.positionDerivatives.assign(2, Eigen::Matrix3d::Identity());
    r.orientationDerivatives.assign(2, Eigen::Matrix<double, 3, 4>::Ones());
    return r;
  }();

  // No iteration, or one that compares an ordinary cost with 1e10: the start point stays.
  for (uint32_t iterations : {0u, 1u}) {
    parameters.odometry.triangulationMaxIterations = iterations;
    TriangulationResult result = stale;
    EXPECT_EQ(run(noisy, result), status::kNotConverged) << iterations;
    EXPECT_LT((result.point - start).norm(), 1e-12);
    EXPECT_TRUE(result.positionDerivatives.empty());
    EXPECT_TRUE(result.orientationDerivatives.empty());
  }
  // Restored so that the following cases get past convergence and fail for their own reason.
  parameters.odometry.triangulationMaxIterations = 10;

  // Converged, but the normal matrix is not conditioned well enough.
  parameters.odometry.triangulationMinRcond = 0.5;
  TriangulationResult result = stale;
  EXPECT_EQ(run(noisy, result), status::kIllConditioned);
  EXPECT_LT((result.point - start).norm(), 1e-12);
  EXPECT_TRUE(result.positionDerivatives.empty());
  parameters.odometry.triangulationMinRcond = 1e-8;

  // The start has no baseline: nothing is written.
  Scene noBaseline = noisy;
  // Mode 0 starts from views 0 and 4, the first and last of five. Giving both the same centre
  // removes the baseline of the start while the views between them still have one.
  moveCamera(noBaseline, 4, noBaseline.poses[0].centre);
  result = stale;
  EXPECT_EQ(run(noBaseline, result), status::kStartFailed);
  EXPECT_EQ(result.point, stale.point);
  EXPECT_EQ(result.positionDerivatives.size(), 2u);

  // A start point that is not finite is a failed start.
  Scene broken = noisy;
  broken.poses[4].centre.x() = std::numeric_limits<double>::quiet_NaN();
  result = stale;
  EXPECT_EQ(run(broken, result), status::kStartFailed);
  EXPECT_EQ(result.point, stale.point);

  // Too few observations for two start views.
  Scene one = noisy, two = noisy;
  for (Scene *s : {&one, &two}) {
    // With two views mode 0 pairs views 0 and 1 and succeeds. Mode 1 takes the last view of the
    // first half, index 2 / 2 - 1 = 0, which is the anchor itself, so its start fails.
    const size_t keep = s == &one ? 1 : 2;
    s->poses.resize(keep);
    s->points.resize(keep);
    s->velocities.resize(keep);
  }
  result = stale;
  EXPECT_EQ(run(one, result), status::kStartFailed);
  EXPECT_EQ(run(two, result, 1), status::kStartFailed);
  EXPECT_EQ(result.point, stale.point);
  EXPECT_EQ(run(two, result, 0), status::kSuccess);
}

TEST_F(IterativeTriangulation, ModeOneStartsFromTheLastFirstView) {
  Scene middleAtAnchor = triangulation_test::makeScene(6, 3.0, 0.0, 4);
  Scene lastAtAnchor = middleAtAnchor;
  // With six views mode 1 starts from index 6 / 2 - 1 = 2 and mode 0 from index 5. Each scene
  // collapses one of these baselines, so the mode that depends on it fails while the other shows
  // that the remaining views still suffice.
  moveCamera(middleAtAnchor, 2, middleAtAnchor.poses[0].centre);
  moveCamera(lastAtAnchor, 5, lastAtAnchor.poses[0].centre);
  TriangulationResult result;
  EXPECT_EQ(run(middleAtAnchor, result, 1), status::kStartFailed);
  EXPECT_EQ(run(middleAtAnchor, result, 0), status::kSuccess);
  EXPECT_EQ(run(middleAtAnchor, result, 2), status::kSuccess);
  EXPECT_EQ(run(lastAtAnchor, result, 0), status::kStartFailed);
  EXPECT_EQ(run(lastAtAnchor, result, 1), status::kSuccess);
}

TEST_F(IterativeTriangulation, PointAtTheAnchorCentreIsDegenerate) {
  // Far from the origin the few metres to the point vanish in the world
  // coordinates' rounding (doubles near 2^56 are 16 apart).
  const Eigen::Vector3d far = Eigen::Vector3d::Constant(72057594037927936.0);
  const Eigen::Vector4d identity(1, 0, 0, 0);
  const Eigen::Vector3d relative(1, 2, 5);
  Scene scene;
  // The offsets 1, 2 and 5 are less than half the spacing of 16, so this sum rounds back to far
  // exactly. The camera offsets of 16 used below are one full spacing and survive.
  scene.point = far + relative;
  for (const Eigen::Vector3d &offset :
       {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(16, 0, 0), Eigen::Vector3d(0, 16, 0)}) {
    scene.poses.push_back(triangulation_test::cameraPose(far + offset, identity, {}));
    // Observations come from the small relative vector, before any rounding in world coordinates.
    // The second camera, for instance, sees (1 - 16) / 5 = -3 and 2 / 5 = 0.4, so the rays
    // themselves still meet at a proper point.
    const Eigen::Vector3d p = relative - offset;
    scene.points.emplace_back(p.x() / p.z(), p.y() / p.z());
    scene.velocities.emplace_back(0.1, 0.1);
  }
  TriangulationResult result;
  result.positionDerivatives.assign(2, Eigen::Matrix3d::Identity());
  EXPECT_EQ(run(scene, result), status::kDegenerate);
  // The point is written even though the status is a failure, and it equals the anchor's centre
  // bit for bit. The two old derivative entries must be gone.
  EXPECT_EQ(result.point, far);
  EXPECT_TRUE(result.positionDerivatives.empty());
}

TEST_F(IterativeTriangulation, PointBehindACameraIsReportedWithItsDerivatives) {
  Scene scene = triangulation_test::makeScene(4, 3.0, 0.0, 5);
  // An extra view whose camera is turned away from the point.
  odometry::TrailCameraPose away = scene.poses[1];
  // A half turn about the camera's y axis. Its determinant is +1, so the product is still a
  // rotation, and being constant it multiplies the rotation derivatives in the same way.
  const Eigen::Matrix3d flip = Eigen::Vector3d(-1, 1, -1).asDiagonal();
  away.rotation = flip * away.rotation;
  for (auto &D : away.rotationDerivatives) D = flip * D;
  // Index 1 keeps the turned camera away from views 0 and 4, which mode 0 starts from. Poses,
  // points and velocities are matched by index, so all three need the insertion at the same place.
  scene.poses.insert(scene.poses.begin() + 1, away);
  scene.points.insert(scene.points.begin() + 1, triangulation_test::project(away, scene.point));
  scene.velocities.insert(scene.velocities.begin() + 1, Eigen::Vector2d(0.1, 0));
  TriangulationResult result;
  EXPECT_EQ(run(scene, result), status::kBehindCamera);
  EXPECT_LT((result.point - scene.point).norm(), 1e-9);
  EXPECT_EQ(result.positionDerivatives.size(), 5u);
}

TEST_F(IterativeTriangulation, DerivativesAgreeWithCentralDifferences) {
  for (unsigned seed : {3u, 4u}) {
    const Scene scene = triangulation_test::makeScene(6, 2.0 + 3.0 * seed, 0.3, seed);
    TriangulationResult result;
    ASSERT_EQ(run(scene, result), status::kSuccess);
    // Perturbed scenes are solved without derivatives, since just the point is needed. The status
    // check catches a step that would push the solve out of convergence.
    const auto solve = [&](const Scene &moved) {
      TriangulationResult r;
      EXPECT_EQ(run(moved, r, 0, false, false), status::kSuccess);
      return r.point;
    };
    for (size_t k = 0; k < scene.poses.size(); ++k) {
      const odometry::TrailCameraPose &pose = scene.poses[k];
      // Columns 0 to 2 are the position, 3 to 6 the four quaternion components, so c = 3 reads
      // rotationDerivatives[0]. The rotation is moved linearly along that matrix, with no
      // renormalisation.
      for (int c = 0; c < 7; ++c) {
        // The centre moves with the quaternion: c = p - R^T o.
        const Eigen::Vector3d numeric = triangulation_test::centralDifference(
            [&](double eps) {
              Scene moved = scene;
              odometry::TrailCameraPose &m = moved.poses[k];
              if (c < 3) {
                m.centre(c) += eps;
              } else {
                const Eigen::Matrix3d &D = pose.rotationDerivatives[c - 3];
                m.rotation += eps * D;
                m.centre -= eps * D.transpose() * pose.imuToCameraTranslation;
              }
              return solve(moved);
            },
            1e-6);
        Eigen::Vector3d analytic =
            c < 3 ? Eigen::Vector3d(result.positionDerivatives[k].col(c))
                  : Eigen::Vector3d(result.orientationDerivatives[k].col(c - 3));
        // The anchor's orientation columns lack the motion of its own centre.
        if (k == 0 && c >= 3) {
          // The numeric step moves the centre for this pose as well, so the missing term is added
          // before comparing. For the other poses the columns already contain it.
          analytic -= pose.rotationDerivatives[c - 3].transpose() * pose.imuToCameraTranslation;
        }
        EXPECT_LT((analytic - numeric).norm(), 1e-6 * (1 + numeric.norm()))
            << "seed " << seed << " pose " << k << " column " << c << ": " << analytic.transpose()
            << " vs " << numeric.transpose();
      }
    }
    const Eigen::Vector3d numeric = triangulation_test::centralDifference(
        [&](double eps) {
          Scene moved = scene;
          // A time shift moves all observations at once, each along its own velocity, so one
          // difference covers the whole track.
          for (size_t k = 0; k < moved.points.size(); ++k) moved.points[k] += eps * moved.velocities[k];
          return solve(moved);
        },
        1e-6);
    EXPECT_LT((result.timeShiftDerivative - numeric).norm(), 1e-4 * (1 + numeric.norm()))
        << result.timeShiftDerivative.transpose() << " vs " << numeric.transpose();

    // A nonzero value beforehand proves that switching the time shift off writes zeros instead of
    // leaving the old derivative in place.
    result.timeShiftDerivative.setConstant(2.0);
    ASSERT_EQ(run(scene, result, 0, true, false), status::kSuccess);
    EXPECT_TRUE(result.timeShiftDerivative.isZero(0.0));
    EXPECT_EQ(result.positionDerivatives.size(), scene.poses.size());
    EXPECT_EQ(result.orientationDerivatives.size(), scene.poses.size());
  }
}

TEST_F(IterativeTriangulation, TracksLongerThanTheTrailAllowanceGrowTheWorkStorage) {
  // A trail of 2 poses sizes the work storage for 6 observations.
  const Scene scene = triangulation_test::makeScene(20, 3.0, 0.3, 31);
  odometry::Parameters shortTrail;
  shortTrail.odometry.cameraTrailLength = 2;
  TrackTriangulator small(shortTrail.odometry), large(parameters.odometry);
  TriangulationResult a, b;
  ASSERT_EQ(small.triangulate(inputOf(scene), a), status::kSuccess);
  ASSERT_EQ(large.triangulate(inputOf(scene), b), status::kSuccess);
  // Compared exactly, not within a tolerance: growing the storage for 20 observations must not
  // change a single bit of the result.
  EXPECT_EQ(a.point, b.point);
  ASSERT_EQ(a.positionDerivatives.size(), 20u);
  for (size_t k = 0; k < 20; ++k) {
    EXPECT_EQ(a.positionDerivatives[k], b.positionDerivatives[k]);
    EXPECT_EQ(a.orientationDerivatives[k], b.orientationDerivatives[k]);
  }
  EXPECT_EQ(a.timeShiftDerivative, b.timeShiftDerivative);
}

}  // namespace
