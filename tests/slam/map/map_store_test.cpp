// The map store's operations outside the removal cascades: key-frame life
// cycle, ordered walks, observations, descriptors, landmarks, links, loop
// closures, side records and map-wide values.
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using map_test::checkInvariants;
using map_test::descriptorBytes;
using map_test::makeFixtureMap;

// Asking for the loop closures or variables of key frame 1, which was never added, gives an empty
// range. That differs from observations(), which throws for an unknown key frame.
TEST(MapStore, NewMapIsEmpty) {
  auto map = slam::createMap();
  EXPECT_EQ(map->keyFrameCount(), 0u);
  EXPECT_EQ(map->descriptorLength(), 0u);
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_FALSE(map->hasPrior());
  EXPECT_FALSE(map->isGloballyAligned());
  EXPECT_FALSE(map->hasNanValues());
  EXPECT_TRUE(map->keyFrames().empty());
  EXPECT_TRUE(map->loopClosures(1).empty());
  EXPECT_TRUE(map->keyFrameVariables(1).empty());
}

// A pending key frame is kept apart from the stored ones until the commit. Everything set on it,
// through the pointer or by id through the map, has to survive the move into the stored set.
TEST(MapStore, PendingKeyFrameBecomesStoredOnCommit) {
  auto map = slam::createMap();
  map->addKeyFrame(1).time = 1.0;
  slam::KeyFrame *pending = map->beginKeyFrame(2);
  pending->time = 2.5;
  pending->frameTag = 7;
  pending->pose.translation = Eigen::Vector3d(1, 2, 3);
  map->setPreviousKeyFrame(2, 1);
  map->addMapPoint(5);
  map_test::observe(*map, 2, 5);

  // The second argument of the lookups admits the pending record. Without it id 2 counts as
  // absent: findKeyFrame gives null, keyFrame throws, and the count stays at the one stored key
  // frame.
  EXPECT_EQ(map->findKeyFrame(2, false), nullptr);
  EXPECT_EQ(map->findKeyFrame(2, true), pending);
  EXPECT_EQ(&map->keyFrame(2, true), pending);
  EXPECT_THROW(map->keyFrame(2), std::out_of_range);
  EXPECT_EQ(map->keyFrameCount(), 1u);

  slam::KeyFrame &stored = map->commitPendingKeyFrame();
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_EQ(map->findKeyFrame(2, false), &stored);
  EXPECT_EQ(map->findKeyFrame(2, true), &stored);
  EXPECT_EQ(stored.time, 2.5);
  EXPECT_EQ(stored.frameTag, 7);
  EXPECT_EQ(stored.pose.translation, Eigen::Vector3d(1, 2, 3));
  // The link set by id while key frame 2 was pending points at the stored record of key frame 1.
  EXPECT_EQ(stored.previous, map->findKeyFrame(1));
  // Observations made while pending belong to the id.
  EXPECT_EQ(map->keyFrameMapPoints(2), (std::vector<int32_t>{5}));
  checkInvariants(*map);

  // A restarted pending record is fresh, whatever the last one held.
  slam::KeyFrame *next = map->beginKeyFrame(3);
  // The pending record is reused at the same address, so a pointer kept from before the commit now
  // names key frame 3. Code that goes on working with key frame 2 must use the reference the
  // commit returned.
  EXPECT_EQ(next, pending);
  EXPECT_EQ(next->id, 3);
  EXPECT_EQ(next->time, 0.0);
  EXPECT_EQ(next->frameTag, 0);
  EXPECT_EQ(next->previous, nullptr);
  EXPECT_EQ(next->pointCloud, nullptr);
  EXPECT_EQ(next->pose.translation, Eigen::Vector3d::Zero());
}

