/*
 * Checks the pose solver for three point correspondences on degenerate input and on random exact
 * scenes. The first test shows that rejected world triangles leave the caller's lists alone. The
 * second draws a scene, passes its first three image and world points in matching order, and looks
 * for the true pose among the returned candidates. Rotations and translations are parallel lists,
 * so one index picks a whole pose.
 */
#include "tracker/geom/p3p.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "geom_test_scenes.hpp"

namespace p3p_test {

namespace {

// The scene must hold at least three correspondences. points() takes the same three in the same
// order, which keeps each image point with its world point.
std::array<Eigen::Vector2d, 3> features(const geom_test::AbsoluteScene &scene) {
  return {scene.correspondences[0].feature, scene.correspondences[1].feature,
          scene.correspondences[2].feature};
}

std::array<Eigen::Vector3d, 3> points(const geom_test::AbsoluteScene &scene) {
  return {scene.correspondences[0].worldPoint, scene.correspondences[1].worldPoint,
          scene.correspondences[2].worldPoint};
}

TEST(SolveP3p, CollinearPointsFailAndLeaveTheOutputsUntouched) {
  const std::array<Eigen::Vector2d, 3> image = {
      Eigen::Vector2d(0.1, 0.0), Eigen::Vector2d(0.0, 0.1), Eigen::Vector2d(-0.1, 0.05)};
  const std::vector<std::array<Eigen::Vector3d, 3>> rejected = {
      {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(2, 0, 0)},
      // Not collinear, but |w|^2 = 1e-12 is under the absolute threshold.
      {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0.001, 0, 0), Eigen::Vector3d(0, 0.001, 0)},
  };
  for (const auto &world : rejected) {
    // One recognisable entry per list exposes both kinds of change: a resize to the candidates and
    // an overwritten value.
    std::vector<Eigen::Matrix3d> rotations = {Eigen::Matrix3d::Constant(5.0)};
    std::vector<Eigen::Vector3d> translations = {Eigen::Vector3d::Constant(6.0)};
    EXPECT_FALSE(geom::solveP3p(image, world, &rotations, &translations));
    ASSERT_EQ(rotations.size(), 1u);
    ASSERT_EQ(translations.size(), 1u);
    EXPECT_EQ(rotations[0], Eigen::Matrix3d::Constant(5.0));
    EXPECT_EQ(translations[0], Eigen::Vector3d::Constant(6.0));
  }
}

TEST(SolveP3p, ExactPosesAreAmongTheCandidates) {
  std::mt19937 engine(2024u);
  for (int trial = 0; trial < 500; ++trial) {
    const geom_test::AbsoluteScene scene = geom_test::makeAbsoluteScene(engine, 3);
    // Lists of another size are resized to the candidates.
    std::vector<Eigen::Matrix3d> rotations(5, Eigen::Matrix3d::Zero());
    std::vector<Eigen::Vector3d> translations;
    const auto world = points(scene);
    // The squared norm is four times the squared triangle area, so triangles with an area under
    // 0.05 are skipped as badly conditioned. The scene is already drawn by then, so a skip does
    // not shift the draws of later trials.
    if ((world[1] - world[0]).cross(world[2] - world[0]).squaredNorm() < 1e-2) continue;
    ASSERT_TRUE(geom::solveP3p(features(scene), world, &rotations, &translations));
    ASSERT_EQ(rotations.size(), 4u);  // a quartic: four candidates, complex pairs included
    ASSERT_EQ(translations.size(), 4u);
    double best = std::numeric_limits<double>::infinity();
    std::size_t bestIndex = 0;
    for (std::size_t k = 0; k < rotations.size(); ++k) {
      // Adding both errors makes a single candidate match in rotation and translation together.
      const double difference =
          (rotations[k] - scene.rotation).norm() + (translations[k] - scene.translation).norm();
      if (difference < best) {
        best = difference;
        bestIndex = k;
      }
    }
    // Exact data; the quartic's roots still carry rounding that depends on
    // the compiler's evaluation order.
    EXPECT_LT(best, 1e-7) << "trial " << trial;
    const Eigen::Matrix3d &r = rotations[bestIndex];
    EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    // Orthogonality alone would also admit a reflection, whose determinant is -1.
    EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
    // Each world point lands on its ray, in front of the camera.
    for (int k = 0; k < 3; ++k) {
      const Eigen::Vector3d camera = r * world[k] + translations[bestIndex];
      EXPECT_GT(camera.z(), 0.0);
      EXPECT_LT((camera.hnormalized() - scene.correspondences[k].feature).norm(), 1e-9);
    }
  }
}

}  // namespace

}  // namespace p3p_test
