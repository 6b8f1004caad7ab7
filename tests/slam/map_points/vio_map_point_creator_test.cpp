#include "slam/map_points/vio_map_point_creator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "map_points_fixture.hpp"
#include "slam/map/map_search.hpp"

namespace vio_map_point_creator_test {
namespace {

using map_points_test::Rig;
using map_points_test::track;

struct Creator {
  Rig rig;
  odometry::Parameters parameters;
  std::uint32_t counter = 100;
  std::unique_ptr<slam::VioMapPointCreator> creator =
      slam::createVioMapPointCreator(&counter, parameters);
  slam::TrackToMapPoint trackToMapPoint, mapPointToTrack;
  std::vector<slam::KeyPointMapPoint> links;
  std::unique_ptr<slam::MapSearch> search = slam::createMapSearch();

  void run(int32_t kf, const slam::KeyFrameInput &input) {
    creator->createMapPoints(*rig.map, rig.map->keyFrame(kf, true), trackToMapPoint,
                             mapPointToTrack, links, rig.frames(), input);
    search->fullConsistencyCheck(*rig.map);
  }
};

slam::KeyFrameInput inputOf(std::vector<tracker::Feature> tracks) {
  slam::KeyFrameInput input;
  input.tracks.features = std::move(tracks);
  return input;
}

// One 32-byte descriptor per observed slot, sized `size`.
void addDescriptors(slam::KeyFrameInput &input, float size) {
  for (const tracker::Feature &f : input.tracks.features) {
    slam::DescriptorStore::StereoObservation slots;
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(static_cast<std::uint8_t>(f.id));
    for (int j = 0; j < 2; ++j) {
      if (f.status[j] == 0) continue;
      slam::DescriptorObservationBase record;
      record.size = size;
      slots[j].present = true;
      slots[j].view = slam::DescriptorObservationView(record, bytes.data());
    }
    input.tracks.descriptors.addStereoEntry(slots, 32);
  }
}

TEST(VioMapPointCreator, MonoTrackWaitsThenUsesLongestBaselineAndBackFills) {
  Creator c;
  const Eigen::Vector3d X(0.4, 0.1, 5.0);
  c.rig.addKeyFrame(1, {0, 0, 0});
  c.rig.addKeyFrame(2, {0.4, 0, 0}, 1);
  c.rig.addKeyFrame(3, {1.0, 0, 0}, 2);

  c.run(1, inputOf({track(c.rig, 7, 1, X)}));
  EXPECT_EQ(c.rig.map->mapPointCount(), 0u);
  EXPECT_EQ(c.creator->pendingTrackCount(), 1u);

  // Key frame 2 sees the track far off its true place: the rays diverge and
  // the track keeps waiting.
  tracker::Feature off = track(c.rig, 7, 2, X);
  off.point[0].x += 60.0f;
  c.run(2, inputOf({off}));
  EXPECT_EQ(c.rig.map->mapPointCount(), 0u);

  // Key frame 1 lies farther from key frame 3 than key frame 2 does.
  c.run(3, inputOf({track(c.rig, 7, 3, X)}));
  ASSERT_EQ(c.rig.map->mapPointCount(), 1u);
  EXPECT_EQ(c.creator->pendingTrackCount(), 0u);
  const int32_t m = c.trackToMapPoint.at(7);
  EXPECT_EQ(c.mapPointToTrack.at(m), 7);
  EXPECT_LT((c.rig.map->mapPoint(m).position - X).norm(), 1e-3);
  EXPECT_EQ(c.rig.map->observerCount(m), 3u);
  const slam::MapPointObservation &first = c.rig.map->observation(1, m);
  EXPECT_NEAR(first.depth, X.norm(), 1e-3);
  EXPECT_FALSE(first.flag);
  ASSERT_EQ(first.keyPoints.size(), 1u);
  EXPECT_EQ(c.rig.map->observation(3, m).depth, -1.0f);
}

TEST(VioMapPointCreator, ZeroBaselineAndSlotOneDepthGiveNoPoint) {
  Creator c;
  const Eigen::Vector3d X(-0.2, 0.1, 3.0);
  c.rig.addKeyFrame(1, {0, 0, 0});
  c.rig.addKeyFrame(2, {0, 0, 0}, 1);
  c.run(1, inputOf({track(c.rig, 3, 1, X)}));
  c.run(2, inputOf({track(c.rig, 3, 2, X)}));
  EXPECT_EQ(c.rig.map->mapPointCount(), 0u);

  // Only slot 1 observed, with a depth: the depth belongs to slot 0.
  tracker::Feature f = track(c.rig, 4, 2, X, true);
  f.status[0] = 0;
  f.depth = 3.0f;
  c.run(2, inputOf({f}));
  EXPECT_EQ(c.rig.map->mapPointCount(), 0u);
  EXPECT_EQ(c.creator->pendingTrackCount(), 2u);

  // The same track from slot 0 uses its depth at once.
  f = track(c.rig, 5, 2, X);
  f.depth = static_cast<float>(X.norm());
  c.run(2, inputOf({f}));
  ASSERT_EQ(c.rig.map->mapPointCount(), 1u);
  EXPECT_LT((c.rig.map->mapPoint(c.trackToMapPoint.at(5)).position - X).norm(), 1e-4);
}

TEST(VioMapPointCreator, StereoTracksSharedPointsDescriptorsAndPruning) {
  Creator c;
  c.parameters.slam.linkMapPointsToTracks = true;
  const Eigen::Vector3d X(0.3, -0.2, 2.0), Y(-0.5, 0.2, 6.0);
  c.rig.addKeyFrame(1, {0, 0, 0});
  // An existing map point that tracks 10 and 11 both lead to, and a stale
  // association of a track this key frame does not see.
  c.rig.map->addMapPoint(50).position = Y;
  c.trackToMapPoint = {{10, 50}, {11, 50}, {99, 51}};
  c.mapPointToTrack = {{50, 10}, {51, 99}};

  slam::KeyFrameInput input =
      inputOf({track(c.rig, 10, 1, Y), track(c.rig, 11, 1, Y), track(c.rig, 12, 1, X, true)});
  input.tracks.features[2].keypointIndex = {{4, 6}};
  input.tracks.features[0].keypointIndex = {{-1, 3}};
  addDescriptors(input, 2.0f);
  c.run(1, input);

  // Track 12: a new stereo point with two key points and two descriptors.
  const int32_t m = c.trackToMapPoint.at(12);
  EXPECT_EQ(m, 100);
  EXPECT_EQ(c.counter, 101u);
  EXPECT_LT((c.rig.map->mapPoint(m).position - X).norm(), 1e-3);
  EXPECT_EQ(c.rig.map->observation(1, m).keyPoints.size(), 2u);
  std::vector<slam::DescriptorObservationView> d;
  for (const auto &v : c.rig.map->descriptors(m)) d.push_back(v);
  ASSERT_EQ(d.size(), 2u);
  const Eigen::Vector3f toPoint = X.cast<float>().normalized();
  EXPECT_NEAR(d[0].directionX, toPoint.x(), 1e-4);
  EXPECT_NEAR(d[0].logScale, std::log(X.norm() / (map_points_test::FOCAL * 2.0)), 1e-3);
  // Camera 1 sits 0.1 m to the right.
  EXPECT_NEAR(d[1].logScale,
              std::log((X - Eigen::Vector3d(0.1, 0, 0)).norm() / (map_points_test::FOCAL * 2.0)),
              1e-3);

  // Tracks 10 and 11: one observation and one descriptor, from the first.
  EXPECT_EQ(c.rig.map->mapPoint(50).position, Y);
  EXPECT_EQ(std::distance(c.rig.map->descriptors(50).begin(), c.rig.map->descriptors(50).end()),
            1);
  // Links: track 12's two slots; track 10's slot 0 has no key point, which
  // ends its list.
  ASSERT_EQ(c.links.size(), 2u);
  EXPECT_EQ(c.links[0].keyPointIndex, 4);
  EXPECT_EQ(c.links[1].cameraIndex, 1);
  EXPECT_EQ(c.links[1].mapPointId, m);

  EXPECT_FALSE(c.trackToMapPoint.contains(99));
  EXPECT_FALSE(c.mapPointToTrack.contains(51));
  EXPECT_EQ(c.trackToMapPoint.size(), 3u);
}

TEST(VioMapPointCreator, DescriptorRecordScales) {
  const Eigen::Vector3d centre(1, 0, 0), point(1, 0, 4);
  slam::DescriptorObservationBase r = slam::descriptorRecord(point, centre, 2.0f, 400.0);
  EXPECT_EQ(r.directionZ, 1.0f);
  EXPECT_NEAR(r.logScale, std::log(4.0 / 800.0), 1e-6);
  // A size of 0 makes no finite scale: direction known, log-scale unknown.
  r = slam::descriptorRecord(point, centre, 0.0f, 400.0);
  EXPECT_EQ(r.directionZ, 1.0f);
  EXPECT_EQ(r.logScale, -1.0f);
  // A negative size or the camera centre itself: nothing is known.
  for (const auto &c : {std::make_pair(point, -1.0f), std::make_pair(centre, 2.0f)}) {
    r = slam::descriptorRecord(c.first, centre, c.second, 400.0);
    EXPECT_EQ(r.directionZ, 0.0f);
    EXPECT_EQ(r.logScale, -1.0f);
    EXPECT_EQ(r.size, c.second);
  }
}

TEST(VioMapPointCreator, StoreMismatchAndSwitchOff) {
  Creator c;
  const Eigen::Vector3d X(0.3, -0.2, 2.0);
  c.rig.addKeyFrame(1, {0, 0, 0});
  slam::KeyFrameInput input = inputOf({track(c.rig, 1, 1, X, true), track(c.rig, 2, 1, X, true)});
  addDescriptors(input, 1.0f);
  input.tracks.features.pop_back();
  c.run(1, input);
  ASSERT_EQ(c.rig.map->mapPointCount(), 1u);
  EXPECT_FALSE(c.rig.map->hasDescriptors(c.trackToMapPoint.at(1)));

  c.parameters.slam.vioTrackMapPoints = false;
  const auto tables = c.trackToMapPoint;
  c.rig.addKeyFrame(2, {0.5, 0, 0}, 1);
  c.run(2, inputOf({track(c.rig, 5, 2, X, true)}));
  EXPECT_EQ(c.rig.map->mapPointCount(), 1u);
  EXPECT_EQ(c.trackToMapPoint, tables);
  EXPECT_EQ(c.creator->pendingTrackCount(), 0u);
}

TEST(VioMapPointCreator, PendingObservationsOfRemovedKeyFramesGo) {
  Creator c;
  const Eigen::Vector3d X(0.4, 0.1, 5.0);
  c.rig.addKeyFrame(1, {0, 0, 0});
  c.rig.addKeyFrame(2, {0.5, 0, 0}, 1);
  c.run(1, inputOf({track(c.rig, 7, 1, X)}));
  EXPECT_EQ(c.creator->pendingTrackCount(), 1u);
  c.rig.map->removeKeyFrame(1);
  // Key frame 2 does not see track 7; its only pending observation is gone.
  c.run(2, inputOf({track(c.rig, 8, 2, X)}));
  EXPECT_EQ(c.creator->pendingTrackCount(), 1u);
  c.run(2, inputOf({}));
  EXPECT_EQ(c.creator->pendingTrackCount(), 1u);
}

}  // namespace
}  // namespace vio_map_point_creator_test
