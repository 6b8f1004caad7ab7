// The multi-camera tracker on synthetic frames: smoothed noise seen through
// windows of one texture, so that motion between frame sets and disparity
// between cameras are exact pixel shifts.
#include <cmath>
#include <cstddef>

#include <gtest/gtest.h>

#include "tracker/tracking/tracker_multi.hpp"
#include "tracker/tracking_scene.hpp"

namespace {

using tracker::Feature;
using tracker::OverlapRect;
using tracker::TrackerMulti;
using tracker_test::isValidStatus;

// Camera 1 sees what camera 0 sees 16 pixels further right (a fronto-parallel
// plane 3 m away for the 0.12 m baseline); camera 2 another 16 pixels.
constexpr int DISPARITY = 16;

// Tests change parameters and pairs between building a Rig and calling TrackerMulti::create, so
// every case starts from a fresh Rig and no option leaks from one case into the next.
struct Rig {
  odometry::Parameters parameters;
  cv::Mat texture = tracker_test::makeTexture(800, 600, 7);
  std::unique_ptr<tracker_test::SceneBuilder> builder;
  std::vector<OverlapRect> pairs;

  explicit Rig(int cameras = 2) {
    // Overlaps are given by hand below; the configuration's own are unused.
    parameters.tracker.cameraOverlapLayout = 1;
    std::vector<std::shared_ptr<const tracker::Camera>> models;
    std::vector<Eigen::Matrix4d> extrinsics;
    for (int i = 0; i < cameras; ++i) {
      models.push_back(tracker_test::makePinhole());
      // A point's x in camera i is 0.12 i smaller than in camera 0, which agrees with the images:
      // the same texture lies 16 i pixels further left there.
      extrinsics.push_back(
          tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {-0.12 * i, 0.0, 0.0}));
    }
    builder = std::make_unique<tracker_test::SceneBuilder>(models, extrinsics, parameters);
  }

  // Every camera's window with its top-left texture corner at (x + 16 i, y).
  std::shared_ptr<tracker::FrameSet> frameSet(int x, int y, int index, int cameras = 2) {
    std::vector<cv::Mat> images;
    for (int i = 0; i < cameras; ++i) {
      // Moving the window right moves its content left. With x = 100, texture column 300 is at
      // pixel 200 in camera 0, 184 in camera 1 and 168 in camera 2.
      images.push_back(tracker_test::window(texture, x + DISPARITY * i, y));
    }
    return builder->make(images, 0.05 * index, index);
  }

  // The result holds plain pointers to pairs and to the predictor, so this Rig and the predictor
  // must outlive it. A temporary predictor would dangle once the input is kept beyond the full
  // expression.
  tracker::Tracker::Input input(const std::shared_ptr<tracker::FrameSet> &set,
                                const tracker::FlowPredictor &predictor) const {
    tracker::Tracker::Input in;
    in.frameSet = set;
    in.cameraPairs = &pairs;
    in.flowPredictor = &predictor;
    return in;
  }
};

// Builds a track as an earlier frame set would have left it. A negative camera1 means no second
// camera, and point[1] then keeps its default; otherwise it lies one 16 pixel step to the left,
// the exact match between cameras 0 and 1.
Feature track(int id, int camera0, int camera1, float x, float y, int status0, int status1) {
  Feature f;
  f.id = id;
  f.cameraIndex = {camera0, camera1};
  f.status = {status0, status1};
  f.point[0] = {x, y};
  if (camera1 >= 0) f.point[1] = {x - DISPARITY, y};
  return f;
}