TEST(MapStore, WalksAreOrderedWhateverTheAddOrder) {
  auto map = slam::createMap();
  // Ids go in unsorted, so a walk in insertion order would give 5, 1, 9, 3 and fail both
  // comparisons below.
  for (int32_t id : {5, 1, 9, 3}) map->addKeyFrame(id);
  std::vector<int32_t> forward, backward;
  for (const auto &entry : map->keyFrames()) forward.push_back(entry.first);
  for (const auto &entry : map->keyFramesReversed()) backward.push_back(entry.first);
  EXPECT_EQ(forward, (std::vector<int32_t>{1, 3, 5, 9}));
  EXPECT_EQ(backward, (std::vector<int32_t>{9, 5, 3, 1}));

  map->addMapPoint(20);
  // The observers of a map point come sorted by key-frame id, unlike the observations of a key
  // frame, which keep their insertion order.
  for (int32_t k : {9, 1, 5, 3}) map->addObservation(k, 20);
  const auto observers = map->observingKeyFrames(20);
  EXPECT_EQ(std::vector<int32_t>(observers.begin(), observers.end()),
            (std::vector<int32_t>{1, 3, 5, 9}));

  // A key frame's observations come in the order they were added.
  for (int32_t m : {30, 21, 25}) {
    map->addMapPoint(m);
    map_test::observe(*map, 5, m, static_cast<float>(m));
  }
  std::vector<int32_t> seen;
  for (const auto &o : map->observations(5)) seen.push_back(o.mapPointId);
  // Map point 20 leads because key frame 5 already observed it in the observer check above; 30, 21
  // and 25 follow as added, not sorted.
  EXPECT_EQ(seen, (std::vector<int32_t>{20, 30, 21, 25}));
  // The range hands out references to the stored observations, so a flag written during the walk
  // is seen by a later lookup by id.
  for (auto &o : map->observations(5)) o.flag = true;
  EXPECT_TRUE(map->observation(5, 21).flag);
  // Key frame 4 was never added. The walk over its observations throws instead of being empty,
  // which keeps a wrong id apart from a key frame that sees nothing.
  EXPECT_THROW(map->observations(4), std::out_of_range);

  for (int32_t c : {7, 2}) map->addCamera(c);
  std::vector<int32_t> cameras;
  for (const auto &entry : map->cameras()) cameras.push_back(entry.second.id);
  EXPECT_EQ(cameras, (std::vector<int32_t>{2, 7}));
}

// Dereferencing the end of an index-based range throws instead of reading past the list.
// Observations, landmark observations and descriptors are each checked.
TEST(MapStore, IndexIteratorsRefusePositionsOutsideTheList) {
  auto map = makeFixtureMap();
  const auto range = map->observations(1);
  auto past = range.end();
  EXPECT_THROW((void)*past, std::out_of_range);
  const auto landmarks = map->landmarkObservations(3);
  EXPECT_EQ(landmarks.size(), 2u);
  EXPECT_THROW((void)*landmarks.end(), std::out_of_range);
  const auto descriptors = map->descriptors(10);
  EXPECT_THROW((void)*descriptors.end(), std::out_of_range);
}

TEST(MapStore, RepeatedAddObservationListsTheMapPointOnce) {
  auto map = makeFixtureMap();
  // The second add for the same pair hands back an observation without key points. The key frame's
  // list still holds 10 once, in its place before 11, and the observer count stays at 3.
  slam::MapPointObservation &again = map->addObservation(1, 10);
  EXPECT_TRUE(again.keyPoints.empty());
  EXPECT_EQ(again.mapPointId, 10);
  EXPECT_EQ(map->keyFrameMapPoints(1), (std::vector<int32_t>{10, 11}));
  EXPECT_EQ(map->observerCount(10), 3u);
  checkInvariants(*map);
  // Removing it leaves no stale entry behind.
  map->removeObservation(1, 10);
  EXPECT_EQ(map->keyFrameMapPoints(1), (std::vector<int32_t>{11}));
  checkInvariants(*map);

  // Landmarks follow the same rule: after this add, key frame 3 lists two landmarks and landmark
  // 101 counts a single observer.
  map->addLandmarkObservation(3, 101, 1);
  EXPECT_EQ(map->keyFrameLandmarks(3).size(), 2u);
  EXPECT_EQ(map->landmarkObserverCount(101), 1u);
}

