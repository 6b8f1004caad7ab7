/*
 * Checks triangulateStereoFrames, which fuses the stereo points of frames seen in both cameras
 * into one point, weighted by their information. makeStereoTrack builds a consistent track, a test
 * alters poses, stereo points or covariances, and run hands it directly to the fusion. The first
 * view of a pair carries the stereo point, its covariance and its Jacobian, and receives the
 * derivatives. The second view serves to form the pair and to test the final depth. Unusable pairs
 * are skipped, and if none is left the result stays untouched.
 */
#include <gtest/gtest.h>

#include <limits>

#include "odometry/triangulation/track_triangulator.hpp"
#include "parameters/parameters.hpp"
#include "odometry/triangulation/triangulation_scene.hpp"

namespace {

using odometry::TrackTriangulator;
using odometry::TrailCameraPose;
using odometry::TriangulationInput;
using odometry::TriangulationResult;
using triangulation_test::Scene;
namespace status = odometry::triangulation_status;

// A stereo track: frames 1..K seen in both cameras, listed as all first views
// then all second views; the first views carry stereo points.
struct StereoTrack {
  Eigen::Vector3d point;
  // The four lists are matched by index. In a track of K frames, entries k and k + K are the two
  // views of the same frame.
  std::vector<odometry::EKFStateIndex::FramePair> observations;
  std::vector<TrailCameraPose> poses;
  std::vector<Eigen::Vector2d> points;
  std::vector<Eigen::Vector2d> velocities;