// Detects corners in the first set, numbers them, and follows them into the second. Without a
// second camera each track is mono, so keepMonoTracks alone decides whether the followed
// observation survives.
TEST(TrackerMulti, OneCameraFollowsItsTracksByFlow) {
  for (const bool keepMono : {true, false}) {
    Rig rig(1);
    rig.parameters.tracker.keepMonoTracks = keepMono;
    const auto first = rig.frameSet(100, 100, 0, 1);
    const auto second = rig.frameSet(103, 102, 1, 1);
    // The window moves by (3, 2) in the texture, so a fixed texture point moves by (-3, -2) in the
    // image: pixel 200 becomes 197.
    const auto predictor = tracker_test::shiftPredictor(-3.0f, -2.0f);
    auto tracker = TrackerMulti::create(*first, rig.pairs, rig.parameters);

    std::vector<std::vector<Feature>> previous(1);
    tracker->createCandidates(rig.input(first, predictor), {std::vector<Feature>()}, previous[0],
                              20, nullptr);
    ASSERT_GT(previous[0].size(), 50u);
    // Fresh candidates carry id -1. Distinct ids starting at 1 let the loop below prove that each
    // output still belongs to the track it came from.
    for (size_t k = 0; k < previous[0].size(); ++k) previous[0][k].id = static_cast<int>(k) + 1;

    std::vector<Feature> tracks;
    std::vector<std::vector<size_t>> indices(1);
    tracker->track(rig.input(second, predictor), {first}, previous, tracks, indices, nullptr);
    // Lost or refused tracks stay in the output with another status, so its size equals the
    // input's and position k can be compared directly.
    ASSERT_EQ(tracks.size(), previous[0].size());
    size_t followed = 0;
    for (size_t k = 0; k < tracks.size(); ++k) {
      EXPECT_EQ(indices[0][k], k);
      const Feature &t = tracks[k];
      EXPECT_EQ(t.id, previous[0][k].id);
      EXPECT_EQ(t.status[1], 0);
      EXPECT_EQ(t.point[1].x, -1.0f);
      EXPECT_EQ(t.point[1].y, -1.0f);
      if (keepMono) {
        if (t.status[0] == 1 &&
            std::abs(t.point[0].x - (previous[0][k].point[0].x - 3.0f)) < 0.05f &&
            std::abs(t.point[0].y - (previous[0][k].point[0].y - 2.0f)) < 0.05f) {
          ++followed;
        }
      } else {
        // Without mono tracks a first observation alone is not kept.
        EXPECT_EQ(t.status[0], 0);
      }
    }
    if (keepMono) {
      // The integer division rounds the limit down: of 60 tracks the limit is 57, so at least 58
      // must land within 0.05 pixels of the exact shift.
      EXPECT_GT(followed, tracks.size() * 95 / 100);
    }
  }
}

TEST(TrackerMulti, OverlapDirectionDecidesWhoDetectsAndWhoMatches) {
  // (first 0, second 1): camera 1's left half is covered by camera 0, so
  // camera 1 detects only in its right half and nothing is matched.
  {
    Rig rig;
    // The fields are first camera, second camera, then lower x, lower y, upper x, upper y. The
    // rectangle is in pixels of the second camera, here camera 1.
    rig.pairs = {{0, 1, 0.0f, 0.0f, 320.0f, 480.0f}};
    const auto set = rig.frameSet(100, 100, 0);
    const auto predictor = tracker_test::shiftPredictor(0, 0, -DISPARITY);
    auto tracker = TrackerMulti::create(*set, rig.pairs, rig.parameters);
    std::vector<Feature> candidates;
    tracker->createCandidates(rig.input(set, predictor), {{}, {}}, candidates, 20, nullptr);
    size_t left0 = 0, camera1 = 0;
    for (const Feature &c : candidates) {
      EXPECT_EQ(c.status[1], 0);
      EXPECT_EQ(c.cameraIndex[1], -1);
      EXPECT_EQ(c.id, -1);
      // Camera 0 must still find corners in its own left half; this shows that the rectangle, not
      // a lack of texture, keeps camera 1 from detecting there.
      if (c.cameraIndex[0] == 0 && c.point[0].x < 320.0f) ++left0;
      if (c.cameraIndex[0] == 1) {
        ++camera1;
        EXPECT_GE(c.point[0].x, 320.0f);
      }
    }
    EXPECT_GT(left0, 20u);
    EXPECT_GT(camera1, 20u);
  }
  // (first 1, second 0): camera 0's features in the region are matched into
  // camera 1; camera 1 detects everywhere.
  {
    Rig rig;
    rig.pairs = {{1, 0, 0.0f, 0.0f, 320.0f, 480.0f}};
    const auto set = rig.frameSet(100, 100, 0);
    // The third argument is the shift between cameras, as opposed to the first two for motion
    // between frame sets. It starts the search in camera 1 at 16 pixels to the left.
    const auto predictor = tracker_test::shiftPredictor(0, 0, -DISPARITY);
    auto tracker = TrackerMulti::create(*set, rig.pairs, rig.parameters);
    std::vector<Feature> candidates;
    tracker->createCandidates(rig.input(set, predictor), {{}, {}}, candidates, 20, nullptr);
    size_t matched = 0, inside = 0, leftInCamera1 = 0;
    for (const Feature &c : candidates) {
      if (c.cameraIndex[0] == 1) {
        EXPECT_EQ(c.cameraIndex[1], -1);
        if (c.point[0].x < 320.0f) ++leftInCamera1;
        continue;
      }
      EXPECT_EQ(c.cameraIndex[1], 1);
      EXPECT_EQ(c.status[0], 1);
      if (c.point[0].x >= 320.0f) {
        // Outside the rectangle the candidate still names camera 1 but has status 6, unlike the
        // first block, where no second camera is named and the status is 0.
        EXPECT_EQ(c.status[1], 6);
        continue;
      }
      ++inside;
      if (c.status[1] == 1 && std::abs(c.point[1].x - (c.point[0].x - DISPARITY)) < 0.05f &&
          std::abs(c.point[1].y - c.point[0].y) < 0.05f) {
        ++matched;
      }
    }
    EXPECT_GT(inside, 20u);
    // A corner with x below 16 has no counterpart in camera 1, since pixel 10 would fall at -6.
    // Hence a share is required, not all: with 50 inside, more than 45.
    EXPECT_GT(matched, inside * 9 / 10);
    EXPECT_GT(leftInCamera1, 20u);
  }
}