TEST(MapStore, NewObservationHasDefaultsAndNoWorldPointWithoutKeyPoints) {
  auto map = makeFixtureMap();
  map->addMapPoint(50);
  const slam::MapPointObservation &o = map->addObservation(2, 50);
  EXPECT_EQ(o.depth, -1.0f);
  EXPECT_FALSE(o.flag);
  EXPECT_EQ(o.mapPointId, 50);
  EXPECT_TRUE(o.keyPoints.empty());
  Eigen::Vector3d point;
  // Having no key points is an error, not an ordinary failure: worldPoint raises here, whereas an
  // observation that has a key point but a negative depth makes it return false. Callers must
  // therefore check the key points first.
  EXPECT_THAT(quorvex_test::errorOf([&] { o.worldPoint(*map, map->keyFrame(2), point); }),
              testing::StartsWith("Quorvex error: x:"));
  const slam::MapPointObservation fresh;
  EXPECT_EQ(fresh.mapPointId, 0);
  EXPECT_EQ(fresh.depth, -1.0f);
}

// worldPoint takes the first key point and the depth to a point in the camera, moves it to the rig
// with the inverse camera pose, and then to the world with the key-frame pose. Both poses are
// rotated and shifted so that a swapped order or a missing inverse changes the result.
TEST(MapStore, ObservationWorldPointGoesThroughCameraAndKeyFramePoses) {
  auto map = slam::createMap();
  slam::Camera &camera = map->addCamera(1000000);
  const double pinhole[4] = {500, 500, 320, 240};
  camera.model = slam::Camera::Model::create(1, pinhole, 4);
  // Rig to camera: a quarter turn about z and a shift.
  camera.pose =
      util::SE3d(Eigen::Vector3d(0.1, 0, 0),
                 Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
  slam::KeyFrame &kf = map->addKeyFrame(1);
  kf.pose = util::SE3d(Eigen::Vector3d(5, -1, 2),
                       Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())));
  map->addMapPoint(7);

  const Eigen::Vector3d inCamera(0.4, -0.2, 3.0);
  slam::MapPointObservation &o = map->addObservation(1, 7);
  // The point (0.4, -0.2, 3.0) projects to 500 · 0.4 / 3 + 320 ≈ 386.67 and 500 · -0.2 / 3 + 240 ≈
  // 206.67.
  o.keyPoints.push_back({1000000, static_cast<float>(500 * inCamera.x() / inCamera.z() + 320),
                         static_cast<float>(500 * inCamera.y() / inCamera.z() + 240)});
  // Depth is the distance along the ray, not the z coordinate: here √(0.16 + 0.04 + 9) ≈ 3.033
  // rather than 3.0.
  o.depth = static_cast<float>(inCamera.norm());
  // The expected point is built from plain matrices, so it does not lean on the pose composition
  // that worldPoint may use. The tolerance of 1e-5 leaves room for the key point and depth being
  // stored as floats.
  const Eigen::Vector3d expected =
      kf.pose.matrix().topLeftCorner<3, 3>() *
          (camera.pose.inverse().matrix() * inCamera.homogeneous()).head<3>() +
      kf.pose.translation;
  Eigen::Vector3d point;
  ASSERT_TRUE(o.worldPoint(*map, kf, point));
  EXPECT_TRUE(point.isApprox(expected, 1e-5)) << point.transpose();
  // A negative depth, the default of a new observation, means that no depth is known, and no world
  // point can be made.
  o.depth = -1.0f;
  EXPECT_FALSE(o.worldPoint(*map, kf, point));
  o.depth = 1.0f;
  // With a valid depth the camera is looked up by the key point's id. Camera 3 is not in the map,
  // so the lookup throws.
  o.keyPoints[0].cameraId = 3;
  EXPECT_THROW(o.worldPoint(*map, kf, point), std::out_of_range);
}

