#include "slam/map/map_slice.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"

namespace map_slice_test {
namespace {

using slam::MapSlice;
using slam::VariableId;

constexpr double PI = 3.14159265358979323846;

VariableId keyFrameItem(int32_t id) { return {VariableId::KEY_FRAME_POSE, id}; }
VariableId mapPointItem(int32_t id) { return {VariableId::MAP_POINT, id}; }
VariableId cameraItem(int32_t id) { return {VariableId::CAMERA, id}; }

util::SE3d yawPose(const Eigen::Vector3d &t, double yawRadians) {
  return util::SE3d(t, Eigen::Quaterniond(Eigen::AngleAxisd(yawRadians, Eigen::Vector3d::UnitZ())));
}

// Observes `point` from key frame k with camera 0: the key point is the
// projection, the depth the distance from the camera centre.
void observeExactly(slam::Map &map, int32_t k, int32_t m) {
  const slam::KeyFrame &keyFrame = map.keyFrame(k, true);
  const slam::Camera &camera = map.camera(0);
  const Eigen::Vector3d inCamera =
      camera.pose.transformPoint(keyFrame.pose.inverse().transformPoint(map.mapPoint(m).position));
  Eigen::Vector2f pixel;
  ASSERT_TRUE(camera.model->bearingToModel(inCamera, pixel));
  slam::MapPointObservation &observation = map.addObservation(k, m);
  observation.depth = static_cast<float>(inCamera.norm());
  observation.keyPoints.push_back({0, pixel.x(), pixel.y()});
}

// Four key frames 1..4 in a chain with odometry links, 30 map points
// 100..129 in front of them, each seen by two consecutive key frames (ids
// 1+j%4 and 1+(j+1)%4), descriptors on the even ones. Two pinhole cameras,
// landmark 7 seen by key frames 1 and 2, loop closure 4 -> 1.
std::unique_ptr<slam::Map> makeSliceFixture() {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 320, 240};
  map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
  slam::Camera &second = map->addCamera(1);
  second.model = slam::Camera::Model::create(1, pinhole, 4);
  second.pose.translation = Eigen::Vector3d(-0.1, 0, 0);