  // Mode 1, with the stereo flag, derivatives and time shift all on.
  TriangulationInput input() const {
    return {observations, points, velocities, poses, 1, true, true, true};
  }
};

// The scene itself is free of noise; stereoNoise disturbs just the stereo points. These are in
// inverse-depth form (x/z, y/z, 1/z), and the last component gets a tenth of the noise.
StereoTrack makeStereoTrack(int frames, double distance, double stereoNoise, unsigned seed) {
  const Scene first = triangulation_test::makeScene(frames, distance, 0.0, seed);
  std::mt19937 rng(seed + 1000);
  std::normal_distribution<double> normal;
  StereoTrack track;
  track.point = first.point;
  for (int k = 0; k < frames; ++k) {
    TrailCameraPose pose = first.poses[k];
    pose.hasStereo = true;
    pose.stereoPoint = triangulation_test::inverseDepthIn(pose, first.point);
    pose.stereoPoint += stereoNoise * Eigen::Vector3d(normal(rng), normal(rng), 0.1 * normal(rng));
    Eigen::Matrix<double, 3, 4> K;
    // Arbitrary Jacobian entries are enough here, because the tests move the stereo points with
    // this same matrix when they check the time shift derivative.
    for (int i = 0; i < 12; ++i) K(i) = normal(rng);
    pose.stereoJacobian = K;
    Eigen::Matrix3d G;
    for (int i = 0; i < 9; ++i) G(i) = normal(rng);
    // G * G^T alone could be nearly singular. The added multiple of the identity keeps the
    // covariance positive definite, so it can be inverted.
    pose.stereoCovariance = 1e-4 * (G * G.transpose() + 0.1 * Eigen::Matrix3d::Identity());
    track.poses.push_back(pose);
    track.points.push_back(first.points[k]);
    track.velocities.push_back(first.velocities[k]);
    track.observations.push_back({k + 1, 0});
  }
  // A separate loop puts all second views after the first ones. The body positions and
  // orientations are the same as before, combined with the second rig, so both views of a frame
  // belong to one moment.
  const triangulation_test::Rig second = triangulation_test::secondRig();
  for (int k = 0; k < frames; ++k) {
    const TrailCameraPose pose =
        triangulation_test::cameraPose(first.positions[k], first.orientations[k], second);
    track.poses.push_back(pose);
    track.points.push_back(triangulation_test::project(pose, first.point));
    track.velocities.push_back(Eigen::Vector2d(0.02 * normal(rng), 0.04 + 0.01 * normal(rng)));
    track.observations.push_back({k + 1, 1});
  }
  return track;
}

class StereoFusion : public ::testing::Test {
 protected:
  uint8_t run(const StereoTrack &track, TriangulationResult &result) {
    TrackTriangulator triangulator(parameters.odometry);
    return triangulator.triangulateStereoFrames(track.input(), result);
  }
  odometry::Parameters parameters;
};

TEST_F(StereoFusion, ExactStereoPointsGiveThePoint) {
  for (double distance : {1.0, 3.0, 30.0}) {
    const StereoTrack track = makeStereoTrack(5, distance, 0.0, 3);
    TriangulationResult result;
    ASSERT_EQ(run(track, result), status::kSuccess);
    EXPECT_LT((result.point - track.point).norm(), 1e-9 * distance);
    // There is one entry per observation, not per pair: 5 frames with 2 views give 10.
    EXPECT_EQ(result.positionDerivatives.size(), 10u);
  }
}

TEST_F(StereoFusion, NoisyStereoPointsLandNearThePoint) {
  // About 0.3 px on each view, carried into the stereo points.
  const StereoTrack track = makeStereoTrack(10, 3.0, 0.3 / 500, 4);
  TriangulationResult result;
  ASSERT_EQ(run(track, result), status::kSuccess);
  EXPECT_LT((result.point - track.point).norm(), 0.05);
}

TEST_F(StereoFusion, InformationWeightedMeanInTheAnchorsInverseDepth) {
  // Every stereo point in the anchor camera itself: the fused point is the
  // information-weighted mean of the stereo points.
  StereoTrack track = makeStereoTrack(3, 3.0, 0.0, 5);
  const std::vector<Eigen::Vector3d> stereo = {
      Eigen::Vector3d(0.10, 0.05, 0.30), Eigen::Vector3d(0.12, 0.02, 0.25),
      Eigen::Vector3d(0.08, 0.07, 0.40)};
  Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
  Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
  Eigen::Vector3d worldMean = Eigen::Vector3d::Zero();
  for (int k = 0; k < 3; ++k) {
    TrailCameraPose &pose = track.poses[k];
    const TrailCameraPose &anchor = track.poses[0];
    // Sharing the anchor's centre and rotation makes the change into the anchor frame an identity,
    // so points and covariances enter the mean unchanged and the expected value can be computed by
    // hand.
    pose.centre = anchor.centre;
    pose.rotation = anchor.rotation;
    pose.stereoPoint = stereo[k];
    // The inverse-depth variances are 1e-3, 4e-3 and 9e-3, giving weights 1000, 250 and 111. The
    // mean is then about 0.299, close to the first point's 0.30, where an unweighted mean would be
    // 0.317.
    pose.stereoCovariance = Eigen::Vector3d(1e-4, 2e-4, 1e-3 * (k + 1) * (k + 1)).asDiagonal();
    information += pose.stereoCovariance.inverse();
    weighted += pose.stereoCovariance.inverse() * stereo[k];
    // Back from inverse-depth form to camera coordinates: (0.10, 0.05, 0.30) becomes about (0.333,
    // 0.167, 3.333).
    const Eigen::Vector3d camera(stereo[k].x() / stereo[k].z(), stereo[k].y() / stereo[k].z(),
                                 1 / stereo[k].z());
    worldMean += (anchor.centre + anchor.rotation.transpose() * camera) / 3;
  }
  const Eigen::Vector3d mean = information.inverse() * weighted;
  const Eigen::Vector3d camera(mean.x() / mean.z(), mean.y() / mean.z(), 1 / mean.z());
  const Eigen::Vector3d expected = track.poses[0].centre + track.poses[0].rotation.transpose() * camera;
  TriangulationResult result;
  ASSERT_EQ(run(track, result), status::kSuccess);
  EXPECT_LT((result.point - expected).norm(), 1e-9);
  // Rules out a plain average in world coordinates. Its depth is (3.33 + 4 + 2.5) / 3 = 3.28,
  // against about 3.34 for the weighted mean.
  EXPECT_GT((result.point - worldMean).norm(), 0.03);
}

TEST_F(StereoFusion, PairsAndTheirDerivativeEntries) {
  const StereoTrack track = makeStereoTrack(3, 3.0, 0.001, 6);
  TriangulationResult result;
  ASSERT_EQ(run(track, result), status::kSuccess);
  // f1 f2 f3 f1 f2 f3 pair as (0, 3), (1, 4), (2, 5).
  for (size_t a = 0; a < 6; ++a) {
    // Derivatives belong to the first view of each pair, so entries 3 to 5 must be exactly zero.
    EXPECT_EQ(result.positionDerivatives[a].isZero(0.0), a >= 3) << a;
    EXPECT_EQ(result.orientationDerivatives[a].isZero(0.0), a >= 3) << a;
  }

  // A third listing of a frame is ignored; a frame listed once pairs with nothing.
  StereoTrack odd = track;
  // Frame 1 pairs as (0, 1) and frame 3 as (4, 5). Index 2 is the extra listing and index 3 the
  // lone frame 2. Position 4 held a second view, so it needs frame 3's first-view pose with its
  // stereo data.
  odd.observations = {{1, 0}, {1, 1}, {1, 1}, {2, 0}, {3, 0}, {3, 1}};
  odd.poses[4] = track.poses[2];
  ASSERT_EQ(run(odd, result), status::kSuccess);
  for (size_t a = 0; a < 6; ++a) {
    EXPECT_EQ(result.positionDerivatives[a].isZero(0.0), !(a == 0 || a == 4)) << a;
  }

  StereoTrack unpaired = track;
  // Six different frames, each listed once, so no pair exists and the point must survive.
  unpaired.observations = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 1}};
  result.point = Eigen::Vector3d(4, 5, 6);
  EXPECT_EQ(run(unpaired, result), status::kIllConditioned);
  EXPECT_EQ(result.point, Eigen::Vector3d(4, 5, 6));
}

