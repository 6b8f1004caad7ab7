// The VIO window culling: which key frame goes, in which order, with which
// successor and anchor, and that the window stays bounded.
#include "aft/culling/vio_map_culling.hpp"

#include <gtest/gtest.h>

#include "aft/culling/culling_test_support.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace vio_map_culling_test {
namespace {

using namespace culling_test;

struct Removal {
  int32_t keyFrame, next, anchor;
};

// Notes every removal and carries it out plainly.
struct RecordingRemover : aft::mapCullingHelpers::KeyFrameRemover {
  std::vector<Removal> *removals;
  bool result = true;
  int syncs = 0;
  explicit RecordingRemover(std::vector<Removal> *removals) : removals(removals) {}
  bool removeKeyFrame(slam::Map &map, int32_t kf, int32_t next, int32_t anchor) override {
    removals->push_back({kf, next, anchor});
    if (result) map.removeKeyFrame(kf);
    return result;
  }
  void syncFirstEstimates(slam::Map &) override { ++syncs; }
};

odometry::Parameters windowParameters(int32_t window, int32_t levels) {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = window;
  parameters.slam.vioCullingThinningLevels = levels;
  parameters.slam.vioCullingThinningOffset = 0;
  parameters.slam.keyframeCandidateInterval = 2;
  return parameters;
}

// Key frames far apart, so that none is redundant.
void addDistinct(slam::Map &map, int32_t id) {
  const int32_t previous = map.keyFrameCount() > 0 ? map.keyFramesReversed().begin()->first : -1;
  addKeyFrame(map, id, previous, {2.0 * id, 0, 0});
}

// Places above the oldest key frame, counted before the removal.
int32_t placesAboveOldest(const std::vector<int32_t> &ids, int32_t removed) {
  return static_cast<int32_t>(std::find(ids.begin(), ids.end(), removed) - ids.begin());
}

TEST(VioMapCulling, ThinsTheOlderKeyFramesLevelByLevel) {
  const odometry::Parameters parameters = windowParameters(6, 3);
  std::vector<Removal> removals;
  auto culling = aft::createVioMapCulling(parameters, nullptr,
                                          std::make_unique<RecordingRemover>(&removals));
  auto map = slam::createMap();
  int32_t id = 0;
  for (; id < 6; ++id) addDistinct(*map, id);
  ASSERT_TRUE(culling->cull(*map));
  EXPECT_TRUE(removals.empty());

  std::vector<int32_t> places;
  for (int step = 0; step < 8; ++step) {
    addDistinct(*map, id++);
    const std::vector<int32_t> before = keyFrameIds(*map);
    ASSERT_TRUE(culling->cull(*map));
    ASSERT_EQ(removals.size(), static_cast<size_t>(step + 1));
    places.push_back(placesAboveOldest(before, removals.back().keyFrame));
    EXPECT_EQ(map->keyFrameCount(), 6u);
  }
  EXPECT_EQ(places, (std::vector<int32_t>{3, 2, 3, 1, 3, 2, 3, 0}));
  // Successor and anchor (keyframeCandidateInterval 2: second newest).
  const std::vector<int32_t> ids = keyFrameIds(*map);
  culling->syncFirstEstimates(*map);
  addDistinct(*map, id++);
  ASSERT_TRUE(culling->cull(*map));
  const Removal &last = removals.back();
  EXPECT_EQ(last.keyFrame, ids[3]);
  EXPECT_EQ(last.next, ids[4]);
  EXPECT_EQ(last.anchor, ids[5]);
}

TEST(VioMapCulling, ARedundantSecondNewestGoesFirst) {
  odometry::Parameters parameters = windowParameters(4, 3);
  parameters.slam.vioKeyframeRedundancyDistance = 0.5f;
  std::vector<Removal> removals;
  auto culling = aft::createVioMapCulling(parameters, nullptr,
                                          std::make_unique<RecordingRemover>(&removals));
  auto map = slam::createMap();
  for (int32_t id = 1; id <= 4; ++id) addDistinct(*map, id);
  addKeyFrame(*map, 5, 4, {2.0 * 4 + 0.1, 0, 0});  // next to 4
  addKeyFrame(*map, 6, 5, {20, 0, 0});
  ASSERT_TRUE(culling->cull(*map));
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].keyFrame, 5);
  EXPECT_EQ(removals[0].next, 6);

  // Not when the SLAM side shares it: then the thinning decides, and the
  // anchor is the newest shared key frame.
  slam::VariableIdSet shared{slam::VariableId(slam::VariableId::KEY_FRAME_POSE, 3),
                             slam::VariableId(slam::VariableId::KEY_FRAME_POSE, 5)};
  auto slamCulling = aft::createVioMapCulling(parameters, &shared,
                                              std::make_unique<RecordingRemover>(&removals));
  addKeyFrame(*map, 5, 4, {2.0 * 4 + 0.1, 0, 0});
  map->setPreviousKeyFrame(6, 5);
  ASSERT_TRUE(slamCulling->cull(*map));
  ASSERT_EQ(removals.size(), 2u);
  // The first default removal: 3 places above the oldest of 1..6.
  EXPECT_EQ(removals[1].keyFrame, 4);
  EXPECT_EQ(removals[1].anchor, 5);
}

