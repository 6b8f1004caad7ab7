// Frames, the trail drop policy, lookups, protection and pruning of the EKF
// state index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "odometry/state/ekf_state_index.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace {

using odometry::EKFStateIndex;
using quorvex_test::errorOf;

// A camera index of -1 means that the observation has no such camera, so the defaults describe a
// track seen by camera 0 alone.
EKFStateIndex::TrackObservation observation(int camera0 = 0, int camera1 = -1) {
  EKFStateIndex::TrackObservation o;
  o.cameraIndex = {camera0, camera1};
  return o;
}

// A store as the session keeps it: the constructor's placeholder, then
// `frames` more frames, each seen with one track before the next arrives.
// Frame f has time f / 10 and trail time f / 10 + 100.
std::vector<int> fillStore(EKFStateIndex &store, int frames) {
  std::vector<int> results;
  // The return value for frame 0 is not recorded, so results[i] belongs to frame i + 1.
  store.addFrame(0, 0, 100);
  for (int f = 1; f <= frames; ++f) {
    // The track goes into the frame that is still current, just before the next one pushes it into
    // the trail. Without it the trail entries would be empty, and an empty entry overrides the
    // drop schedule that most tests look at. The last frame added stays without observations.
    store.current().observations[7] = observation();
    results.push_back(store.addFrame(f, f / 10.0, f / 10.0 + 100));
  }
  return results;
}

// Frame numbers in index order, newest first, since addFrame puts the new frame at index 0.
std::vector<int> frameNumbers(const EKFStateIndex &store) {
  std::vector<int> numbers;
  for (size_t i = 0; i < store.size(); ++i) numbers.push_back(store.frameNumberAt(int(i)));
  return numbers;
}

// The first drop position is length - A - B and has to lie within 1 ... length. With length 20 and
// A = 4, B = 16 gives 0, the newest frame itself, and B = -5 gives 21, past the last entry, while
// B = -2 gives 18 and is accepted.
TEST(EkfStateIndex, RefusesTrailSettingsWhosePositionsDoNotExist) {
  struct Case {
    int length, a, b, slots;
    double fraction;
    const char *error;
  };
  const Case cases[] = {
      {20, 4, 0, 0, 0.75, ""},
      {20, 19, 0, 0, 0.75, ""},  // a = 1: the recent window is entry 1 alone
      {20, 0, 19, 0, 0.75, ""},
      {20, 4, -2, 0, 0.75, ""},
      {20, 20, 0, 0, 0.75, "Quorvex error: Invalid value for trailPoseReplacementA: 20"},
      {20, -1, 0, 0, 0.75, "Quorvex error: Invalid value for trailPoseReplacementA: -1"},
      {20, 4, 16, 0, 0.75, "Quorvex error: Invalid value for trailPoseReplacementB: 16"},
      {20, 4, -5, 0, 0.75, "Quorvex error: Invalid value for trailPoseReplacementB: -5"},
      {0, 0, 0, 0, 0.75, "Quorvex error: Invalid value for cameraTrailLength: 0"},
      {20, 4, 0, -1, 0.75, "Quorvex error: Invalid value for landmarkSlots: -1"},
      {20, 4, 0, 0, 1.5, "Quorvex error: Invalid value for trackFrameSampleFraction: 1.5"},
      {20, 4, 0, 0, NAN, "Quorvex error: Invalid value for trackFrameSampleFraction: nan"},
  };
  for (const Case &c : cases) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = c.length;
    parameters.odometry.trailPoseReplacementA = c.a;
    parameters.odometry.trailPoseReplacementB = c.b;
    parameters.odometry.landmarkSlots = c.slots;
    // The NaN case matters because a plain check for "below 0 or above 1" is false for NaN and
    // would let it through.
    parameters.odometry.trackFrameSampleFraction = c.fraction;
    const std::string error = errorOf([&] { EKFStateIndex store(parameters); });
    EXPECT_EQ(error, c.error) << c.length << " " << c.a << " " << c.b;
    // An empty text marks a valid setting. For the others the exception type is checked too, as
    // the comparison above covers only the message.
    if (*c.error) {
      EXPECT_THROW(EKFStateIndex store(parameters), std::invalid_argument);
    }
  }
}

