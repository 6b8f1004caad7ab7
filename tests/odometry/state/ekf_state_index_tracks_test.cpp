// Track queries, frame selection, scores and rolling-shutter velocities of
// the EKF state index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "odometry/state/ekf_state_index.hpp"
#include "odometry/visual/frame_visualization.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace {

using odometry::EKFStateIndex;
using FramePair = EKFStateIndex::FramePair;
using odometry::FrameVisualization;
using quorvex_test::errorOf;

// storeWith and RollingShutter file their observations under this id, so a query for 99 asks for a
// track that no entry holds.
constexpr int kTrack = 5;

// What a track looks like in one entry; an absent entry has no observation.
struct Seen {
  bool present = true;
  bool used = false;
  int camera0 = 0;
  // The value -1 stands for no second view. Tests set it to 1 to turn the observation into a
  // stereo one.
  int camera1 = -1;
  Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
};

// Entries 0 ... n - 1 (newest first, entry i at time -i / 10) holding the
// track as described.
EKFStateIndex storeWith(const odometry::Parameters &parameters, const std::vector<Seen> &seen) {
  EKFStateIndex store(parameters);
  // Frames go in oldest first, so the last one added, k = 0, ends up as entry 0 with the newest
  // time. The decrement sits inside the condition because k is unsigned and could not count below
  // zero; an empty list adds no frame.
  for (size_t k = seen.size(); k-- > 0;) store.addFrame(int(k), -0.1 * k, -0.1 * k);
  for (size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i].present) continue;
    EKFStateIndex::TrackObservation o;
    o.cameraIndex = {seen[i].camera0, seen[i].camera1};
    o.used = seen[i].used;
    o.views[0].pixel = seen[i].pixel;
    // The values encode their origin: view 0 of entry i holds (i, 10 + i) and view 1 holds (100 +
    // i, 110 + i). An expected value such as (101, 111) can therefore only come from view 1 of
    // entry 1.
    o.views[0].normalized = Eigen::Vector2d(i, 10 + i);
    o.views[1].normalized = Eigen::Vector2d(100 + i, 110 + i);
    o.views[0].velocity = Eigen::Vector2d(i, -double(i));
    o.views[1].velocity = Eigen::Vector2d(2.0 * i, 0);
    store.frame(i).observations[kTrack] = o;
  }
  return store;
}

// Turns the pairs into standard ones, which compare and print directly in the expectations,
// keeping their order.
std::vector<std::pair<int, int64_t>> listed(const std::vector<FramePair> &pairs) {
  std::vector<std::pair<int, int64_t>> out;
  for (const FramePair &pair : pairs) out.emplace_back(pair.frameIndex, pair.camera);
  return out;
}

using Listing = std::vector<std::pair<int, int64_t>>;

TEST(EkfStateIndexTracks, FrameQueries) {
  odometry::Parameters parameters;
  {
    EKFStateIndex empty(parameters);
    // With no entries both index queries still answer 0, so a caller cannot read 0 as proof that
    // the track exists. Only the inverse value query throws.
    EXPECT_EQ(empty.lastFrameWithTrack(kTrack), 0u);
    EXPECT_EQ(empty.oldestFrameOfTrack(kTrack), 0u);
    EXPECT_THROW(empty.inverseValueOfTrack(kTrack), std::out_of_range);
    Eigen::Vector2f pixel(-1, -1);
    size_t index = 9;
    int camera = 9;
    EXPECT_FALSE(empty.recentPixelOfTrack(kTrack, pixel, index, camera));
  }
  Seen absent;
  absent.present = false;
  EKFStateIndex store = storeWith(parameters, {absent, {}, {}, absent});
  EXPECT_EQ(store.lastFrameWithTrack(kTrack), 2u);
  EXPECT_EQ(store.oldestFrameOfTrack(kTrack), 2u);
  // For an unknown track the two queries differ: this one falls back to 0, which is also a valid
  // entry index, while the oldest-frame query returns the number of entries, here 4, which is past
  // the end.
  EXPECT_EQ(store.lastFrameWithTrack(99), 0u);
  EXPECT_EQ(store.oldestFrameOfTrack(99), 4u);
}