TEST(MapStore, DescriptorsKeepInsertionOrderAndCopyExactly) {
  auto map = slam::createMap();
  map->addMapPoint(1);
  map->addMapPoint(2);
  EXPECT_FALSE(map->hasDescriptors(1));
  const auto a = descriptorBytes(1), b = descriptorBytes(2);
  slam::DescriptorObservationBase keyPoint;
  keyPoint.logScale = 1.5f;
  map->addDescriptor(1, keyPoint, a.data(), 32);
  // The first descriptor keeps its own copy of the key point: changing the scale here leaves 1.5
  // in the first entry, as the walk below shows.
  keyPoint.logScale = 2.5f;
  map->addDescriptor(1, slam::DescriptorObservationView(keyPoint, b.data()), 32);
  // The same descriptor again is stored again, under a new index.
  map->addDescriptor(1, keyPoint, b.data(), 32);
  std::vector<float> scales;
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const slam::DescriptorObservationView &view : map->descriptors(1)) {
    scales.push_back(view.logScale);
    bytes.emplace_back(view.descriptor(), view.descriptor() + 32);
  }
  EXPECT_EQ(scales, (std::vector<float>{1.5f, 2.5f, 2.5f}));
  EXPECT_EQ(bytes, (std::vector<std::vector<std::uint8_t>>{a, b, b}));
  // Indices count the adds within this store from 0, and equal bytes do not share one.
  EXPECT_EQ(map->descriptorStore(1).indices, (std::vector<std::uint64_t>{0, 1, 2}));

  // The map-wide length follows the last add, store by store.
  const auto wide = descriptorBytes(3, 64);
  map->addDescriptor(2, keyPoint, wide.data(), 64);
  // Only the map-wide value moves to 64. Map point 1's store stays at its own 32 bytes per
  // descriptor, so its layout has to be read with the store's length.
  EXPECT_EQ(map->descriptorLength(), 64u);
  // One store keeps one length: a 64-byte descriptor for map point 1 would
  // corrupt its layout.
  EXPECT_THAT(quorvex_test::errorOf([&] { map->addDescriptor(1, keyPoint, wide.data(), 64); }),
              testing::StartsWith("Quorvex error: x:"));
  // The refused add must leave no trace: still three key points in the store, and the map-wide
  // length as it was.
  EXPECT_EQ(map->descriptorStore(1).keyPoints.size(), 3u);
  EXPECT_EQ(map->descriptorLength(), 64u);

  auto other = slam::createMap();
  other->addMapPoint(1);
  other->addDescriptor(1, keyPoint, wide.data(), 64);
  // The target already holds one 64-byte descriptor for map point 1. The copy replaces that store,
  // length included, instead of appending: three key points of 32 bytes remain. The target's
  // map-wide length stays at 64.
  map->copyDescriptorsTo(1, *other);
  const slam::DescriptorStore &copy = other->descriptorStore(1);
  const slam::DescriptorStore &original = map->descriptorStore(1);
  EXPECT_EQ(copy.descriptorLength, 32u);
  EXPECT_EQ(copy.descriptorBytes, original.descriptorBytes);
  EXPECT_EQ(copy.indices, original.indices);
  EXPECT_EQ(copy.keyPoints.size(), 3u);
  EXPECT_EQ(other->descriptorLength(), 64u);
  // A store that does not exist yet in the target is created.
  map->copyDescriptorsTo(2, *other);
  EXPECT_TRUE(other->hasDescriptors(2));

  // Map point 9 has no store in the source map, so adding, walking and copying all throw.
  EXPECT_THROW(map->addDescriptor(9, keyPoint, a.data(), 32), std::out_of_range);
  EXPECT_THROW(map->descriptors(9), std::out_of_range);
  EXPECT_THROW(map->copyDescriptorsTo(9, *other), std::out_of_range);

  // Re-adding a map point keeps its position and drops observers and
  // descriptors.
  map->mapPoint(1).position = Eigen::Vector3d(1, 2, 3);
  map->addKeyFrame(4);
  map->addObservation(4, 1);
  map->addMapPoint(1);
  EXPECT_EQ(map->mapPoint(1).position, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(map->observerCount(1), 0u);
  EXPECT_FALSE(map->hasDescriptors(1));
  // Resetting empties one store while its map point stays in the map.
  map->resetDescriptors(2);
  EXPECT_FALSE(map->hasDescriptors(2));
}

