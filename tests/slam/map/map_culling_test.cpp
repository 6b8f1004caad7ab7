#include "slam/map/map_culling.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_fixture.hpp"

namespace map_culling_test {
namespace {

// Key frames 1..count in a chain (stored, no pending one).
std::unique_ptr<slam::Map> chainMap(int32_t count) {
  auto map = slam::createMap();
  for (int32_t id = 1; id <= count; ++id) {
    map->addKeyFrame(id).time = id;
    if (id > 1) {
      map->setPreviousKeyFrame(id, id - 1);
      map->addKeyFrameLink(id - 1, id).kind = slam::KeyFrameLink::ODOMETRY;
    }
  }
  return map;
}

// A map point seen by `observers`, with one descriptor when asked.
void addPoint(slam::Map &map, int32_t id, const std::vector<int32_t> &observers, bool descriptors) {
  map.addMapPoint(id);
  if (descriptors) {
    const auto bytes = map_test::descriptorBytes(static_cast<std::uint8_t>(id));
    map.addDescriptor(id, slam::DescriptorObservationBase(), bytes.data(), bytes.size());
  }
  for (int32_t k : observers) map_test::observe(map, k, id);
}

TEST(MapCulling, KeyFrameMapPointsWithoutDescriptorsAndSingleObserverGo) {
  odometry::Parameters parameters;
  auto culling = slam::createMapCulling(parameters.slam);
  auto map = chainMap(3);
  addPoint(*map, 10, {2}, false);     // single observer, no descriptors: culled
  addPoint(*map, 11, {2}, true);      // single observer with descriptors: kept
  addPoint(*map, 12, {1, 2}, false);  // two observers: kept
  addPoint(*map, 13, {3}, false);     // another key frame's: kept

  EXPECT_FALSE(culling->cullKeyFrameMapPoints(*map, map->keyFrame(2)));
  EXPECT_FALSE(map->hasMapPoint(10));
  EXPECT_TRUE(map->hasMapPoint(11));
  EXPECT_TRUE(map->hasMapPoint(12));
  EXPECT_TRUE(map->hasMapPoint(13));

  // The key frame's features go, and the result says whether it had some.
  map->addKeyFrameFeatures(3);
  EXPECT_TRUE(culling->cullKeyFrameMapPoints(*map, map->keyFrame(3)));
  EXPECT_FALSE(map->hasKeyFrameFeatures(3));
  EXPECT_FALSE(map->hasMapPoint(13));
}

TEST(MapCulling, OldMapPointsOfTheKeyFrameAtTheCullingDepth) {
  odometry::Parameters parameters;
  parameters.slam.cullingRecentKeyframes = 3;
  parameters.slam.cullingMinObservers = 2;
  parameters.slam.maxMapKeyframes = 0;
  auto culling = slam::createMapCulling(parameters.slam);

  // Depth 3 on 3 key frames: nothing to examine.
  auto small = chainMap(3);
  addPoint(*small, 10, {1}, true);
  EXPECT_FALSE(culling->cullOldMapPoints(*small));
  EXPECT_TRUE(small->hasMapPoint(10));

  // With 5 key frames, key frame 2 has exactly 3 newer ones.
  auto map = chainMap(5);
  addPoint(*map, 10, {2}, true);     // too few observers: culled
  addPoint(*map, 11, {2, 3}, true);  // exactly the minimum: kept
  addPoint(*map, 12, {2}, false);    // no descriptors: not this rule's
  addPoint(*map, 13, {1}, true);     // another key frame's: kept
  EXPECT_FALSE(culling->cullOldMapPoints(*map));
  EXPECT_FALSE(map->hasMapPoint(10));
  EXPECT_TRUE(map->hasMapPoint(11));
  EXPECT_TRUE(map->hasMapPoint(12));
  EXPECT_TRUE(map->hasMapPoint(13));
  EXPECT_EQ(map->keyFrameCount(), 5u);
}

TEST(MapCulling, TheOldestKeyFrameGoesBeyondTheMaximum) {
  struct Case {
    int32_t depth;
    uint32_t maximum;
    int32_t keyFrames;
    bool removed;
  };
  const Case cases[] = {
      {3, 0, 40, false},  // 0: no limit
      {10, 5, 8, false},  // nothing examined, nothing removed
      {3, 5, 6, true},    // examined and above the maximum
      {3, 6, 6, false},   // at the maximum
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " " << c.maximum << " " << c.keyFrames);
    odometry::Parameters parameters;
    parameters.slam.cullingRecentKeyframes = c.depth;
    parameters.slam.maxMapKeyframes = c.maximum;
    auto culling = slam::createMapCulling(parameters.slam);
    auto map = chainMap(c.keyFrames);
    EXPECT_EQ(culling->cullOldMapPoints(*map), c.removed);
    EXPECT_EQ(map->keyFrameCount(), static_cast<std::size_t>(c.keyFrames - (c.removed ? 1 : 0)));
    EXPECT_EQ(map->findKeyFrame(1) == nullptr, c.removed);
    if (c.removed) {
      EXPECT_EQ(map->keyFrame(2).previous, nullptr);
    }
  }
}

}  // namespace
}  // namespace map_culling_test