TEST(EkfStateIndexTracks, StereoPointQueries) {
  odometry::Parameters parameters;
  Seen absent;
  absent.present = false;
  // Entries 1, 2 and 4 hold the track; entry 3 is the gap that the ranged scans below run into.
  EKFStateIndex store = storeWith(parameters, {absent, {}, {}, absent, {}});
  store.frame(1).observations[kTrack].stereoPoint = Eigen::Vector3d(0.1, 0.2, 0);
  store.frame(2).observations[kTrack].stereoPoint = Eigen::Vector3d(0.1, 0.2, 0.5);
  store.frame(2).observations[kTrack].cameraIndex[0] = 1;
  store.frame(4).observations[kTrack].stereoPoint = Eigen::Vector3d(0.3, 0.3, 0.25);

  // Entry 0 lacks the track, entry 1's inverse depth is 0: entry 2 answers.
  EXPECT_EQ(store.inverseValueOfTrack(kTrack), -1.0f);
  size_t index = 0;
  int camera = -1;
  Eigen::Vector3d point;
  // The third component is an inverse depth, so (0.1, 0.2, 0.5) gives depth 1 / 0.5 = 2 and the
  // point (0.1 * 2, 0.2 * 2, 2) = (0.2, 0.4, 2). The camera is the first camera index of the
  // answering entry, set to 1 above.
  ASSERT_TRUE(store.stereoPointOfTrack(kTrack, index, camera, point));
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(camera, 1);
  EXPECT_TRUE(point.isApprox(Eigen::Vector3d(0.2, 0.4, 2.0)));
  // From entry 3 on, the gap ends the scan before entry 4.
  EXPECT_FALSE(store.stereoPointOfTrack(kTrack, index, camera, point, 3));
  // A failed scan still writes the index: it is the entry where the scan stopped, 3 at the gap
  // here and the end bound 2 in the range check below. The missing track in entry 0 did not stop
  // the first scan.
  EXPECT_EQ(index, 3u);
  EXPECT_TRUE(store.stereoPointOfTrack(kTrack, index, camera, point, 4));
  // Scanning entries [0, 2) only.
  EXPECT_FALSE(store.stereoPointOfTrack(kTrack, index, camera, point, 0, 2));
  EXPECT_EQ(index, 2u);

  // Indexing creates the observation that entry 0 lacked. The inverse value query then returns 1 /
  // 0.5 = 2 instead of the -1 it gave while the newest entry had no observation.
  store.frame(0).observations[kTrack].stereoPoint = Eigen::Vector3d(0, 0, 0.5);
  EXPECT_EQ(store.inverseValueOfTrack(kTrack), 2.0f);
}

