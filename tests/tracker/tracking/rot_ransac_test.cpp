/*
 * Checks that a rotation-only RANSAC finds the best-supported camera turn and flags each pixel
 * pair as agreeing with it or not. The scenes are synthetic: random pixels are unprojected, turned
 * by a known rotation and projected again, after which some tests corrupt or replace chosen pairs.
 * An estimate call takes both point lists, a camera for each and the caller's random engine, and
 * writes the flags and the inlier count. Because the draws come from that engine, two runs can
 * only be compared if it is reseeded in between.
 */
#include "tracker/tracking/rot_ransac.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "parameters/parameters.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking/ransac_result.hpp"

namespace {

using tracker::Feature;

constexpr double kDegree = M_PI / 180.0;

// Narrowing to float rounds the pixel, so rays recovered from a scene differ slightly from the
// exact ones and even a correct rotation leaves a small residual angle.
Feature::Point toPoint(const Eigen::Vector2d &p) {
  return {static_cast<float>(p.x()), static_cast<float>(p.y())};
}

// Pixel pairs of `count` directions seen before and after the camera turned by `rotation`.
struct RotationScene {
  // Paired by index: previous[i] and current[i] show the same direction, so both lists must keep
  // the same length.
  std::vector<Feature::Point> previous;
  std::vector<Feature::Point> current;
};

// EXPECT is used because ASSERT returns without a value, which does not compile in a function that
// returns one. A ray that cannot be projected fails the test, but execution goes on.
Eigen::Vector2d project(const tracker::Camera &camera, const Eigen::Vector3d &ray) {
  Eigen::Vector2d pixel;
  EXPECT_TRUE(camera.rayToPixel(ray, pixel));
  return pixel;
}

// The seed fixes the pixels regardless of the rotation, so two calls with equal seed and count
// give identical previous points. makeTwoRotationScene relies on this.
RotationScene makeScene(const tracker::Camera &camera, const Eigen::Matrix3d &rotation, int count,
                        uint32_t seed) {
  std::mt19937 engine(seed);
  RotationScene scene;
  for (int i = 0; i < count; ++i) {
    // Dividing a 32-bit output by 2^32 gives a value in [0, 1), so x falls in [100, 540) and y in
    // [80, 400).
    const Eigen::Vector2d pixel(100.0 + 440.0 * (engine() / 4294967296.0),
                                80.0 + 320.0 * (engine() / 4294967296.0));
    Eigen::Vector3d ray;
    EXPECT_TRUE(camera.pixelToRay(pixel, ray));
    scene.previous.push_back(toPoint(pixel));
    scene.current.push_back(toPoint(project(camera, rotation * ray)));
  }
  return scene;
}

// Only the iteration count is changed; the angle threshold that the tests rely on is the default
// one.
std::unique_ptr<tracker::RotRansac> makeEstimator(int iterations = 100) {
  odometry::Parameters parameters;
  parameters.tracker.rotationRansacIterations = iterations;
  return tracker::RotRansac::create(parameters);
}

// AngleAxis needs a unit axis, hence the normalisation.
const Eigen::Matrix3d kRotation =
    Eigen::AngleAxisd(4.0 * kDegree, Eigen::Vector3d(0.2, 1.0, 0.1).normalized())
        .toRotationMatrix();

// 30 pairs, half of which follow a second rotation: which half wins depends on the draws.
RotationScene makeTwoRotationScene(const tracker::Camera &camera) {
  RotationScene scene = makeScene(camera, kRotation, 30, 4u);
  const Eigen::Matrix3d other =
      Eigen::AngleAxisd(3.0 * kDegree, Eigen::Vector3d::UnitX()) * kRotation;
  const RotationScene second = makeScene(camera, other, 30, 4u);
  // Only the current points are swapped. The previous points of both scenes are equal because both
  // use seed 4, so pairs 0 to 14 follow kRotation and pairs 15 to 29 the other rotation.
  for (size_t i = 15; i < 30; ++i) scene.current[i] = second.current[i];
  return scene;
}

TEST(RotRansac, FlagsPairsThatDisagreeWithTheBestRotation) {
  const auto camera = tracker_test::makePinhole();
  RotationScene scene = makeScene(*camera, kRotation, 40, 1u);
  const std::vector<size_t> outliers = {3, 17, 18, 31};
  for (size_t i : outliers) scene.current[i].y += 5.0f;
  // A pixel that cannot be unprojected disagrees too.
  scene.previous[25].x = NAN;

  std::mt19937 engine(0u);
  std::vector<int32_t> flags;
  // A value no correct run can give with 40 pairs, so a count that is never written would show.
  uint64_t inliers = 99;
  makeEstimator()->estimate(scene.previous, scene.current, *camera, *camera, flags, inliers,
                            engine);
  ASSERT_EQ(flags.size(), 40u);
  // 40 pairs less the four shifted ones and the one with the NaN coordinate.
  EXPECT_EQ(inliers, 35u);
  for (size_t i = 0; i < flags.size(); ++i) {
    const bool outlier =
        i == 25 || std::find(outliers.begin(), outliers.end(), i) != outliers.end();
    EXPECT_EQ(flags[i], outlier ? tracker::RANSAC_FLAG_OUTLIER : tracker::RANSAC_FLAG_INLIER) << i;
  }
}

TEST(RotRansac, KeepsPairsUpToTheAngleThreshold) {
  const auto camera = tracker_test::makePinhole();
  RotationScene scene = makeScene(*camera, kRotation, 30, 2u);
  // Two more directions, turned 0.05 and 0.15 degrees further than the rest:
  // clear of the 0.1-degree threshold by more than the fitted rotation's error.
  for (double extra : {0.05, 0.15}) {
    const Eigen::Vector2d pixel(300.0, 200.0 + 40.0 * extra);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel, ray));
    // The axis is perpendicular to the ray before the turn. kRotation moves the ray by at most 4
    // degrees, so the axis stays within 4 degrees of perpendicular to the turned ray and the extra
    // angle shrinks by a factor of cos(4 degrees) = 0.998 at worst: 0.15 becomes no less than
    // 0.1496, still beyond the threshold.
    const Eigen::Vector3d axis = ray.cross(Eigen::Vector3d::UnitX()).normalized();
    const Eigen::Vector3d turned = Eigen::AngleAxisd(extra * kDegree, axis) * (kRotation * ray);
    scene.previous.push_back(toPoint(pixel));
    scene.current.push_back(toPoint(project(*camera, turned)));
  }
  std::mt19937 engine(0u);
  std::vector<int32_t> flags;
  uint64_t inliers = 0;
  makeEstimator()->estimate(scene.previous, scene.current, *camera, *camera, flags, inliers,
                            engine);
  // The 30 scene pairs plus the one turned by 0.05 degrees, which sits at index 30 because the
  // extra pairs are appended in loop order.
  EXPECT_EQ(inliers, 31u);
  EXPECT_EQ(flags[30], tracker::RANSAC_FLAG_INLIER);
  EXPECT_EQ(flags[31], tracker::RANSAC_FLAG_OUTLIER);
}

