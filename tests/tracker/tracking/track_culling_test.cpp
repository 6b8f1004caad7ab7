#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking/track_culling.hpp"
#include "tracker/tracking/track_statistics.hpp"

// Named after the file: its helpers share a batch with other tests.
namespace track_culling_test {
namespace {

using tracker::Feature;

Feature track(int id, float x, float y, int status1, uint64_t age, int camera1 = 1) {
  Feature f;
  f.id = id;
  f.cameraIndex = {0, status1 == 0 ? -1 : camera1};
  f.status = {1, status1};
  f.point[0] = {x, y};
  if (status1 != 0) f.point[1] = {x - 10.0f, y};
  f.age = age;
  return f;
}

std::vector<int> idsOf(const std::vector<Feature> &tracks) {
  std::vector<int> ids;
  for (const Feature &t : tracks) ids.push_back(t.id);
  return ids;
}

TEST(TrackCulling, DuplicatesLoseByValidObservationsThenAgeThenListOrder) {
  struct Case {
    const char *name;
    Feature a, b;
    int minDistance;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"fewer valid observations", track(1, 100, 100, 0, 9), track(2, 105, 100, 1, 1), 32, {2}},
      {"fewer valid, other order", track(1, 100, 100, 1, 1), track(2, 105, 100, 0, 9), 32, {1}},
      {"invalid second counts as none",
       track(1, 100, 100, 3, 9),
       track(2, 105, 100, 1, 1),
       32,
       {2}},
      {"younger", track(1, 100, 100, 1, 2), track(2, 105, 100, 1, 5), 32, {2}},
      {"younger first in list", track(1, 100, 100, 1, 5), track(2, 105, 100, 1, 2), 32, {1}},
      {"later in the list", track(1, 100, 100, 1, 3), track(2, 105, 100, 1, 3), 32, {1}},
      // d = 32 gives 8 pixels.
      {"8 pixels apart", track(1, 100, 100, 1, 3), track(2, 108, 100, 1, 3), 32, {1}},
      {"9 pixels apart", track(1, 100, 100, 1, 3), track(2, 109, 100, 1, 3), 32, {1, 2}},
      // Below d = 5.6 the threshold is 2 squared pixels.
      {"small distance floor", track(1, 100, 100, 1, 3), track(2, 101.4f, 100, 1, 3), 0, {1}},
      {"second cameras differ",
       track(1, 100, 100, 1, 3, 1),
       track(2, 105, 100, 1, 3, 2),
       32,
       {1, 2}},
      {"mono next to stereo in camera 2",
       track(1, 100, 100, 0, 3),
       track(2, 105, 100, 1, 3, 2),
       32,
       {2}},
  };
  odometry::Parameters parameters;
  tracker::CullWork work;
  for (const Case &c : cases) {
    std::vector<Feature> tracks = {c.a, c.b};
    tracker::finalizeTracks(tracks, 1.0, false, c.minDistance, nullptr, 2, parameters.tracker,
                            work);
    EXPECT_EQ(idsOf(tracks), c.kept) << c.name;
  }