TEST(EkfStateIndexTracks, RecentPixelAndEndpoints) {
  odometry::Parameters parameters;
  Seen absent;
  absent.present = false;
  Seen one;
  one.pixel = Eigen::Vector2d(3.5, 4.5);
  one.camera0 = 1;
  EKFStateIndex store = storeWith(parameters, {absent, one, {}, {}, absent});
  Eigen::Vector2f pixel(-1, -1);
  size_t index = 9;
  int camera = -1;
  // Entry 0 lacks the track, so the pixel, index and camera all come from entry 1.
  ASSERT_TRUE(store.recentPixelOfTrack(kTrack, pixel, index, camera));
  EXPECT_EQ(pixel, Eigen::Vector2f(3.5f, 4.5f));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(camera, 1);

  EKFStateIndex older = storeWith(parameters, {absent, absent, {}});
  // Here the two newest entries lack the track. One missing entry is bridged, but entry 2 is too
  // old to count as recent.
  EXPECT_FALSE(older.recentPixelOfTrack(kTrack, pixel, index, camera));

  size_t first = 0, last = 0;
  Eigen::Vector2d firstNormalized, lastNormalized;
  ASSERT_TRUE(store.trackEndpoints(kTrack, first, last, camera, firstNormalized, lastNormalized));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(last, 3u);
  // Camera 1 belongs to entry 1, the newer end; entry 3 has camera 0. The normalized points (1,
  // 11) and (3, 13) likewise name entries 1 and 3.
  EXPECT_EQ(camera, 1);
  EXPECT_EQ(firstNormalized, Eigen::Vector2d(1, 11));
  EXPECT_EQ(lastNormalized, Eigen::Vector2d(3, 13));
  // One entry holding the track: first == last.
  EXPECT_FALSE(older.trackEndpoints(kTrack, first, last, camera, firstNormalized, lastNormalized));
  EXPECT_FALSE(store.trackEndpoints(99, first, last, camera, firstNormalized, lastNormalized));
  // The inner braces make one default Seen, so this store has a single entry, and that entry holds
  // the track.
  EKFStateIndex single = storeWith(parameters, {{}});
  EXPECT_FALSE(single.trackEndpoints(kTrack, first, last, camera, firstNormalized, lastNormalized));
}

