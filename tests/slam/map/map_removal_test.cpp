// The removal cascades of the map store, each run on the fixture map and
// followed by the invariant checker.
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using map_test::checkInvariants;
using map_test::makeFixtureMap;

// Runs removals on a fresh fixture map and checks what each one takes with it and what it leaves.
// A table row pairs an operation with an expectation; the parameterized test runs the invariant
// checker before and after the operation, then the expectation. The plain tests after the table
// cover calls the map must refuse, comparing text snapshots to show that nothing changed, and the
// full clear.
struct RemovalCase {
  std::string name;
  std::function<void(slam::Map &)> operation;
  std::function<void(slam::Map &)> expect;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RemovalCase. Without it a case would be printed as raw bytes.
void PrintTo(const RemovalCase &c, std::ostream *os) { *os << c.name; }

class MapRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(MapRemoval, KeepsTheInvariants) {
  auto map = makeFixtureMap();
  // Checked before the operation too, so that a broken fixture is not mistaken for a broken
  // removal.
  checkInvariants(*map);
  GetParam().operation(*map);
  checkInvariants(*map);
  GetParam().expect(*map);
}

// The queries answer differently for an absent key frame: the has-queries return false, the
// variables come back empty, and the map-point and landmark lists throw. A key frame that exists
// but observes nothing gives empty lists instead.
void expectSideRecordsGone(slam::Map &map, int32_t id) {
  EXPECT_FALSE(map.hasKeyFrameFeatures(id));
  EXPECT_FALSE(map.hasKeyFrameExtras(id));
  EXPECT_FALSE(map.hasKeyFrameImuState(id));
  EXPECT_TRUE(map.keyFrameVariables(id).empty());
  EXPECT_THROW(map.keyFrameMapPoints(id), std::out_of_range);
  EXPECT_THROW(map.keyFrameLandmarks(id), std::out_of_range);
}

// Shared by two rows: discarding the pending key frame and removing it by its id 4 must end in the
// same state.
void expectPendingGone(slam::Map &map) {
  EXPECT_EQ(map.pendingKeyFrame(), nullptr);
  // Seen only by the pending key frame: gone with its descriptors.
  EXPECT_FALSE(map.hasMapPoint(13));
  EXPECT_THROW(map.descriptorStore(13), std::out_of_range);
  // Also seen by key frame 3: stays.
  EXPECT_TRUE(map.hasMapPoint(14));
  EXPECT_EQ(map.observerCount(14), 1u);
  EXPECT_FALSE(map.hasKeyFrameLink(3, 4));
  EXPECT_TRUE(map.hasKeyFrameLink(1, 2));
  expectSideRecordsGone(map, 4);
  EXPECT_EQ(map.keyFrameCount(), 3u);
}

// The expected counts follow from who observes what. Map point 10 is seen by key frames 1, 2 and
// 3; 11 by 1; 12 by 2 and 3; 13 by the pending 4; 14 by 3 and 4. Landmark 100 is seen by 1 and 2,
// landmark 101 by 3.
const RemovalCase REMOVAL_CASES[] = {
    {"LastObserverRemovesTheMapPoint", [](slam::Map &map) { map.removeObservation(1, 11); },
     [](slam::Map &map) {
       EXPECT_FALSE(map.hasMapPoint(11));
       // Throws instead of returning false, because the map point itself is gone.
       EXPECT_THROW(map.hasDescriptors(11), std::out_of_range);
       EXPECT_EQ(map.keyFrameMapPoints(1), (std::vector<int32_t>{10}));
     }},
    {"OtherObserversKeepTheMapPoint", [](slam::Map &map) { map.removeObservation(2, 10); },
     [](slam::Map &map) {
       EXPECT_TRUE(map.hasMapPoint(10));
       EXPECT_EQ(map.observerCount(10), 2u);
       EXPECT_FALSE(map.hasObservation(2, 10));
       EXPECT_TRUE(map.hasDescriptors(10));
     }},
    {"DiscardPendingKeyFrame", [](slam::Map &map) { map.discardPendingKeyFrame(); },
     expectPendingGone},
    {"RemovePendingKeyFrameById", [](slam::Map &map) { map.removeKeyFrame(4, true); },
     expectPendingGone},
    {"NewestWithPendingSuccessor",
     // 3 has no link from 2 but links to the pending 4.
     [](slam::Map &map) { map.removeKeyFrame(3); },
     [](slam::Map &map) {
       EXPECT_EQ(map.findKeyFrame(3), nullptr);
       // An ASSERT, since the next line dereferences the pointer.
       ASSERT_NE(map.pendingKeyFrame(), nullptr);
       EXPECT_EQ(map.pendingKeyFrame()->previous, map.findKeyFrame(2));
       EXPECT_FALSE(map.hasKeyFrameLink(3, 4));
       // 12 is still seen by 2, 14 by the pending 4; 10 lost one observer.
       EXPECT_EQ(map.observerCount(12), 1u);
       EXPECT_EQ(map.observerCount(14), 1u);
       EXPECT_EQ(map.observerCount(10), 2u);
       // The only observer of landmark 101 is gone, and the closure from 3.
       EXPECT_FALSE(map.hasLandmark(101));
       EXPECT_FALSE(map.hasLoopClosure(3, 1));
       expectSideRecordsGone(map, 3);
     }},
    {"FirstKeyFrame", [](slam::Map &map) { map.removeKeyFrame(1); },
     [](slam::Map &map) {
       EXPECT_EQ(map.findKeyFrame(2)->previous, nullptr);
       EXPECT_FALSE(map.hasKeyFrameLink(1, 2));
       EXPECT_FALSE(map.hasMapPoint(11));
       // Landmark 100 keeps its other observer; the closure to 1 is gone.
       ASSERT_TRUE(map.hasLandmark(100));
       EXPECT_EQ(map.landmarkObserverCount(100), 1u);
       EXPECT_FALSE(map.hasLoopClosure(3, 1));
       // The closure is listed under 3 but ends at 1, so removing a key frame must also drop
       // closures that other key frames hold to it.
       EXPECT_TRUE(map.loopClosures(3).empty());
       expectSideRecordsGone(map, 1);
     }},
    {"MiddleKeyFrameLinkedOnOneSide", [](slam::Map &map) { map.removeKeyFrame(2); },
     [](slam::Map &map) {
       // Key frame 2 is linked to 1 but not to 3, so the removal is allowed and 3 now follows 1.
       EXPECT_EQ(map.findKeyFrame(3)->previous, map.findKeyFrame(1));
       EXPECT_FALSE(map.hasKeyFrameLink(1, 2));
       EXPECT_EQ(map.landmarkObserverCount(100), 1u);
       EXPECT_EQ(map.keyFrameLandmarks(1).size(), 1u);
       EXPECT_EQ(map.observerCount(12), 1u);
     }},
    {"MapPointWithSeveralObservers", [](slam::Map &map) { map.removeMapPoint(10); },
     [](slam::Map &map) {
       EXPECT_FALSE(map.hasMapPoint(10));
       EXPECT_EQ(map.keyFrameMapPoints(1), (std::vector<int32_t>{11}));
       EXPECT_EQ(map.keyFrameMapPoints(3), (std::vector<int32_t>{12, 14}));
     }},
    {"KeyFrameObservations", [](slam::Map &map) { map.removeKeyFrameObservations(3); },
     [](slam::Map &map) {
       EXPECT_TRUE(map.keyFrameMapPoints(3).empty());
       // 12 is still held by 2, 14 by the pending 4, and 10 by 1 and 2, which takes its count from
       // 3 to 2.
       EXPECT_TRUE(map.hasMapPoint(12) && map.hasMapPoint(14) && map.hasMapPoint(10));
       EXPECT_EQ(map.observerCount(10), 2u);
     }},
    {"LandmarkKeepsItsObservationRecords", [](slam::Map &map) { map.removeLandmark(101); },
     [](slam::Map &map) {
       EXPECT_FALSE(map.hasLandmark(101));
       EXPECT_TRUE(map.landmarkObservations(3).empty());
       // The records outlive the landmark although the list query above reports none, so an empty
       // list does not prove that they are gone.
       EXPECT_TRUE(map.hasLandmarkObservation(3, 101, 0));
       EXPECT_TRUE(map.hasLandmarkObservation(3, 101, 1));
     }},
    {"LandmarkObservationsOfTheLastObserver",
     [](slam::Map &map) {
       // Two steps: the first takes the observer count from 2 to 1 and keeps the landmark, the
       // second takes it to 0 and removes it. The state in between can only be checked here, as
       // the expectation runs after both.
       map.removeLandmarkObservations(1, 100);
       EXPECT_TRUE(map.hasLandmark(100));
       EXPECT_EQ(map.landmarkObserverCount(100), 1u);
       map.removeLandmarkObservations(2, 100);
     },
     [](slam::Map &map) {
       EXPECT_FALSE(map.hasLandmark(100));
       EXPECT_TRUE(map.keyFrameLandmarks(1).empty());
       EXPECT_TRUE(map.keyFrameLandmarks(2).empty());
     }},
};

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, MapRemoval, ::testing::ValuesIn(REMOVAL_CASES),
                         [](const auto &info) { return info.param.name; });

