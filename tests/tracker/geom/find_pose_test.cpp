#include "tracker/geom/find_pose.hpp"

#include <gtest/gtest.h>

#include <random>

#include "parameters/parameters.hpp"
#include "tracker/geom/geom_test_scenes.hpp"
#include "tracker/geom/pnp.hpp"

namespace {

using Correspondences = std::vector<geom::FeatureCorrespondence2D3D>;

struct Scene {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // source frame to camera
  Correspondences data;
  std::vector<Eigen::Vector3d> cameraPoints;
  std::vector<int32_t> clean;
};

Eigen::Matrix4d makePose(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = R;
  pose.block<3, 1>(0, 3) = t;
  return pose;
}

// Observations of the source-frame points under `pose`, with exact camera points.
Scene observe(const Eigen::Matrix4d &pose, const std::vector<Eigen::Vector3d> &points) {
  Scene scene;
  scene.pose = pose;
  for (const Eigen::Vector3d &p : points) {
    const Eigen::Vector3d q = pose.topLeftCorner<3, 3>() * p + pose.block<3, 1>(0, 3);
    scene.clean.push_back(static_cast<int32_t>(scene.data.size()));
    scene.data.push_back({q.hnormalized(), p});
    scene.cameraPoints.push_back(q);
  }
  return scene;
}

// `count` points 2 to 8 units in front of a camera in general pose; every
// fifth observation is replaced by a gross outlier. With `bothSides` every
// third point lies as far behind the camera instead.
Scene makeScene(uint32_t seed, int count, bool withOutliers, bool bothSides = false) {
  std::mt19937 engine(seed);
  const Eigen::Matrix3d R = geom_test::randomRotation(engine, 2.0);
  const Eigen::Vector3d t = geom_test::uniformVector(engine, -1.0, 1.0);
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < count; ++i) {
    Eigen::Vector3d q(geom_test::uniform(engine, -2.0, 2.0), geom_test::uniform(engine, -2.0, 2.0),
                      geom_test::uniform(engine, 2.0, 8.0));
    if (bothSides && i % 3 == 1) q = -q;
    points.push_back(R.transpose() * (q - t));
  }
  Scene scene = observe(makePose(R, t), points);
  if (withOutliers) {
    scene.clean.clear();
    for (int i = 0; i < count; ++i) {
      if (i % 5 == 2) {
        scene.data[i].feature += Eigen::Vector2d(geom_test::uniform(engine, 0.1, 0.5),
                                                 geom_test::uniform(engine, -0.5, 0.5));
      } else {
        scene.clean.push_back(i);
      }
    }
  }
  return scene;
}

odometry::Parameters makeParameters(bool pnp, bool align) {
  odometry::Parameters parameters;
  parameters.odometry.findPosePnpRefinement = pnp;
  parameters.odometry.findPose3dAlignment = align;
  return parameters;
}

double poseError(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b) { return (a - b).norm(); }

TEST(FindPose, RefinesARobustPoseWithTheCleanInliers) {
  const Scene scene = makeScene(21u, 60, true);
  const odometry::Parameters parameters = makeParameters(true, true);
  auto finder = util::FindPose::create(parameters, 10, false);
  util::FindPose::Result result;
  ASSERT_TRUE(finder->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0));
  EXPECT_TRUE(result.refinedByPnp);
  EXPECT_FALSE(result.alignedIn3d);
  EXPECT_EQ(result.inliers, scene.clean);
  EXPECT_LT(poseError(result.pose, scene.pose), 1e-6);
  EXPECT_LT(poseError(result.ransacPoseInverse.cast<double>(), scene.pose.inverse()), 1e-4);
}

