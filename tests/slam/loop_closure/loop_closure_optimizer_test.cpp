// The loop-closure optimiser on synthetic loops with the real map optimiser.
#include "slam/loop_closure/loop_closure_optimizer.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/loop_closure/square_loop.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/map.hpp"

namespace loop_closure_optimizer_test {
namespace {

using square_loop_test::makeSquareLoop;
using square_loop_test::SquareLoop;
using square_loop_test::translationError;
using Stats = slam::DebugPublisher::CurrentLoopClosureStats;

// Overrides nothing. Its address gives the optimiser a non-null publisher, without which the
// statistics stay unfilled.
class NullPublisher : public slam::DebugPublisher {};

// Owns the deduplicator and the publisher that make() hands to the optimiser. Tests declare the
// fixture before the optimiser so that it is destroyed after it, and change `parameters` before
// calling make().
struct Fixture {
  odometry::Parameters parameters;
  std::unique_ptr<slam::Deduplicator> deduplicator;
  NullPublisher publisher;

  Fixture() {
    parameters.slam.solverMaxIterations = 50;
    deduplicator = slam::createDeduplicator(parameters.slam);
  }
  std::unique_ptr<slam::LoopClosureOptimizer> make() {
    return slam::createLoopClosureOptimizer(*deduplicator, parameters, &publisher);
  }
};

// A chain of key frames with the given ids, each linked to the one before.
std::unique_ptr<slam::Map> chain(const std::vector<int32_t> &ids) {
  auto map = slam::createMap();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    map->addKeyFrame(ids[i]);
    if (i > 0) {
      map->setPreviousKeyFrame(ids[i], ids[i - 1]);
      // The link runs from the older id to the newer one, the same order that removeKeyFrameLink()
      // and keyFrameLink() are given below.
      map->addKeyFrameLink(ids[i - 1], ids[i]).kind = slam::KeyFrameLink::ODOMETRY;
    }
  }
  return map;
}

// Keeps the order of the path, which starts at the newest key frame and goes back in time.
std::vector<int32_t> pathIds(const std::vector<slam::KeyFrame *> &path) {
  std::vector<int32_t> ids;
  for (const slam::KeyFrame *k : path) ids.push_back(k->id);
  return ids;
}

TEST(FindLoopPath, EndsAtTheMatchAGapOrAMissingLink) {
  struct Case {
    std::vector<int32_t> ids;
    int32_t matched;
    int maxIdGap;
    std::vector<int32_t> expected;
  };
  // In the first case the match itself is on the path and key frame 1 behind it is not. In the
  // second, 93 is still added before the gap ends the walk, so a path can stop short of the match
  // without an error.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, 2, 0, {4, 3, 2}},
      {{80, 93, 100}, 80, 6, {100, 93}},     // 93 + 6 < 100 ends the path
      {{80, 94, 100}, 80, 6, {100, 94, 80}}, // 94 + 6 = 100 does not
      {{80, 94, 100}, 80, 0, {100, 94, 80}}, // no bound
  };
  for (const Case &c : cases) {
    auto map = chain(c.ids);
    std::vector<slam::KeyFrame *> path;
    slam::findLoopPath(*map, map->keyFrame(c.ids.back()), map->keyFrame(c.matched), c.maxIdGap,
                       path, "Sparse: ");
    EXPECT_EQ(pathIds(path), c.expected) << c.ids.back() << " gap " << c.maxIdGap;
  }

  // A missing link ends the path at the key frame it would have led from.
  auto map = chain({1, 2, 3, 4});
  // Only the link goes. Unlike the detached chain below, this ends the path quietly instead of
  // throwing.
  map->removeKeyFrameLink(2, 3);
  std::vector<slam::KeyFrame *> path;
  slam::findLoopPath(*map, map->keyFrame(4), map->keyFrame(1), 0, path, "Sparse: ");
  EXPECT_EQ(pathIds(path), (std::vector<int32_t>{4, 3}));