TEST(MapRemoval, KeyFrameLinkedOnBothSidesIsRefusedAndTheMapStaysWhole) {
  auto map = makeFixtureMap();
  // With the existing link from 1 to 2, this one gives key frame 2 a link on both sides, the
  // condition for refusal.
  map->addKeyFrameLink(2, 3);
  const std::string before = map_test::snapshot(*map);
  EXPECT_THAT(quorvex_test::errorOf([&] { map->removeKeyFrame(2); }),
              testing::StartsWith("Quorvex error: x:"));
  EXPECT_EQ(map_test::snapshot(*map), before);
  checkInvariants(*map);
  // Also when the second link goes to the pending successor.
  auto second = makeFixtureMap();
  // Key frame 3 already links to the pending 4. Without this added link the same removal succeeds,
  // as in NewestWithPendingSuccessor.
  second->addKeyFrameLink(2, 3);
  const std::string secondBefore = map_test::snapshot(*second);
  EXPECT_THAT(quorvex_test::errorOf([&] { second->removeKeyFrame(3); }),
              testing::StartsWith("Quorvex error: x:"));
  EXPECT_EQ(map_test::snapshot(*second), secondBefore);
}

TEST(MapRemoval, AbsentEntriesRaiseOutOfRange) {
  auto map = makeFixtureMap();
  const std::string before = map_test::snapshot(*map);
  EXPECT_THROW(map->removeKeyFrame(99), std::out_of_range);
  EXPECT_THROW(map->removeMapPoint(99), std::out_of_range);
  EXPECT_THROW(map->removeLandmark(99), std::out_of_range);
  // Here the key frame exists and only the map point is absent.
  EXPECT_THROW(map->removeObservation(1, 99), std::out_of_range);
  EXPECT_EQ(map_test::snapshot(*map), before);
}