TEST(FindPose, Stages) {
  struct Case {
    const char *name;
    bool pnp, align;
    int count;  // correspondences, all clean
    bool success, refined, aligned;
  };
  const Case cases[] = {
      {"flags off", false, false, 20, true, false, false},
      {"only PnP, 3 inliers", true, false, 3, false, false, false},
      {"PnP with 3 inliers falls to the alignment", true, true, 3, true, false, true},
      {"only the alignment", false, true, 20, true, false, true},
  };
  for (const Case &c : cases) {
    const Scene scene = makeScene(5u, c.count, false);
    const odometry::Parameters parameters = makeParameters(c.pnp, c.align);
    auto finder = util::FindPose::create(parameters, 3, false);
    util::FindPose::Result result;
    result.pose.setZero();
    EXPECT_EQ(finder->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0),
              c.success)
        << c.name;
    EXPECT_EQ(result.refinedByPnp, c.refined) << c.name;
    EXPECT_EQ(result.alignedIn3d, c.aligned) << c.name;
    EXPECT_EQ(static_cast<int>(result.inliers.size()), c.count) << c.name;
    // Without refinement or alignment the pose is the robust one; three
    // points may fit several poses, more fit only the true one.
    if (!c.refined && !c.aligned) {
      EXPECT_LT(poseError(result.pose.inverse(), result.ransacPoseInverse.cast<double>()), 1e-5)
          << c.name;
    }
    if (c.count > 3) {
      EXPECT_LT(poseError(result.pose, scene.pose), 1e-6) << c.name;
      EXPECT_LT(poseError(result.ransacPoseInverse.cast<double>(), scene.pose.inverse()), 1e-4)
          << c.name;
    }
    if (!c.aligned) {
      EXPECT_EQ(result.alignedPoseInverse, Eigen::Matrix4f::Identity()) << c.name;
    }
  }
}

TEST(FindPose, WithoutAPnpSolutionTheAlignmentDecides) {
  // The camera sits amid its points, a third of them behind it. Projections
  // do not tell front from back, so every sample of points in front gives the
  // true pose with all points as inliers, but PnP keeps only poses with every
  // point in front: the true pose and any near it leave a third of the points
  // units behind whatever the rounding, and the other stationary points of its
  // cost, in this scene, put points behind too (for any linear form).
  const Scene scene = makeScene(4u, 12, false, true);
  std::vector<Eigen::Vector2d> features;
  std::vector<Eigen::Vector3d> points;
  for (const auto &c : scene.data) {
    features.push_back(c.feature);
    points.push_back(c.worldPoint);
  }
  std::vector<Eigen::Quaterniond> quaternions;
  std::vector<Eigen::Vector3d> translations;
  for (const Eigen::Vector4d &form :
       {Eigen::Vector4d(0.1, 0.2, -0.3, 0.4), Eigen::Vector4d(-0.7, 0.5, 0.9, -0.2)}) {
    geom::solvePnp(features, points, form, quaternions, translations);
  }
  ASSERT_TRUE(quaternions.empty());

  for (bool align : {false, true}) {
    const odometry::Parameters parameters = makeParameters(true, align);
    util::FindPose::Result result;
    EXPECT_EQ(util::FindPose::create(parameters, 3, false)
                  ->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0),
              align);
    EXPECT_FALSE(result.refinedByPnp);
    EXPECT_EQ(result.alignedIn3d, align);
    EXPECT_EQ(result.inliers.size(), 12u);
    EXPECT_LT(poseError(result.pose, scene.pose), 1e-6);
  }
}

TEST(FindPose, TooFewCorrespondences) {
  const Scene scene = makeScene(6u, 2, false);
  const odometry::Parameters parameters = makeParameters(true, true);
  util::FindPose::Result result;
  result.pose.setZero();
  result.inliers = {7};
  EXPECT_FALSE(util::FindPose::create(parameters, 3, false)
                   ->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0));
  EXPECT_EQ(result.pose, Eigen::Matrix4d::Zero());
  EXPECT_EQ(result.inliers.size(), 1u);
  EXPECT_FALSE(util::FindPose::create(parameters, 2, false)
                   ->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0));
  EXPECT_EQ(result.pose, Eigen::Matrix4d::Identity());
  EXPECT_TRUE(result.inliers.empty());
}