// Each track puts one coordinate exactly on a bound and keeps the other well inside, so its status
// depends on that bound alone. Lower bounds count as inside (3), upper bounds as outside (6).
TEST(TrackerMulti, RegionIncludesItsLowerBoundsOnly) {
  Rig rig;
  rig.pairs = {{1, 0, 100.0f, 50.0f, 300.0f, 400.0f}};
  // The same frames twice: flow leaves every point where it is.
  const auto first = rig.frameSet(100, 100, 0);
  const auto second = rig.frameSet(100, 100, 1);
  const auto predictor = tracker_test::shiftPredictor(0, 0, -DISPARITY);
  auto tracker = TrackerMulti::create(*first, rig.pairs, rig.parameters);
  std::vector<std::vector<Feature>> previous = {
      {track(1, 0, -1, 100.0f, 200.0f, 1, 0), track(2, 0, -1, 300.0f, 200.0f, 1, 0),
       track(3, 0, -1, 200.0f, 50.0f, 1, 0), track(4, 0, -1, 200.0f, 400.0f, 1, 0)},
      {}};
  std::vector<Feature> tracks;
  std::vector<std::vector<size_t>> indices(2);
  tracker->track(rig.input(second, predictor), {first, first}, previous, tracks, indices, nullptr);
  ASSERT_EQ(tracks.size(), 4u);
  const int expected[] = {3, 6, 3, 6};  // mono tracks matching now are refused (no promotion)
  for (size_t k = 0; k < 4; ++k) {
    // Exact equality matters here: a drift of a hundredth of a pixel could carry a point across
    // the bound it sits on and change the expected status.
    EXPECT_EQ(tracks[k].point[0].x, previous[0][k].point[0].x) << k;
    EXPECT_EQ(tracks[k].status[0], 1) << k;
    EXPECT_EQ(tracks[k].status[1], expected[k]) << k;
    EXPECT_EQ(tracks[k].cameraIndex[1], 1) << k;
  }
}

// A mono track that finds a match gets status 2 only when both options are on, and 3 otherwise.
// The track that was already stereo keeps status 1 in all four cases.
TEST(TrackerMulti, PromotionOfMonoTracks) {
  struct Case {
    bool treatAsStereo, promote;
    int mono, stereo;
  };
  const Case cases[] = {
      {false, false, 3, 1}, {true, false, 3, 1}, {false, true, 3, 1}, {true, true, 2, 1}};
  for (const Case &c : cases) {
    Rig rig;
    rig.parameters.tracker.treatMonoTracksAsStereo = c.treatAsStereo;
    rig.parameters.tracker.promoteMonoTracks = c.promote;
    rig.pairs = {{1, 0, 0.0f, 0.0f, 640.0f, 480.0f}};
    const auto first = rig.frameSet(100, 100, 0);
    const auto second = rig.frameSet(102, 100, 1);
    const auto predictor = tracker_test::shiftPredictor(-2, 0, -DISPARITY);
    auto tracker = TrackerMulti::create(*first, rig.pairs, rig.parameters);
    std::vector<std::vector<Feature>> previous = {
        {track(1, 0, -1, 200.0f, 200.0f, 1, 0), track(2, 0, 1, 300.0f, 300.0f, 1, 1)}, {}};
    std::vector<Feature> tracks;
    std::vector<std::vector<size_t>> indices(2);
    tracker->track(rig.input(second, predictor), {first, first}, previous, tracks, indices,
                   nullptr);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].status[1], c.mono) << c.treatAsStereo << c.promote;
    EXPECT_EQ(tracks[1].status[1], c.stereo) << c.treatAsStereo << c.promote;
    // Starting at x = 300, the flow of -2 gives 298 in camera 0, and the disparity gives 282 in
    // camera 1.
    EXPECT_NEAR(tracks[1].point[1].x, 298.0f - DISPARITY, 0.05f);
  }
}