TEST(EkfStateIndex, AddFrameReturnsTheTrailLengthUntilFullThenTheDroppedIndex) {
  odometry::Parameters parameters;
  EKFStateIndex store(parameters);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_THROW(store.current(), std::out_of_range);
  // Frames 1 to 20 fill the trail behind the newest frame, which makes 21 entries, so frame 21, at
  // results[20], is the first to push one out.
  const std::vector<int> results = fillStore(store, 24);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i], 20) << i;
  EXPECT_EQ(results[20], 16);
  EXPECT_EQ(store.size(), 21u);
  // A new frame starts without observations and takes nothing over from the frame before it.
  EXPECT_EQ(store.current().observations.size(), 0u);
  EXPECT_EQ(store.frameNumberAt(0), 24);
  EXPECT_EQ(store.frameTimeAt(0), 2.4);
  EXPECT_EQ(store.trailTimeAt(0), 2.4 + 100);
}

// Drop n removes position 16 + (number of trailing zero bits of n), capped at 20: n = 1 gives 16,
// n = 2 gives 17, n = 4 gives 18, n = 8 gives 19, and both n = 16 and n = 32 give 20. Older
// positions are thus dropped more rarely, which spaces the oldest poses further apart in time.
TEST(EkfStateIndex, DefaultDropScheduleIsABinaryCounter) {
  odometry::Parameters parameters;
  EKFStateIndex store(parameters);
  std::vector<int> results = fillStore(store, 20 + 32);
  // The first 20 results only report the trail filling up; what remains is one entry for each real
  // drop.
  results.erase(results.begin(), results.begin() + 20);
  const std::vector<int> period = {16, 17, 16, 18, 16, 17, 16, 19, 16, 17, 16, 18, 16, 17, 16, 20};
  std::vector<int> expected = period;
  expected.insert(expected.end(), period.begin(), period.end());
  EXPECT_EQ(results, expected);
  EXPECT_EQ(store.dropCounter(), 32);
  // Positions 1 to 15 hold the 15 most recent trail frames.
  const std::vector<int> numbers = frameNumbers(store);
  for (int i = 1; i <= 15; ++i) EXPECT_EQ(numbers[i], 52 - i) << i;
}

// A sets how many positions beyond length - A the counter can reach, B the size of the strided
// window in front of them. For {10, 2, 3, 2} the counter uses 8, 9 and 10 on every second drop,
// and the other drops take position 5. A drop at 5 leaves all entries behind it in place, whereas
// a drop at 8 or later shifts the window back by one.
TEST(EkfStateIndex, DropScheduleVariants) {
  struct Case {
    int length, a, b, stride;
    std::vector<int> drops;
  };
  const Case cases[] = {
      // A plain sliding window.
      {6, 0, 0, 2, {6, 6, 6, 6}},
      // The strided window below the counter positions advances every
      // stride-th frame: a = 10 - 3 - 2 = 5.
      {10, 2, 3, 2, {5, 8, 5, 9, 5, 8, 5, 10}},
      {10, 2, 3, 3, {5, 5, 8, 5, 5, 9, 5, 5, 8, 5, 5, 10}},
  };
  for (const Case &c : cases) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = c.length;
    parameters.odometry.trailPoseReplacementA = c.a;
    parameters.odometry.trailPoseReplacementB = c.b;
    parameters.odometry.trailPoseReplacementStride = c.stride;
    EKFStateIndex store(parameters);
    std::vector<int> results = fillStore(store, c.length + int(c.drops.size()));
    results.erase(results.begin(), results.begin() + c.length);
    EXPECT_EQ(results, c.drops) << c.length << " " << c.a << " " << c.b << " " << c.stride;
    if (c.a == 0 && c.b == 0) {
      // Ten frames after frame 0 with room for 7 entries leave exactly the newest seven.
      EXPECT_THAT(frameNumbers(store), testing::ElementsAre(10, 9, 8, 7, 6, 5, 4));
    }
  }
}