TEST(MapStore, LookupsOfAbsentEntriesRaiseOutOfRangeAndInsertNothing) {
  auto map = makeFixtureMap();
  // The snapshot is compared after all the failing lookups, so a lookup that quietly created an
  // entry for its key would show up as a difference.
  const std::string before = map_test::snapshot(*map);
  EXPECT_THROW(map->keyFrame(99), std::out_of_range);
  EXPECT_THROW(map->camera(99), std::out_of_range);
  EXPECT_THROW(map->mapPoint(99), std::out_of_range);
  EXPECT_THROW(map->landmark(99), std::out_of_range);
  EXPECT_THROW(map->observation(1, 12), std::out_of_range);
  EXPECT_THROW(map->observerCount(99), std::out_of_range);
  EXPECT_THROW(map->keyFrameLink(2, 3), std::out_of_range);
  // The two loop-closure lookups fail at different levels: key frame 2 has no closure to 1, while
  // key frame 3 has closures but none to 2.
  EXPECT_THROW(map->loopClosure(2, 1), std::out_of_range);
  EXPECT_THROW(map->loopClosure(3, 2), std::out_of_range);
  EXPECT_THROW(map->landmarkObservation(1, 101, 0), std::out_of_range);
  EXPECT_THROW(map->landmarkObserverCount(99), std::out_of_range);
  EXPECT_THROW(map->keyFrameFeatures(99), std::out_of_range);
  EXPECT_THROW(map->keyFrameExtras(99), std::out_of_range);
  EXPECT_THROW(map->keyFrameImuState(99), std::out_of_range);
  EXPECT_THROW(map->setPreviousKeyFrame(2, 99), std::out_of_range);
  // The find functions report absence with null where the plain lookups throw.
  EXPECT_EQ(map->findKeyFrame(99), nullptr);
  EXPECT_EQ(map->findObservation(1, 12), nullptr);
  EXPECT_EQ(map->findKeyFrameLink(2, 3), nullptr);
  EXPECT_EQ(map_test::snapshot(*map), before);
  EXPECT_FALSE(map->hasLoopClosure(2, 1));
  EXPECT_FALSE(map->hasLoopClosure(3, 2));
}

TEST(MapStore, LinksAndLoopClosures) {
  auto map = makeFixtureMap();
  slam::KeyFrameLink &link = map->keyFrameLink(1, 2);
  link.covariance[17] = 4.0f;
  // Adding an existing link returns it unchanged.
  EXPECT_EQ(&map->addKeyFrameLink(1, 2), &link);
  EXPECT_EQ(link.kind, slam::KeyFrameLink::ODOMETRY);
  std::vector<slam::LinkKey> keys;
  for (const auto &entry : map->keyFrameLinks()) keys.push_back(entry.first);
  // Links are walked in the order of their key pairs, first id before second.
  EXPECT_EQ(keys, (std::vector<slam::LinkKey>{{1, 2}, {3, 4}}));
  map->removeKeyFrameLink(1, 2);
  // Removing a link that is already gone does nothing.
  map->removeKeyFrameLink(1, 2);
  EXPECT_FALSE(map->hasKeyFrameLink(1, 2));

  slam::LoopClosure &closure = map->addLoopClosure(3, 2);
  EXPECT_EQ(closure.fromKeyFrame, 3);
  EXPECT_EQ(closure.toKeyFrame, 2);
  EXPECT_EQ(closure.weight, 1.0);
  closure.weight = 0.5;
  EXPECT_EQ(map->loopClosure(3, 2).weight, 0.5);
  std::vector<int32_t> targets;
  for (const auto &entry : map->loopClosures(3)) targets.push_back(entry.second.toKeyFrame);
  // The closure to key frame 1 comes from the fixture. Targets are walked by id, so the new one to
  // 2 follows it.
  EXPECT_EQ(targets, (std::vector<int32_t>{1, 2}));
}