  // Different first cameras are never duplicates; deduplication can be skipped.
  std::vector<Feature> tracks = {track(1, 100, 100, 1, 3), track(2, 100, 100, 1, 3)};
  tracks[1].cameraIndex = {1, -1};
  tracks[1].status = {1, 0};
  tracker::finalizeTracks(tracks, 1.0, false, 32, nullptr, 2, parameters.tracker, work);
  EXPECT_EQ(idsOf(tracks), (std::vector<int>{1, 2}));
  tracks = {track(1, 100, 100, 1, 3), track(2, 100, 100, 1, 3)};
  tracker::finalizeTracks(tracks, 1.0, true, 32, nullptr, 2, parameters.tracker, work);
  EXPECT_EQ(idsOf(tracks), (std::vector<int>{1, 2}));
}

TEST(TrackCulling, ClosestPairsAreSettledFirst) {
  // 2 and 3 are closest: 3 (younger) goes; 1 and 2 are then still
  // duplicates, and 2 (younger) goes. Had 1-2 been settled first, 2 would
  // have gone and 3, more than 8 pixels from 1, would have stayed.
  std::vector<Feature> tracks = {track(1, 100, 100, 1, 9), track(2, 106, 100, 1, 5),
                                 track(3, 108.5f, 100, 1, 4)};
  odometry::Parameters parameters;
  tracker::CullWork work;
  tracker::finalizeTracks(tracks, 1.0, false, 32, nullptr, 2, parameters.tracker, work);
  EXPECT_EQ(idsOf(tracks), (std::vector<int>{1}));
}

TEST(TrackCulling, YoungestMonoTracksBeyondTheirShareAreCulled) {
  odometry::Parameters parameters;  // 200 tracks, a quarter of them mono: 50
  tracker::CullWork work;
  const auto make = [](int count, int ageModulus) {
    std::vector<Feature> tracks;
    for (int i = 0; i < count; ++i) {
      tracks.push_back(track(i, 20.0f * (i % 30), 20.0f * (i / 30) + 20.0f, 0,
                             static_cast<uint64_t>(i % ageModulus + 1)));
    }
    // Stereo tracks do not count toward the mono share.
    for (int i = 0; i < 20; ++i) tracks.push_back(track(100 + i, 20.0f * i, 300.0f, 1, 1));
    return tracks;
  };

  // Ages 1, 2, ..., 6 repeating: the ten tracks of age 1 go.
  std::vector<Feature> tracks = make(60, 6);
  tracker::finalizeTracks(tracks, 1.0, false, 0, nullptr, 3, parameters.tracker, work);
  ASSERT_EQ(tracks.size(), 70u);
  for (const Feature &t : tracks) {
    if (t.id < 100) {
      EXPECT_NE(t.id % 6, 0) << t.id;
    }
  }

  // Ages 1, 2, 3 repeating: twenty of age 1, of which the first ten go.
  tracks = make(60, 3);
  tracker::finalizeTracks(tracks, 1.0, false, 0, nullptr, 3, parameters.tracker, work);
  ASSERT_EQ(tracks.size(), 70u);
  for (const Feature &t : tracks) {
    if (t.id < 30) {
      EXPECT_NE(t.id % 3, 0) << t.id;
    }
  }

  // One camera, or mono tracks not kept: no mono culling.
  tracks = make(60, 6);
  tracker::finalizeTracks(tracks, 1.0, false, 0, nullptr, 1, parameters.tracker, work);
  EXPECT_EQ(tracks.size(), 80u);
  parameters.tracker.keepMonoTracks = false;
  tracks = make(60, 6);
  tracker::finalizeTracks(tracks, 1.0, false, 0, nullptr, 3, parameters.tracker, work);
  EXPECT_EQ(tracks.size(), 80u);
}

TEST(TrackCulling, LostTracksEndInTheStatisticsCulledOnesLeaveQuietly) {
  odometry::Parameters parameters;
  tracker::CullWork work;
  const auto statistics = tracker::TrackStatistics::create(640, 480);
  std::vector<Feature> tracks = {track(1, 100, 100, 1, 3), track(2, 104, 100, 1, 3),
                                 track(3, 300, 300, 1, 3), track(4, 500, 300, 1, 3)};
  for (const Feature &t : tracks) statistics->trackStarted(0.0, t);
  // Track 3 is lost 16 pixels from where it started; track 4 is masked.
  tracks[2].status = {3, 0};
  tracks[2].point[0].x += 16.0f;
  tracks[3].status = {9, 9};
  tracker::finalizeTracks(tracks, 2.0, false, 32, statistics.get(), 2, parameters.tracker, work);
  EXPECT_EQ(idsOf(tracks), (std::vector<int>{1}));
  // Ended: 3 and 4; culled (2) is forgotten, 1 stays open.
  EXPECT_EQ(statistics->endedTrackCount(), 2u);
  EXPECT_EQ(statistics->openTrackCount(), 1u);
  EXPECT_DOUBLE_EQ(statistics->snapshot(2.0)->totalByEnd.sum(), 4.0);
}

TEST(TrackCulling, TrackingAreaBorderBand) {
  tracker_test::TestFrame frame(tracker_test::makePinhole(), Eigen::Matrix4d::Identity());
  const std::vector<const tracker::Frame *> frames = {&frame.frame(), &frame.frame()};
  odometry::Parameters parameters;
  parameters.tracker.trackingCropFraction = 0.9;  // bands of 32 and 24 pixels on 640 x 480
  struct Case {
    float x, y;
    bool inside;
  };
  const Case cases[] = {{31.9f, 240, false}, {32, 240, true},     {607.9f, 240, true},
                        {608, 240, false},   {320, 23.9f, false}, {320, 24, true},
                        {320, 455.9f, true}, {320, 456, false}};
  for (const Case &c : cases) {
    // In the first observation, and in the second of a stereo track.
    for (int observation = 0; observation < 2; ++observation) {
      Feature f;
      f.cameraIndex = {0, 1};
      f.status = {1, 1};
      f.point = {{{320, 240}, {320, 240}}};
      f.point[observation] = {c.x, c.y};
      std::vector<Feature> list = {f};
      tracker::checkTrackArea(frames, list, parameters.tracker);
      const int expected = c.inside ? 1 : 6;
      EXPECT_EQ(list[0].status[0], expected) << c.x << "," << c.y << " #" << observation;
      EXPECT_EQ(list[0].status[1], expected) << c.x << "," << c.y << " #" << observation;
    }
  }
  // An observation that is not valid is not looked at.
  Feature f;
  f.cameraIndex = {0, 1};
  f.status = {1, 3};
  f.point = {{{320, 240}, {0, 0}}};
  std::vector<Feature> list = {f};
  tracker::checkTrackArea(frames, list, parameters.tracker);
  EXPECT_EQ(list[0].status[0], 1);
  EXPECT_EQ(list[0].status[1], 3);
}

}  // namespace
}  // namespace track_culling_test
