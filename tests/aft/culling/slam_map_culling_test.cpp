// The SLAM-side culling: compaction behind the delayed key frames, the
// anchor's moves, absolute-pose key frames kept, redundancy pruning, the
// key-frame limit and map-point culling.
#include "aft/culling/slam_map_culling.hpp"

#include <gtest/gtest.h>

#include <array>

#include "aft/culling/culling_test_support.hpp"
#include "parameters/parameters.hpp"

namespace slam_map_culling_test {
namespace {

using namespace culling_test;

// Shared log of both fakes. A removal is stored as {kf, next, anchor}, a recovery as {first,
// last}, in the order of the calls.
struct Calls {
  std::vector<std::array<int32_t, 3>> removals;
  std::vector<std::pair<int32_t, int32_t>> recoveries;
};

// Merges as the factor merger does, without computing anything.
struct FakeRemover : aft::mapCullingHelpers::KeyFrameRemover {
  Calls *calls;
  explicit FakeRemover(Calls *calls) : calls(calls) {}
  bool removeKeyFrame(slam::Map &map, int32_t kf, int32_t next, int32_t anchor) override {
    calls->removals.push_back({kf, next, anchor});
    // The predecessor and both links have to be looked up before anything is removed, since the
    // removals below would change the answers.
    const slam::KeyFrame *previous = map.keyFrame(kf).previous;
    const bool linked = previous != nullptr && map.hasKeyFrameLink(previous->id, kf) &&
                        map.hasKeyFrameLink(kf, next);
    const int32_t previousId = previous != nullptr ? previous->id : -1;
    map.removeKeyFrameLink(previousId, kf);
    map.removeKeyFrameLink(kf, next);
    map.removeKeyFrame(kf);
    // Joins the two neighbours only if both links existed, so a chain stays connected, but a gap
    // is not closed by a link that never was.
    if (linked) map.addKeyFrameLink(previousId, next).kind = slam::KeyFrameLink::VIO;
    return true;
  }
  void syncFirstEstimates(slam::Map &) override {}
};

struct FakeRecoverer : aft::mapCullingHelpers::VioFactorRecoverer {
  Calls *calls;
  // Setting this to false makes recover() fail after it has already written its outputs, so a
  // caller that used them regardless would be noticed.
  bool result = true;
  explicit FakeRecoverer(Calls *calls) : calls(calls) {}
  bool recover(const slam::Map &, const slam::MapSlice &, int32_t first, int32_t last,
               slam::VioFactorPayload &out, util::SE3d *pose, bool) override {
    calls->recoveries.emplace_back(first, last);
    // Encodes the pair in the payload: 1 and 16 give 1016, so a test can tell which recovery a
    // link's factor came from.
    out.c[0] = 1000 * first + last;
    if (pose != nullptr) pose->translation = {7, 7, 7};
    return result;
  }
  void publishDebug(slam::DebugPublisher *) override {}
};

// Members are destroyed in reverse order, so the culling goes before the log and the shared set it
// was given pointers to. Keep those declared above it.
struct Fixture {
  odometry::Parameters parameters;
  slam::VariableIdSet shared;
  Calls calls;
  FakeRecoverer *recoverer = nullptr;
  std::unique_ptr<aft::SlamMapCulling> culling;
  std::unique_ptr<slam::Map> map = slam::createMap();