// The only pair joins cameras 0 and 1. Track 1 lies inside its rectangle but is tied to camera 2,
// so it loses its second observation instead of switching to camera 1; track 2 has no such tie and
// takes camera 1.
TEST(TrackerMulti, SecondObservationStaysWithItsCamera) {
  Rig rig(3);
  rig.pairs = {{1, 0, 0.0f, 0.0f, 640.0f, 480.0f}};
  const auto first = rig.frameSet(100, 100, 0, 3);
  const auto second = rig.frameSet(100, 100, 1, 3);
  const auto predictor = tracker_test::shiftPredictor(0, 0, -DISPARITY);
  auto tracker = TrackerMulti::create(*first, rig.pairs, rig.parameters);
  // Track 1 was last seen by camera 2 as well; track 2 by camera 0 alone.
  std::vector<std::vector<Feature>> previous = {
      {track(1, 0, 2, 200.0f, 200.0f, 1, 3), track(2, 0, -1, 300.0f, 300.0f, 1, 0)}, {}, {}};
  std::vector<Feature> tracks;
  std::vector<std::vector<size_t>> indices(3);
  tracker->track(rig.input(second, predictor), {first, first, first}, previous, tracks, indices,
                 nullptr);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].cameraIndex[1], 2);
  EXPECT_EQ(tracks[0].status[1], 0);
  EXPECT_EQ(tracks[1].cameraIndex[1], 1);
  EXPECT_EQ(tracks[1].status[1], 3);  // matched, but a mono track is not promoted
}

TEST(TrackerMulti, MissingCamerasDropTheirTracksAndSkipTheirPairs) {
  Rig rig;
  rig.parameters.tracker.allowPartialFrameSets = true;
  rig.pairs = {{1, 0, 0.0f, 0.0f, 640.0f, 480.0f}};
  const auto first = rig.frameSet(100, 100, 0);
  // Built directly because frameSet fills every camera; the empty image stands for the camera that
  // delivered nothing.
  const auto second =
      rig.builder->make({tracker_test::window(rig.texture, 100, 100), cv::Mat()}, 0.05, 1);
  const auto predictor = tracker_test::shiftPredictor(0, 0, -DISPARITY);
  auto tracker = TrackerMulti::create(*first, rig.pairs, rig.parameters);
  std::vector<std::vector<Feature>> previous = {{track(1, 0, 1, 200.0f, 200.0f, 1, 1)},
                                                {track(2, 1, -1, 300.0f, 300.0f, 1, 0)}};
  std::vector<Feature> tracks;
  std::vector<std::vector<size_t>> indices(2);
  tracker->track(rig.input(second, predictor), {first, first}, previous, tracks, indices, nullptr);
  // Track 2 lived in the missing camera 1 and leaves the output altogether, so here the sizes of
  // input and output differ. Track 1 keeps its first observation and only its second drops to
  // status 0.
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].id, 1);
  EXPECT_EQ(tracks[0].status[0], 1);
  EXPECT_EQ(tracks[0].status[1], 0);
  EXPECT_TRUE(indices[1].empty());
}

TEST(TrackerMulti, EqualSeedsGiveEqualRectangleOrders) {
  // Camera 0's features can go to camera 1 or camera 2, whichever rectangle
  // comes first in the shuffled order.
  Rig rig(3);
  rig.pairs = {{1, 0, 0.0f, 0.0f, 640.0f, 480.0f},
               {2, 0, 0.0f, 0.0f, 640.0f, 480.0f},
               {2, 1, 0.0f, 0.0f, 640.0f, 480.0f},
               {0, 1, 0.0f, 0.0f, 640.0f, 480.0f}};
  const auto set = rig.frameSet(100, 100, 0, 3);
  // Only the chosen camera index is read below, not the match status, so the prediction need not
  // fit the disparity.
  const auto predictor = tracker_test::identityPredictor();
  std::vector<std::vector<int>> targets;
  for (int seed : {11, 11, 12}) {
    rig.parameters.odometry.randomSeed = seed;
    // One tracker serves all six rounds, so the recorded sequence shows how its rectangle order
    // develops from the seed.
    auto tracker = TrackerMulti::create(*set, rig.pairs, rig.parameters);
    std::vector<int> order;
    for (int round = 0; round < 6; ++round) {
      std::vector<Feature> candidates;
      tracker->createCandidates(rig.input(set, predictor), {{}, {}, {}}, candidates, 20, nullptr);
      // The at call throws if nothing was detected, which fails the test instead of reading past
      // an empty list.
      order.push_back(candidates.at(0).cameraIndex[1]);
    }
    targets.push_back(order);
  }
  EXPECT_EQ(targets[0], targets[1]);
  // Six choices between two cameras allow just 64 sequences, so two different seeds can coincide.
  // Other seeds or another shuffle may therefore break this check although the tracker still
  // honours its seed.
  EXPECT_NE(targets[0], targets[2]);
}

}  // namespace
