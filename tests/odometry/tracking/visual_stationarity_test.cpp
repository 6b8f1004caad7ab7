// Visual stillness from the viewing rays of the tracks against a reference
// frame set, and the track-id ray map under it. Pinhole cameras of focal
// length 400: near the image centre one pixel turns a ray by about 0.14
// degrees, so shifts of 0.3 pixels are still and of 10 pixels moving.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "odometry/tracking/track_ray_map.hpp"
#include "odometry/tracking/visual_stationarity.hpp"
#include "parameters/parameters.hpp"
#include "tracker/test_frames.hpp"

namespace {

using odometry::TrackRayMap;
using odometry::VisualStationarity;
using tracker::Feature;

// `count` tracks of one camera near the image centre, ids from `firstId`,
// all shifted right by `dx` pixels.
std::vector<Feature> tracks(int count, float dx, int camera = 0, int firstId = 1,
                            int status = tracker::STATUS_TRACKED) {
  std::vector<Feature> out;
  for (int k = 0; k < count; ++k) {
    Feature f;
    f.id = firstId + k;
    f.cameraIndex = {camera, -1};
    f.status = {status, 0};
    f.point[0] = {300.0f + static_cast<float>(k % 8) * 5.0f + dx,
                  220.0f + static_cast<float>(k / 8) * 5.0f};
    out.push_back(f);
  }
  return out;
}

std::vector<Feature> operator+(std::vector<Feature> a, const std::vector<Feature> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Cameras {
  tracker_test::TestFrame frame0{tracker_test::makePinhole(), Eigen::Matrix4d::Identity(), 0};
  tracker_test::TestFrame frame1{tracker_test::makePinhole(), Eigen::Matrix4d::Identity(), 1};
  std::vector<const tracker::Frame *> one() const { return {&frame0.frame()}; }
  std::vector<const tracker::Frame *> two() const { return {&frame0.frame(), &frame1.frame()}; }
};

TEST(VisualStationarity, StatusTable) {
  struct Case {
    const char *name;
    std::vector<Feature> reference, current;
    int status;
  };
  const Case cases[] = {
      // 200 x 0.15 is 30.000002 in single precision: 30 matches decide nothing.
      {"30 still", tracks(30, 0), tracks(30, 0.3f), 1},
      {"31 with 28 still", tracks(31, 0), tracks(28, 0.3f) + tracks(3, 10, 0, 29), 0},
      {"31 with 27 still", tracks(31, 0), tracks(27, 0.3f) + tracks(4, 10, 0, 28), 2},
      {"all moving", tracks(40, 0), tracks(40, 10), 2},
      {"nothing matched", tracks(40, 0), tracks(40, 0, 0, 100), 1},
      {"no tracks", tracks(40, 0), {}, 1},
      // Only tracks whose first observation is valid count.
      {"lost tracks", tracks(40, 0), tracks(40, 0, 0, 1, tracker::STATUS_FLOW), 1},
      {"promoted tracks", tracks(40, 0), tracks(40, 0.3f, 0, 1, tracker::STATUS_PROMOTED), 0},
  };
  const odometry::Parameters parameters;
  const Cameras cameras;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VisualStationarity stationarity(parameters);
    const VisualStationarity::Result first = stationarity.update(c.reference, cameras.one(), 0.0);
    EXPECT_EQ(first.status, 1);
    EXPECT_FALSE(first.stationary);
    EXPECT_EQ(stationarity.update(c.current, cameras.one(), 0.05).status, c.status);
  }

  // No tracking frames at all.
  VisualStationarity stationarity(parameters);
  stationarity.update(tracks(40, 0), cameras.one(), 0.0);
  EXPECT_EQ(stationarity.update({}, {}, 0.05).status, 1);
}

TEST(VisualStationarity, SlowMotionAddsUpAgainstTheReference) {
  const odometry::Parameters parameters;  // 0.2 degrees, 0.2 s
  const Cameras cameras;
  VisualStationarity stationarity(parameters);
  struct Step {
    double time;
    float dx;
    int status;
    bool stationary;
  };
  const Step steps[] = {
      {0.0, 0.0f, 1, false},  {0.1, 0.5f, 0, false},
      {0.25, 1.0f, 0, true},  // 0.25 s after the reference
      {0.3, 1.5f, 2, false},  // 1.5 px from the first reference: new reference
      {0.45, 2.0f, 0, false}, {0.55, 2.5f, 0, true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.time);
    const VisualStationarity::Result r =
        stationarity.update(tracks(40, s.dx), cameras.one(), s.time);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.stationary, s.stationary);
  }