TEST(EkfStateIndex, EmptyTrailEntryPullsTheDropToTheOldestRemovableEntryBeyondIt) {
  odometry::Parameters parameters;
  {
    EKFStateIndex store(parameters);
    fillStore(store, 20);
    // The counter alone would pick 16 here. The newest entry is empty as well after fillStore, but
    // it does not count as an empty trail entry, or the other tests would not see the counter's
    // choice.
    store.frame(5).observations.clear();
    EXPECT_EQ(store.addFrame(100, 10, 110), 20);
  }
  {
    // The oldest entry is kept: the next one goes.
    EKFStateIndex store(parameters);
    fillStore(store, 20);
    store.frame(5).observations.clear();
    // keepFrame takes a frame number, not an index, so the index is translated first.
    store.keepFrame(store.frameNumberAt(20));
    EXPECT_EQ(store.addFrame(100, 10, 110), 19);
  }
  {
    // Every entry from the empty one on is kept: the counter decides.
    EKFStateIndex store(parameters);
    fillStore(store, 20);
    store.frame(18).observations.clear();
    for (int i = 18; i <= 20; ++i) store.keepFrame(store.frameNumberAt(i));
    EXPECT_EQ(store.addFrame(100, 10, 110), 16);
  }
  {
    // With this setting empty entries no longer pull the drop, and the counter's 16 stands. The
    // parameters object is shared by the blocks of this test, so the last block has to switch it
    // back.
    parameters.odometry.keepPoorlyObservedTrailPoses = true;
    EKFStateIndex store(parameters);
    fillStore(store, 20);
    store.frame(5).observations.clear();
    EXPECT_EQ(store.addFrame(100, 10, 110), 16);
  }
  {
    // The constructor's placeholder (frame 0, no observations) goes first.
    parameters.odometry.keepPoorlyObservedTrailPoses = false;
    EKFStateIndex store(parameters);
    store.addFrame(0, 0, 0);
    for (int f = 1; f <= 21; ++f) {
      // Skipping f = 1 leaves frame 0 as the only empty trail entry. When frame 21 arrives, frame
      // 0 sits at index 20 and is dropped, although the counter would have chosen index 16, which
      // is frame 4.
      if (f > 1) store.current().observations[7] = observation();
      store.addFrame(f, f, f);
    }
    EXPECT_EQ(store.indexOfFrame(0), -1);
    EXPECT_EQ(store.indexOfFrame(1), 20);
  }
}

TEST(EkfStateIndex, ProtectedFramesAreSkippedAndTheFallbackRemovesPositionA) {
  odometry::Parameters parameters;
  {
    EKFStateIndex store(parameters);
    fillStore(store, 20);
    const int protectedFrame = store.frameNumberAt(16);
    store.keepFrame(protectedFrame);
    // The counter's first step points at 16, which is protected, so it takes a second step to 17.
    // That is why it stands at 2 after a single drop.
    EXPECT_EQ(store.addFrame(100, 10, 110), 17);
    // Returned indices refer to the store before the new frame goes in. The protected entry was at
    // 16 and moves to 17 as the new frame enters at the front.
    EXPECT_EQ(store.frameNumberAt(17), protectedFrame);
    EXPECT_EQ(store.dropCounter(), 2);
  }
  {
    EKFStateIndex store(parameters);
    fillStore(store, 20);
    // With every entry protected, the search has to end by itself: after 21 counter steps, which
    // have reached each position from 16 to 20, the entry at 16 goes despite its protection. The
    // store therefore never grows beyond 21 entries.
    for (int i = 0; i < 21; ++i) store.keepFrame(store.frameNumberAt(i));
    const int atA = store.frameNumberAt(16);
    EXPECT_EQ(store.addFrame(100, 10, 110), 16);
    EXPECT_EQ(store.indexOfFrame(atA), -1);
    EXPECT_EQ(store.size(), 21u);
    EXPECT_EQ(store.dropCounter(), 21);
  }
  // SLAM's frames are protected only while the map feeds back into the
  // filter through trail poses.
  struct Case {
    bool fixedMap, mapBased;
    int mode;
    bool protects;
  };
  const Case cases[] = {
      {false, false, 2, false}, {true, false, 2, true},  {false, true, 1, true},
      {true, false, 5, true},   {true, false, 6, true},  {true, false, 3, false},
      {true, false, 4, false},  {false, true, 0, false},
  };
  // A drop at 17 instead of 16 shows that the SLAM frame was protected. In the table this needs
  // one of the two map flags together with mode 1, 2, 5 or 6; modes 0, 3 and 4 do not protect.
  for (const Case &c : cases) {
    odometry::Parameters p;
    p.slam.fixedMap = c.fixedMap;
    p.slam.mapBasedVioUpdates = c.mapBased;
    p.slam.mapUpdateMode = c.mode;
    EKFStateIndex store(p);
    fillStore(store, 20);
    store.setSlamFrames({store.frameNumberAt(16)});
    EXPECT_EQ(store.addFrame(100, 10, 110), c.protects ? 17 : 16)
        << c.fixedMap << c.mapBased << c.mode;
  }
}

