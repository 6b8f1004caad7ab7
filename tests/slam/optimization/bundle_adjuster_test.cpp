/*
 * Runs a bundle adjuster on small synthetic maps and checks which key frames, points and cameras
 * it selects, what stays fixed, and what happens to the map. A map comes from the scene helpers,
 * one adjustment call or a bare slice construction follows, and the adjuster is then asked about
 * its latest selection. Those answers change with the next call, so they are read before it.
 * Convergence tests compare errors measured before and after the solve, while the clean-up tests
 * plant bad observations and look for their removal.
 */
#include "slam/optimization/bundle_adjuster.hpp"

#include <cctype>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/bundle_adjustment_scene.hpp"

namespace bundle_adjuster_test {
namespace {

using slam::BundleAdjuster;
using slam::VariableId;

// Bounds both iterations and time, so that a solve which does not settle still ends. The result is
// a value: each test changes its own copy before it creates an adjuster from it.
odometry::Parameters solverParameters() {
  odometry::Parameters parameters;
  parameters.slam.solverMaxIterations = 20;
  parameters.slam.solverTimeLimit = 1.0f;
  return parameters;
}

// Probes the ids 1 to maxId one by one, because the test maps number their key frames from 1. Ids
// above maxId go unnoticed, so callers pass the last id of their map. With four key frames and the
// first one fixed the result is {2, 3, 4}.
std::set<int32_t> variableKeyFrames(const BundleAdjuster &adjuster, int32_t maxId) {
  std::set<int32_t> ids;
  for (int32_t k = 1; k <= maxId; ++k) {
    // Membership has to be tested as well: a key frame left out of the slice is not variable
    // merely because it is not reported as fixed.
    if (adjuster.wasKeyFrameInSlice(k) && !adjuster.isKeyFrameFixed(k)) ids.insert(k);
  }
  return ids;
}

// The counterpart of variableKeyFrames: the two sets never overlap, and an id up to maxId missing
// from both was not selected at all. The loop-closure test relies on this for key frame 1.
std::set<int32_t> fixedKeyFrames(const BundleAdjuster &adjuster, int32_t maxId) {
  std::set<int32_t> ids;
  for (int32_t k = 1; k <= maxId; ++k) {
    if (adjuster.wasKeyFrameInSlice(k) && adjuster.isKeyFrameFixed(k)) ids.insert(k);
  }
  return ids;
}

// Twelve key frames without rotation at these positions along the body y
// axis (the cameras look along x): the window candidates 8..12 sit near 0,
// the older ones spread out, with two ties (3 and 4 are 1 m from key frame 12,
// 5 and 6 are 2 m from it). Fifteen map points are seen by every key frame
// from `covisibleFrom` on; one more is seen by 8 and 3 only.
std::unique_ptr<slam::Map> makeWindowMap(int32_t covisibleFrom) {
  // Entry 0 is a filler that lets the key frame id index the array directly. Distances from key
  // frame 12 are then 5, 3, 1, 1, 2, 2 and 10 m for key frames 1 to 7.
  const double positions[13] = {0, 5, -3, 1, -1, 2, -2, 10, 0.4, 0.3, 0.2, 0.1, 0};
  auto map = slam::createMap();
  ba_scene::addStereoCameras(*map);
  for (int32_t k = 1; k <= 12; ++k) {
    slam::KeyFrame &keyFrame = map->addKeyFrame(k);
    keyFrame.time = k;
    keyFrame.pose.translation = Eigen::Vector3d(0, positions[k], 0);
    keyFrame.odometryPose = keyFrame.pose;
    // Key frame 1 starts the chain and has no predecessor.
    if (k > 1) map->setPreviousKeyFrame(k, k - 1);
  }
  for (int32_t m = 1; m <= 15; ++m) {
    // The remainders stagger the points in depth and height, so they lie on no common line or
    // plane: point 1 is at (21, -3, 0.2), point 15 at (20, 11, 0.6).
    map->addMapPoint(m).position = Eigen::Vector3d(20 + m % 3, -4 + m, 0.2 * (m % 4));
    for (int32_t k = covisibleFrom; k <= 12; ++k) ba_scene::observe(*map, k, m, false);
  }
  // Key frame 8 ends up fixed in every window case and key frame 3 is never variable, so this
  // point can enter a slice only if fixed key frames contribute points.
  map->addMapPoint(100).position = Eigen::Vector3d(15, 0, 1);
  ba_scene::observe(*map, 8, 100, false);
  ba_scene::observe(*map, 3, 100, false);
  return map;
}

// With untouched default parameters the local adjustment must return without selecting or moving
// anything, although it still names its stage.
TEST(BundleAdjuster, LocalAdjustmentIsOffByDefault) {
  odometry::Parameters parameters;
  auto adjuster = slam::createBundleAdjuster(parameters);
  auto map = ba_scene::makeScene({});
  // Gives a solver something to correct; on an undisturbed map an unchanged pose would prove
  // nothing.
  ba_scene::disturb(*map, 0.05, 0.05, 1);
  const Eigen::Vector3d before = map->keyFrame(20).pose.translation;
  const std::size_t points = map->mapPointCount();
  EXPECT_EQ(adjuster->localBundleAdjustment(*map, -1, {}), BundleAdjuster::NOT_IMPROVED);
  EXPECT_STREQ(adjuster->stage(), "local BA");
  // Exact equality is intended: even a tiny solver step would show here.
  EXPECT_EQ(map->keyFrame(20).pose.translation, before);
  EXPECT_EQ(map->mapPointCount(), points);
  EXPECT_FALSE(adjuster->wasKeyFrameInSlice(20));
}

// The local entry point is called, yet the stage name shows that four key frames are handled by
// the global adjustment, which fixes the first key frame.
TEST(BundleAdjuster, SmallMapGetsTheGlobalAdjustment) {
  odometry::Parameters parameters = solverParameters();
  parameters.slam.bundleAdjustEachKeyframe = true;
  auto adjuster = slam::createBundleAdjuster(parameters);
  // The values are key frames, map points, and the spans for even and odd points. With four key
  // frames and a span of four, every point is seen by all key frames.
  auto map = ba_scene::makeScene({4, 40, 4, 4});
  adjuster->localBundleAdjustment(*map, -1, {});
  EXPECT_STREQ(adjuster->stage(), "global BA");
  EXPECT_TRUE(adjuster->isKeyFrameFixed(1));
  EXPECT_EQ(variableKeyFrames(*adjuster, 4), (std::set<int32_t>{2, 3, 4}));
}

// One row of the window table: the map and limits to use, then the expected selection. A
// minKeyFrameId of -1 excludes nothing. The expectations are sets, so the order of picking shows
// only through who gets in before maxFixed is reached.
struct WindowCase {
  int32_t covisibleFrom;
  int32_t minKeyFrameId;
  uint32_t maxFixed;
  std::set<int32_t> variable;
  std::set<int32_t> fixed;
};

class LocalWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(LocalWindow, WalksTheWindowThenAlternatesNearestAndFarthest) {
  const WindowCase &c = GetParam();
  odometry::Parameters parameters = solverParameters();
  parameters.slam.bundleAdjustEachKeyframe = true;
  parameters.slam.localBaFixedKeyframes = c.maxFixed;
  auto adjuster = slam::createBundleAdjuster(parameters);
  auto map = makeWindowMap(c.covisibleFrom);
  // NOT_IMPROVED is acceptable too: the key points are exact, so the solver may find nothing to
  // gain.
  EXPECT_NE(adjuster->localBundleAdjustment(*map, c.minKeyFrameId, {}), BundleAdjuster::FAILED);
  EXPECT_STREQ(adjuster->stage(), "local BA");
  EXPECT_EQ(variableKeyFrames(*adjuster, 12), c.variable);
  EXPECT_EQ(fixedKeyFrames(*adjuster, 12), c.fixed);
  // Fixed key frames bring no map points of their own.
  EXPECT_FALSE(adjuster->wasMapPointInSlice(100));
  // Point 1 is seen by key frame 12, which is variable in every case, so it must be there while
  // point 100 is not.
  EXPECT_TRUE(adjuster->wasMapPointInSlice(1));
  // Every case has fixed key frames to hold the gauge, so the newest one is not made an anchor.
  EXPECT_FALSE(adjuster->isAnchorKeyFrame(12));
}

// maxFixed counts the key frame at which the walk stops. In the first case 8 takes one of six
// places and five picks follow, measured from key frame 12: 3 (1 m), 7 (10 m), 4 (1 m), 1 (5 m), 5
// (2 m). Ties go to the lower id, and 2 and 6 are left out.
INSTANTIATE_TEST_SUITE_P(
    BundleAdjuster, LocalWindow,
    testing::Values(
        // Window 12..9, 8 fixed at the window size; then nearest 3 (tie with
        // 4), farthest 7, nearest 4, farthest 1, nearest 5 (tie with 6).
        WindowCase{1, -1, 6, {9, 10, 11, 12}, {8, 3, 7, 4, 1, 5}},
        // 10 is below the minimum id: nearest 9, farthest 7, nearest 8,
        // farthest 1, nearest 3.
        WindowCase{1, 11, 6, {11, 12}, {10, 9, 7, 8, 1, 3}},
        // The newest key frame stays variable below the minimum id.
        WindowCase{1, 100, 6, {12}, {11, 10, 7, 9, 1, 8}},
        // Only 6 and 7 are left: they fit, so both in id order.
        WindowCase{6, -1, 6, {9, 10, 11, 12}, {8, 6, 7}},
        // One fixed neighbour at most: the walk's own.
        WindowCase{1, -1, 1, {9, 10, 11, 12}, {8}}));

// The booleans up to disabled switch conditions on; firstFixed and anchor are the expected
// outcome, with -1 for no anchor. The name labels failures and also becomes part of the test's
// name.
struct GaugeCase {
  std::string name;
  int32_t keyFrames;
  bool inertialFirst;
  bool simplified;
  bool landmark;
  bool prior;
  bool disabled;
  bool firstFixed;
  int32_t anchor;
};

class GlobalGauge : public testing::TestWithParam<GaugeCase> {};

// Only builds the slice and never solves, so each gauge rule is seen apart from the solver.
TEST_P(GlobalGauge, FollowsTheGaugeTable) {
  const GaugeCase &c = GetParam();
  odometry::Parameters parameters = solverParameters();
  parameters.slam.simplifiedFactorHandling = c.simplified;
  auto adjuster = slam::createBundleAdjuster(parameters);
  // Has to precede globalSlice, where the choice of gauge is made.
  if (c.disabled) adjuster->disableGaugeFixing();
  auto map = ba_scene::makeScene({c.keyFrames, 40, 4, 4});
  if (c.inertialFirst) map->addKeyFrameImuState(1);
  if (c.landmark) map->addLandmark(7);
  // The prior refers to key frame 999, which the scene does not contain: having a prior at all is
  // enough to release the first key frame.
  if (c.prior) map->setPrior(slam::MapPrior(), {VariableId(VariableId::KEY_FRAME_POSE, 999)});

  // Kept to show that building a slice leaves the poses alone.
  const Eigen::Vector3d before = map->keyFrame(2).pose.translation;
  const slam::MapSlice &slice = adjuster->globalSlice(*map);
  EXPECT_EQ(map->keyFrame(2).pose.translation, before) << c.name;
  EXPECT_EQ(slice.fixed.contains(VariableId(VariableId::KEY_FRAME_POSE, 1)), c.firstFixed)
      << c.name;
  EXPECT_EQ(slice.anchorKeyFrame, c.anchor) << c.name;
  EXPECT_FALSE(slice.fixInertialAnchor) << c.name;
  // Whatever the gauge, no key frame is dropped: 9 key frames give 8 variable ones when the first
  // is fixed, and 9 otherwise.
  EXPECT_EQ(variableKeyFrames(*adjuster, c.keyFrames).size(),
            static_cast<std::size_t>(c.keyFrames - (c.firstFixed ? 1 : 0)))
      << c.name;
  // Cameras: all fixed below 10 key frames, then only camera 0.
  EXPECT_TRUE(slice.fixed.contains(VariableId(VariableId::CAMERA, 0))) << c.name;
  EXPECT_EQ(slice.fixed.contains(VariableId(VariableId::CAMERA, 1)), c.keyFrames < 10) << c.name;
  EXPECT_EQ(slice.items.front(), VariableId(VariableId::CAMERA, 0)) << c.name;
}

// Most rows differ from "plain" in one respect. The exception combines an inertial first key frame
// with simplified handling, which brings back the fixed first key frame. Only the inertial case
// without it names an anchor; landmark, prior and disabled leave the first key frame free with no
// anchor.
INSTANTIATE_TEST_SUITE_P(
    BundleAdjuster, GlobalGauge,
    testing::Values(GaugeCase{"plain", 9, false, false, false, false, false, true, -1},
                    GaugeCase{"ten key frames", 10, false, false, false, false, false, true, -1},
                    GaugeCase{"inertial first", 9, true, false, false, false, false, false, 1},
                    GaugeCase{"inertial, kept fixed", 9, true, true, false, false, false, true, -1},
                    GaugeCase{"landmark", 9, true, false, true, false, false, false, -1},
                    GaugeCase{"prior", 9, false, false, false, true, false, false, -1},
                    GaugeCase{"disabled", 9, false, false, false, false, true, false, -1}),
    [](const testing::TestParamInfo<GaugeCase> &info) {
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "inertial,
      // kept fixed" becomes "inertialkeptfixed". Case names must still differ after this
      // stripping.
      std::string name;
      for (const char ch : info.param.name) {
        // The cast is needed because isalnum is undefined for negative char values.
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      }
      return name;
    });

// Uses ten key frames because smaller maps have all their cameras fixed by default, which would
// hide the effect of the list.
TEST(BundleAdjuster, FixedCameraList) {
  odometry::Parameters parameters = solverParameters();
  auto map = ba_scene::makeScene({10, 40, 4, 4});
  // An empty list and a list holding just -1 mean the same: no camera is fixed, not even camera 0.
  for (const std::vector<int32_t> &list : {std::vector<int32_t>{}, std::vector<int32_t>{-1}}) {
    parameters.slam.fixedCameraIds = list;
    auto adjuster = slam::createBundleAdjuster(parameters);
    const slam::MapSlice &slice = adjuster->globalSlice(*map);
    EXPECT_FALSE(slice.fixed.contains(VariableId(VariableId::CAMERA, 0)));
    EXPECT_FALSE(slice.fixed.contains(VariableId(VariableId::CAMERA, 1)));
  }
  // An explicit list replaces the default choice instead of adding to it, so camera 0 becomes
  // free.
  parameters.slam.fixedCameraIds = {1};
  auto adjuster = slam::createBundleAdjuster(parameters);
  const slam::MapSlice &slice = adjuster->globalSlice(*map);
  EXPECT_FALSE(slice.fixed.contains(VariableId(VariableId::CAMERA, 0)));
  EXPECT_TRUE(slice.fixed.contains(VariableId(VariableId::CAMERA, 1)));
}

// After a rejected selection the queries answer from two sources: map points from the small map
// just refused, fixed key frames from the slice built before it.
TEST(BundleAdjuster, TooSmallSelectionKeepsThePreviousSlice) {
  odometry::Parameters parameters = solverParameters();
  auto adjuster = slam::createBundleAdjuster(parameters);
  auto map = ba_scene::makeScene({6, 40, 4, 4});
  adjuster->globalSlice(*map);
  EXPECT_TRUE(adjuster->isKeyFrameFixed(1));
  // Same key frames but only points 1 to 5, so asking for points 5 and 6 tells the two maps apart.
  auto small = ba_scene::makeScene({6, 5, 4, 4});
  EXPECT_EQ(adjuster->globalBundleAdjustment(*small), BundleAdjuster::NOT_IMPROVED);
  // The builder describes the rejected selection, the slice the last built.
  EXPECT_TRUE(adjuster->wasMapPointInSlice(5));
  EXPECT_FALSE(adjuster->wasMapPointInSlice(6));
  EXPECT_TRUE(adjuster->isKeyFrameFixed(1));
}

// The calls share one map, and the prior set for the second stays in place for the third. What
// changes between those two is therefore the list of fixed key frames.
TEST(BundleAdjuster, VioAdjustment) {
  odometry::Parameters parameters = solverParameters();
  auto adjuster = slam::createBundleAdjuster(parameters);

  // No fixed key frames and no prior: the global adjustment.
  auto map = ba_scene::makeScene({6, 40, 4, 4});
  EXPECT_NE(adjuster->vioBundleAdjustment(*map, {}, {}), BundleAdjuster::FAILED);
  EXPECT_STREQ(adjuster->stage(), "global BA");
  EXPECT_TRUE(adjuster->isKeyFrameFixed(1));

  // With a prior the oldest variable key frame carries the gauge.
  map->setPrior(slam::MapPrior(), {VariableId(VariableId::KEY_FRAME_POSE, 999)});
  EXPECT_NE(adjuster->vioBundleAdjustment(*map, {}, {}), BundleAdjuster::FAILED);
  EXPECT_STREQ(adjuster->stage(), "VIO BA");
  EXPECT_TRUE(adjuster->isAnchorKeyFrame(1));
  EXPECT_EQ(variableKeyFrames(*adjuster, 6), (std::set<int32_t>{1, 2, 3, 4, 5, 6}));

  // Listed key frames are fixed; no anchor.
  int scored = 0;
  // Counts its calls and ranks a point by its id, which makes the survivors of a limit
  // predictable. The counter is shared with the second adjuster below.
  const BundleAdjuster::Scorer score = [&](int32_t id, const slam::MapSlice::Builder &) {
    ++scored;
    return static_cast<float>(id);
  };
  EXPECT_NE(adjuster->vioBundleAdjustment(*map, {2, 1}, score), BundleAdjuster::FAILED);
  EXPECT_EQ(fixedKeyFrames(*adjuster, 6), (std::set<int32_t>{1, 2}));
  EXPECT_EQ(variableKeyFrames(*adjuster, 6), (std::set<int32_t>{3, 4, 5, 6}));
  for (int32_t k = 1; k <= 6; ++k) EXPECT_FALSE(adjuster->isAnchorKeyFrame(k));
  // 40 map points, fewer than the maximum: nothing to rank.
  EXPECT_EQ(scored, 0);

  // With 40 points and room for 30 the scorer is needed, unlike in the call above. A new adjuster
  // is created to carry the limit.
  parameters.slam.vioBaMaxMapPoints = 30;
  auto limited = slam::createBundleAdjuster(parameters);
  EXPECT_NE(limited->vioBundleAdjustment(*map, {2, 1}, score), BundleAdjuster::FAILED);
  EXPECT_GT(scored, 0);
  // The best-scored (largest ids) are kept.
  EXPECT_TRUE(limited->wasMapPointInSlice(40));
  EXPECT_FALSE(limited->wasMapPointInSlice(1));
}

// Key frame 1, older than the loop key frame, appears in neither set: the slice starts at the loop
// key frame and holds it still.
TEST(BundleAdjuster, LoopClosureAdjustmentFixesTheLoopKeyFrame) {
  odometry::Parameters parameters = solverParameters();
  auto adjuster = slam::createBundleAdjuster(parameters);
  auto map = ba_scene::makeScene({6, 40, 4, 4});
  const int32_t loop = 2;
  EXPECT_NE(adjuster->loopClosureBundleAdjustment(*map, &loop), BundleAdjuster::FAILED);
  EXPECT_STREQ(adjuster->stage(), "loop closure BA post");
  EXPECT_EQ(fixedKeyFrames(*adjuster, 6), (std::set<int32_t>{2}));
  EXPECT_EQ(variableKeyFrames(*adjuster, 6), (std::set<int32_t>{3, 4, 5, 6}));
  // Unlike the fixed neighbours of the local window, the fixed loop key frame does bring its map
  // points along.
  for (const int32_t m : map->keyFrameMapPoints(2)) EXPECT_TRUE(adjuster->wasMapPointInSlice(m));
  EXPECT_FALSE(adjuster->isMapPointFixed(1));

  // An absent key frame: every key frame variable, cameras fixed.
  const int32_t absent = 99;
  // An id missing from the map is no error; it gives the same selection as a null pointer.
  EXPECT_NE(adjuster->loopClosureBundleAdjustment(*map, &absent), BundleAdjuster::FAILED);
  EXPECT_EQ(variableKeyFrames(*adjuster, 6).size(), 6u);
  EXPECT_NE(adjuster->loopClosureBundleAdjustment(*map, nullptr), BundleAdjuster::FAILED);
  EXPECT_EQ(variableKeyFrames(*adjuster, 6).size(), 6u);
}

// Four key frames seeing 40 map points exactly, plus:
// 1001 seen by 1 and 2, with 2's key point 60 px off (an outlier);
// 1002 seen by 1, 2 and 3, with 3's key point off;
// 1003 behind key frame 1's cameras, seen by 1 and 2;
// 1004 2e6 m ahead of key frame 1, seen by 1 and 2.
std::unique_ptr<slam::Map> makeCleanUpMap() {
  // The last two values turn off stereo key points and odometry links, so the key points alone
  // relate the key frames.
  auto map = ba_scene::makeScene({4, 40, 4, 4, false, false});
  const util::SE3d &first = map->keyFrame(1).pose;
  map->addMapPoint(1001).position = first.transformPoint(Eigen::Vector3d(6, 0.5, 0.2));
  map->addMapPoint(1002).position = first.transformPoint(Eigen::Vector3d(7, -0.5, 0.1));
  map->addMapPoint(1003).position = first.transformPoint(Eigen::Vector3d(-5, 0, 0));
  map->addMapPoint(1004).position = first.transformPoint(Eigen::Vector3d(2e6, 0, 0));
  // Point 1003 is absent here because observe adds no key point for a point behind the camera; its
  // observations are made by hand below.
  for (const auto &[k, m] : std::vector<std::pair<int32_t, int32_t>>{
           {1, 1001}, {2, 1001}, {1, 1002}, {2, 1002}, {3, 1002}, {1, 1004}, {2, 1004}}) {
    ba_scene::observe(*map, k, m, false);
  }
  // Across the epipolar lines (the key frames move sideways), so that no
  // other depth explains them.
  map->observation(2, 1001).keyPoints[0].y += 60.0f;
  map->observation(3, 1002).keyPoints[0].y += 60.0f;
  // Key points where the point behind projects (through the camera centre).
  for (const int32_t k : {1, 2}) {
    // World to body of key frame k, then body to camera 0.
    const Eigen::Vector3d inCamera = map->camera(0).pose.transformPoint(
        map->keyFrame(k).pose.inverse().transformPoint(map->mapPoint(1003).position));
    Eigen::Vector2f pixel;
    // Negating the vector puts the point in front of the camera at the same x/z and y/z. Its key
    // point then agrees with the projection formula, so the reprojection error does not give it
    // away and only its depth sign does.
    map->camera(0).model->bearingToModel(-inCamera, pixel);
    map->addObservation(k, 1003).keyPoints.push_back({0, pixel.x(), pixel.y()});
  }
  return map;
}

TEST(BundleAdjuster, CleanUpRemovesOutliersAndBadPointsAndRefreshesDepths) {
  odometry::Parameters parameters = solverParameters();
  auto adjuster = slam::createBundleAdjuster(parameters);
  auto map = makeCleanUpMap();
  // A stale depth without the flag is refreshed; a flagged (measured) depth,
  // here 1 cm off, stays.
  map->observation(1, 1).depth = 99.0f;
  // Read before the solve, while the depth is still the one observe computed from the exact scene.
  const float measured = map->observation(2, 1).depth + 0.01f;
  map->observation(2, 1).depth = measured;
  map->observation(2, 1).flag = true;
  ASSERT_NE(adjuster->globalBundleAdjustment(*map), BundleAdjuster::FAILED);

  EXPECT_FALSE(map->hasMapPoint(1001));  // one observer left
  ASSERT_TRUE(map->hasMapPoint(1002));   // two left
  EXPECT_FALSE(map->hasObservation(3, 1002));
  // Only the bad observation goes; two observers are enough to keep the point.
  EXPECT_EQ(map->observerCount(1002), 2u);
  EXPECT_FALSE(map->hasMapPoint(1003));  // behind a camera
  EXPECT_FALSE(map->hasMapPoint(1004));  // too far
  // The 40 regular points and 1002.
  EXPECT_EQ(map->mapPointCount(), 41u);

  // Computed from the adjusted pose and point, since the solve may have moved both. Depth here is
  // the distance from the camera centre, not the z coordinate.
  const Eigen::Vector3d inCamera = map->camera(0).pose.transformPoint(
      map->keyFrame(1).pose.inverse().transformPoint(map->mapPoint(1).position));
  EXPECT_NEAR(map->observation(1, 1).depth, inCamera.norm(), 1e-4);
  EXPECT_EQ(map->observation(2, 1).depth, measured);
}

// The bound of 3e6 exceeds the 2e6 m of point 1004, which now stays. Point 1003 still goes, as
// being behind a camera does not depend on the bound.
TEST(BundleAdjuster, FarPointSurvivesALargerDistanceBound) {
  odometry::Parameters parameters = solverParameters();
  parameters.odometry.maxTriangulationDistance = 3e6;
  auto adjuster = slam::createBundleAdjuster(parameters);
  auto map = makeCleanUpMap();
  ASSERT_NE(adjuster->globalBundleAdjustment(*map), BundleAdjuster::FAILED);
  EXPECT_TRUE(map->hasMapPoint(1004));
  EXPECT_FALSE(map->hasMapPoint(1003));
}

TEST(BundleAdjuster, FailedSolveSkipsWriteBackAndCleanUp) {
  odometry::Parameters parameters = solverParameters();
  auto adjuster = slam::createBundleAdjuster(parameters);
  auto map = makeCleanUpMap();
  // The fixed first key frame's quaternion is degenerate: the solve fails.
  map->keyFrame(1).pose.rotation.coeffs() *= 1e-4;
  // A clean-up would replace this value, so finding it again afterwards shows that none ran.
  map->observation(1, 1).depth = 99.0f;
  EXPECT_EQ(adjuster->globalBundleAdjustment(*map), BundleAdjuster::FAILED);
  // These are the very points and observation that the clean-up removes after a successful solve.
  EXPECT_TRUE(map->hasMapPoint(1001));
  EXPECT_TRUE(map->hasMapPoint(1003));
  EXPECT_TRUE(map->hasObservation(3, 1002));
  EXPECT_EQ(map->observation(1, 1).depth, 99.0f);
}

// disturb leaves the key points exact and the first key frame in place. That key frame is also the
// fixed one, so the solution can be compared with the truth without aligning the two first.
TEST(BundleAdjuster, GlobalAdjustmentConvergesTowardsTheTruth) {
  odometry::Parameters parameters = solverParameters();
  auto adjuster = slam::createBundleAdjuster(parameters);
  auto map = ba_scene::makeScene({20, 400, 4, 4});
  ba_scene::disturb(*map, 0.05, 0.05, 7);
  const double rmsBefore = ba_scene::reprojectionRms(*map);
  const double errorBefore = ba_scene::positionRms(*map);
  ASSERT_EQ(adjuster->globalBundleAdjustment(*map), BundleAdjuster::SUCCESS);
  EXPECT_LT(ba_scene::reprojectionRms(*map), 0.05 * rmsBefore);
  EXPECT_LT(ba_scene::positionRms(*map), 0.2 * errorBefore);
  // Disturbed but sound points must not fall to the clean-up.
  EXPECT_EQ(map->mapPointCount(), 400u);
}

// Only the four newest key frames are moved, the same four the window makes variable; their fixed
// neighbours and the points start at the truth.
TEST(BundleAdjuster, LocalAdjustmentConvergesTowardsTheTruth) {
  odometry::Parameters parameters = solverParameters();
  parameters.slam.bundleAdjustEachKeyframe = true;
  auto adjuster = slam::createBundleAdjuster(parameters);
  auto map = ba_scene::makeScene({20, 400, 4, 4});
  std::mt19937 random(9);
  std::normal_distribution<double> noise(0.0, 0.05);
  double errorBefore = 0.0;
  for (int32_t k = 17; k <= 20; ++k) {
    util::SE3d &pose = map->keyFrame(k).pose;
    pose.translation += Eigen::Vector3d(noise(random), noise(random), noise(random));
    // Sums distances over the four moved key frames; errorAfter is built the same way so that the
    // two compare directly.
    errorBefore += (pose.translation - ba_scene::truePose(k).translation).norm();
  }
  const double rmsBefore = ba_scene::reprojectionRms(*map);
  ASSERT_EQ(adjuster->localBundleAdjustment(*map, -1, {}), BundleAdjuster::SUCCESS);
  EXPECT_EQ(variableKeyFrames(*adjuster, 20), (std::set<int32_t>{17, 18, 19, 20}));
  EXPECT_TRUE(adjuster->isKeyFrameFixed(16));
  double errorAfter = 0.0;
  for (int32_t k = 17; k <= 20; ++k) {
    errorAfter += (map->keyFrame(k).pose.translation - ba_scene::truePose(k).translation).norm();
  }
  EXPECT_LT(ba_scene::reprojectionRms(*map), 0.2 * rmsBefore);
  EXPECT_LT(errorAfter, 0.2 * errorBefore);
  // Key frames outside the slice did not move.
  EXPECT_EQ(map->keyFrame(10).pose.translation, ba_scene::truePose(10).translation);
}

}  // namespace
}  // namespace bundle_adjuster_test