TEST(VioMapCulling, ASharedTargetGivesWayToTheFirstFreeKeyFrameFromTheWindowDown) {
  odometry::Parameters parameters = windowParameters(4, 3);
  // Key frames 2 to 5 are shared.
  slam::VariableIdSet shared;
  for (int32_t id = 2; id <= 5; ++id) {
    shared.insert(slam::VariableId(slam::VariableId::KEY_FRAME_POSE, id));
  }
  std::vector<Removal> removals;
  auto culling = aft::createVioMapCulling(parameters, &shared,
                                          std::make_unique<RecordingRemover>(&removals));
  auto map = slam::createMap();
  for (int32_t id = 1; id <= 7; ++id) addDistinct(*map, id);
  // n = 7, default target 3 places above the oldest: id 4, shared. From
  // reverse index W = 4 (id 3) down to 1 the first free one is id 6.
  ASSERT_TRUE(culling->cull(*map));
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].keyFrame, 6);
  EXPECT_EQ(removals[0].anchor, 5);
}

TEST(VioMapCulling, TheWindowStaysBoundedForAnySettings) {
  // Thinning starts and default targets below index 1 (W - D - L - 1 < 0,
  // L >= n) are taken from index 1.
  struct Case {
    int32_t window, offset, levels, period;
  };
  for (const Case &c : {Case{3, 2, 3, 2}, Case{2, 5, 0, 3}, Case{4, 0, 12, 1}, Case{1, 0, 3, 1}}) {
    odometry::Parameters parameters = windowParameters(c.window, c.levels);
    parameters.slam.vioCullingThinningOffset = c.offset;
    parameters.slam.vioCullingThinningIdPeriod = c.period;
    std::vector<Removal> removals;
    auto culling = aft::createVioMapCulling(parameters, nullptr,
                                            std::make_unique<RecordingRemover>(&removals));
    auto map = slam::createMap();
    for (int32_t id = 0; id < 300; ++id) {
      addDistinct(*map, id);
      ASSERT_TRUE(culling->cull(*map));
      ASSERT_LE(map->keyFrameCount(), static_cast<size_t>(c.window)) << id;
    }
    for (const Removal &removal : removals) EXPECT_NE(removal.next, -1);  // never the newest
  }
}

TEST(VioMapCulling, AFailedRemovalIsReportedAndRetried) {
  const odometry::Parameters parameters = windowParameters(3, 2);
  std::vector<Removal> removals;
  auto remover = std::make_unique<RecordingRemover>(&removals);
  RecordingRemover *raw = remover.get();
  auto culling = aft::createVioMapCulling(parameters, nullptr, std::move(remover));
  auto map = slam::createMap();
  for (int32_t id = 1; id <= 4; ++id) addDistinct(*map, id);
  raw->result = false;
  EXPECT_FALSE(culling->cull(*map));
  EXPECT_EQ(map->keyFrameCount(), 4u);
  raw->result = true;
  EXPECT_TRUE(culling->cull(*map));
  EXPECT_EQ(map->keyFrameCount(), 3u);
}

TEST(VioMapCulling, ChainRepairDropsTheKeyFrameBeforeEachBreak) {
  odometry::Parameters parameters = windowParameters(10, 3);
  parameters.slam.vioCullingCustomCount = true;
  slam::VariableIdSet shared{slam::VariableId(slam::VariableId::KEY_FRAME_POSE, 4)};
  std::vector<Removal> removals;
  auto culling = aft::createVioMapCulling(parameters, &shared,
                                          std::make_unique<RecordingRemover>(&removals));
  auto map = slam::createMap();
  // 1-2, then 3 inserted on its own, 4 (shared) before another break at 5.
  addKeyFrame(*map, 1, -1, {0, 0, 0});
  addKeyFrame(*map, 2, 1, {2, 0, 0});
  addKeyFrame(*map, 3, -1, {4, 0, 0});
  addKeyFrame(*map, 4, 3, {6, 0, 0});
  addKeyFrame(*map, 5, 2, {8, 0, 0});
  map->addKeyFrameLink(1, 2).kind = slam::KeyFrameLink::VIO;
  map->addKeyFrameLink(2, 5).kind = slam::KeyFrameLink::VIO;
  ASSERT_TRUE(culling->cull(*map));
  EXPECT_EQ(keyFrameIds(*map), (std::vector<int32_t>{1, 3, 4, 5}));
  EXPECT_TRUE(removals.empty());
  // 5 followed 2 around the inserted key frames: it now follows 1.
  EXPECT_EQ(map->keyFrame(5).previous, &map->keyFrame(1));
  EXPECT_TRUE(map->keyFrameLinks().empty());
}

TEST(VioMapCulling, RefusesAnEmptyWindow) {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 0;
  EXPECT_EQ(quorvex_test::errorOf([&] { aft::createVioMapCulling(parameters, nullptr); }),
            "Quorvex error: Invalid value for cameraTrailLength: 0");
}

}  // namespace
}  // namespace vio_map_culling_test