  for (int32_t k = 1; k <= 4; ++k) {
    slam::KeyFrame &keyFrame = map->addKeyFrame(k);
    keyFrame.time = k;
    keyFrame.pose = yawPose(Eigen::Vector3d(0.2 * k, 0, 0), 0.02 * k);
    keyFrame.odometryPose = keyFrame.pose;
    keyFrame.pointCloud = std::make_shared<util::PointCloud>();
    if (k > 1) {
      map->setPreviousKeyFrame(k, k - 1);
      slam::KeyFrameLink &link = map->addKeyFrameLink(k - 1, k);
      link.kind = slam::KeyFrameLink::ODOMETRY;
      link.covariance[0] = static_cast<float>(k);
    }
    map->addKeyFrameVariable(k).type = 3;
    map->addKeyFrameExtras(k).rowTime = 0.001f * k;
    map->addKeyFrameImuState(k).velocity.x() = k;
    map->addKeyFrameFeatures(k).descriptorSource(0);
  }
  for (int32_t j = 0; j < 30; ++j) {
    const int32_t m = 100 + j;
    map->addMapPoint(m).position = Eigen::Vector3d(-1.0 + 0.1 * j, 0.5 - 0.03 * j, 4.0 + 0.05 * j);
    if (j % 2 == 0) {
      const std::vector<std::uint8_t> bytes(32, static_cast<std::uint8_t>(j));
      map->addDescriptor(m, slam::DescriptorObservationBase(), bytes.data(), bytes.size());
    }
    observeExactly(*map, 1 + j % 4, m);
    observeExactly(*map, 1 + (j + 1) % 4, m);
  }
  map->addLandmark(7).corners.assign(4, Eigen::Vector3d(1, 2, 3));
  map->addLandmarkObservation(1, 7, 0).usable = true;
  map->addLandmarkObservation(2, 7, 0).usable = true;
  slam::LoopClosure &closure = map->addLoopClosure(4, 1);
  closure.weight = 0.5;
  closure.pose.translation = Eigen::Vector3d(0.1, 0.2, 0.3);
  return map;
}

std::set<int32_t> mapPointIdsOf(const MapSlice &slice) {
  std::set<int32_t> ids;
  for (const VariableId &item : slice.items) {
    if (item.kind == VariableId::MAP_POINT) ids.insert(item.id);
  }
  return ids;
}

TEST(MapSlice, ClearedAndAssigned) {
  auto map = makeSliceFixture();
  MapSlice slice;
  EXPECT_TRUE(slice.items.empty());
  EXPECT_EQ(slice.anchorKeyFrame, -1);
  EXPECT_TRUE(slice.fixInertialAnchor);
  EXPECT_TRUE(slice.auxiliaryFlag);

  slice.assign(*map, nullptr);
  ASSERT_EQ(slice.items.size(), 2u + 4u + 30u);
  EXPECT_EQ(slice.items[0], cameraItem(0));
  EXPECT_EQ(slice.items[1], cameraItem(1));
  EXPECT_EQ(slice.items[2], keyFrameItem(1));
  EXPECT_EQ(slice.items[5], keyFrameItem(4));
  EXPECT_EQ(slice.items[6], mapPointItem(100));
  EXPECT_EQ(slice.items.back(), mapPointItem(129));
  EXPECT_TRUE(slice.fixed.empty());

  // An empty given slice contributes its fixed set only.
  MapSlice given;
  given.fixed.insert(keyFrameItem(2));
  given.anchorKeyFrame = 3;
  given.fixInertialAnchor = false;
  slice.assign(*map, &given);
  EXPECT_EQ(slice.items.size(), 36u);
  EXPECT_EQ(slice.fixed, given.fixed);
  EXPECT_EQ(slice.anchorKeyFrame, -1);
  EXPECT_TRUE(slice.fixInertialAnchor);

  // A given slice with items is copied whole.
  given.items = {keyFrameItem(2)};
  given.auxiliaryFlag = false;
  slice.assign(*map, &given);
  EXPECT_EQ(slice.items, given.items);
  EXPECT_EQ(slice.anchorKeyFrame, 3);
  EXPECT_FALSE(slice.fixInertialAnchor);
  EXPECT_FALSE(slice.auxiliaryFlag);

  slice.clear();
  EXPECT_TRUE(slice.items.empty() && slice.fixed.empty());
  EXPECT_EQ(slice.anchorKeyFrame, -1);
  EXPECT_TRUE(slice.fixInertialAnchor && slice.auxiliaryFlag);
}

TEST(MapSliceBuilder, SelectionRules) {
  auto map = makeSliceFixture();
  MapSlice::Builder builder;
  MapSlice slice;

  // Key frames: duplicates are items twice but counted once.
  builder.reset(*map).addKeyFrame(2).addKeyFrame(2).addKeyFrameOnce(2).addKeyFrameOnce(3);
  builder.addFixedKeyFrame(4).fixVariable(3, true).fixVariable(4, false);
  builder.build(slice);
  EXPECT_EQ(slice.items, (std::vector<VariableId>{keyFrameItem(2), keyFrameItem(2), keyFrameItem(3),
                                                  keyFrameItem(4)}));
  EXPECT_EQ(builder.keyFrameCount(), 3u);
  EXPECT_EQ(slice.fixed, (slam::VariableIdSet{keyFrameItem(3)}));

  // Cameras by list, and all fixed.
  builder.reset(*map).addCameras(std::vector<int32_t>{1}).build(slice);
  EXPECT_EQ(slice.items, (std::vector<VariableId>{cameraItem(0), cameraItem(1)}));
  EXPECT_EQ(slice.fixed, (slam::VariableIdSet{cameraItem(1)}));
  builder.reset(*map).addCameras(true).build(slice);
  EXPECT_EQ(slice.fixed.size(), 2u);

  // Map-point filters.
  using Filter = MapSlice::Builder::MapPointFilter;
  builder.reset(*map).addMapPoints(Filter{false, 0, 0}).build(slice);
  EXPECT_EQ(mapPointIdsOf(slice).size(), 30u);
  builder.reset(*map).addMapPoints(Filter{true, 0, 2}).build(slice);
  EXPECT_EQ(mapPointIdsOf(slice).size(), 15u);
  EXPECT_EQ(slice.fixed.size(), 15u);
  EXPECT_EQ(mapPointIdsOf(slice).count(101), 1u);
  builder.reset(*map).addMapPoints(Filter{false, 0, 1}).build(slice);
  EXPECT_EQ(mapPointIdsOf(slice).count(100), 1u);
  EXPECT_EQ(mapPointIdsOf(slice).count(101), 0u);
  builder.reset(*map).addMapPoints(Filter{false, 3, 0}).build(slice);
  EXPECT_TRUE(slice.items.empty());

  // Key-frame map points, each once.
  builder.reset(*map).addKeyFrameMapPoints(1).addKeyFrameMapPoints(2).build(slice);
  std::set<int32_t> expected;
  for (int32_t j = 0; j < 30; ++j) {
    if (j % 4 == 0 || j % 4 == 1 || (j + 1) % 4 == 0 || (j + 1) % 4 == 1) expected.insert(100 + j);
  }
  EXPECT_EQ(mapPointIdsOf(slice), expected);
  EXPECT_EQ(slice.items.size(), expected.size());
  builder.reset(*map).addFilteredKeyFrameMapPoints(1, Filter{true, 0, 1}).build(slice);
  for (const VariableId &item : slice.items) {
    EXPECT_EQ(item.id % 2, 0);
    EXPECT_TRUE(slice.fixed.contains(item));
  }
  EXPECT_FALSE(slice.items.empty());

  // The pending key frame joins only when asked.
  map->beginKeyFrame(5);
  builder.reset(*map).addAllKeyFrames(false).build(slice);
  EXPECT_EQ(slice.items.size(), 4u);
  builder.reset(*map).addAllKeyFrames(true).build(slice);
  EXPECT_EQ(slice.items.back(), keyFrameItem(5));
}

TEST(MapSliceBuilder, PruneOnlyReordersWithMinimumZero) {
  auto map = makeSliceFixture();
  MapSlice::Builder builder;
  builder.reset(*map).addKeyFrameMapPoints(1).addKeyFrame(1).addCameras(false).addKeyFrame(2);
  const std::size_t mapPoints = builder.mapPointCount();
  builder.pruneMapPoints(0);
  MapSlice slice;
  builder.build(slice);
  ASSERT_EQ(slice.items.size(), mapPoints + 4);
  EXPECT_EQ(
      std::vector<VariableId>(slice.items.begin(), slice.items.begin() + 4),
      (std::vector<VariableId>{keyFrameItem(1), cameraItem(0), cameraItem(1), keyFrameItem(2)}));
  EXPECT_EQ(builder.mapPointCount(), mapPoints);
}

TEST(MapSliceBuilder, PruneKeepsFixedAndWellObservedPoints) {
  auto map = makeSliceFixture();
  MapSlice::Builder builder;
  // Points seen by key frames 1 and 2 both: j % 4 == 0. Point 103 is seen by
  // 4 and 1 only; fixed, it stays anyway.
  builder.reset(*map)
      .addKeyFrame(1)
      .addKeyFrame(2)
      .addKeyFrameMapPoints(1)
      .addMapPoints({true, 0, 0})
      .pruneMapPoints(2);
  MapSlice slice;
  builder.build(slice);
  EXPECT_EQ(mapPointIdsOf(slice).size(), 30u);  // all fixed by the second add

  builder.reset(*map).addKeyFrame(1).addKeyFrame(2).addKeyFrameMapPoints(1);
  builder.addFilteredKeyFrameMapPoints(4, {true, 0, 0});  // fixes points of 4 not yet in
  builder.pruneMapPoints(2).build(slice);
  for (const int32_t m : mapPointIdsOf(slice)) {
    const int32_t j = m - 100;
    const bool both = j % 4 == 0;
    const bool fixedPoint = slice.fixed.contains(mapPointItem(m));
    EXPECT_TRUE(both || fixedPoint) << m;
    EXPECT_TRUE(builder.hasMapPoint(m));
  }
  EXPECT_TRUE(mapPointIdsOf(slice).count(100));
  EXPECT_FALSE(mapPointIdsOf(slice).count(103));  // seen by 4 and 1, added unfixed by 1
  EXPECT_FALSE(builder.hasMapPoint(103));
  EXPECT_EQ(slice.items[0], keyFrameItem(1));
  EXPECT_EQ(slice.items[1], keyFrameItem(2));
}

TEST(MapSliceBuilder, KeepBestMapPoints) {
  auto map = makeSliceFixture();
  MapSlice::Builder builder;
  std::map<int32_t, int> calls;
  const MapSlice::Builder::Scorer score = [&calls](int32_t m, const MapSlice::Builder &b) {
    ++calls[m];
    EXPECT_TRUE(b.hasMapPoint(m));
    // Points 100..109 tie at 1, the rest score by id.
    return m < 110 ? 1.0f : static_cast<float>(-m);
  };

  builder.reset(*map).addCameras(true).addKeyFrame(1).addMapPoints({true, 0, 0});
  builder.keepBestMapPoints(30, score).keepBestMapPoints(0, score);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(builder.mapPointCount(), 30u);

  builder.keepBestMapPoints(4, score);
  EXPECT_EQ(calls.size(), 30u);
  for (const auto &entry : calls) EXPECT_EQ(entry.second, 1) << entry.first;
  MapSlice slice;
  builder.build(slice);
  // Of the ten tied points the larger ids stay.
  EXPECT_EQ(mapPointIdsOf(slice), (std::set<int32_t>{106, 107, 108, 109}));
  EXPECT_EQ(slice.items.size(), 2u + 1u + 4u);
  EXPECT_EQ(slice.items[2], keyFrameItem(1));
  EXPECT_EQ(slice.fixed.size(), 2u + 30u);  // untouched

  builder.reset(*map).addMapPoints({false, 0, 0});
  EXPECT_THROW(builder.keepBestMapPoints(3, MapSlice::Builder::Scorer()), std::bad_function_call);
}

TEST(MapSliceBuilder, ObservationStatsAndNeighbors) {
  auto map = makeSliceFixture();
  map->observation(2, 101).keyPoints.push_back({1, 10.0f, 20.0f});
  MapSlice::Builder builder;
  builder.reset(*map).addKeyFrame(1).addKeyFrame(2).addKeyFrame(3);
  // 101 is seen by key frames 2 and 3.
  const MapSlice::Builder::ObservationStats stats = builder.observationStats(101);
  EXPECT_EQ(stats.newestKeyFrameId, 3);
  EXPECT_EQ(stats.observerCount, 2u);
  EXPECT_EQ(stats.maxKeyPoints, 2u);
  EXPECT_EQ(builder.observationStats(102).observerCount, 1u);  // 3 and 4: only 3 counts
  EXPECT_EQ(builder.observationStats(102).newestKeyFrameId, 3);

  // Neighbours of the map points of key frame 4: newest first, once, fixed.
  builder.reset(*map).addKeyFrame(4).addKeyFrameMapPoints(4).addNeighborKeyFrames(1);
  MapSlice slice;
  builder.build(slice);
  std::vector<VariableId> added;
  for (const VariableId &item : slice.items) {
    if (item.kind == VariableId::KEY_FRAME_POSE && item.id != 4) added.push_back(item);
  }
  // Points of key frame 4 are also seen by 3 (j%4==2) or by 1 (j%4==3).
  EXPECT_EQ(added, (std::vector<VariableId>{keyFrameItem(3), keyFrameItem(1)}));
  for (const VariableId &item : added) EXPECT_TRUE(slice.fixed.contains(item));
  EXPECT_FALSE(slice.fixed.contains(keyFrameItem(4)));
  EXPECT_EQ(builder.keyFrameCount(), 3u);
}

TEST(MapSlice, ExtractCopiesWhatTheSliceNames) {
  auto map = makeSliceFixture();
  MapSlice::Builder builder;
  // Key frame 1 fixed, 2 and 3 variable (4 left out); the map points of 1
  // fixed, the further ones of 2 variable.
  builder.reset(*map).addCameras(false).addFixedKeyFrame(1).addKeyFrame(2).addKeyFrame(3);
  builder.addFilteredKeyFrameMapPoints(1, {true, 0, 0}).addKeyFrameMapPoints(2);
  MapSlice slice;
  builder.build(slice);
  auto working = slam::createMap();
  working->addKeyFrame(99);
  slice.extract(*map, *working);

  EXPECT_EQ(working->keyFrameCount(), 3u);
  EXPECT_EQ(working->findKeyFrame(99), nullptr);
  EXPECT_EQ(working->mapPointCount(), builder.mapPointCount());
  EXPECT_EQ(working->keyFrame(1).previous, nullptr);
  EXPECT_EQ(working->keyFrame(2).previous, &working->keyFrame(1));
  EXPECT_EQ(working->keyFrame(3).previous, &working->keyFrame(2));
  EXPECT_TRUE(working->hasKeyFrameLink(1, 2));
  EXPECT_EQ(working->keyFrameLink(2, 3).covariance[0], 3.0f);
  EXPECT_FALSE(working->hasKeyFrameLink(3, 4));
  // Per-frame data shared, not duplicated.
  EXPECT_EQ(working->keyFrame(2).pointCloud, map->keyFrame(2).pointCloud);
  EXPECT_EQ(working->keyFrame(2).pose.translation, map->keyFrame(2).pose.translation);

  // Cameras cloned.
  ASSERT_TRUE(working->hasCamera(1));
  EXPECT_NE(working->camera(1).model.get(), map->camera(1).model.get());
  EXPECT_EQ(working->camera(1).model->parameters()[2], 320.0);
  EXPECT_EQ(working->camera(1).pose.translation, map->camera(1).pose.translation);

  // Observations: none between fixed key frame 1 and a fixed map point.
  for (const int32_t m : map->keyFrameMapPoints(1)) {
    if (!working->hasMapPoint(m)) continue;
    const bool fixedPoint = slice.fixed.contains(mapPointItem(m));
    EXPECT_EQ(working->hasObservation(1, m), !fixedPoint) << m;
  }
  for (const int32_t m : map->keyFrameMapPoints(2)) {
    ASSERT_TRUE(working->hasObservation(2, m));
    EXPECT_EQ(working->observation(2, m).depth, map->observation(2, m).depth);
    EXPECT_EQ(working->observation(2, m).keyPoints.size(), 1u);
  }
  // Descriptors.
  EXPECT_TRUE(working->hasDescriptors(100));
  EXPECT_FALSE(working->hasDescriptors(101));
  EXPECT_EQ(working->descriptorStore(100).descriptorBytes,
            map->descriptorStore(100).descriptorBytes);
  // A fixed key frame brings no landmark observations; a variable one does.
  EXPECT_FALSE(working->hasLandmarkObservation(1, 7, 0));
  EXPECT_TRUE(working->hasLandmarkObservation(2, 7, 0));
  EXPECT_EQ(working->landmark(7).corners.size(), 4u);
  // The loop closure's other key frame is not in the slice.
  EXPECT_FALSE(working->hasLoopClosure(4, 1));
  // Side records.
  EXPECT_EQ(working->keyFrameVariables(2).size(), 1u);
  EXPECT_EQ(working->keyFrameVariables(2)[0].type, 3);
  EXPECT_EQ(working->keyFrameExtras(3).rowTime, 0.003f);
  EXPECT_EQ(working->keyFrameImuState(3).velocity.x(), 3.0);
  EXPECT_TRUE(working->hasKeyFrameFeatures(2));
  EXPECT_FALSE(working->hasPrior());

  // Changing the working map leaves the source alone.
  working->keyFrame(2).pose.translation.x() = 42;
  working->mapPoint(100).position.x() = 42;
  EXPECT_NE(map->keyFrame(2).pose.translation.x(), 42);
  EXPECT_NE(map->mapPoint(100).position.x(), 42);

  // A loop closure between a variable and a fixed key frame is copied; from
  // a fixed key frame to a fixed one it is not.
  builder.reset(*map).addFixedKeyFrame(1).addKeyFrame(4).build(slice);
  slice.extract(*map, *working);
  EXPECT_TRUE(working->hasLoopClosure(4, 1));
  EXPECT_EQ(working->loopClosure(4, 1).weight, 0.5);
  builder.reset(*map).addFixedKeyFrame(1).addFixedKeyFrame(4).build(slice);
  slice.extract(*map, *working);
  EXPECT_FALSE(working->hasLoopClosure(4, 1));
}

struct WriteBackCase {
  const char *name;
  double translation;
  double rotationDegrees;
  bool pointsMove;
};

class MapSliceWriteBack : public ::testing::TestWithParam<WriteBackCase> {};

TEST_P(MapSliceWriteBack, ThresholdsDecideWhetherPointsFollow) {
  const WriteBackCase &c = GetParam();
  auto map = makeSliceFixture();
  MapSlice::Builder builder;
  builder.reset(*map).addCameras(true).addKeyFrame(2);
  MapSlice slice;
  builder.build(slice);
  auto working = slam::createMap();
  slice.extract(*map, *working);

  const util::SE3d before = map->keyFrame(2).pose;
  const util::SE3d delta =
      yawPose(Eigen::Vector3d(c.translation, 0, 0), c.rotationDegrees * PI / 180.0);
  working->keyFrame(2).pose = before * delta;
  const util::SE3d after = working->keyFrame(2).pose;

  std::map<int32_t, Eigen::Vector3d> original;
  for (const auto &entry : map->mapPoints()) original[entry.first] = entry.second.position;

  MapSlice::WriteBackArgs args;
  args.source = working.get();
  args.target = map.get();
  args.minTranslation = 0.01f;
  args.minRotationDegrees = 1.0f;
  args.rigid = true;
  slice.writeBack(args);

  EXPECT_TRUE(map->keyFrame(2).pose.translation.isApprox(after.translation, 1e-12));
  EXPECT_TRUE(map->keyFrame(2).pose.rotation.coeffs().isApprox(after.rotation.coeffs(), 1e-12));
  const util::SE3d correction = after * before.inverse();
  for (const auto &entry : original) {
    const bool observed = map->hasObservation(2, entry.first);
    const Eigen::Vector3d expected =
        observed && c.pointsMove ? correction.transformPoint(entry.second) : entry.second;
    EXPECT_TRUE(map->mapPoint(entry.first).position.isApprox(expected, 1e-12))
        << c.name << " point " << entry.first;
  }
  EXPECT_EQ(args.handled.size(), c.pointsMove ? map->keyFrameMapPoints(2).size() : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, MapSliceWriteBack,
                         ::testing::Values(WriteBackCase{"unmoved", 0.0, 0.0, false},
                                           WriteBackCase{"small", 0.005, 0.5, false},
                                           WriteBackCase{"translated", 0.02, 0.0, true},
                                           WriteBackCase{"rotated", 0.0, 1.5, true}),
                         [](const ::testing::TestParamInfo<WriteBackCase> &info) {
                           return info.param.name;
                         });

TEST(MapSlice, WriteBackFromDepthAndInPlace) {
  auto map = makeSliceFixture();
  MapSlice::Builder builder;
  // The depth placement looks the cameras up in the source map.
  builder.reset(*map).addCameras(true).addKeyFrame(1).addKeyFrame(2);
  MapSlice slice;
  builder.build(slice);
  auto working = slam::createMap();
  slice.extract(*map, *working);

  // Move key frame 2 and disturb every point: the points seen first by key
  // frame 2 (not 1) are re-placed from depth against the new pose.
  const util::SE3d moved = yawPose(Eigen::Vector3d(0.3, -0.1, 0.05), 0.1);
  working->keyFrame(2).pose = moved;
  std::map<int32_t, Eigen::Vector3d> original;
  for (auto &entry : map->mapPoints()) original[entry.first] = entry.second.position;

  MapSlice::WriteBackArgs args;
  args.source = working.get();
  args.target = map.get();
  args.rigid = false;
  slice.writeBack(args);

  for (const auto &entry : original) {
    const int32_t m = entry.first;
    const bool byOne = map->hasObservation(1, m);
    const bool byTwo = map->hasObservation(2, m);
    if (byOne) {
      // Handled by key frame 1, which did not move: re-placed from its own
      // depth, so it stays (up to the float key point and depth).
      EXPECT_TRUE(map->mapPoint(m).position.isApprox(entry.second, 1e-5)) << m;
    } else if (byTwo) {
      Eigen::Vector3d expected;
      ASSERT_TRUE(map->observation(2, m).worldPointFromDepth(moved, *working, expected));
      EXPECT_TRUE(map->mapPoint(m).position.isApprox(expected, 1e-12)) << m;
      EXPECT_FALSE(map->mapPoint(m).position.isApprox(entry.second, 1e-3)) << m;
    } else {
      EXPECT_EQ(map->mapPoint(m).position, entry.second) << m;
    }
  }

  // A fixed key frame claims its points without moving them, also when the
  // thresholds are off and a later key frame moved.
  auto second = makeSliceFixture();
  builder.reset(*second).addFixedKeyFrame(1).addKeyFrame(2).build(slice);
  second->keyFrame(1).pose = yawPose(Eigen::Vector3d(5, 5, 5), 1.0);
  const Eigen::Vector3d shared = second->mapPoint(100).position;  // seen by 1 and 2
  MapSlice::WriteBackArgs inPlace;
  inPlace.source = second.get();
  inPlace.target = second.get();
  inPlace.rigid = true;
  slice.writeBack(inPlace);
  EXPECT_EQ(second->mapPoint(100).position, shared);
  EXPECT_TRUE(inPlace.handled.count(100));
}

TEST(MapSlice, WriteBackLoopClosureWeights) {
  for (const double weight : {1.7, -0.2, 0.25}) {
    auto map = makeSliceFixture();
    MapSlice::Builder builder;
    builder.reset(*map).addKeyFrame(1).addKeyFrame(4);
    MapSlice slice;
    builder.build(slice);
    auto working = slam::createMap();
    slice.extract(*map, *working);
    working->loopClosure(4, 1).weight = weight;
    working->loopClosure(4, 1).pose.translation.x() = 9;
    working->addLoopClosure(4, 2);  // only in the working map
    working->loopClosure(4, 2).weight = 1.7;

    MapSlice::WriteBackArgs args;
    args.source = working.get();
    args.target = map.get();
    args.rigid = true;  // the slice has no cameras to place points from depth
    slice.writeBack(args);
    EXPECT_EQ(map->loopClosure(4, 1).weight, std::clamp(weight, 0.0, 1.0));
    EXPECT_EQ(map->loopClosure(4, 1).pose.translation.x(), 0.1);  // only the weight
    ASSERT_TRUE(map->hasLoopClosure(4, 2));
    EXPECT_EQ(map->loopClosure(4, 2).weight, 1.7);  // a new record is copied whole
  }
}

}  // namespace
}  // namespace map_slice_test