  // After a reset the next frame set is undecided and the new reference.
  stationarity.reset();
  VisualStationarity::Result r = stationarity.update(tracks(40, 2.5f), cameras.one(), 0.6);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.stationary);
  r = stationarity.update(tracks(40, 2.5f), cameras.one(), 0.7);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.stationary);
  EXPECT_TRUE(stationarity.update(tracks(40, 2.5f), cameras.one(), 0.85).stationary);
}

TEST(VisualStationarity, AFrameWithoutRaysKeepsItsReference) {
  const odometry::Parameters parameters;
  const Cameras cameras;
  VisualStationarity stationarity(parameters);
  const std::vector<Feature> camera1 = tracks(35, 0, 1, 100);
  EXPECT_EQ(stationarity.update(tracks(20, 0) + camera1, cameras.two(), 0.0).status, 1);
  // Camera 0 moves (too few tracks to decide, so the reference is renewed);
  // camera 1 has only lost tracks, so its old map stays.
  EXPECT_EQ(
      stationarity
          .update(tracks(20, 10) + tracks(35, 0, 1, 100, tracker::STATUS_FLOW), cameras.two(), 0.1)
          .status,
      1);
  // 20 + 35 matches: decided, and still.
  EXPECT_EQ(stationarity.update(tracks(20, 10) + camera1, cameras.two(), 0.2).status, 0);
}

TEST(VisualStationarity, ACameraAppearingWhileStillIsUnmatched) {
  const odometry::Parameters parameters;
  const Cameras cameras;
  VisualStationarity stationarity(parameters);
  stationarity.update(tracks(40, 0), cameras.one(), 0.0);
  EXPECT_EQ(stationarity.update(tracks(40, 0), cameras.one(), 0.1).status, 0);
  // The new camera's 20 tracks have no reference map yet.
  const std::vector<Feature> camera1 = tracks(20, 0, 1, 100);
  EXPECT_EQ(stationarity.update(tracks(40, 0) + camera1, cameras.two(), 0.2).status, 0);
  // Moving: the reference gets both maps; from then on the second camera
  // counts: its 20 moving tracks against 40 still ones make the image move.
  EXPECT_EQ(stationarity.update(tracks(40, 10) + camera1, cameras.two(), 0.3).status, 2);
  EXPECT_EQ(stationarity.update(tracks(40, 10) + tracks(20, 10, 1, 100), cameras.two(), 0.4).status,
            2);
  EXPECT_EQ(stationarity.update(tracks(40, 10) + tracks(20, 10, 1, 100), cameras.two(), 0.5).status,
            0);
}

TEST(VisualStationarity, TrackFramesOutsideTheListAndAbsentFrames) {
  const odometry::Parameters parameters;
  const Cameras cameras;
  VisualStationarity stationarity(parameters);
  EXPECT_THROW(stationarity.update(tracks(3, 0, 2), cameras.two(), 0.0), std::out_of_range);
  EXPECT_THROW(stationarity.update(tracks(3, 0, -1), cameras.two(), 0.0), std::out_of_range);

  // Tracks of an absent frame are left out.
  VisualStationarity other(parameters);
  const std::vector<const tracker::Frame *> partial = {&cameras.frame0.frame(), nullptr};
  other.update(tracks(40, 0) + tracks(40, 0, 1, 100), cameras.two(), 0.0);
  EXPECT_EQ(other.update(tracks(20, 0) + tracks(40, 10, 1, 100), partial, 0.1).status, 1);
}

TEST(TrackRayMap, FindsInsertsAndOverwrites) {
  TrackRayMap map;
  EXPECT_EQ(map.find(3), nullptr);
  std::set<int> ids;
  for (int k = 0; k < 1000; ++k) ids.insert(k * 7919 % 100003 - 500);
  ids.insert(-2147483647 - 1);
  ids.insert(2147483647);
  for (int id : ids) map.insert(id, {static_cast<float>(id), 0.0f, 1.0f});
  EXPECT_EQ(map.size(), ids.size());
  for (int id : ids) {
    const TrackRayMap::Ray *ray = map.find(id);
    ASSERT_NE(ray, nullptr) << id;
    EXPECT_EQ((*ray)[0], static_cast<float>(id));
  }
  EXPECT_EQ(map.find(100000), nullptr);
  // A later insert of an id replaces its ray.
  map.insert(*ids.begin(), {1.0f, 2.0f, 3.0f});
  EXPECT_EQ(map.size(), ids.size());
  EXPECT_EQ((*map.find(*ids.begin()))[2], 3.0f);

  TrackRayMap other;
  other.insert(9, {0, 0, 1});
  map.swap(other);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_NE(map.find(9), nullptr);
  EXPECT_EQ(other.size(), ids.size());
  other.clear();
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(other.find(*ids.begin()), nullptr);
  other.insert(4, {0, 1, 0});
  EXPECT_EQ(other.entries().at(0).id, 4);
}

}  // namespace
