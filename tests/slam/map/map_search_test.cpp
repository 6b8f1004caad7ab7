// Map search: covisibility, second neighbours, key frames after one, the
// nearest key frame and the full consistency check.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "map_fixture.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "support/test_support.hpp"

namespace {

using quorvex_test::errorOf;

// Key frames 1, 2, 5, 9 in a chain, their map-point lists in this order:
//   1: 100 101 102 105     2: 100 101 106
//   5: 100 107             9: 102 100 107 103
// so key frame 1 shares two map points with 2 and 9 and one with 5; map
// point 100 is seen by all four.
std::unique_ptr<slam::Map> makeSearchMap() {
  auto map = slam::createMap();
  const std::vector<std::pair<int32_t, std::vector<int32_t>>> lists = {
      {1, {100, 101, 102, 105}}, {2, {100, 101, 106}}, {5, {100, 107}}, {9, {102, 100, 107, 103}}};
  int32_t previous = 0;
  for (const auto &[k, points] : lists) {
    map->addKeyFrame(k).time = k;
    if (previous != 0) map->setPreviousKeyFrame(k, previous);
    previous = k;
    for (const int32_t m : points) {
      if (!map->hasMapPoint(m)) map->addMapPoint(m);
      map_test::observe(*map, k, m);
    }
  }
  return map;
}

std::vector<int32_t> covisible(slam::MapSearch &search, const slam::Map &map, int32_t k,
                               int32_t minShared) {
  std::vector<int32_t> ids;
  search.forEachCovisibleKeyFrame(
      map, k, [&](int32_t c) { ids.push_back(c); }, minShared);
  return ids;
}

std::vector<int32_t> secondNeighbors(slam::MapSearch &search, const slam::Map &map, int32_t k,
                                     bool includeOwn, int32_t minShared) {
  std::vector<int32_t> ids;
  search.findSecondNeighborMapPoints(
      map, map.keyFrame(k), [&](int32_t m) { ids.push_back(m); }, includeOwn, minShared);
  return ids;
}

TEST(MapSearch, CovisibleKeyFramesByMinimumShared) {
  const auto map = makeSearchMap();
  const auto search = slam::createMapSearch();
  EXPECT_EQ(covisible(*search, *map, 1, 1), (std::vector<int32_t>{2, 5, 9}));
  EXPECT_EQ(covisible(*search, *map, 1, 2), (std::vector<int32_t>{2, 9}));
  EXPECT_EQ(covisible(*search, *map, 1, 3), (std::vector<int32_t>{}));
  EXPECT_EQ(covisible(*search, *map, 5, 2), (std::vector<int32_t>{9}));
  EXPECT_EQ(covisible(*search, *map, 5, 0), (std::vector<int32_t>{1, 2, 9}));
}

TEST(MapSearch, SecondNeighborsAreReportedOnceInKeyFrameOrder) {
  const auto map = makeSearchMap();
  const auto search = slam::createMapSearch();
  EXPECT_EQ(secondNeighbors(*search, *map, 1, false, 1), (std::vector<int32_t>{106, 107, 103}));
  // 100 is seen by three covisible key frames and reported once.
  EXPECT_EQ(secondNeighbors(*search, *map, 1, true, 1),
            (std::vector<int32_t>{100, 101, 106, 107, 102, 103}));
  // Key frame 5 is no longer covisible: 107 now comes from 9.
  EXPECT_EQ(secondNeighbors(*search, *map, 1, true, 2),
            (std::vector<int32_t>{100, 101, 106, 102, 107, 103}));
  // The same instance again gives the same answers (scratch state emptied).
  EXPECT_EQ(secondNeighbors(*search, *map, 1, false, 1), (std::vector<int32_t>{106, 107, 103}));
}

TEST(MapSearch, IsolatedAndPendingKeyFrames) {
  auto map = makeSearchMap();
  map->addKeyFrame(12).time = 12;
  map->setPreviousKeyFrame(12, 9);
  map->addMapPoint(108);
  map_test::observe(*map, 12, 108);
  const auto search = slam::createMapSearch();
  EXPECT_TRUE(covisible(*search, *map, 12, 1).empty());
  EXPECT_TRUE(secondNeighbors(*search, *map, 12, true, 1).empty());

  // The pending key frame counts as covisible, but its map points are not
  // second neighbours of anyone.
  map->beginKeyFrame(13);
  map->setPreviousKeyFrame(13, 12);
  map->addMapPoint(109);
  map_test::observe(*map, 13, 103);
  map_test::observe(*map, 13, 109);
  EXPECT_EQ(covisible(*search, *map, 9, 1), (std::vector<int32_t>{1, 2, 5, 13}));
  const auto fromNine = secondNeighbors(*search, *map, 9, true, 1);
  EXPECT_EQ(std::count(fromNine.begin(), fromNine.end(), 109), 0);
}

TEST(MapSearch, KeyFramesAfter) {
  auto map = makeSearchMap();
  const auto search = slam::createMapSearch();
  auto ids = [&](int32_t k, std::size_t maxCount) {
    std::vector<int32_t> out;
    for (const slam::KeyFrame *kf : search->keyFramesAfter(*map, map->keyFrame(k), maxCount)) {
      out.push_back(kf->id);
    }
    return out;
  };
  EXPECT_EQ(ids(2, 2), (std::vector<int32_t>{5, 9}));
  EXPECT_EQ(ids(1, 2), (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(ids(9, 2), (std::vector<int32_t>{}));
  EXPECT_EQ(ids(1, 0), (std::vector<int32_t>{}));
  EXPECT_EQ(ids(1, 10), (std::vector<int32_t>{2, 5, 9}));
  EXPECT_EQ(search->keyFramesAfter(*map, map->keyFrame(2), 1).at(0), &map->keyFrame(5));
}

std::shared_ptr<util::PointCloud> cloudCentredAt(const Eigen::Vector3f &centre) {
  auto cloud = std::make_shared<util::PointCloud>();
  cloud->points.push_back(centre);
  cloud->centroid = centre;
  return cloud;
}

TEST(MapSearch, NearestKeyFrameIsStrictlyCloser) {
  auto map = slam::createMap();
  // Reference 1 at the origin; 2 and 4 at distance 1; 3 at distance 2 through
  // its rotated cloud centre; 5 close but without a cloud; pending 6 closest.
  map->addKeyFrame(1).pointCloud = cloudCentredAt(Eigen::Vector3f::Zero());
  slam::KeyFrame &two = map->addKeyFrame(2);
  two.pose.translation = Eigen::Vector3d(0, 1, 0);
  two.pointCloud = cloudCentredAt(Eigen::Vector3f::Zero());
  slam::KeyFrame &three = map->addKeyFrame(3);
  three.pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  three.pointCloud = cloudCentredAt(Eigen::Vector3f(0, -2, 0));
  slam::KeyFrame &four = map->addKeyFrame(4);
  four.pose.translation = Eigen::Vector3d(0, 0, 0.5);
  four.pointCloud = cloudCentredAt(Eigen::Vector3f(0, 0, 0.5));
  map->addKeyFrame(5).pose.translation = Eigen::Vector3d(0.1, 0, 0);
  map->addKeyFrame(7);
  const auto search = slam::createMapSearch();
  const slam::KeyFrame &reference = map->keyFrame(1);

  struct Case {
    std::vector<int32_t> candidates;
    float maxDistance;
    int32_t expected;  // 0: null
  };
  const std::vector<Case> cases = {
      {{2}, 0.0f, 0},   {{2}, -1.0f, 0},         {{}, 5.0f, 0},      {{3}, 2.0f, 0},
      {{3}, 2.001f, 3}, {{1, 3, 2, 4}, 5.0f, 2}, {{4, 2}, 5.0f, 4},  {{5}, 5.0f, 0},
      {{1}, 5.0f, 0},   {{3, 2}, 1.0f, 0},       {{3, 2}, 1.01f, 2},
  };
  for (const Case &c : cases) {
    const slam::KeyFrame *found =
        search->nearestKeyFrame(*map, c.candidates, reference, c.maxDistance);
    EXPECT_EQ(found ? found->id : 0, c.expected)
        << "candidates " << testing::PrintToString(c.candidates) << " within " << c.maxDistance;
  }

  slam::KeyFrame *pending = map->beginKeyFrame(6);
  pending->pose.translation = Eigen::Vector3d(0.1, 0, 0);
  pending->pointCloud = cloudCentredAt(Eigen::Vector3f::Zero());
  EXPECT_EQ(search->nearestKeyFrame(*map, {2, 6}, reference, 5.0f), pending);

  // A reference without a cloud has no position: nothing is near it.
  EXPECT_EQ(search->nearestKeyFrame(*map, {2, 6}, map->keyFrame(7), 100.0f), nullptr);
  EXPECT_THROW(search->nearestKeyFrame(*map, {77}, reference, 5.0f), std::out_of_range);
}

bool passes(slam::MapSearch &search, const slam::Map &map) {
  const std::string error = errorOf([&] { search.fullConsistencyCheck(map); });
  EXPECT_TRUE(error.empty() || error.rfind("Quorvex error: x:", 0) == 0) << error;
  return error.empty();
}

TEST(MapSearch, FullConsistencyCheck) {
  const auto search = slam::createMapSearch();
  EXPECT_TRUE(passes(*search, *map_test::makeFixtureMap()));
  EXPECT_TRUE(passes(*search, *makeSearchMap()));
  EXPECT_TRUE(passes(*search, *slam::createMap()));

  {
    auto map = makeSearchMap();
    std::swap(map->keyFrame(1).time, map->keyFrame(2).time);
    EXPECT_FALSE(passes(*search, *map));
  }
  {
    auto map = makeSearchMap();
    map->keyFrame(5).time = std::nan("");
    EXPECT_FALSE(passes(*search, *map));
  }
  {
    // A pending key frame without previous on a map that has key frames.
    auto map = makeSearchMap();
    map->beginKeyFrame(20);
    EXPECT_FALSE(passes(*search, *map));
  }
  {
    // A pending key frame that does not follow the last one.
    auto map = makeSearchMap();
    map->beginKeyFrame(20);
    map->setPreviousKeyFrame(20, 5);
    EXPECT_FALSE(passes(*search, *map));
  }
  {
    // A key frame skipping over its predecessor in id order.
    auto map = makeSearchMap();
    map->setPreviousKeyFrame(9, 2);
    EXPECT_FALSE(passes(*search, *map));
  }
  {
    // A second chain start.
    auto map = makeSearchMap();
    map->keyFrame(5).previous = nullptr;
    EXPECT_FALSE(passes(*search, *map));
  }
}

}  // namespace