// tryRemoveFrame and removeFrameAt take indices, while keepFrame takes a frame number. Index 3 is
// frame 1, so 4 3 2 1 0 becomes 4 3 2 0, and dropPreviousFrame then removes index 1, frame 3.
TEST(EkfStateIndex, TryRemoveAndRemoveAt) {
  odometry::Parameters parameters;
  EKFStateIndex store(parameters);
  fillStore(store, 4);
  EXPECT_THAT(frameNumbers(store), testing::ElementsAre(4, 3, 2, 1, 0));
  store.keepFrame(2);
  // A protected entry is refused with false and stays, whereas an index outside the store throws,
  // as the last lines show.
  EXPECT_FALSE(store.tryRemoveFrame(2));
  EXPECT_TRUE(store.tryRemoveFrame(3));
  store.dropPreviousFrame();
  EXPECT_THAT(frameNumbers(store), testing::ElementsAre(4, 2, 0));
  // Index 2 holds frame 0 at this point, so the returned 2 is not a frame number. Two entries
  // remain, which makes the same index invalid for the next call.
  EXPECT_EQ(store.removeFrameAt(2), 2);
  EXPECT_THROW(store.removeFrameAt(2), std::out_of_range);
  EXPECT_THROW(store.tryRemoveFrame(-1), std::out_of_range);
}

TEST(EkfStateIndex, Lookups) {
  odometry::Parameters parameters;
  EKFStateIndex store(parameters);
  // On an empty store this returns 0, which is not a valid index there, so a caller has to check
  // the size first. frameIndexCovering reports the same situation as an empty optional.
  EXPECT_EQ(store.closestFrameIndex(1.0), 0);
  EXPECT_FALSE(store.frameIndexCovering(1.0).has_value());
  EXPECT_EQ(store.observedTimeSpan(), 0);
  fillStore(store, 4);  // times 0.4, 0.3, 0.2, 0.1, 0

  EXPECT_EQ(store.indexOfFrame(3), 1);
  EXPECT_EQ(store.indexOfFrame(9), -1);
  EXPECT_EQ(store.closestFrameIndex(0.31), 1);
  EXPECT_EQ(store.closestFrameIndex(0.25), 1);  // a tie: the lower index
  EXPECT_EQ(store.closestFrameIndex(9.0), 0);
  EXPECT_EQ(store.closestFrameIndex(-5.0), 4);
  // The covering frame is the newest one whose time is not after the given time: 0.01 lies between
  // frame 0 at time 0 and frame 1 at 0.1, so it belongs to index 4. A time before the oldest frame
  // has none, while closestFrameIndex clamps to the oldest.
  EXPECT_EQ(store.frameIndexCovering(0.01), std::optional<int>(4));
  EXPECT_EQ(store.frameIndexCovering(0.0), std::optional<int>(4));
  EXPECT_FALSE(store.frameIndexCovering(-0.01).has_value());
  EXPECT_EQ(store.frameIndexCovering(9.0), std::optional<int>(0));

  EXPECT_THROW(store.frameNumberAt(5), std::out_of_range);
  EXPECT_THROW(store.frameTimeAt(-1), std::out_of_range);
  EXPECT_THROW(store.trailTimeAt(5), std::out_of_range);
  EXPECT_THROW(store.frame(5), std::out_of_range);

  // The entry already in the list shows that listFrameIndices replaces the contents instead of
  // appending.
  std::vector<std::pair<int32_t, uint64_t>> list = {{9, 9}};
  store.listFrameIndices(list, 42);
  EXPECT_THAT(list, testing::ElementsAre(
                        std::pair<int32_t, uint64_t>(0, 42), std::pair<int32_t, uint64_t>(1, 42),
                        std::pair<int32_t, uint64_t>(2, 42), std::pair<int32_t, uint64_t>(3, 42),
                        std::pair<int32_t, uint64_t>(4, 42)));

  // Trail times from entry 0 to the oldest entry with observations.
  EXPECT_NEAR(store.observedTimeSpan(), 0.4, 1e-12);
  store.frame(4).observations.clear();
  store.frame(3).observations.clear();
  // Entry 2 is now the oldest with observations: 100.4 - 100.2 = 0.2. Entry 0 is the start of the
  // span even though it has no observations itself. The tolerance absorbs the rounding that the
  // offset of 100 brings.
  EXPECT_NEAR(store.observedTimeSpan(), 0.2, 1e-12);
}