  Fixture(uint32_t spacing, uint32_t delay) {
    // Tests change further parameters between this constructor and create(), which builds the
    // culling from them.
    parameters.slam.slamCullingFrameMargin = spacing;
    parameters.slam.delayFrames = delay;
    parameters.slam.maxMapKeyframes = 0;
    parameters.slam.localBaWindow = 1;
  }
  void create() {
    auto fake = std::make_unique<FakeRecoverer>(&calls);
    recoverer = fake.get();
    culling = aft::createSlamMapCulling(parameters, &shared, std::make_unique<FakeRemover>(&calls),
                                        std::move(fake));
  }
  // Key frame id at frame `frame`, linked to the newest one.
  void add(int32_t id, int32_t frame, double x) {
    // The newest key frame is read before the new one is added, otherwise it would be its own
    // predecessor. Ids therefore have to be added in ascending order.
    const int32_t previous =
        map->keyFrameCount() > 0 ? map->keyFramesReversed().begin()->first : -1;
    addKeyFrame(*map, id, previous, {x, 0, 0}, frame);
    if (previous != -1) map->addKeyFrameLink(previous, id).kind = slam::KeyFrameLink::VIO;
    map->addKeyFrameFeatures(id);
  }
};

TEST(SlamMapCulling, CompactsRunsBehindTheDelayedFrames) {
  Fixture f(3, 4);
  f.create();
  // With a delay of 4 the target is 20 - 4 = 16, and the anchor is key frame 1. The frames lie 15
  // apart, at least the spacing of 3, so 2 to 15 give way to one recovered factor.
  for (int32_t id = 1; id <= 20; ++id) f.add(id, id, id);
  ASSERT_TRUE(f.culling->cull(*f.map));
  EXPECT_EQ(keyFrameIds(*f.map), (std::vector<int32_t>{1, 16, 17, 18, 19, 20}));
  EXPECT_EQ(f.calls.recoveries, (std::vector<std::pair<int32_t, int32_t>>{{1, 16}}));
  ASSERT_TRUE(f.map->hasKeyFrameLink(1, 16));
  EXPECT_EQ(f.map->keyFrameLink(1, 16).kind, slam::KeyFrameLink::VIO);
  EXPECT_EQ(f.map->keyFrameLink(1, 16).vioFactor.c[0], 1016.0);
  EXPECT_EQ(f.map->keyFrame(16).previous, &f.map->keyFrame(1));
  EXPECT_EQ(f.map->keyFrame(16).odometryPose.translation, Eigen::Vector3d(7, 7, 7));
  // Only the newest key frame keeps its features.
  for (const int32_t id : keyFrameIds(*f.map)) {
    EXPECT_EQ(f.map->hasKeyFrameFeatures(id), id == 20) << id;
  }

  // The target moves to 23 - 4 = 19, exactly 3 frames after the anchor 16, so 17 and 18 go.
  for (int32_t id = 21; id <= 23; ++id) f.add(id, id, id);
  ASSERT_TRUE(f.culling->cull(*f.map));
  EXPECT_EQ(keyFrameIds(*f.map), (std::vector<int32_t>{1, 16, 19, 20, 21, 22, 23}));
  EXPECT_EQ(f.calls.recoveries.back(), std::make_pair(16, 19));
  // Seven key frames in an unbroken chain have six links; more would mean a leftover, fewer a gap.
  EXPECT_EQ(linkCount(*f.map), 6u);
}

TEST(SlamMapCulling, AnchorAndTargetAdjacentMovesTheAnchorOnly) {
  Fixture f(3, 0);
  f.create();
  f.add(1, 0, 0);
  // Five frames after key frame 1 exceeds the spacing of 3, but nothing lies between the two, so
  // there is nothing to recover or remove.
  f.add(2, 5, 1);
  const std::string before = snapshot(*f.map);
  ASSERT_TRUE(f.culling->cull(*f.map));
  EXPECT_TRUE(f.calls.recoveries.empty());
  EXPECT_EQ(snapshot(*f.map), before);
  // From the new anchor 2 on, 3 lies between it and the next target.
  f.add(3, 6, 2);
  f.add(4, 9, 3);
  ASSERT_TRUE(f.culling->cull(*f.map));
  // Had the anchor stayed at 1, the run would be {1, 4} and key frame 2 would be gone.
  EXPECT_EQ(f.calls.recoveries, (std::vector<std::pair<int32_t, int32_t>>{{2, 4}}));
  EXPECT_EQ(keyFrameIds(*f.map), (std::vector<int32_t>{1, 2, 4}));
}

TEST(SlamMapCulling, KeepsTheKeyFramesWithAbsolutePoses) {
  Fixture f(2, 0);
  f.parameters.slam.useAbsolutePosePrior = true;
  f.create();
  for (int32_t id = 1; id <= 10; ++id) f.add(id, id, id);
  for (const int32_t id : {6, 8}) {
    f.map->addKeyFrameVariable(id) = slam::KeyFrameVariable(slam::AbsolutePoseSample());
  }
  ASSERT_TRUE(f.culling->cull(*f.map));
  EXPECT_EQ(keyFrameIds(*f.map), (std::vector<int32_t>{1, 6, 8, 9, 10}));
  // The run is split at 6 and at 8, as a single factor across them would drop key frames with an
  // absolute pose. Key frame 9 stays, since the last run ends at 8.
  EXPECT_EQ(f.calls.recoveries, (std::vector<std::pair<int32_t, int32_t>>{{1, 6}, {6, 8}}));
}

TEST(SlamMapCulling, AFailedRecoveryChangesNothing) {
  Fixture f(3, 0);
  f.create();
  for (int32_t id = 1; id <= 8; ++id) f.add(id, id, id);
  f.recoverer->result = false;
  const std::string before = snapshot(*f.map);
  EXPECT_FALSE(f.culling->cull(*f.map));
  EXPECT_EQ(snapshot(*f.map), before);
  // The same call is repeated on the same map; it succeeds only if the failure left the anchor and
  // the map fit for another attempt.
  f.recoverer->result = true;
  EXPECT_TRUE(f.culling->cull(*f.map));
  EXPECT_LT(f.map->keyFrameCount(), 8u);
}

TEST(SlamMapCulling, TheCountLimitDropsLowMotionOrOldestKeyFrames) {
  // A key frame that did not move (L = 0) goes first, one per call.
  Fixture f(100, 0);
  f.parameters.slam.maxMapKeyframes = 4;
  f.create();
  // Key frames 2, 3 and 4 share one place, so 3 has no motion to either neighbour. The spacing of
  // 100 keeps compaction out of this test.
  const double x[] = {0, 1, 1, 1, 5, 9};
  for (int32_t id = 1; id <= 6; ++id) f.add(id, id, x[id - 1]);
  ASSERT_TRUE(f.culling->cull(*f.map));
  ASSERT_EQ(f.calls.removals.size(), 1u);
  EXPECT_EQ(f.calls.removals[0], (std::array<int32_t, 3>{3, 4, -1}));
  // Five is still above the limit of 4: the low-motion removal does not repeat within a call.
  EXPECT_EQ(f.map->keyFrameCount(), 5u);

  // Without a low-motion candidate the oldest key frames go, the anchor
  // among them, until a shared one is the oldest.
  Fixture g(100, 0);
  g.parameters.slam.maxMapKeyframes = 2;
  g.parameters.slam.cullingScoreThreshold = 0.0f;
  g.shared.insert(slam::VariableId(slam::VariableId::KEY_FRAME_POSE, 4));
  g.create();
  for (int32_t id = 1; id <= 6; ++id) g.add(id, id, 2.0 * id);
  // Moved away from the map pose so that the check below can tell whether the new oldest key frame
  // was re-based.
  g.map->keyFrame(4).odometryPose.translation = {9, 9, 9};
  ASSERT_TRUE(g.culling->cull(*g.map));
  // Three remain despite the limit of 2, because the shared key frame 4 stops the removal.
  EXPECT_EQ(keyFrameIds(*g.map), (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ(g.map->keyFrame(4).odometryPose.translation, g.map->keyFrame(4).pose.translation);
  // The anchor (key frame 1, removed) moved along: later calls still work.
  for (int32_t id = 7; id <= 9; ++id) g.add(id, 100 * id, 2.0 * id);
  EXPECT_TRUE(g.culling->cull(*g.map));
  EXPECT_FALSE(g.calls.recoveries.empty());
  EXPECT_EQ(g.calls.recoveries.front().first, 4);
}

TEST(SlamMapCulling, PrunesRedundantKeyFramesOneByOne) {
  Fixture f(100, 0);
  f.parameters.slam.cullRedundantKeyframes = true;
  f.parameters.slam.localBaWindow = 2;
  f.create();
  const double x[] = {0, 2, 2.05, 4, 6};
  for (int32_t id = 1; id <= 5; ++id) f.add(id, id, x[id - 1]);
  // Each call checks the next key frame; 3 repeats 2.
  for (int call = 0; call < 4; ++call) ASSERT_TRUE(f.culling->cull(*f.map));
  EXPECT_EQ(f.calls.removals, (std::vector<std::array<int32_t, 3>>{{3, 4, -1}}));
  EXPECT_EQ(keyFrameIds(*f.map), (std::vector<int32_t>{1, 2, 4, 5}));
  EXPECT_EQ(f.map->keyFrame(4).previous, &f.map->keyFrame(2));
}

TEST(SlamMapCulling, CullsWeaklyObservedMapPoints) {
  Fixture f(1, 1);
  f.parameters.slam.cullingMinObservers = 3;
  f.create();
  for (int32_t id = 1; id <= 4; ++id) f.add(id, id, id);
  const std::array<uint8_t, 4> bytes{1, 2, 3, 4};
  const auto point = [&](int32_t id, std::vector<int32_t> observers, bool descriptors) {
    addMapPoint(*f.map, id, {1, 1, 1}, observers);
    if (descriptors) {
      f.map->addDescriptor(id, slam::DescriptorObservationBase(), bytes.data(), bytes.size());
    }
  };
  point(10, {4}, true);      // newest, one observer: goes with newestToo
  point(11, {4}, false);     // no descriptors: stays
  point(12, {3, 4}, true);   // two observers: stays
  point(13, {2}, true);      // reverse index 2, below 3 observers: goes
  point(14, {1, 2, 3}, true);
  // The order matters: key frame 4 is the newest, so point 10 has to survive the pass without
  // newestToo before the second pass may take it.
  f.culling->cullMapPoints(*f.map, false);
  EXPECT_TRUE(f.map->hasMapPoint(10));
  EXPECT_FALSE(f.map->hasMapPoint(13));
  f.culling->cullMapPoints(*f.map, true);
  EXPECT_FALSE(f.map->hasMapPoint(10));
  EXPECT_TRUE(f.map->hasMapPoint(11));
  // Point 12 has fewer than the 3 observers asked for, but they are the two newest key frames;
  // point 14 reaches the minimum exactly.
  EXPECT_TRUE(f.map->hasMapPoint(12));
  EXPECT_TRUE(f.map->hasMapPoint(14));
}

}  // namespace
}  // namespace slam_map_culling_test