TEST_F(StereoFusion, DepthLimitInTheAnchorCamera) {
  // An anchor with an exact identity rotation; pair 1 shares its camera and
  // sees its stereo point on the optical axis at depth 0.009 (skipped) or
  // 0.01 (kept). The second views only take part in the final depth test.
  StereoTrack track = makeStereoTrack(2, 3.0, 0.0, 7);
  TrailCameraPose &anchor = track.poses[0];
  anchor.rotation.setIdentity();
  // Places the track's point at (0.1, 0.2, 3.0) in the anchor camera. The stereo point has to be
  // recomputed afterwards, because the old one belonged to the previous pose.
  anchor.centre = track.point - Eigen::Vector3d(0.1, 0.2, 3.0);
  anchor.stereoPoint = triangulation_test::inverseDepthIn(anchor, track.point);
  track.poses[1] = anchor;
  track.poses[2] = track.poses[3] = anchor;
  const Eigen::Vector3d alone = [&] {
    TriangulationResult r;
    StereoTrack single = track;
    // Reference result with pair 1 switched off, for the exact comparison below.
    single.poses[1].hasStereo = false;
    EXPECT_EQ(run(single, r), status::kSuccess);
    return r.point;
  }();
  for (double depth : {0.009, 0.01}) {
    track.poses[1].stereoPoint = Eigen::Vector3d(0, 0, 1 / depth);
    TriangulationResult result;
    ASSERT_EQ(run(track, result), status::kSuccess) << depth;
    const bool kept = depth >= 0.01;
    // A skipped pair must leave no trace, so the point is bitwise equal to the reference and its
    // derivative entry is zero. A kept pair must change both.
    EXPECT_EQ(result.point == alone, !kept) << depth;
    EXPECT_EQ(result.positionDerivatives[1].isZero(0.0), !kept) << depth;
  }
}