  // Running out of previous key frames before the match.
  auto detached = chain({5, 6, 7});
  // Key frame 1 exists but nothing leads to it: the walk goes 7, 6, 5 and then has no previous key
  // frame.
  detached->addKeyFrame(1);
  for (const char *prefix : {"Sparse: ", "ICP:    "}) {
    try {
      slam::findLoopPath(*detached, detached->keyFrame(7), detached->keyFrame(1), 0, path, prefix);
      // Without this, a call that returns normally would let the test pass.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
      // Compares the whole message, so the prefix must appear unchanged, including the padding
      // after "ICP:".
      EXPECT_EQ(std::string(error.what()),
                std::string("Quorvex error: ") + prefix + "detached loop closure");
    }
  }
}

TEST(LoopClosureOptimizer, ShortPathIsRefusedOnlyWhenApplying) {
  Fixture f;
  auto optimizer = f.make();
  SquareLoop s = makeSquareLoop(4);
  slam::Map &map = *s.map;
  const util::SE3d before = map.keyFrame(3).pose;
  Stats stats;
  // 3 -> 2 is a path of 2 < 3.
  EXPECT_FALSE(optimizer->closeLoop(map, map.keyFrame(3), map.keyFrame(2), nullptr, {}, true, 0,
                                    stats));
  EXPECT_TRUE(stats.optimizationRequested);
  EXPECT_EQ(stats.pathLength, 2);
  // Still the initial value, which shows that the refusal came before the tilt was measured.
  EXPECT_EQ(stats.maxTiltChange, 0.0);  // never optimised
  Stats unapplied;
  // The same path of 2 is accepted here, because the minimum length applies only when the result
  // is to be written to the map.
  EXPECT_TRUE(optimizer->closeLoop(map, map.keyFrame(3), map.keyFrame(2), nullptr, {}, false, 0,
                                   unapplied));
  // Without `apply` nothing is written back.
  EXPECT_EQ(map.keyFrame(3).pose.translation, before.translation);
  EXPECT_FALSE(unapplied.optimizationFailed);
  EXPECT_FALSE(unapplied.consistencyCheckFailed);
}

TEST(LoopClosureOptimizer, IcpLoopSpreadsTheDriftOverThePath) {
  Fixture f;
  auto optimizer = f.make();
  SquareLoop s = makeSquareLoop(12, 0.5);
  slam::Map &map = *s.map;
  const util::SE3d icpPose = s.truth[static_cast<std::size_t>(s.last)];
  double errorBefore = 0.0;
  // Leaves out both ends: key frame 1 is the fixed match and the last one is set to the ICP pose,
  // so neither says how the drift was spread.
  for (int32_t k = 2; k < s.last; ++k) {
    errorBefore += translationError(map.keyFrame(k).pose, s.truth[static_cast<std::size_t>(k)]);
  }
  const util::SE3d matchedBefore = map.keyFrame(1).pose;
  // Makes sure there is real drift to remove. Otherwise the comparison of errors below would prove
  // little.
  ASSERT_GT(translationError(map.keyFrame(s.last).pose, icpPose), 0.2);

  Stats stats;
  ASSERT_TRUE(optimizer->closeLoop(map, map.keyFrame(s.last), map.keyFrame(1), &icpPose, {}, true,
                                   0, stats));
  // Ids run from 1 to `last` without gaps and both ends count, so the path length equals the last
  // id.
  EXPECT_EQ(stats.pathLength, s.last);
  EXPECT_LT(stats.maxTiltChange, 0.1);
  // Exact equality: the given pose must be stored as it is, not as a solver result close to it.
  EXPECT_EQ(map.keyFrame(s.last).pose.translation, icpPose.translation);
  EXPECT_EQ(map.keyFrame(1).pose.translation, matchedBefore.translation);
  double errorAfter = 0.0;
  for (int32_t k = 2; k < s.last; ++k) {
    errorAfter += translationError(map.keyFrame(k).pose, s.truth[static_cast<std::size_t>(k)]);
  }
  EXPECT_LT(errorAfter, 0.3 * errorBefore);
  // The loop closure added while extracting nothing: the map has none.
  EXPECT_TRUE(map.loopClosures(s.last).empty());
}