TEST(EkfStateIndex, KeptFramesAreReleasedFromTheFront) {
  odometry::Parameters parameters;
  EKFStateIndex store(parameters);
  // Keeping a frame twice stores it twice, but there is no count to balance: releasing up to 6
  // removes both entries for frame 5 at once. The bound itself is not released.
  for (int f : {3, 5, 5, 8}) store.keepFrame(f);
  store.releaseFramesBefore(5);
  EXPECT_THAT(store.keptFrames(), testing::ElementsAre(5, 5, 8));
  store.releaseFramesBefore(6);
  EXPECT_THAT(store.keptFrames(), testing::ElementsAre(8));
  store.setSlamFrames({1, 2});
  EXPECT_THAT(store.slamFrames(), testing::ElementsAre(1, 2));
}

TEST(EkfStateIndex, LandmarkSlots) {
  odometry::Parameters parameters;
  parameters.odometry.landmarkSlots = 2;
  EKFStateIndex store(parameters);
  EXPECT_THAT(store.trackSlots(), testing::ElementsAre(-1, -1));
  // A track gets the first free slot, marked by -1. When all are taken the result is -1 and the
  // track simply has no slot.
  EXPECT_EQ(store.assignTrackSlot(11), 0);
  EXPECT_EQ(store.assignTrackSlot(12), 1);
  EXPECT_EQ(store.assignTrackSlot(13), -1);
  store.clearTrackSlots();
  EXPECT_THAT(store.trackSlots(), testing::ElementsAre(-1, -1));
}

// Entries 0 ... 4 (newest first) holding these tracks.
EKFStateIndex prunedStore(const odometry::Parameters &parameters,
                          const std::vector<std::vector<int>> &tracks) {
  EKFStateIndex store(parameters);
  // All frames are added before any tracks, because each addFrame shifts the indices. Filling by
  // index afterwards makes tracks[0] the newest entry.
  for (size_t f = 0; f < tracks.size(); ++f) store.addFrame(int(f), double(f), double(f));
  for (size_t i = 0; i < tracks.size(); ++i) {
    for (int id : tracks[i]) store.frame(i).observations[id] = observation();
  }
  return store;
}

std::vector<std::vector<int>> heldTracks(const EKFStateIndex &store) {
  std::vector<std::vector<int>> held;
  for (size_t i = 0; i < store.size(); ++i) {
    std::vector<int> ids;
    for (const auto &item : store.frame(i).observations) ids.push_back(item.first);
    // Sorted so that comparisons do not depend on the iteration order of the observation map.
    std::sort(ids.begin(), ids.end());
    held.push_back(ids);
  }
  return held;
}

