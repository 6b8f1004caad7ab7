/*
 * Tests the pose solver for four or more points against scenes whose pose is known exactly.
 * makeScene() projects random camera points and moves them into world coordinates, solve() runs
 * the solver on empty lists, and nearest() measures how close the best returned pose comes to a
 * given one. The tests cover accuracy, the role of the linear form, appending to lists that
 * already have entries, and the half turn that the solver does not find. The last test feeds the
 * two screening helpers directly with values on either side of their limits.
 */
#include "tracker/geom/pnp.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "geom_test_scenes.hpp"

namespace pnp_test {

namespace {

// image[i] is the projection of world[i], so both lists must keep the same length and order.
struct Scene {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  std::vector<Eigen::Vector2d> image;
  std::vector<Eigen::Vector3d> world;
};

// Exact observations of `count` points 2 to 10 units in front of the camera.
Scene makeScene(std::mt19937 &engine, int count, const Eigen::Matrix3d &rotation) {
  Scene scene;
  scene.rotation = rotation;
  scene.translation = geom_test::uniformVector(engine, -2.0, 2.0);
  for (int i = 0; i < count; ++i) {
    const Eigen::Vector3d camera(geom_test::uniform(engine, -3.0, 3.0),
                                 geom_test::uniform(engine, -3.0, 3.0),
                                 geom_test::uniform(engine, 2.0, 10.0));
    scene.image.push_back(camera.hnormalized());
    // Inverts the mapping R X + t, so that the scene's pose takes this world point back to camera.
    scene.world.push_back(rotation.transpose() * (camera - scene.translation));
  }
  return scene;
}

struct Solutions {
  std::vector<Eigen::Quaterniond> quaternions;
  std::vector<Eigen::Vector3d> translations;
};

Solutions solve(const Scene &scene, const Eigen::Vector4d &linearForm) {
  Solutions s;
  geom::solvePnp(scene.image, scene.world, linearForm, s.quaternions, s.translations);
  // A fatal ASSERT returns without a value and does not compile in a function that returns one,
  // hence EXPECT.
  EXPECT_EQ(s.quaternions.size(), s.translations.size());
  return s;
}

// Index of the solution nearest to (R, t), with its distance.
std::pair<int, double> nearest(const Solutions &s, const Eigen::Matrix3d &R,
                               const Eigen::Vector3d &t) {
  // With no solutions the result stays at index -1 and infinite distance, so every upper bound on
  // the distance then fails.
  std::pair<int, double> best = {-1, std::numeric_limits<double>::infinity()};
  for (size_t k = 0; k < s.quaternions.size(); ++k) {
    // The larger of the two errors counts, so a solution is near only if rotation and translation
    // both are.
    const double d =
        std::max((s.quaternions[k].toRotationMatrix() - R).norm(), (s.translations[k] - t).norm());
    if (d < best.second) best = {static_cast<int>(k), d};
  }
  return best;
}

const Eigen::Vector4d kLinearForm(0.31, -0.72, 0.45, 0.13);

// Without refinement the accuracy follows the conditioning of the elimination:
// most scenes come out at rounding level, a few only to about 1e-6.
TEST(Pnp, ExactCorrespondencesGiveTheTruePose) {
  std::mt19937 engine(7u);
  for (int n : {4, 6, 20}) {
    int exact = 0;
    for (int trial = 0; trial < 20; ++trial) {
      // Angles stop at 2.5 radians, short of the half turn, where the Cayley parameters grow
      // without bound. Their length is tan(angle / 2), about 3 at this limit.
      const Scene scene = makeScene(engine, n, geom_test::randomRotation(engine, 2.5));
      const Solutions s = solve(scene, kLinearForm);
      ASSERT_FALSE(s.quaternions.empty()) << n;
      const double error = nearest(s, scene.rotation, scene.translation).second;
      EXPECT_LT(error, 1e-4) << "n = " << n;
      if (error < 1e-8) ++exact;
      for (size_t k = 0; k < s.quaternions.size(); ++k) {
        EXPECT_NEAR(s.quaternions[k].norm(), 1.0, 1e-12);
        const Eigen::Matrix3d R = s.quaternions[k].toRotationMatrix();
        for (int i = 0; i < n; ++i) {
          // Holds for every returned solution, not just the nearest one. A depth of exactly zero
          // passes, as it does in inFrontOfCamera().
          EXPECT_GE((R * scene.world[i] + s.translations[k]).z(), 0.0);
        }
      }
    }
    EXPECT_GE(exact, 17) << "n = " << n;
  }
}

TEST(Pnp, ScalingTheLinearFormChangesNothingAndResultsAreAppended) {
  std::mt19937 engine(11u);
  const Scene scene = makeScene(engine, 8, geom_test::randomRotation(engine, 2.0));
  const Solutions reference = solve(scene, kLinearForm);
  ASSERT_FALSE(reference.quaternions.empty());
  // The factors cover enlarging, a change of sign and strong shrinking.
  for (double factor : {7.5, -0.3, 1e-3}) {
    const Solutions scaled = solve(scene, factor * kLinearForm);
    ASSERT_EQ(scaled.quaternions.size(), reference.quaternions.size()) << factor;
    // Solutions are matched by distance and not by index, so their order may change with the
    // factor.
    for (size_t k = 0; k < scaled.quaternions.size(); ++k) {
      EXPECT_LT(nearest(reference, scaled.quaternions[k].toRotationMatrix(), scaled.translations[k])
                    .second,
                1e-9)
          << factor;
    }
  }

  // An entry that is there before the call must stay at index 0, with the new solutions following
  // it.
  Solutions appended;
  appended.quaternions.push_back(Eigen::Quaterniond(0.0, 1.0, 0.0, 0.0));
  appended.translations.push_back(Eigen::Vector3d(9.0, 9.0, 9.0));
  geom::solvePnp(scene.image, scene.world, kLinearForm, appended.quaternions,
                 appended.translations);
  ASSERT_EQ(appended.quaternions.size(), reference.quaternions.size() + 1);
  EXPECT_EQ(appended.translations[0], Eigen::Vector3d(9.0, 9.0, 9.0));
  EXPECT_TRUE(appended.quaternions[1].isApprox(reference.quaternions[0], 1e-12));
}

TEST(Pnp, AHalfTurnIsNotFound) {
  std::mt19937 engine(3u);
  const Eigen::Matrix3d halfTurn =
      Eigen::AngleAxisd(M_PI, Eigen::Vector3d(1.0, 2.0, -0.5).normalized()).toRotationMatrix();
  const Scene scene = makeScene(engine, 10, halfTurn);
  const Solutions s = solve(scene, kLinearForm);
  // Also holds when the solver returns nothing, since nearest() then reports infinity.
  EXPECT_GT(nearest(s, scene.rotation, scene.translation).second, 1e-3);
}

TEST(Pnp, ScreensImaginaryAndBehindTheCameraSolutionsAtTheirBoundaries) {
  using Vector27c = Eigen::Matrix<std::complex<double>, 27, 1>;
  // Entry 0 is the common divisor of the other entries: with 2.0 there, 1.0, -4.0 and 0.5 become
  // 0.5, -2.0 and 0.25.
  Vector27c v = Vector27c::Zero();
  v[0] = 2.0;
  v[9] = 1.0;   // s1
  v[3] = -4.0;  // s2
  v[1] = 0.5;   // s3
  Eigen::Vector3d s;
  ASSERT_TRUE(geom::pnp_detail::cayleyParameters(v, s));
  EXPECT_EQ(s, Eigen::Vector3d(0.5, -2.0, 0.25));
  for (int index : {9, 3, 1}) {
    Vector27c w = v;
    w[index] += std::complex<double>(0.0, 2.0 * 5e-7);  // imaginary part 5e-7 after the division
    EXPECT_TRUE(geom::pnp_detail::cayleyParameters(w, s)) << index;
    w = v;
    // An imaginary part of 1e-6 after the division is already rejected, so the limit itself is
    // outside the accepted range.
    w[index] += std::complex<double>(0.0, 2.0 * 1e-6);
    EXPECT_FALSE(geom::pnp_detail::cayleyParameters(w, s)) << index;
    w = v;
    // Comparisons with NaN are false, so the screen has to be phrased in a way that lets NaN fail
    // rather than slip through.
    w[index] = std::complex<double>(1.0, std::nan(""));
    EXPECT_FALSE(geom::pnp_detail::cayleyParameters(w, s)) << index;
  }

  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  // The depths are 1, 0 and -1e-12. The last argument is the number of points looked at: two
  // points pass with depth zero included, and the third fails by the smallest margin.
  const std::vector<Eigen::Vector3d> points = {{0, 0, 1}, {1, 0, 0}, {0, 0, -1e-12}};
  EXPECT_TRUE(geom::pnp_detail::inFrontOfCamera(I, Eigen::Vector3d::Zero(), points, 2));
  EXPECT_FALSE(geom::pnp_detail::inFrontOfCamera(I, Eigen::Vector3d::Zero(), points, 3));
}

}  // namespace

}  // namespace pnp_test