TEST(FindPose, TheFirstCallChoosesTheSampleConsensus) {
  // Noisy observations: the robust pose depends on the samples drawn.
  Scene scene = makeScene(8u, 40, false);
  std::mt19937 engine(1u);
  for (auto &c : scene.data) {
    c.feature += 1e-3 * geom_test::uniformVector(engine, -1.0, 1.0).head<2>();
  }
  const odometry::Parameters parameters = makeParameters(false, false);
  const auto run = [&](uint8_t first, uint8_t second) {
    auto finder = util::FindPose::create(parameters, 3, true);
    util::FindPose::Result result;
    finder->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, first);
    EXPECT_TRUE(
        finder->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, second));
    return result.ransacPoseInverse;
  };
  const Eigen::Matrix4f prosac = run(1, 1);
  EXPECT_EQ(run(1, 0), prosac);
  EXPECT_NE(run(0, 0), prosac);
}

TEST(FindPose, AlignmentRecoversRigidTransformsAndRejectsMirrors) {
  const Scene scene = makeScene(9u, 20, false);
  const odometry::Parameters parameters = makeParameters(false, true);
  auto finder = util::FindPose::create(parameters, 3, false);
  util::FindPose::Result result;
  ASSERT_TRUE(finder->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0));
  EXPECT_TRUE(result.alignedIn3d);
  EXPECT_LT(poseError(result.pose, scene.pose), 1e-9);
  EXPECT_LT(poseError(result.alignedPoseInverse.cast<double>(), scene.pose.inverse()), 1e-4);

  // Camera points mirrored through the camera's x = 0 plane.
  std::vector<Eigen::Vector3d> mirrored = scene.cameraPoints;
  for (Eigen::Vector3d &q : mirrored) q.x() = -q.x();
  ASSERT_TRUE(finder->find(scene.data, mirrored, Eigen::Matrix4d::Identity(), result, 0));
  EXPECT_NEAR((result.pose.topLeftCorner<3, 3>().determinant()), 1.0, 1e-12);
}

TEST(FindPose, AlignmentKeepsPointsUpToTwiceTheHarmonicMeanDistance) {
  // Five points at distance 4 and one at 8.8: twice the harmonic mean is
  // exactly 8.8. The camera sits one unit behind the origin.
  const Eigen::Matrix4d pose = makePose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 1));
  Scene scene =
      observe(pose, {{4, 0, 0}, {0, 4, 0}, {0, 0, 4}, {-4, 0, 0}, {0, -4, 0}, {0, 0, 8.8}});
  const odometry::Parameters parameters = makeParameters(false, true);
  auto finder = util::FindPose::create(parameters, 3, false);
  util::FindPose::Result result;

  // The far point's own camera point (9.8 away) is beyond the limit: it is left out.
  ASSERT_TRUE(finder->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0));
  EXPECT_LT(poseError(result.pose, pose), 1e-12);
  EXPECT_EQ(result.inliers.size(), 6u);

  // Within the limit (and measured off) it takes part and moves the pose.
  scene.cameraPoints[5] = Eigen::Vector3d(0.5, 0.0, 8.0);
  ASSERT_TRUE(finder->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0));
  EXPECT_GT(poseError(result.pose, pose), 1e-3);

  // Exactly at the limit still counts.
  scene.cameraPoints[5] = Eigen::Vector3d(0.0, 0.0, 8.8);
  ASSERT_TRUE(finder->find(scene.data, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0));
  EXPECT_GT(poseError(result.pose, pose), 1e-3);
}

TEST(FindPose, AlignmentWithoutPointsWithinReachFails) {
  const Scene scene = makeScene(10u, 12, false);
  // Camera points all far beyond twice the harmonic mean distance.
  std::vector<Eigen::Vector3d> far(12, Eigen::Vector3d(0.0, 0.0, 1000.0));
  const odometry::Parameters parameters = makeParameters(false, true);
  util::FindPose::Result result;
  EXPECT_FALSE(util::FindPose::create(parameters, 0, false)
                   ->find(scene.data, far, Eigen::Matrix4d::Identity(), result, 0));
  EXPECT_FALSE(result.alignedIn3d);
  EXPECT_TRUE(result.pose.allFinite());
}

}  // namespace
