/*
 * Feeds hand-made key points, frame set by frame set, to a descriptor tracker and checks which
 * tracks come out, with which ids, ages and stereo partners. A frame set runs through temporal
 * matching against the preceding set, stereo matching between the configured frame pairs, outlier
 * rejection and masks, and culling to a budget; key points left over start new tracks. The tracker
 * carries tracks and its id counter from call to call, so the order of the process calls matters
 * within a test. Most tests switch outlier rejection off and use a predictor that leaves points in
 * place, which makes the expected matches easy to work out. The last test runs real images through
 * the same path with default parameters.
 */
#include "tracker/tracking/descriptor_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <opencv2/features2d.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_stereo.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "tracker/tracking/tracker_visualization.hpp"

namespace {

using tracker::DescriptorTracker;
using tracker::Feature;
using tracker::Frame;
using Descriptor = std::array<std::uint8_t, 32>;

// Plain integers, as DescriptorTracker::create takes them; 1 and 2 are the kinds it accepts.
constexpr int ORB = 1;
constexpr int FREAK = 2;
// The mode selects which of the two culling budgets applies, descriptorFeaturesSlam or
// descriptorFeaturesVio.
constexpr int SLAM_MODE = 0;
constexpr int VIO_MODE = 1;

// Random descriptors of different seeds differ in about half their bits, far
// beyond the match limit.
template <std::size_t N = 32>
std::array<std::uint8_t, N> randomDescriptor(std::uint32_t seed) {
  // The output of mt19937 is fixed by the standard, so a seed stands for the same descriptor
  // wherever it is used. Tests rely on this to show a point again without keeping its bytes.
  std::mt19937 random(seed);
  std::array<std::uint8_t, N> d;
  for (auto &byte : d) byte = static_cast<std::uint8_t>(random() & 0xff);
  return d;
}

// Flips bits first, first + 1, ..., first + count - 1.
Descriptor flipBits(Descriptor d, int first, int count) {
  // Bit b is bit b % 8 of byte b / 8: bit 100 is bit 4 of byte 12. The range has to end within the
  // 256 bits, and flipping the same range twice restores the descriptor.
  for (int b = first; b < first + count; ++b) d[b / 8] ^= static_cast<std::uint8_t>(1 << (b % 8));
  return d;
}

tracker::OrbDescriptorFeature orb(float x, float y, const Descriptor &d) {
  tracker::OrbDescriptorFeature k;
  k.x = x;
  k.y = y;
  k.descriptor = d;
  return k;
}

void identityPredictor(const std::vector<Feature::Point> &sources, const std::vector<int> &,
                       const Frame &, const Frame &, int, int, std::vector<Feature::Point> &out) {
  // The tracker demands one prediction per source. Used for both passes, this says that a point
  // stays at the same pixel over time and also between cameras.
  out = sources;
}

// Outlier rejection off: the tests that are not about it see matching and
// culling alone.
odometry::Parameters quietParameters() {
  odometry::Parameters p;
  p.tracker.useMonoRansac = false;
  p.tracker.useStereoPoseRansac = false;
  p.tracker.useUprightStereoRansac = false;
  return p;
}

// Two 640 x 480 pinhole cameras (focal length 400), camera 1 0.12 m to the
// right of camera 0: a point at 3 m appears 16 pixels further left in it.
struct Rig {
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole();
  tracker_test::TestFrame frame0{camera, Eigen::Matrix4d::Identity(), 0};
  // The transform maps IMU to camera coordinates, so a camera standing 0.12 m to the right has a
  // translation of -0.12 in x.
  tracker_test::TestFrame frame1{
      camera, tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {-0.12, 0.0, 0.0}), 1};

  // These are bare pointers into the rig, valid as long as the rig lives.
  std::vector<const Frame *> both() const { return {&frame0.frame(), &frame1.frame()}; }
  std::vector<const Frame *> first() const { return {&frame0.frame()}; }
  // Replaces the lists of both frames: leaving out k1 empties frame 1 instead of keeping its
  // former key points.
  void set(std::vector<tracker::OrbDescriptorFeature> k0,
           std::vector<tracker::OrbDescriptorFeature> k1 = {}) {
    frame0.frame().orbFeatures = std::move(k0);
    frame1.frame().orbFeatures = std::move(k1);
  }
};

// Frame 0's key points are matched into frame 1.
std::vector<tracker::OverlapRect> stereoPair() {
  tracker::OverlapRect r;
  // The source frame is `second`, and `first` is the frame searched for the partner.
  r.first = 1;
  r.second = 0;
  return {r};
}

// Looks at the primary observation alone and compares floats exactly, which works because key
// point positions reach the output unchanged. The pointer refers into the given list, so it must
// not be used after the next process call has refilled that list.
const Feature *trackAt(const std::vector<Feature> &features, float x, float y) {
  for (const Feature &f : features) {
    if (f.point[0].x == x && f.point[0].y == y) return &f;
  }
  return nullptr;
}

// Keeps the output order, so comparing with a list of ids also checks the order of the features.
std::vector<int> idsOf(const std::vector<Feature> &features) {
  std::vector<int> ids;
  for (const Feature &f : features) ids.push_back(f.id);
  return ids;
}

std::vector<std::uint8_t> bytes(const std::uint8_t *data, std::size_t n) {
  return std::vector<std::uint8_t>(data, data + n);
}