TEST(LoopClosureOptimizer, SparseLoopMovesTheNewKeyFrameAndMergesTheMatches) {
  Fixture f;
  auto optimizer = f.make();
  // Small drift: the bearing-only start must lie in the solver's basin.
  SquareLoop s = makeSquareLoop(12, 0.05, 40);
  slam::Map &map = *s.map;
  const util::SE3d &truth = s.truth[static_cast<std::size_t>(s.last)];
  const double before = translationError(map.keyFrame(s.last).pose, truth);
  ASSERT_GT(before, 0.02);
  // Read before closing the loop, because the merge removes the old points.
  const Eigen::Vector3d world = map.mapPoint(s.oldPoints[0]).position;
  std::vector<cv::DMatch> matches;
  for (std::size_t i = 0; i < s.oldPoints.size(); ++i) {
    // The new point is the query index and the old one the train index. The merge depends on this
    // order, since the new point is the one that survives.
    matches.emplace_back(s.newPoints[i], s.oldPoints[i], 1.0f);
  }

  Stats stats;
  // With no ICP pose given, the correction has to come from the matches.
  const bool closed = optimizer->closeLoop(map, map.keyFrame(s.last), map.keyFrame(1), nullptr, matches,
                                   true, 0, stats);
  ASSERT_TRUE(closed);
  EXPECT_LT(translationError(map.keyFrame(s.last).pose, truth), 0.1 * before);
  for (std::size_t i = 0; i < s.oldPoints.size(); ++i) {
    EXPECT_FALSE(map.hasMapPoint(s.oldPoints[i]));
    // The surviving point takes over the old point's observation in key frame 1.
    EXPECT_TRUE(map.hasObservation(1, s.newPoints[i]));
  }
  // The new key frame's own points followed it rigidly.
  const Eigen::Vector3d expected =
      map.keyFrame(s.last).pose.transformPoint(truth.inverse().transformPoint(world));
  EXPECT_LT((map.mapPoint(s.newPoints[0]).position - expected).norm(), 1e-6);
  EXPECT_LT((map.mapPoint(s.newPoints[0]).position - world).norm(), 0.01);
}

// The tilt check: every free key frame's odometry pose tilted by `degrees`
// against its (already consistent) pose.
bool closeWithTilt(double degrees, Stats &stats) {
  Fixture f;
  f.parameters.slam.gravityPriorSigma = 0.0f;
  auto optimizer = f.make();
  // Without drift, and with the ICP pose equal to the current pose, the closure has nothing to
  // correct. The angle that is measured is then the tilt put in here.
  SquareLoop s = makeSquareLoop(6, 0.0);
  slam::Map &map = *s.map;
  const Eigen::Quaterniond tilt(
      Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitX()));
  for (int32_t k = 2; k < s.last; ++k) {
    slam::KeyFrame &kf = map.keyFrame(k);
    // Multiplied from the left, so the tilt is about the world x axis. Only the odometry pose
    // changes, which leaves the difference between it and `pose` as the quantity under test.
    kf.odometryPose.rotation = (tilt * kf.pose.rotation).normalized();
  }
  const util::SE3d icpPose = map.keyFrame(s.last).pose;
  return optimizer->closeLoop(map, map.keyFrame(s.last), map.keyFrame(1), &icpPose, {}, true, 0,
                              stats);
}

TEST(LoopClosureOptimizer, TiltCheckBound) {
  Stats pass, fail;
  // The angle comes from single-precision axes: exactly 3 degrees lands
  // within a few 1e-4 degrees of the bound on either side.
  EXPECT_TRUE(closeWithTilt(2.995, pass));
  EXPECT_NEAR(pass.maxTiltChange, 2.995, 1e-3);
  EXPECT_FALSE(closeWithTilt(3.01, fail));
  EXPECT_NEAR(fail.maxTiltChange, 3.01, 1e-3);
}