TEST(RotRansac, SmallInputs) {
  const auto camera = tracker_test::makePinhole();
  std::mt19937 engine(0u);
  std::vector<int32_t> flags;
  uint64_t inliers = 0;

  // Two pairs with identical rays: the first usable draw explains both.
  const std::vector<Feature::Point> same = {{100.0f, 100.0f}, {500.0f, 300.0f}};
  makeEstimator()->estimate(same, same, *camera, *camera, flags, inliers, engine);
  EXPECT_EQ(inliers, 2u);
  EXPECT_EQ(flags, (std::vector<int32_t>{1, 1}));

  // Without any draw the rotation comes from the pairs 0 and 1 (here: the true one).
  const RotationScene scene = makeScene(*camera, kRotation, 5, 3u);
  makeEstimator(0)->estimate(scene.previous, scene.current, *camera, *camera, flags, inliers,
                             engine);
  EXPECT_EQ(inliers, 5u);
  // A negative iteration count behaves like zero.
  makeEstimator(-1)->estimate(scene.previous, scene.current, *camera, *camera, flags, inliers,
                              engine);
  EXPECT_EQ(inliers, 5u);

  // One pair cannot be sampled: it disagrees.
  const std::vector<Feature::Point> one = {{100.0f, 100.0f}};
  makeEstimator()->estimate(one, one, *camera, *camera, flags, inliers, engine);
  EXPECT_EQ(inliers, 0u);
  // The vector still holds the flags of the five-pair run, so equality also shows that it is cut
  // to the new number of pairs.
  EXPECT_EQ(flags, (std::vector<int32_t>{4}));
}

TEST(RotRansac, DrawsReproducibly) {
  const auto camera = tracker_test::makePinhole();
  const RotationScene scene = makeTwoRotationScene(*camera);
  std::vector<int32_t> first, again;
  uint64_t inliers = 0;
  std::mt19937 engine(7u);
  makeEstimator()->estimate(scene.previous, scene.current, *camera, *camera, first, inliers,
                            engine);
  // Each rotation explains exactly its own half of the 30 pairs, so the count is 15 whichever half
  // wins.
  EXPECT_EQ(inliers, 15u);
  // The first run has advanced the engine; without the reseed the second would draw other samples
  // and might settle on the other half.
  engine.seed(7u);
  makeEstimator()->estimate(scene.previous, scene.current, *camera, *camera, again, inliers,
                            engine);
  EXPECT_EQ(first, again);
}

// Rays given by the caller give what the points give, draw for draw; a pair
// marked invalid disagrees.
TEST(RotRansac, GivenRaysMatchThePoints) {
  const auto camera = tracker_test::makePinhole();
  RotationScene scene = makeTwoRotationScene(*camera);
  scene.previous[4].x = NAN;
  std::vector<Eigen::Vector3d> previousRays(30), currentRays(30);
  std::vector<bool> valid(30);
  for (size_t i = 0; i < 30; ++i) {
    // The && stops at the first failure, so for pair 4 the current ray is never filled in. Only
    // valid[4] tells that it must not be used.
    valid[i] = camera->pixelToRay(Eigen::Vector2d(scene.previous[i].x, scene.previous[i].y),
                                  previousRays[i]) &&
               camera->pixelToRay(Eigen::Vector2d(scene.current[i].x, scene.current[i].y),
                                  currentRays[i]);
  }
  ASSERT_FALSE(valid[4]);
  // With pair 4 gone the halves hold 14 and 15 pairs, and several seeds compare the two entry
  // points over different draw sequences.
  for (uint32_t seed : {7u, 8u, 9u}) {
    std::vector<int32_t> fromPoints, fromRays;
    uint64_t pointInliers = 0, rayInliers = 0;
    std::mt19937 engine(seed);
    makeEstimator()->estimate(scene.previous, scene.current, *camera, *camera, fromPoints,
                              pointInliers, engine);
    engine.seed(seed);
    makeEstimator()->estimateRays(previousRays, currentRays, valid, fromRays, rayInliers, engine);
    EXPECT_EQ(fromRays, fromPoints) << seed;
    EXPECT_EQ(rayInliers, pointInliers) << seed;
    EXPECT_EQ(fromRays[4], tracker::RANSAC_FLAG_OUTLIER);
  }
}

}  // namespace