TEST(DescriptorTracker, CreateRejectsUnknownKinds) {
  const odometry::Parameters p;
  // The values just below and above the valid range 1 to 2, and a negative one.
  for (int kind : {0, 3, -1}) {
    EXPECT_EQ(quorvex_test::errorOf([&] { DescriptorTracker::create(kind, VIO_MODE, {}, p); }),
              "Quorvex error: Unknown FrameDescriptorKind.")
        << kind;
  }
  EXPECT_NE(DescriptorTracker::create(ORB, SLAM_MODE, {}, p), nullptr);
  EXPECT_NE(DescriptorTracker::create(FREAK, VIO_MODE, {}, p), nullptr);
}

TEST(DescriptorTracker, FirstFrameSetNumbersTracksAndMatchesStereo) {
  const odometry::Parameters p = quietParameters();
  Rig rig;
  const Descriptor a = randomDescriptor(1), b = randomDescriptor(2), c = randomDescriptor(3),
                   d = randomDescriptor(4);
  // a lies on its epipolar line in frame 1 (depth 3 m); b's copy is 30 pixels
  // off its line, so the epipolar gate refuses it.
  rig.set({orb(100, 100, a), orb(300, 200, b), orb(400, 300, c)},
          {orb(84, 100, a), orb(284, 230, b), orb(500, 400, d)});
  auto tracker = DescriptorTracker::create(ORB, VIO_MODE, stereoPair(), p);
  DescriptorTracker::Output out;
  tracker->process(rig.both(), identityPredictor, 7, out, nullptr);

  // Three tracks from frame 0 come first, then three from frame 1. The copy of a in frame 1 is
  // both the partner of track 1 and the start of track 4.
  ASSERT_EQ(idsOf(out.features), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  for (const Feature &f : out.features) {
    EXPECT_EQ(f.age, 1u);
    EXPECT_EQ(f.frameIndex, 7);
    EXPECT_EQ(f.status[0], 1);
    EXPECT_EQ(f.depth, -1.0f);
  }
  const Feature &stereo = out.features[0];
  EXPECT_EQ(stereo.cameraIndex, (std::array<int32_t, 2>{{0, 1}}));
  EXPECT_EQ(stereo.status[1], 1);
  EXPECT_EQ(stereo.point[1].x, 84.0f);
  EXPECT_EQ(stereo.keypointIndex, (std::array<int32_t, 2>{{0, 0}}));
  const Feature &offLine = out.features[1];
  // A missing partner shows as camera index -1 together with status 0.
  EXPECT_EQ(offLine.cameraIndex, (std::array<int32_t, 2>{{0, -1}}));
  EXPECT_EQ(offLine.status[1], 0);
  // Frame 1's key points start tracks of their own, in list order.
  EXPECT_EQ(out.features[3].cameraIndex[0], 1);
  EXPECT_EQ(out.features[5].keypointIndex[0], 2);
  EXPECT_EQ(out.features[5].point[0].x, 500.0f);

  // Entry k of the store holds the descriptors of feature k.
  const slam::DescriptorStore &store = out.descriptors;
  EXPECT_EQ(store.descriptorLength, 32u);
  ASSERT_EQ(store.entries.size(), 6u);
  const auto first = store.stereoObservation(0);
  ASSERT_TRUE(first[0].present && first[1].present);
  EXPECT_EQ(bytes(first[1].view.descriptor(), 32), bytes(a.data(), 32));
  // The test's ORB key points set no scale; their observations then carry size 1 and log scale -1.
  EXPECT_EQ(first[0].view.size, 1.0f);
  EXPECT_EQ(first[0].view.logScale, -1.0f);
  // Slots stand for primary and secondary observation, not for cameras: this track starts in
  // camera 1, and its descriptor is still in slot 0.
  const auto last = store.stereoObservation(5);
  EXPECT_TRUE(last[0].present);
  EXPECT_FALSE(last[1].present);
  EXPECT_EQ(bytes(last[0].view.descriptor(), 32), bytes(d.data(), 32));
}

TEST(DescriptorTracker, TemporalMatchingKeepsIdsAndAges) {
  const odometry::Parameters p = quietParameters();
  Rig rig;
  const Descriptor a = randomDescriptor(1), b = randomDescriptor(2), c = randomDescriptor(3);
  auto tracker = DescriptorTracker::create(ORB, VIO_MODE, stereoPair(), p);
  DescriptorTracker::Output out;

  rig.set({orb(100, 100, a), orb(300, 200, b)}, {orb(84, 100, a)});
  tracker->process(rig.both(), identityPredictor, 0, out, nullptr);
  // Track 3 is the key point of frame 1, tracked there in its own right.
  ASSERT_EQ(idsOf(out.features), (std::vector<int>{1, 2, 3}));

  // The points move a little, come in another order, and the stereo partner
  // of track 1 is gone: its secondary observation lasts one frame set only.
  rig.set({orb(300, 203, b), orb(103, 101, a), orb(500, 50, c)}, {});
  tracker->process(rig.both(), identityPredictor, 1, out, nullptr);
  // Continued tracks keep their former order, whatever the order of the key points, and new ones
  // follow. Track 3 ends because frame 1 is empty now, and its id is not given out again: c
  // becomes track 4.
  ASSERT_EQ(idsOf(out.features), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(out.features[0].age, 2u);
  EXPECT_EQ(out.features[0].point[0].x, 103.0f);
  // The index refers to the current list, where a comes second.
  EXPECT_EQ(out.features[0].keypointIndex[0], 1);
  EXPECT_EQ(out.features[0].status[1], 0);
  // With the partner gone, the second point goes back to -1 instead of keeping the old 84.
  EXPECT_EQ(out.features[0].point[1].x, -1.0f);
  EXPECT_EQ(out.features[0].frameIndex, 1);
  EXPECT_EQ(out.features[2].age, 1u);
  EXPECT_EQ(out.descriptors.entries.size(), 3u);

  // Only consecutive frame sets are matched: b skips one set and comes back
  // as a new track.
  rig.set({orb(103, 101, a)}, {});
  tracker->process(rig.both(), identityPredictor, 2, out, nullptr);
  rig.set({orb(103, 101, a), orb(300, 203, b)}, {});
  tracker->process(rig.both(), identityPredictor, 3, out, nullptr);
  // Track 1 was seen in all four sets, hence age 4 below. The returning b gets the next free
  // number, 5, rather than its old 2.
  ASSERT_EQ(idsOf(out.features), (std::vector<int>{1, 5}));
  EXPECT_EQ(out.features[0].age, 4u);
}

struct RecordingDebugApi : odometry::DebugAPI {
  // Overwrites the last publication, so a call that publishes no tracks leaves an empty list
  // behind.
  void publishTracks(const std::vector<Feature> &tracks) override { published = tracks; }
  std::vector<Feature> published;
};

TEST(DescriptorTracker, TracksAreForgottenAfterTheTrailLength) {
  odometry::Parameters p = quietParameters();
  // With a trail length of 2, a track last seen at index 0 is still kept at index 2 and is gone
  // after index 3.
  p.odometry.cameraTrailLength = 2;
  p.tracker.sendTracksToDebugApi = true;
  Rig rig;
  auto tracker = DescriptorTracker::create(ORB, VIO_MODE, {}, p);
  RecordingDebugApi debug;
  tracker->connectDebugAPI(&debug);
  DescriptorTracker::Output out;

  rig.set({orb(100, 100, randomDescriptor(1))});
  tracker->process(rig.first(), identityPredictor, 0, out, nullptr);
  ASSERT_EQ(idsOf(debug.published), (std::vector<int>{1}));
  rig.set({});
  // The debug interface gets every table track last seen at or after the
  // given index, so going back to index 0 shows whether track 1 is still kept.
  for (int index : {1, 2, 0}) tracker->process(rig.first(), identityPredictor, index, out, nullptr);
  EXPECT_EQ(idsOf(debug.published), (std::vector<int>{1}));
  // The output holds tracks seen in the current set, so it is empty while the table still keeps
  // track 1.
  EXPECT_TRUE(out.features.empty());
  for (int index : {3, 0}) tracker->process(rig.first(), identityPredictor, index, out, nullptr);
  EXPECT_TRUE(debug.published.empty());

  // A null pointer disconnects the interface. The list was empty before, and the next set starts a
  // track that would be published, so its staying empty shows that no call was made.
  tracker->connectDebugAPI(nullptr);
  rig.set({orb(100, 100, randomDescriptor(1))});
  tracker->process(rig.first(), identityPredictor, 4, out, nullptr);
  EXPECT_TRUE(debug.published.empty());
  // The descriptor equals that of track 1, but nothing in the preceding set carries it, so the
  // point counts as new.
  EXPECT_EQ(idsOf(out.features), (std::vector<int>{2}));
}

TEST(DescriptorTracker, MatchingPrefersLowerCostThenLowerSourceIndex) {
  struct Case {
    const char *name;
    int flipsFirst, flipsSecond;
    float xFirst, xSecond;
    float distanceWeight;
    // The first set hands out ids 1 and 2 to the two sources, so 3 means that neither was close
    // enough.
    int expectedId;  // of the track continued at the candidate
  };
  // Limit 0.125 = 32 of 256 bits; the sources differ from the candidate in
  // disjoint bits.
  const Case cases[] = {
      {"second is closer in descriptor", 10, 5, 100, 110, 0.0f, 2},
      {"first is closer in descriptor", 5, 10, 100, 110, 0.0f, 1},
      {"equal cost goes to the first source", 7, 7, 100, 110, 0.0f, 1},
      {"limit is inclusive", 32, 40, 100, 110, 0.0f, 1},
      {"above the limit starts a new track", 33, 40, 100, 110, 0.0f, 3},
      {"position decides between equal descriptors", 5, 5, 96, 104, 0.005f, 2},
  };
  const Descriptor target = randomDescriptor(9);
  for (const Case &c : cases) {
    odometry::Parameters p = quietParameters();
    p.slam.descriptorMatchRatio = 0.125f;
    p.tracker.descriptorDistanceWeight = c.distanceWeight;
    Rig rig;
    auto tracker = DescriptorTracker::create(ORB, VIO_MODE, {}, p);
    DescriptorTracker::Output out;
    // The flipped ranges start at bits 0 and 100 and are at most 40 long, so they never overlap.
    // With 32 flips the distance is 32 / 256 = 0.125, just at the limit; 33 flips exceed it.
    rig.set({orb(c.xFirst, 100, flipBits(target, 0, c.flipsFirst)),
             orb(c.xSecond, 100, flipBits(target, 100, c.flipsSecond))});
    tracker->process(rig.first(), identityPredictor, 0, out, nullptr);
    // One candidate for two sources: at x = 105 it is 9 pixels from a source at 96 and 1 pixel
    // from one at 104, which decides the case with a distance weight.
    rig.set({orb(105, 100, target)});
    tracker->process(rig.first(), identityPredictor, 1, out, nullptr);
    // The source that loses has no key point in this set and so drops out of the output.
    ASSERT_EQ(out.features.size(), 1u) << c.name;
    EXPECT_EQ(out.features[0].id, c.expectedId) << c.name;
  }
}

TEST(DescriptorTracker, PredictionIsCheckedAgainstTheFrameItLiesIn) {
  odometry::Parameters p = quietParameters();
  // A threshold of 0 leaves out the epipolar gate, so these pairs are not refused for their
  // geometry and the image bounds decide.
  p.tracker.epipolarThreshold = 0.0f;
  // Frame 0 is 320 x 240, frame 1 640 x 480.
  tracker::Camera::Definition small;
  small.focalLengthX = small.focalLengthY = 200.0;
  small.principalPointX = 160.0;
  small.principalPointY = 120.0;
  tracker_test::TestFrame frame0(tracker::Camera::create(small, 320, 240),
                                 Eigen::Matrix4d::Identity(), 0);
  tracker_test::TestFrame frame1(tracker_test::makePinhole(), Eigen::Matrix4d::Identity(), 1);
  const Descriptor a = randomDescriptor(1), b = randomDescriptor(2);
  frame0.frame().orbFeatures = {orb(100, 100, a), orb(150, 100, b)};
  // The copy of b lies 1 pixel from its prediction at x = 640, so it would match if that
  // prediction were let through.
  frame1.frame().orbFeatures = {orb(500, 300, a), orb(639, 100, b)};
  const std::vector<const Frame *> frames{&frame0.frame(), &frame1.frame()};

  // a is predicted beyond frame 0's size but inside frame 1; b exactly at
  // frame 1's width, which is outside.
  const DescriptorTracker::PointPredictor predictor =
      [](const std::vector<Feature::Point> &, const std::vector<int> &, const Frame &,
         const Frame &, int, int, std::vector<Feature::Point> &out) {
        // A fixed answer of two points fits because a single set is processed: there are no
        // earlier tracks, and the stereo pass has two sources.
        out = {{500.0f, 300.0f}, {640.0f, 100.0f}};
      };
  auto tracker = DescriptorTracker::create(ORB, VIO_MODE, stereoPair(), p);
  DescriptorTracker::Output out;
  tracker->process(frames, predictor, 0, out, nullptr);
  // The two key points of frame 1 start tracks as well, matched or not.
  ASSERT_EQ(out.features.size(), 4u);
  EXPECT_EQ(out.features[0].status[1], 1);
  EXPECT_EQ(out.features[0].point[1].x, 500.0f);
  EXPECT_EQ(out.features[1].status[1], 0);
}

TEST(DescriptorTracker, ErrorsLeaveTheTrackerAsItWas) {
  odometry::Parameters p = quietParameters();
  Rig rig;
  const Descriptor a = randomDescriptor(1);
  auto tracker = DescriptorTracker::create(ORB, VIO_MODE, stereoPair(), p);
  DescriptorTracker::Output out;
  rig.set({orb(100, 100, a)}, {orb(84, 100, a)});
  tracker->process(rig.both(), identityPredictor, 0, out, nullptr);
  ASSERT_EQ(idsOf(out.features), (std::vector<int>{1, 2}));

  // Failing calls bring new key points that would start tracks.
  rig.set({orb(100, 100, a), orb(300, 300, randomDescriptor(5))}, {orb(84, 100, a)});
  // Builds a predictor that returns one point too few in just one of the passes. The first flag is
  // 0 in the stereo pass and nonzero in the temporal one, so the pass not under test gets a
  // correct answer.
  const auto wrongCount = [](bool inStereoPass) {
    return [inStereoPass](const std::vector<Feature::Point> &sources, const std::vector<int> &,
                          const Frame &, const Frame &, int flagA, int,
                          std::vector<Feature::Point> &out) {
      out = sources;
      if ((flagA == 0) == inStereoPass) out.pop_back();
    };
  };
  const std::vector<const Frame *> withMissing{&rig.frame0.frame(), nullptr};
  struct Failure {
    std::function<void()> call;
    std::string error;
  };
  // The cases run in this order on one tracker. It reads p at the time of each call, so a value
  // set in one case stays in force for those after it.
  const std::vector<Failure> failures = {
      {[&] { tracker->process(rig.first(), identityPredictor, 1, out, nullptr); },
       "Quorvex error: Descriptor tracking frame pair (1, 0) is outside the 1 frames."},
      {[&] { tracker->process(withMissing, identityPredictor, 1, out, nullptr); },
       "Quorvex error: Descriptor tracking frame 1 is missing."},
      {[&] {
         // Set after the tracker was created, and still honoured by the next call.
         p.tracker.descriptorCameraCount = 3;
         tracker->process(rig.both(), identityPredictor, 1, out, nullptr);
       },
       "Quorvex error: descriptorCameraCount 3 exceeds the 2 tracking frames."},
      {[&] {
         // Replaces the 3 of the case before, which would otherwise fail first. With 0 both frames
         // are tracked, as the final call shows by continuing track 2 in frame 1. The temporal
         // pass has track 1 as its one source in frame 0, hence 0 points for 1 source.
         p.tracker.descriptorCameraCount = 0;
         tracker->process(rig.both(), wrongCount(false), 1, out, nullptr);
       },
       "Quorvex error: The point predictor returned 0 points for 1 sources."},
      {[&] { tracker->process(rig.both(), wrongCount(true), 1, out, nullptr); },
       "Quorvex error: The point predictor returned 1 points for 2 sources."},
  };
  for (const Failure &failure : failures) {
    EXPECT_EQ(quorvex_test::errorOf(failure.call), failure.error);
  }
  // Calling an empty std::function throws by itself, so this error has no message of the tracker's
  // own.
  EXPECT_THROW(tracker->process(rig.both(), nullptr, 1, out, nullptr), std::bad_function_call);

  // The next call continues from the first frame set.
  tracker->process(rig.both(), identityPredictor, 1, out, nullptr);
  // The new point gets id 3, so the failed calls used up no ids, and age 2 shows that they did not
  // count as sightings either.
  ASSERT_EQ(idsOf(out.features), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(out.features[0].age, 2u);
  EXPECT_EQ(out.features[0].status[1], 1);
}

TEST(DescriptorTracker, KeyPointsOutsideTheImageAreIgnored) {
  const odometry::Parameters p = quietParameters();
  Rig rig;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Valid positions run from 0 up to but not including the width and height. NaN fails every
  // ordered comparison, so a check for being outside would let it through; it has to be a check
  // for being inside.
  rig.set({orb(-0.5f, 10, randomDescriptor(1)), orb(640, 10, randomDescriptor(2)),
           orb(nan, 10, randomDescriptor(3)), orb(10, 479.5f, randomDescriptor(4)),
           orb(639.9f, 0, randomDescriptor(5))});
  auto tracker = DescriptorTracker::create(ORB, VIO_MODE, {}, p);
  DescriptorTracker::Output out;
  tracker->process(rig.first(), identityPredictor, 0, out, nullptr);
  ASSERT_EQ(out.features.size(), 2u);
  // The index counts the accepted key points: (10, 479.5) is fourth in the list above and gets
  // index 0.
  EXPECT_EQ(out.features[0].keypointIndex[0], 0);
  EXPECT_EQ(out.features[1].point[0].x, 639.9f);
}

// Mono and stereo tracks at distinct positions; frame 1 repeats the stereo
// ones. Returns (mono, stereo) tracks output after one frame set.
std::pair<int, int> runBudget(const odometry::Parameters &p, int mode, int mono, int stereo) {
  Rig rig;
  std::vector<tracker::OrbDescriptorFeature> k0, k1;
  for (int i = 0; i < mono + stereo; ++i) {
    // A grid of 31 columns, 20 pixels apart. The largest case has 550 points, which ends in row 17
    // at y = 350, well inside the image.
    const float x = 10.0f + 20.0f * static_cast<float>(i % 31);
    const float y = 10.0f + 20.0f * static_cast<float>(i / 31);
    const Descriptor d = randomDescriptor(static_cast<std::uint32_t>(1000 + i));
    k0.push_back(orb(x, y, d));
    // The first `mono` points get no copy in frame 1. The others repeat at the same pixel, exactly
    // where the identity predictor expects them.
    if (i >= mono) k1.push_back(orb(x, y, d));
  }
  rig.set(k0, k1);
  auto tracker = DescriptorTracker::create(ORB, mode, stereoPair(), p);
  DescriptorTracker::Output out;
  tracker->process(rig.both(), identityPredictor, 0, out, nullptr);
  std::pair<int, int> kept{0, 0};
  // A track with a valid second observation counts as stereo.
  for (const Feature &f : out.features) ++(f.status[1] == 1 ? kept.second : kept.first);
  return kept;
}

TEST(DescriptorTracker, CullingKeepsTheBudgetAndTheMonoShare) {
  struct Case {
    int budget;
    // Lifts the limit on mono tracks. Without it a budget of 400 leaves room for 100 of them, as
    // the first case shows: 450 tracks are 50 too many, and all 50 are taken from the 150 mono
    // ones.
    bool noOverlap;
    int mono, stereo;
    int monoKept, stereoKept;
  };
  const Case cases[] = {
      {400, false, 150, 300, 100, 300},  // 50 mono culled, then none stereo
      {400, false, 50, 500, 50, 350},    // no mono culled, 150 stereo
      {400, true, 300, 200, 300, 100},   // mono may take the whole budget
      {400, false, 100, 300, 100, 300},  // exactly at the budget
      {0, false, 20, 30, 0, 0},          // every track of both kinds
      {-1, false, 150, 300, 150, 300},   // culling off
  };
  for (const int mode : {VIO_MODE, SLAM_MODE}) {
    for (const Case &c : cases) {
      odometry::Parameters p = quietParameters();
      p.tracker.epipolarThreshold = 0.0f;
      // Frame 1's key points only serve as stereo partners.
      p.tracker.descriptorCameraCount = 1;
      // The budget of the other mode is set to 7, a count that none of the cases expects, so
      // reading the wrong parameter shows up.
      p.tracker.descriptorFeaturesVio = mode == VIO_MODE ? c.budget : 7;
      p.tracker.descriptorFeaturesSlam = mode == SLAM_MODE ? c.budget : 7;
      p.tracker.cameraOverlapLayout = c.noOverlap ? 1 : 0;
      const auto kept = runBudget(p, mode, c.mono, c.stereo);
      EXPECT_EQ(kept, std::make_pair(c.monoKept, c.stereoKept))
          << "mode " << mode << ", budget " << c.budget << ", " << c.mono << " mono, " << c.stereo
          << " stereo";
    }
  }
}

TEST(DescriptorTracker, CullingTakesTheYoungestTracks) {
  // A1, A2 seen twice and A3, A4 new share one culling cell (96 pixels); B and
  // C are alone in theirs. Budget 4, two to go.
  const Descriptor a1 = randomDescriptor(1), a2 = randomDescriptor(2), a3 = randomDescriptor(3),
                   a4 = randomDescriptor(4), b = randomDescriptor(5), c = randomDescriptor(6);
  for (const int mode : {VIO_MODE, SLAM_MODE}) {
    odometry::Parameters p = quietParameters();
    // Both budgets are equal here, so the two modes differ in how they choose the tracks, not in
    // how many they keep.
    p.tracker.descriptorFeaturesVio = 4;
    p.tracker.descriptorFeaturesSlam = 4;
    // All tracks here are mono; this layout lets them fill the whole budget.
    p.tracker.cameraOverlapLayout = 1;
    Rig rig;
    auto tracker = DescriptorTracker::create(ORB, mode, {}, p);
    DescriptorTracker::Output out;
    rig.set({orb(10, 10, a1), orb(20, 20, a2)});
    tracker->process(rig.first(), identityPredictor, 0, out, nullptr);
    // Track id k + 1 starts at key point k.
    const std::vector<tracker::OrbDescriptorFeature> all = {orb(10, 10, a1),  orb(20, 20, a2),
                                                            orb(30, 30, a3),  orb(40, 40, a4),
                                                            orb(300, 300, b), orb(500, 400, c)};
    rig.set(all);
    tracker->process(rig.first(), identityPredictor, 1, out, nullptr);
    const std::vector<int> ids = idsOf(out.features);
    ASSERT_EQ(ids.size(), 4u) << mode;
    // Whatever the mode, the two tracks of age 2 outlast the four new ones.
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    // For the other mode the choice among the four new tracks is left open; the checks around this
    // one hold for both.
    if (mode == VIO_MODE) {
      // The crowded cell loses its young tracks; the lone ones stay.
      EXPECT_EQ(ids, (std::vector<int>{1, 2, 5, 6}));
    }
    // Culled key points cannot be continued: they come back as new tracks.
    std::vector<tracker::OrbDescriptorFeature> culled;
    // Id minus 1 is the position in `all`, which gives back the key points of the two missing
    // tracks.
    for (int id = 1; id <= 6; ++id) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) culled.push_back(all[id - 1]);
    }
    rig.set(culled);
    tracker->process(rig.first(), identityPredictor, 2, out, nullptr);
    // The second set used up ids up to 6, the culled tracks included, so the counter goes on at 7.
    // The four kept tracks end here because their key points are not shown again.
    EXPECT_EQ(idsOf(out.features), (std::vector<int>{7, 8})) << mode;
  }
}

TEST(DescriptorTracker, CullingFollowsGrowingFramesAndLargerSecondFrames) {
  odometry::Parameters p = quietParameters();
  p.tracker.descriptorFeaturesVio = 3;
  p.tracker.cameraOverlapLayout = 1;
  tracker::Camera::Definition small;
  small.focalLengthX = small.focalLengthY = 100.0;
  small.principalPointX = 60.0;
  small.principalPointY = 60.0;
  // Square: frame 0 has fewer culling cells now than at 640 x 480 later.
  tracker_test::TestFrame tiny(tracker::Camera::create(small, 120, 120),
                               Eigen::Matrix4d::Identity(), 0);
  Rig rig;
  auto tracker = DescriptorTracker::create(ORB, VIO_MODE, {}, p);
  DescriptorTracker::Output out;
  tiny.frame().orbFeatures = {orb(10, 10, randomDescriptor(1))};
  // The first call sees a single frame of 120 x 120, so whatever is laid out for culling starts
  // out small.
  tracker->process({&tiny.frame()}, identityPredictor, 0, out, nullptr);

  // Two frames, and frame 1 larger than frame 0: its far tracks still find a
  // culling cell.
  tiny.frame().orbFeatures = {orb(10, 10, randomDescriptor(1)), orb(110, 110, randomDescriptor(2))};
  rig.frame1.frame().orbFeatures = {orb(600, 450, randomDescriptor(3)),
                                    orb(620, 470, randomDescriptor(4)),
                                    orb(630, 400, randomDescriptor(5))};
  tracker->process({&tiny.frame(), &rig.frame1.frame()}, identityPredictor, 1, out, nullptr);
  // Five tracks against a budget of 3: two have to go, and the continued track 1, which is the
  // oldest, stays in first place.
  EXPECT_EQ(out.features.size(), 3u);
  EXPECT_EQ(out.features[0].age, 2u);

  // Frame 0 grows too.
  rig.set({orb(10, 10, randomDescriptor(1)), orb(500, 400, randomDescriptor(6))},
          {orb(600, 450, randomDescriptor(3))});
  // Three key points meet the budget of 3, so all of them stay. The point at (500, 400) lies far
  // outside the former size of frame 0.
  tracker->process(rig.both(), identityPredictor, 2, out, nullptr);
  EXPECT_EQ(out.features.size(), 3u);
}

TEST(DescriptorTracker, RejectedTracksAreNotContinued) {
  // 40 still points and one that jumps 20 pixels: the rotation check finds it.
  odometry::Parameters p;
  std::vector<tracker::OrbDescriptorFeature> still;
  for (int i = 0; i < 40; ++i) {
    // Eight columns and five rows, from (40, 40) to (530, 400). None of the rows is at y = 250,
    // the height of the jumping point.
    still.push_back(orb(40.0f + 70.0f * static_cast<float>(i % 8),
                        40.0f + 90.0f * static_cast<float>(i / 8),
                        randomDescriptor(static_cast<std::uint32_t>(100 + i))));
  }
  const Descriptor jumper = randomDescriptor(7);
  Rig rig;
  auto tracker = DescriptorTracker::create(ORB, VIO_MODE, {}, p);
  DescriptorTracker::Output out;
  auto frameSet = [&](float jumperX, int index) {
    auto k = still;
    // Added last, so the jumping point becomes track 41 in the first set.
    k.push_back(orb(jumperX, 250, jumper));
    rig.set(k);
    tracker->process(rig.first(), identityPredictor, index, out, nullptr);
  };
  frameSet(300, 0);
  ASSERT_EQ(out.features.size(), 41u);
  frameSet(320, 1);
  EXPECT_EQ(out.features.size(), 40u);
  EXPECT_EQ(trackAt(out.features, 320, 250), nullptr);
  frameSet(320, 2);
  const Feature *again = trackAt(out.features, 320, 250);
  ASSERT_NE(again, nullptr);
  // The point is back at the same place but does not go on as track 41. Id 42 also shows that its
  // key point started no track in the set where it was rejected.
  EXPECT_EQ(again->id, 42);
  EXPECT_EQ(again->age, 1u);

  // Masks: the left half of the image. Only tracks seen in both frame sets
  // are masked.
  p = quietParameters();
  // Given as fractions of the image: 0.5 of the width of 640 masks everything left of x = 320.
  p.tracker.trackerMaskRectangles = {0.0, 0.0, 0.5, 1.0};
  auto masked = DescriptorTracker::create(ORB, VIO_MODE, {}, p);
  const Descriptor left = randomDescriptor(1), right = randomDescriptor(2),
                   fresh = randomDescriptor(3);
  rig.set({orb(100, 100, left), orb(500, 100, right)});
  masked->process(rig.first(), identityPredictor, 0, out, nullptr);
  rig.set({orb(100, 100, left), orb(500, 100, right), orb(150, 300, fresh)});
  masked->process(rig.first(), identityPredictor, 1, out, nullptr);
  // Track 1 has now been seen twice and is dropped. The fresh point lies in the masked half too,
  // but it has been seen once and stays as track 3.
  EXPECT_EQ(idsOf(out.features), (std::vector<int>{2, 3}));
  masked->process(rig.first(), identityPredictor, 2, out, nullptr);
  // Now track 3 has its second sighting and is dropped, while the left point, untracked since the
  // last set, starts again as track 4.
  EXPECT_EQ(idsOf(out.features), (std::vector<int>{2, 4}));
}

TEST(DescriptorTracker, SecondaryObservationStaysInOneCamera) {
  odometry::Parameters p = quietParameters();
  p.tracker.epipolarThreshold = 0.0f;
  Rig rig;
  tracker_test::TestFrame frame2(rig.camera, Eigen::Matrix4d::Identity(), 2);
  const Descriptor a = randomDescriptor(1);
  // In frame c the point lies at x = 100 + c, so the position of a partner tells which camera it
  // came from.
  rig.set({orb(100, 100, a)}, {orb(101, 100, a)});
  frame2.frame().orbFeatures = {orb(102, 100, a)};
  tracker::OverlapRect to1, to2;
  // The source frame keeps its default, frame 0, so both pairs compete for the second observation
  // of the same track.
  to1.first = 1;
  to2.first = 2;
  auto tracker = DescriptorTracker::create(ORB, VIO_MODE, {to1, to2}, p);
  DescriptorTracker::Output out;
  const std::vector<const Frame *> frames{&rig.frame0.frame(), &rig.frame1.frame(),
                                          &frame2.frame()};
  std::set<int> cameras;
  for (int index = 0; index < 10; ++index) {
    tracker->process(frames, identityPredictor, index, out, nullptr);
    ASSERT_FALSE(out.features.empty());
    const Feature &f = out.features[0];
    ASSERT_EQ(f.status[1], 1);
    cameras.insert(f.cameraIndex[1]);
    EXPECT_EQ(f.point[1].x, 100.0f + static_cast<float>(f.cameraIndex[1]));
  }
  // Either camera may win, as the copies are identical, but the choice has to stay the same
  // through all ten sets.
  EXPECT_EQ(cameras.size(), 1u);
}

TEST(DescriptorTracker, FreakScalesEnterTheCost) {
  const auto d = randomDescriptor<64>(1);
  auto freak = [&](float x, float scale) {
    odometry::FreakDescriptorFeature k;
    k.descriptor = d;
    k.x = x;
    k.y = 100;
    k.size = scale;
    return k;
  };
  for (const float weight : {0.1f, 0.0f}) {
    odometry::Parameters p = quietParameters();
    // With equal descriptors and no weight on distance, the scale is the one thing left that can
    // tell the candidates apart.
    p.tracker.descriptorDistanceWeight = 0.0f;
    p.tracker.descriptorScaleWeight = weight;
    Rig rig;
    auto tracker = DescriptorTracker::create(FREAK, VIO_MODE, {}, p);
    DescriptorTracker::Output out;
    rig.frame0.frame().freakFeatures = {freak(100, 2.0f)};
    tracker->process(rig.first(), identityPredictor, 0, out, nullptr);
    // Same descriptor twice: the one of twice the scale costs 0.1 more.
    rig.frame0.frame().freakFeatures = {freak(100, 4.0f), freak(102, 2.0f)};
    tracker->process(rig.first(), identityPredictor, 1, out, nullptr);
    ASSERT_EQ(out.features.size(), 2u);
    EXPECT_EQ(out.features[0].id, 1);
    // The source has scale 2. With a scale weight the candidate at 102 is cheaper; without it both
    // cost the same and the first in the list, at 100, wins.
    EXPECT_EQ(out.features[0].point[0].x, weight > 0.0f ? 102.0f : 100.0f) << weight;
    EXPECT_EQ(out.descriptors.descriptorLength, 64u);
    const auto entry = out.descriptors.stereoObservation(0);
    EXPECT_EQ(entry[0].view.size, weight > 0.0f ? 2.0f : 4.0f);
    EXPECT_EQ(bytes(entry[0].view.descriptor(), 64), bytes(d.data(), 64));
  }
}

TEST(DescriptorTracker, FillsTheVisualisationRecord) {
  odometry::Parameters p = quietParameters();
  p.tracker.debugEpipolarCurves = 1;
  Rig rig;
  const Descriptor a = randomDescriptor(1);
  rig.set({orb(100, 100, a)}, {orb(84, 100, a)});
  // Shared by both modes and all four calls. The exact counts below hold because a call replaces
  // the former content of the record instead of adding to it.
  tracker::TrackerVisualization record;
  for (const int mode : {1, 2}) {
    p.tracker.debugFlowPredictions = mode;
    auto tracker = DescriptorTracker::create(ORB, VIO_MODE, stereoPair(), p);
    DescriptorTracker::Output out;
    tracker->process(rig.both(), identityPredictor, 0, out, &record);
    // The second set is needed for the temporal predictions, since the first has no earlier tracks
    // to predict from.
    tracker->process(rig.both(), identityPredictor, 1, out, &record);
    ASSERT_EQ(record.flowPredictions.size(), 2u);
    // Temporal predictions under each frame, stereo ones under frame B.
    const auto &first = record.flowPredictions[0];
    const auto &second = record.flowPredictions[1];
    // Mode 1 records the temporal predictions: track 1 in frame 0 and track 2 in frame 1, by track
    // id. Mode 2 records the stereo ones: track 1 predicted in frame 1, at x = 100 because the
    // identity predictor ignores the parallax.
    if (mode == 1) {
      ASSERT_EQ(first.size(), 1u);
      EXPECT_EQ(first.at(1).x, 100.0f);
      ASSERT_EQ(second.size(), 1u);
      EXPECT_EQ(second.at(2).x, 84.0f);
    } else {
      EXPECT_TRUE(first.empty());
      ASSERT_EQ(second.size(), 1u);
      EXPECT_EQ(second.at(1).x, 100.0f);
    }
    ASSERT_EQ(record.epipolarPointsB.size(), 1u);
    EXPECT_EQ(record.epipolarPointsB[0].x, 84.0f);
    EXPECT_FALSE(record.epipolarCurves[0].empty());
    ASSERT_EQ(record.currentTracks.size(), 2u);
    // The two lists belong to the last call: the tracks as they were in set 0 and as they are in
    // set 1.
    EXPECT_EQ(record.previousTracks[0].frameIndex, 0);
    EXPECT_EQ(record.currentTracks[0].frameIndex, 1);
  }
}

TEST(DescriptorTracker, EurocOrbKeyPointsKeepTheirIds) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  std::vector<std::unique_ptr<tracker_test::TestFrame>> frames;
  for (int c = 0; c < 2; ++c) {
    const euroc_test::EurocCamera cam = euroc_test::readCamera(dir, c);
    frames.push_back(std::make_unique<tracker_test::TestFrame>(
        tracker::Camera::create(cam.definition, cam.width, cam.height), cam.imuToCamera,
        static_cast<std::uint64_t>(c)));
  }
  tracker::OverlapRect a, b;
  // With the other members at their default of 0, the pairs cover both directions, camera 0 into 1
  // and camera 1 into 0.
  a.first = 1;
  b.second = 1;
  const odometry::Parameters p;
  auto tracker = DescriptorTracker::create(ORB, VIO_MODE, {a, b}, p);
  DescriptorTracker::Output out;
  cv::Ptr<cv::ORB> detector = cv::ORB::create(500);
  for (int index = 0; index < 2; ++index) {
    for (int c = 0; c < 2; ++c) {
      const cv::Mat image = euroc_test::readImage(dir, c, index);
      std::vector<cv::KeyPoint> keyPoints;
      cv::Mat descriptors;
      detector->detectAndCompute(image, cv::noArray(), keyPoints, descriptors);
      auto &list = frames[c]->frame().orbFeatures;
      // The frames are reused for both indices, so the key points of the former image have to go
      // first.
      list.clear();
      for (std::size_t k = 0; k < keyPoints.size(); ++k) {
        tracker::OrbDescriptorFeature f;
        f.x = keyPoints[k].pt.x;
        f.y = keyPoints[k].pt.y;
        // OpenCV returns one row of 32 bytes per key point, in the order of the key points.
        std::memcpy(f.descriptor.data(), descriptors.ptr(static_cast<int>(k)), 32);
        list.push_back(f);
      }
    }
    tracker->process({&frames[0]->frame(), &frames[1]->frame()}, identityPredictor, index, out,
                     nullptr);
  }
  // The rig stands still: nearly every surviving track continues, and most
  // tracks of camera 0 are also found in camera 1.
  std::size_t continued = 0, stereo = 0, camera0 = 0;
  for (const Feature &f : out.features) {
    // Two sets were processed, so 2 is the highest age possible.
    if (f.age == 2) ++continued;
    // Tracks that start in camera 1 are left out of the stereo ratio.
    if (f.cameraIndex[0] != 0) continue;
    ++camera0;
    if (f.status[1] == 1) ++stereo;
  }
  // The budget of 400 keeps at most 100 mono tracks.
  ASSERT_GT(out.features.size(), 150u);
  EXPECT_GT(continued, out.features.size() * 8 / 10);
  EXPECT_GT(stereo, camera0 / 2);
  EXPECT_EQ(out.descriptors.entries.size(), out.features.size());
}

}  // namespace