TEST(LoopClosureOptimizer, TiltCheckRefusesNanPoses) {
  Fixture f;
  f.parameters.slam.gravityPriorSigma = 0.0f;
  auto optimizer = f.make();
  SquareLoop s = makeSquareLoop(6, 0.0);
  slam::Map &map = *s.map;
  // Comparisons with NaN are false, so a plain "greater than the bound" test would let this
  // through. The NaN must also survive the search for the maximum to reach the statistics.
  map.keyFrame(3).odometryPose.rotation.coeffs().setConstant(NAN);
  const util::SE3d before = map.keyFrame(3).pose;
  const util::SE3d icpPose = map.keyFrame(s.last).pose;
  Stats stats;
  EXPECT_FALSE(optimizer->closeLoop(map, map.keyFrame(s.last), map.keyFrame(1), &icpPose, {},
                                    true, 0, stats));
  EXPECT_TRUE(std::isnan(stats.maxTiltChange));
  // The pose itself was finite, and NaN does not equal itself, so this would also fail if a NaN
  // had been written back.
  EXPECT_EQ(map.keyFrame(3).pose.translation, before.translation);
}

TEST(LoopClosureOptimizer, OneInconsistentLinkRefuses) {
  Fixture f;
  auto optimizer = f.make();
  SquareLoop s = makeSquareLoop(6, 0.0);
  slam::Map &map = *s.map;
  // One link claims a step 10 m longer than the others allow.
  map.keyFrameLink(3, 4).pose.translation += Eigen::Vector3d(0, 0, 10.0);
  const util::SE3d icpPose = map.keyFrame(s.last).pose;
  const util::SE3d before = map.keyFrame(4).pose;
  Stats stats;
  EXPECT_FALSE(optimizer->closeLoop(map, map.keyFrame(s.last), map.keyFrame(1), &icpPose, {},
                                    true, 0, stats));
  EXPECT_TRUE(stats.consistencyCheckFailed);
  // Key frame 4 is an end of the altered link, so it would be among the first to show a result
  // written back in spite of the refusal.
  EXPECT_EQ(map.keyFrame(4).pose.translation, before.translation);
}

TEST(LoopClosureOptimizer, GlobalBundleAdjustmentLeavesThePosesToTheCaller) {
  Fixture f;
  f.parameters.slam.globalBaAfterLoopClosure = true;
  auto optimizer = f.make();
  SquareLoop s = makeSquareLoop(12, 0.5, 10);
  slam::Map &map = *s.map;
  const util::SE3d icpPose = s.truth[static_cast<std::size_t>(s.last)];
  // Key frame 6 lies inside the loop and carries drift, so a written-back path result would move
  // it.
  const util::SE3d middle = map.keyFrame(6).pose;
  // Just one of the available pairs. The second old point must survive, which shows that merging
  // follows the matches given and not the closeness of the points.
  std::vector<cv::DMatch> matches = {cv::DMatch(s.newPoints[0], s.oldPoints[0], 1.0f)};
  Stats stats;
  ASSERT_TRUE(optimizer->closeLoop(map, map.keyFrame(s.last), map.keyFrame(1), &icpPose, matches,
                                   true, 0, stats));
  // The closure succeeds, yet only the new key frame's pose and the merge reach the map. The poses
  // between are left as they were.
  EXPECT_EQ(map.keyFrame(6).pose.translation, middle.translation);
  EXPECT_EQ(map.keyFrame(s.last).pose.translation, icpPose.translation);
  EXPECT_FALSE(map.hasMapPoint(s.oldPoints[0]));
  EXPECT_TRUE(map.hasMapPoint(s.oldPoints[1]));
}

TEST(LoopClosureOptimizer, StatisticsOnlyWithAPublisher) {
  odometry::Parameters parameters;
  auto deduplicator = slam::createDeduplicator(parameters.slam);
  // Built by hand because Fixture::make() passes a publisher.
  auto optimizer = slam::createLoopClosureOptimizer(*deduplicator, parameters, nullptr);
  SquareLoop s = makeSquareLoop(4);
  Stats stats;
  // The same refused request as in the short path test, where the statistics were filled. Here
  // they must keep their initial values.
  EXPECT_FALSE(optimizer->closeLoop(*s.map, s.map->keyFrame(3), s.map->keyFrame(2), nullptr, {},
                                    true, 0, stats));
  EXPECT_FALSE(stats.optimizationRequested);
  EXPECT_EQ(stats.pathLength, 0);
}

}  // namespace
}  // namespace loop_closure_optimizer_test