TEST(EkfStateIndex, PruneTracks) {
  using Held = std::vector<std::vector<int>>;
  odometry::Parameters parameters;
  parameters.odometry.landmarkSlots = 3;
  {
    EKFStateIndex store = prunedStore(parameters, {{1, 2}, {1, 3}, {1, 2, 3}, {4}, {1}});
    store.assignTrackSlot(1);
    store.assignTrackSlot(3);
    // Tracks 1 and 2 of the newest entry are the present ones, and older entries lose the rest.
    // Track 3 is not among them, so its slot is freed, while track 1 keeps slot 0.
    store.pruneTracks(true);
    // Entry 3 is left empty: nothing older can belong to a present track.
    EXPECT_EQ(heldTracks(store), (Held{{1, 2}, {1}, {1, 2}, {}, {}}));
    EXPECT_THAT(store.trackSlots(), testing::ElementsAre(1, -1, -1));
  }
  {
    // Entry 1 holds none of the current tracks: it and all older are cleared.
    EKFStateIndex store = prunedStore(parameters, {{1}, {2}, {1}, {1}});
    store.pruneTracks(true);
    EXPECT_EQ(heldTracks(store), (Held{{1}, {}, {}, {}}));
  }
  {
    // Ids far apart, negative, and at both ends of the id range, with
    // stored ids outside the span of the current ones on either side.
    const int low = std::numeric_limits<int>::min(), high = std::numeric_limits<int>::max();
    for (const std::vector<int> &current :
         std::vector<std::vector<int>>{{-5, 7, 1 << 23}, {low, high}, {64, 127}, {-70, -7}}) {
      SCOPED_TRACE(current.front());
      std::vector<int> older = current;
      // None of these ids is in any of the current lists, so each must vanish from the older
      // entries. 63 and 128 lie directly outside the span 64 ... 127, and low + 1 and high - 1
      // directly inside the full range, whose width does not fit in an int.
      for (int id : {-6, 0, 8, 63, 128, 1 << 22, low + 1, high - 1}) older.push_back(id);
      EKFStateIndex store = prunedStore(parameters, {current, older, older});
      store.pruneTracks(true);
      std::vector<int> sorted = current;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(heldTracks(store), (Held{sorted, sorted, sorted}));
    }
  }
  {
    EKFStateIndex store = prunedStore(parameters, {{1}, {1}, {1}});
    store.assignTrackSlot(1);
    // With false even tracks that the newest entry still holds are removed from all older entries,
    // and every slot is freed. The newest entry keeps its observations.
    store.pruneTracks(false);
    EXPECT_EQ(heldTracks(store), (Held{{1}, {}, {}}));
    EXPECT_THAT(store.trackSlots(), testing::ElementsAre(-1, -1, -1));
  }
  {
    parameters.tracker.allowPartialFrameSets = true;
    EKFStateIndex store = prunedStore(parameters, {{1}, {2}, {1}});
    store.assignTrackSlot(2);
    store.assignTrackSlot(1);
    // With partial frame sets a track missing from the newest entry may just not have been visible
    // to the cameras in it, so the trail observations stay. Slots are still freed for such tracks:
    // 2 loses slot 0, and 1 stays in slot 1 without moving up.
    store.pruneTracks(true);
    EXPECT_EQ(heldTracks(store), (Held{{1}, {2}, {1}}));
    EXPECT_THAT(store.trackSlots(), testing::ElementsAre(-1, 1, -1));
  }
  {
    EKFStateIndex empty(parameters);
    // Pruning before the first frame must do nothing, although there is no newest entry to read
    // tracks from.
    empty.pruneTracks(false);
    EXPECT_EQ(empty.size(), 0u);
  }
}

TEST(EkfStateIndex, RemoveCameraObservations) {
  odometry::Parameters parameters;
  EKFStateIndex store(parameters);
  store.addFrame(0, 0, 0);
  store.addFrame(1, 1, 1);
  for (size_t i = 0; i < 2; ++i) {
    auto &observations = store.frame(i).observations;
    // The three tracks cover the cases for camera 1: seen as second camera, as the only camera,
    // and not at all.
    observations[1] = observation(0, 1);
    observations[1].stereoValid = true;
    observations[2] = observation(1, -1);
    observations[3] = observation(0, -1);
  }
  // Track 1 falls back to a mono observation, so its stereo flag must be cleared with the index.
  // Track 2 has no camera left and is erased, in the trail entry as well as in the newest one.
  store.removeCameraObservations(1);
  for (size_t i = 0; i < 2; ++i) {
    const auto &observations = store.frame(i).observations;
    ASSERT_EQ(observations.size(), 2u);
    EXPECT_EQ(observations.at(1).cameraIndex[1], -1);
    EXPECT_EQ(observations.at(1).cameraIndex[0], 0);
    EXPECT_FALSE(observations.at(1).stereoValid);
    EXPECT_TRUE(observations.contains(3));
  }
  // Track 1 now depends on camera 0 alone, so this second removal erases it along with track 3.
  store.removeCameraObservations(0);
  EXPECT_TRUE(store.frame(0).observations.empty());
}

}  // namespace