TEST(MapRemoval, WithoutPendingKeyFrameDiscardAndCommitAreRefused) {
  auto map = makeFixtureMap();
  // Turns 4 into a stored key frame, leaving nothing pending for the two calls below.
  map->commitPendingKeyFrame();
  const std::string before = map_test::snapshot(*map);
  // The stale pending record still says 4: discarding it must not touch the
  // stored key frame 4.
  EXPECT_THAT(quorvex_test::errorOf([&] { map->discardPendingKeyFrame(); }),
              testing::StartsWith("Quorvex error: x:"));
  EXPECT_THAT(quorvex_test::errorOf([&] { map->commitPendingKeyFrame(); }),
              testing::StartsWith("Quorvex error: x:"));
  EXPECT_EQ(map_test::snapshot(*map), before);
}

TEST(MapRemoval, ClearEmptiesEverythingButTheDescriptorLengthAndPriorValues) {
  auto map = makeFixtureMap();
  slam::MapPrior prior;
  prior.form = 1;
  prior.matrix = Eigen::MatrixXd::Identity(3, 3);
  // The prior and the alignment flag are set first so that the checks after clear see a real
  // change.
  map->setPrior(prior, {{0, 10}});
  map->setGloballyAligned(true);
  map->clear();
  EXPECT_EQ(map->keyFrameCount(), 0u);
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_EQ(map->mapPointCount(), 0u);
  EXPECT_EQ(map->cameraCount(), 0u);
  EXPECT_EQ(map->landmarkCount(), 0u);
  EXPECT_TRUE(map->keyFrameLinks().empty());
  EXPECT_TRUE(map->loopClosures(3).empty());
  EXPECT_FALSE(map->hasLandmarkObservation(3, 101, 0));
  EXPECT_EQ(map->keyFrameImuStateCount(), 0u);
  EXPECT_FALSE(map->hasKeyFrameFeatures(1));
  // The prior counts as absent while its old form and matrix stay readable, so callers must ask
  // hasPrior before using prior().
  EXPECT_FALSE(map->hasPrior());
  EXPECT_FALSE(map->isGloballyAligned());
  EXPECT_EQ(map->descriptorLength(), 32u);
  EXPECT_EQ(map->prior().form, 1);
  EXPECT_EQ(map->prior().matrix.rows(), 3);
  checkInvariants(*map);
}

}  // namespace