TEST(EkfStateIndexTracks, CollectTrackFramesByMode) {
  odometry::Parameters parameters;
  Seen used;
  used.used = true;
  Seen absent;
  absent.present = false;
  Seen stereo;
  stereo.camera1 = 1;
  Seen usedStereo = stereo;
  usedStereo.used = true;
  struct Case {
    const char *name;
    std::vector<Seen> seen;
    int mode;
    bool stereo;
    bool perView;
    // In these cases the result tells the kind of listing: 1 when second views follow for all
    // listed entries, 2 when only first views are listed, and 0 for the per-view listing. One mono
    // observation is enough to turn a 1 into a 2.
    int result;
    // In the plain cases this is the number of entries listed, so three stereo entries give 3
    // although six pairs are listed. In the per-view case it is the number of second views:
    // entries 0 and 2 are stereo, giving 2 beside five pairs.
    size_t count;
    Listing pairs;
  };
  const Case cases[] = {
      {"mode 0: unused plus the oldest",
       {{}, used, used, absent, used},
       0,
       false,
       false,
       2,
       2,
       {{0, 0}, {4, 0}}},
      {"mode 1: all",
       {{}, used, used, absent, used},
       1,
       false,
       false,
       2,
       4,
       {{0, 0}, {1, 0}, {2, 0}, {4, 0}}},
      {"stereo: first views, then second views",
       {stereo, usedStereo, stereo},
       1,
       true,
       false,
       1,
       3,
       {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
      {"stereo with a mono observation",
       {stereo, {}, stereo},
       1,
       true,
       false,
       2,
       3,
       {{0, 0}, {1, 0}, {2, 0}}},
      {"per-view listing",
       {stereo, {}, stereo},
       1,
       true,
       true,
       0,
       2,
       {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}}},
      {"per-view listing needs stereo",
       {stereo, {}, stereo},
       1,
       false,
       true,
       2,
       3,
       {{0, 0}, {1, 0}, {2, 0}}},
      {"per-view listing of nothing", {used}, 2, true, true, 0, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The parameters object is shared by all cases, so the switch is written for each one, before
    // its store is built.
    parameters.tracker.treatMonoTracksAsStereo = c.perView;
    EKFStateIndex store = storeWith(parameters, c.seen);
    std::mt19937 rng(0);
    // The outputs start with junk, so a call that appended to the list or left the count alone
    // would fail the comparison.
    std::vector<FramePair> pairs = {{7, 7}};
    size_t count = 99;
    EXPECT_EQ(store.collectTrackFrames(kTrack, pairs, c.mode, rng, c.stereo, count), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(listed(pairs), c.pairs);
  }
}

TEST(EkfStateIndexTracks, CollectTrackFramesSamplesUnusedObservations) {
  odometry::Parameters parameters;
  EKFStateIndex store = storeWith(parameters, {{}, {}, {}, {}});
  std::vector<FramePair> pairs;
  size_t count = 0;
  std::mt19937 rng(0);
  // Draws 2357136044 % 4 = 0, 2546248239 % 3 = 0 (entry 3 moved there),
  // 3071714933 % 2 = 1.
  EXPECT_EQ(store.collectTrackFrames(kTrack, pairs, 2, rng, false, count), 2);
  // The draws run over candidates {0, 1, 2, 3}. Slot 0 gives entry 0 and leaves {3, 1, 2}; slot 0
  // gives entry 3 and leaves {2, 1}; slot 1 gives entry 1. The result is sorted afterwards, hence
  // 0, 1, 3. The expectation depends on taking the raw generator output modulo the remaining
  // count; another way of drawing would pick other entries.
  EXPECT_EQ(listed(pairs), (Listing{{0, 0}, {1, 0}, {3, 0}}));
  EXPECT_EQ(count, 3u);

  // The current frame's observation was used, so it is no candidate; it
  // replaces the first draw.
  Seen used;
  used.used = true;
  EKFStateIndex later = storeWith(parameters, {used, {}, {}, {}, {}});
  // Which two older entries are drawn depends on the seed, so only what holds for the tried seeds
  // is checked: three pairs, entry 0 in front, and the rest in ascending order.
  for (unsigned seed = 0; seed < 5; ++seed) {
    std::mt19937 draws(seed);
    later.collectTrackFrames(kTrack, pairs, 2, draws, false, count);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].frameIndex, 0);
    EXPECT_LT(pairs[1].frameIndex, pairs[2].frameIndex);
  }

  // All used: nothing to list.
  EKFStateIndex spent = storeWith(parameters, {used, used});
  // Without the per-view listing an empty selection throws, whereas the per-view case in the table
  // above returns 0 with an empty list. A track that no entry holds throws in mode 1 as well.
  EXPECT_THROW(spent.collectTrackFrames(kTrack, pairs, 2, rng, false, count), std::out_of_range);
  EXPECT_THROW(spent.collectTrackFrames(99, pairs, 1, rng, false, count), std::out_of_range);
  // An unknown mode is an internal error, with the outputs cleared.
  pairs = {{1, 1}};
  EXPECT_THAT(errorOf([&] { spent.collectTrackFrames(kTrack, pairs, 3, rng, false, count); }),
              testing::StartsWith("Quorvex error: x:"));
  EXPECT_TRUE(pairs.empty());
}

TEST(EkfStateIndexTracks, MarkTrackUsedAndScore) {
  odometry::Parameters parameters;
  Seen absent;
  absent.present = false;
  auto at = [](double x, double y, int camera = 0) {
    Seen s;
    s.pixel = Eigen::Vector2d(x, y);
    s.camera0 = camera;
    return s;
  };
  // Pixel steps: 0 -> 1: |1| + |2|, 1 -> 3 (across the gap): |3| + |1|,
  // 3 -> 4: camera change, nothing.
  const std::vector<Seen> seen = {at(0, 0), at(1, 2), absent, at(4, 3), at(9, 9, 1)};
  {
    EKFStateIndex store = storeWith(parameters, seen);
    // The score sums the absolute pixel steps in x and y between neighbouring observations: 3 + 4
    // = 7. With nothing marked as used, methods 0 and 1 agree.
    EXPECT_FLOAT_EQ(store.trackScore(kTrack, 1, 1), 7);
    EXPECT_FLOAT_EQ(store.trackScore(kTrack, 1, 0), 7);
    // Method 2 ignores the pixels and starts from the number of unused observations, here the 4 in
    // entries 0, 1, 3 and 4.
    EXPECT_FLOAT_EQ(store.trackScore(kTrack, 1, 2), 3);  // round(4 * 0.75)
    EXPECT_THAT(errorOf([&] { store.trackScore(kTrack, 1, 3); }),
                testing::StartsWith("Quorvex error: x:"));

    // Mode 2 marks just the listed entries. Entry 5 lies past the five stored ones and throws,
    // while entry 2 exists without the track and is skipped quietly.
    store.markTrackUsed(kTrack, {{1, 0}, {3, 0}}, 2);
    EXPECT_TRUE(store.frame(1).observations.at(kTrack).used);
    EXPECT_FALSE(store.frame(0).observations.at(kTrack).used);
    EXPECT_THROW(store.markTrackUsed(kTrack, {{5, 0}}, 2), std::out_of_range);
    store.markTrackUsed(kTrack, {{2, 0}}, 2);  // entry 2 lacks the track
    // Method 0 counts unused observations and the oldest one: steps 1 -> 3
    // and 0 -> 1 end in used observations.
    EXPECT_FLOAT_EQ(store.trackScore(kTrack, 1, 0), 0);
    // Entries 0 and 4 are still unused, so 2 * 0.75 = 1.5 rounds up to 2.
    EXPECT_FLOAT_EQ(store.trackScore(kTrack, 1, 2), 2);  // round(2 * 0.75)
    // Mode 1 leaves entry 0 unmarked, whereas mode 0 below marks the track in all entries that
    // hold it; neither needs a list of pairs.
    store.markTrackUsed(kTrack, {}, 1);
    EXPECT_FALSE(store.frame(0).observations.at(kTrack).used);
    store.markTrackUsed(kTrack, {}, 0);
    for (size_t i : {0, 1, 3, 4}) EXPECT_TRUE(store.frame(i).observations.at(kTrack).used);
    EXPECT_FLOAT_EQ(store.trackScore(kTrack, 1, 2), 0);
  }
  {
    // Per-view listing: single-view observations weigh `weight`, and the
    // oldest used observation is no longer counted in method 0.
    parameters.tracker.treatMonoTracksAsStereo = true;
    std::vector<Seen> mixed = seen;
    // Only entry 0 becomes stereo. The step from entry 0 to entry 1 is still weighted, because its
    // older end has a single view, so the total is 0.5 * 3 + 0.5 * 4 = 3.5.
    mixed[0].camera1 = 1;
    EKFStateIndex store = storeWith(parameters, mixed);
    EXPECT_FLOAT_EQ(store.trackScore(kTrack, 0.5f, 1), 0.5f * 3 + 0.5f * 4);
    store.markTrackUsed(kTrack, {}, 0);
    EXPECT_FLOAT_EQ(store.trackScore(kTrack, 1, 0), 0);
  }
}

TEST(EkfStateIndexTracks, CollectObservationsAndFillTrackRecords) {
  odometry::Parameters parameters;
  Seen stereo;
  stereo.camera1 = 1;
  EKFStateIndex store = storeWith(parameters, {stereo, stereo});
  // The stale element (9, 9) has to disappear: three pairs must give exactly three points.
  std::vector<Eigen::Vector2d> normalized = {Eigen::Vector2d(9, 9)}, velocities;
  Eigen::VectorXd stacked;
  store.collectObservations(kTrack, {{0, 0}, {1, 0}, {1, 1}}, normalized, velocities, stacked);
  ASSERT_EQ(normalized.size(), 3u);
  EXPECT_EQ(normalized[2], Eigen::Vector2d(101, 111));
  EXPECT_EQ(velocities[1], Eigen::Vector2d(1, -1));
  EXPECT_EQ(velocities[2], Eigen::Vector2d(2, 0));
  // Two rows per pair, x then y, in the order of the requested pairs: 3 * 2 = 6.
  Eigen::VectorXd expected(6);
  expected << 0, 10, 1, 11, 101, 111;
  EXPECT_EQ(stacked, expected);
  EXPECT_THROW(store.collectObservations(kTrack, {{2, 0}}, normalized, velocities, stacked),
               std::out_of_range);

  // Only entry 1 gets a valid stereo result. The constants 4 and 5 differ so that a mix-up of
  // Jacobian and covariance would show.
  auto &valid = store.frame(1).observations[kTrack];
  valid.stereoValid = true;
  valid.stereoPoint = Eigen::Vector3d(1, 2, 3);
  valid.stereoJacobian.setConstant(4);
  valid.stereoCovariance.setConstant(5);
  // The caller sizes the records. Pairs fill them by position, so one pair fits into two records,
  // while three pairs throw in the last check.
  std::vector<odometry::TrailCameraPose> records(2);
  EXPECT_FALSE(store.fillTrackRecords(kTrack, {{0, 0}, {1, 0}}, records));
  EXPECT_FALSE(records[0].hasStereo);
  EXPECT_TRUE(records[1].hasStereo);
  EXPECT_EQ(records[1].stereoPoint, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(records[1].stereoJacobian(2, 3), 4);
  EXPECT_EQ(records[1].stereoCovariance(1, 2), 5);
  EXPECT_TRUE(store.fillTrackRecords(kTrack, {{1, 1}}, records));
  EXPECT_THROW(store.fillTrackRecords(kTrack, {{1, 0}, {1, 1}, {1, 0}}, records),
               std::out_of_range);
}

TEST(EkfStateIndexTracks, CollectTrackTrails) {
  odometry::Parameters parameters;
  Seen absent;
  absent.present = false;
  Seen a;
  a.pixel = Eigen::Vector2d(1, 1);
  Seen b;
  b.pixel = Eigen::Vector2d(2, 2);
  EKFStateIndex store = storeWith(parameters, {a, absent, b});
  // Track 8 exists only in entry 1, with a default observation, so it is absent from the newest
  // entry and its trail shows the default pixel (-1, -1).
  store.frame(1).observations[8] = EKFStateIndex::TrackObservation();
  // The entry for track 42 is stale and must be gone after the call, which leaves tracks 5 and 8.
  std::map<int32_t, odometry::TrackTrail> trails = {{42, {}}};
  store.collectTrackTrails(trails);
  // The size has to be checked before the lookups below, since indexing a map inserts a missing
  // key.
  ASSERT_EQ(trails.size(), 2u);
  EXPECT_TRUE(trails[kTrack].inNewest);
  // The pixels run from newest to oldest, and entry 1, which lacks the track, leaves no
  // placeholder.
  EXPECT_THAT(trails[kTrack].pixels,
              testing::ElementsAre(Eigen::Vector2d(1, 1), Eigen::Vector2d(2, 2)));
  EXPECT_FALSE(trails[8].inNewest);
  EXPECT_THAT(trails[8].pixels, testing::ElementsAre(Eigen::Vector2d(-1, -1)));
}

// Entries at times 1.0, 0.9, 0.8 (newest first) whose track moves along x.
struct RollingShutter {
  odometry::Parameters parameters;
  // Declared after the parameters because it is built from them. The constructor body sets the
  // correction switch only after this store exists, so the tests with the switch on and off rely
  // on the store reading the live object, not a snapshot.
  EKFStateIndex store{parameters};

  explicit RollingShutter(int entries, bool correction = true) {
    parameters.odometry.rollingShutterCorrection = correction;
    for (int k = entries - 1; k >= 0; --k) store.addFrame(k, 1.0 - 0.1 * k, 0);
    for (int i = 0; i < entries; ++i) {
      EKFStateIndex::TrackObservation o;
      o.cameraIndex = {0, 1};
      for (int v = 0; v < 2; ++v) {
        // Raw x is 1.0, 0.8 and 0.4 for entries 0, 1 and 2. The uneven steps make a backward
        // difference distinguishable from a central one; y is the view number and never moves.
        o.views[v].rawNormalized = Eigen::Vector2d(1.0 - 0.1 * i * (i + 1), v);
        o.views[v].normalized = o.views[v].rawNormalized;
        // The correction is proportional to the row fraction minus 0.5, so this default cancels it
        // until a test sets other fractions.
        o.views[v].rowFraction = 0.5;
      }
      store.frame(size_t(i)).observations[kTrack] = o;
    }
  }
  EKFStateIndex::View &view(size_t i, int v) {
    return store.frame(i).observations[kTrack].views[size_t(v)];
  }
};

TEST(EkfStateIndexTracks, ImageVelocities) {
  {
    // Two frames: both entries get the backward difference.
    RollingShutter rs(2);
    // Entry 0 gets (1.0 - 0.8) / 0.1 = 2. Entry 1 has no older neighbour and takes over the same
    // velocity.
    rs.store.computeRollingShutterVelocities(kTrack, 0.02, nullptr);
    EXPECT_TRUE(rs.view(0, 0).velocity.isApprox(Eigen::Vector2d(2, 0)));
    EXPECT_EQ(rs.view(1, 0).velocity, rs.view(0, 0).velocity);
    // Row fraction 0.5: the middle of the readout, nothing moves.
    EXPECT_EQ(rs.view(0, 0).normalized, rs.view(0, 0).rawNormalized);
  }
  {
    // Three frames: entry 1 gets the central difference over entries 0 and 2.
    RollingShutter rs(3);
    FrameVisualization debug;
    rs.store.computeRollingShutterVelocities(kTrack, 0.02, &debug);
    EXPECT_TRUE(rs.view(0, 0).velocity.isApprox(Eigen::Vector2d(2, 0)));
    // (1.0 - 0.4) / (1.0 - 0.8) = 3, where a backward difference would give 4.
    EXPECT_TRUE(rs.view(1, 0).velocity.isApprox(Eigen::Vector2d(3, 0)));
    EXPECT_TRUE(rs.view(1, 1).velocity.isApprox(Eigen::Vector2d(3, 0)));
    // One debug point is recorded for the call, not one per entry or view. Its checked elements
    // match the x position and x velocity of entry 0.
    ASSERT_EQ(debug.rollingShutterPoints.size(), 1u);
    EXPECT_EQ(debug.rollingShutterPoints[0][0], 1.0);
    EXPECT_NEAR(debug.rollingShutterPoints[0][4], 2.0, 1e-12);
  }
}

TEST(EkfStateIndexTracks, RollingShutterCorrection) {
  struct Case {
    const char *name;
    double readout;
    bool correction;
    double rowFraction0, rowFraction1;
    // Expected entry-0 view-0 velocity x and normalised x.
    double velocity, normalized;
  };
  // Raw x: entry 0 at 1.0, entry 1 at 0.8; entry times 1.0 and 0.9.
  const Case cases[] = {
      // dt = 0.1 + (0.8 - 0.3) * 0.1 = 0.15; v = 0.2 / 0.15.
      {"corrected", 0.1, true, 0.8, 0.3, 0.2 / 0.15, 1.0 - 0.3 * 0.1 * (0.2 / 0.15)},
      {"no readout time", 0.0, true, 0.8, 0.3, 2.0, 1.0},
      {"correction off", 0.1, false, 0.8, 0.3, 2.0, 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RollingShutter rs(2, c.correction);
    // Both views get the same fractions, because a time difference that is not positive in either
    // view would stop the correction for both.
    for (int v = 0; v < 2; ++v) {
      rs.view(0, v).rowFraction = c.rowFraction0;
      rs.view(1, v).rowFraction = c.rowFraction1;
    }
    rs.store.computeRollingShutterVelocities(kTrack, c.readout, nullptr);
    EXPECT_NEAR(rs.view(0, 0).velocity.x(), c.velocity, 1e-12);
    // For the corrected case the shift is (0.8 - 0.5) * 0.1 * 1.3333 = 0.04, so x moves from 1.0
    // to 0.96.
    EXPECT_NEAR(rs.view(0, 0).normalized.x(), c.normalized, 1e-12);
    // Entry 1 is corrected with its own row fraction (0.3 - 0.5 < 0).
    const double shift = c.correction && c.readout > 0 ? (0.3 - 0.5) * c.readout * c.velocity : 0;
    // The shift is negative here, so x grows: 0.8 + 0.2 * 0.1 * 1.3333 is about 0.8267. Entry 1
    // uses the velocity of entry 0, as there are only two frames.
    EXPECT_NEAR(rs.view(1, 0).normalized.x(), 0.8 - shift, 1e-12);
  }
}

TEST(EkfStateIndexTracks, RollingShutterStopsOnTimeOrderAndNonPositiveDifferences) {
  {
    // View 1's corrected difference is negative: view 0 keeps its velocity,
    // nothing is corrected.
    RollingShutter rs(2);
    // View 1's difference becomes 0.1 + (0 - 1) * 0.5 = -0.4, while view 0 keeps 0.1 and yields
    // velocity 2.
    rs.view(0, 1).rowFraction = 0;
    rs.view(1, 1).rowFraction = 1;
    // A marker value: had the correction run for view 0, it would have overwritten this with a
    // point derived from the raw one.
    rs.view(0, 0).normalized = Eigen::Vector2d(7, 7);
    rs.store.computeRollingShutterVelocities(kTrack, 0.5, nullptr);
    EXPECT_TRUE(rs.view(0, 0).velocity.isApprox(Eigen::Vector2d(2, 0)));
    EXPECT_EQ(rs.view(0, 1).velocity, Eigen::Vector2d::Zero());
    EXPECT_EQ(rs.view(0, 0).normalized, Eigen::Vector2d(7, 7));
  }
  {
    // A corrected difference of exactly 0 fails too: no infinite velocity.
    RollingShutter rs(2);
    rs.store.frame(0).time = 1.0;
    // The times differ by 0.25, and 0.25 + (0 - 0.5) * 0.5 is exactly 0. These values are exact in
    // binary, so no rounding error can turn the zero into a tiny positive number.
    rs.store.frame(1).time = 0.75;
    for (int v = 0; v < 2; ++v) {
      rs.view(0, v).rowFraction = 0;
      rs.view(1, v).rowFraction = 0.5;
    }
    rs.store.computeRollingShutterVelocities(kTrack, 0.5, nullptr);
    EXPECT_EQ(rs.view(0, 0).velocity, Eigen::Vector2d::Zero());
    EXPECT_EQ(rs.view(0, 0).normalized, rs.view(0, 0).rawNormalized);
  }
  {
    // Entry 1 not older than entry 0, a missing track, one entry: nothing.
    RollingShutter rs(2);
    // Equal times already count as wrong order, since the difference would be zero.
    rs.store.frame(1).time = rs.store.frame(0).time;
    rs.store.computeRollingShutterVelocities(kTrack, 0.1, nullptr);
    EXPECT_EQ(rs.view(0, 0).velocity, Eigen::Vector2d::Zero());
    rs.store.computeRollingShutterVelocities(99, 0.1, nullptr);
    RollingShutter one(1);
    one.store.computeRollingShutterVelocities(kTrack, 0.1, nullptr);
    EXPECT_EQ(one.view(0, 0).velocity, Eigen::Vector2d::Zero());
  }
  {
    // Entry 2 not older than entry 0: entry 0 is written, entry 1 is not.
    RollingShutter rs(3);
    // The central difference for entry 1 would span 1.0 - 2.0 = -1 seconds. Entry 0 needs only
    // entry 1 and is finished before that check.
    rs.store.frame(2).time = 2.0;
    rs.store.computeRollingShutterVelocities(kTrack, 0.1, nullptr);
    EXPECT_TRUE(rs.view(0, 0).velocity.isApprox(Eigen::Vector2d(2, 0)));
    EXPECT_EQ(rs.view(1, 0).velocity, Eigen::Vector2d::Zero());
  }
}

}  // namespace