TEST_F(StereoFusion, NoUsablePairLeavesTheResultUntouched) {
  StereoTrack track = makeStereoTrack(3, 3.0, 0.0, 8);
  // Each pair is unusable for a different reason: no stereo point, a point too close to the
  // camera, since 0.001 squared is 1e-6, and a covariance that has no inverse.
  track.poses[0].hasStereo = false;
  track.poses[1].stereoPoint = Eigen::Vector3d(0, 0, 1 / 0.001);  // |u|^2 below 1e-5
  track.poses[2].stereoCovariance.setZero();
  TriangulationResult result;
  result.point = Eigen::Vector3d(1, 2, 3);
  result.positionDerivatives.assign(1, Eigen::Matrix3d::Identity());
  result.timeShiftDerivative = Eigen::Vector3d(7, 7, 7);
  EXPECT_EQ(run(track, result), status::kIllConditioned);
  EXPECT_EQ(result.point, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(result.positionDerivatives.size(), 1u);
  EXPECT_EQ(result.timeShiftDerivative, Eigen::Vector3d(7, 7, 7));
}

TEST_F(StereoFusion, OverflowingInformationGivesNoPoint) {
  // Two stereo points seen by an identity camera on its axis, so that the
  // propagated covariances stay exactly the diagonal given. Each information
  // matrix is finite, but their sum's determinant overflows and the
  // closed-form inverse is zero: no finite point can come out.
  StereoTrack track = makeStereoTrack(2, 3.0, 0.0, 9);
  TrailCameraPose pose = track.poses[0];
  pose.rotation.setIdentity();
  pose.centre.setZero();
  pose.stereoPoint = Eigen::Vector3d(0, 0, 0.5);
  // One information matrix is diag(1e9, 1e150, 1e149) with determinant 1e308, just within the
  // range of a double. The sum of two has determinant 8e308, which overflows to infinity.
  pose.stereoCovariance = Eigen::Vector3d(1e-9, 1e-150, 1e-149).asDiagonal();
  track.poses.assign(4, pose);
  TriangulationResult result;
  result.point = Eigen::Vector3d(1, 2, 3);
  EXPECT_EQ(run(track, result), status::kIllConditioned);
  EXPECT_EQ(result.point, Eigen::Vector3d(1, 2, 3));
}

TEST_F(StereoFusion, PointBehindASecondViewCamera) {
  StereoTrack track = makeStereoTrack(3, 3.0, 0.0, 10);
  // Index 4 is the second view of frame 2, since the second views start at 3. The stereo points
  // sit in the first views, so the fused point stays right and the turn shows up just in the depth
  // test.
  TrailCameraPose &away = track.poses[4];
  away.rotation = Eigen::Vector3d(-1, 1, -1).asDiagonal() * away.rotation;
  TriangulationResult result;
  result.positionDerivatives.assign(2, Eigen::Matrix3d::Identity());
  EXPECT_EQ(run(track, result), status::kBehindCamera);
  EXPECT_LT((result.point - track.point).norm(), 1e-9);
  // Here the point is written but the derivative list keeps its two old entries, unlike the
  // iterative and linear methods, which fill it for the same status.
  EXPECT_EQ(result.positionDerivatives.size(), 2u);
}

TEST_F(StereoFusion, WithoutTimeShiftEstimationVelocitiesAreNeverRead) {
  parameters.odometry.estimateTimeShift = false;
  StereoTrack track = makeStereoTrack(4, 3.0, 0.001, 11);
  // The input still asks for the time shift, so the parameter has to override it. A NaN velocity
  // used anywhere would spread into the results, which the finiteness checks below would reveal.
  for (auto &v : track.velocities) v.setConstant(std::numeric_limits<double>::quiet_NaN());
  TriangulationResult result;
  result.timeShiftDerivative.setConstant(1.0);
  ASSERT_EQ(run(track, result), status::kSuccess);
  EXPECT_TRUE(result.timeShiftDerivative.isZero(0.0));
  for (const auto &D : result.positionDerivatives) EXPECT_TRUE(D.allFinite());
  for (const auto &D : result.orientationDerivatives) EXPECT_TRUE(D.allFinite());
}

TEST_F(StereoFusion, DerivativesAgreeWithCentralDifferences) {
  StereoTrack plain = makeStereoTrack(4, 3.0, 0.002, 12);
  // Covers the derivatives of pose 0 when it contributes no stereo point of its own.
  StereoTrack anchorWithoutStereo = plain;
  anchorWithoutStereo.poses[0].hasStereo = false;
  for (const StereoTrack *track : {&plain, &anchorWithoutStereo}) {
    TriangulationResult result;
    ASSERT_EQ(run(*track, result), status::kSuccess);
    const auto solve = [&](const StereoTrack &moved) {
      TriangulationResult r;
      EXPECT_EQ(run(moved, r), status::kSuccess);
      return r.point;
    };
    // Just the first views are moved, since the entries of the second views are zero in this
    // layout.
    for (size_t a = 0; a < 4; ++a) {
      for (int c = 0; c < 7; ++c) {
        const Eigen::Vector3d numeric = triangulation_test::centralDifference(
            [&](double eps) {
              StereoTrack moved = *track;
              TrailCameraPose &pose = moved.poses[a];
              if (c < 3) {
                pose.centre(c) += eps;
              } else {
                // The stereo point stays fixed in its camera while centre or rotation moves, so
                // the step changes where the pose puts that point.
                pose.rotation += eps * pose.rotationDerivatives[c - 3];
              }
              return solve(moved);
            },
            1e-6);
        const Eigen::Vector3d analytic =
            c < 3 ? Eigen::Vector3d(result.positionDerivatives[a].col(c))
                  : Eigen::Vector3d(result.orientationDerivatives[a].col(c - 3));
        EXPECT_LT((analytic - numeric).norm(), 1e-5 * (1 + numeric.norm()))
            << (track == &plain ? "plain" : "anchor without stereo") << " pose " << a << " column "
            << c << ": " << analytic.transpose() << " vs " << numeric.transpose();
      }
    }
    // Both views of every stereo frame move with their velocities.
    const Eigen::Vector3d numeric = triangulation_test::centralDifference(
        [&](double eps) {
          StereoTrack moved = *track;
          for (size_t a = 0; a < 4; ++a) {
            Eigen::Vector4d velocities;
            // The Jacobian's four columns take the first view's velocity, then the second's. The
            // partner of entry a is a + 4 because the track has four frames.
            velocities << moved.velocities[a], moved.velocities[a + 4];
            moved.poses[a].stereoPoint += eps * moved.poses[a].stereoJacobian * velocities;
          }
          return solve(moved);
        },
        1e-6);
    EXPECT_LT((result.timeShiftDerivative - numeric).norm(), 1e-5 * (1 + numeric.norm()))
        << result.timeShiftDerivative.transpose() << " vs " << numeric.transpose();
  }
}

}  // namespace