TEST(MapStore, SideRecords) {
  auto map = slam::createMap();
  map->addKeyFrame(1);
  // Each call appends a variable, even for a type already present. The list becomes types 3, 1, 3,
  // 2, where the 1 comes from constructing a variable from a pose sample.
  map->addKeyFrameVariable(1).type = 3;
  slam::AbsolutePoseSample sample;
  sample.time = 12.0;
  map->addKeyFrameVariable(1) = slam::KeyFrameVariable(sample);
  map->addKeyFrameVariable(1).type = 3;
  map->addKeyFrameVariable(1).type = 2;
  EXPECT_EQ(map->keyFrameVariables(1).size(), 4u);
  EXPECT_EQ(map->findKeyFrameVariable(1, 1)->sample.time, 12.0);
  EXPECT_EQ(map->findKeyFrameVariable(1, 4), nullptr);
  // Removal goes by type, not by index: both entries of type 3 leave, and 1 and 2 keep their
  // order.
  map->removeKeyFrameVariable(1, 3);
  const auto left = map->keyFrameVariables(1);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].type, 1);
  EXPECT_EQ(left[1].type, 2);
  map->clearKeyFrameVariables(1);
  EXPECT_TRUE(map->keyFrameVariables(1).empty());

  slam::KeyFrameFeatures &features = map->addKeyFrameFeatures(1);
  EXPECT_EQ(features.kind, 0);
  features.setKindTwo().push_back({1, 2, 3});
  // Unlike variables, features exist once per key frame: a second add returns the same record with
  // its content. Removal tells whether there was one to remove.
  EXPECT_EQ(&map->addKeyFrameFeatures(1), &features);
  EXPECT_EQ(map->keyFrameFeatures(1).keyPointMapPoints.size(), 1u);
  EXPECT_TRUE(map->removeKeyFrameFeatures(1));
  EXPECT_FALSE(map->removeKeyFrameFeatures(1));

  slam::KeyFrameImuState &state = map->addKeyFrameImuState(1);
  EXPECT_EQ(state.velocity, Eigen::Vector3d::Zero());
  state.accelerometerBias.z() = 0.5;
  EXPECT_EQ(&map->addKeyFrameImuState(1), &state);
  // Other entries leave the address alone: optimisers keep it.
  for (int32_t k = 2; k < 50; ++k) map->addKeyFrameImuState(k);
  EXPECT_EQ(&map->keyFrameImuState(1), &state);
  // State 1 plus those for 2 to 49 makes 49. Only key frame 1 was added, so a state does not need
  // its key frame to be stored.
  EXPECT_EQ(map->keyFrameImuStateCount(), 49u);
  EXPECT_EQ(map->addKeyFrameExtras(1).rowTime, 0.0f);
  EXPECT_TRUE(map->hasKeyFrameExtras(1));
}

TEST(MapStore, MapWideValues) {
  auto map = slam::createMap();
  // Infinity is not NaN and stays in x for the rest of the test without raising the check.
  map->addMapPoint(1).position = Eigen::Vector3d(INFINITY, 0, 0);
  EXPECT_FALSE(map->hasNanValues());
  map->mapPoint(1).position.y() = NAN;
  EXPECT_TRUE(map->hasNanValues());
  // Each NaN is taken back before the next is planted, so that every expectation depends on one
  // value alone.
  map->mapPoint(1).position.y() = 0;
  map->addKeyFrame(2).odometryPose.translation.x() = NAN;
  // The odometry pose is not examined; only the NaN in the map pose below is found.
  EXPECT_FALSE(map->hasNanValues());
  map->keyFrame(2).pose.rotation.w() = NAN;
  EXPECT_TRUE(map->hasNanValues());
  map->keyFrame(2).pose.rotation.w() = 1;
  // The check covers the pending key frame too, before any commit.
  map->beginKeyFrame(3)->pose.translation.z() = NAN;
  EXPECT_TRUE(map->hasNanValues());

  slam::MapPrior prior;
  prior.form = slam::MapPrior::SQUARE_ROOT_FORM;
  // The matrix need not be square: four rows match the four entries of the vector, with three
  // columns.
  prior.matrix = Eigen::MatrixXd::Identity(4, 3);
  prior.vector = Eigen::VectorXd::Ones(4);
  prior.linearizationPoint = Eigen::VectorXd::Zero(4);
  map->setPrior(prior, {{1, 2}, {0, 1}});
  EXPECT_TRUE(map->hasPrior());
  EXPECT_EQ(map->prior().matrix.rows(), 4);
  EXPECT_EQ(map->prior().matrix.cols(), 3);
  // The variables keep the order they were given in; sorting them would put {0, 1} first.
  EXPECT_EQ(map->priorVariables(), (std::vector<slam::VariableId>{{1, 2}, {0, 1}}));
  map->clearPrior();
  EXPECT_FALSE(map->hasPrior());
  // Clearing only withdraws the prior: hasPrior turns false while the old vector of four values
  // can still be read.
  EXPECT_EQ(map->prior().vector.size(), 4);
  map->setGloballyAligned(true);
  EXPECT_TRUE(map->isGloballyAligned());
}

}  // namespace
