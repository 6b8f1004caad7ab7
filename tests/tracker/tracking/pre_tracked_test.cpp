// Tracking of caller-tracked features: the variant on its own (claims,
// losses, duplicates, candidates, depth, the fixed candidate seed) and
// through the tracker driver (ids, losses and returns, determinism).
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking/pre_tracked.hpp"
#include "tracker/tracking/tracker.hpp"
#include "util/bitmap.hpp"

namespace {

using quorvex::MonocularFeature;
using tracker::Feature;
using tracker::FrameSet;
using tracker::Tracker;

MonocularFeature caller(int id, float x, float y) {
  MonocularFeature f;
  f.id = id;
  f.point = {x, y};
  return f;
}

// Frame sets of one camera whose frame carries the caller's features (and,
// for the depth layout, a depth map), bound to one configuration.
struct FeatureScene {
  odometry::Parameters parameters;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole();
  std::vector<tracker::OverlapRect> pairs;

  std::shared_ptr<FrameSet> make(const std::vector<MonocularFeature> &features, int index,
                                 std::shared_ptr<tracker::DepthFrame> depth = nullptr) {
    auto set = std::make_shared<FrameSet>();
    set->resize(1);
    set->reset(0.1 * index, index, config);
    set->index = index;
    tracker::Frame &frame = *set->frames[0];
    frame.camera = camera;
    frame.width = 640;
    frame.height = 480;
    frame.present = true;
    frame.features = features;
    if (depth) {
      frame.hasDepth = true;
      frame.bitmap = util::Bitmap::create(640, 480, 1, util::Bitmap::DataType::UINT16);
      frame.depthFrame = std::move(depth);
    }
    config->buildFrameSet(*set, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
    return set;
  }

  Tracker::Input input(std::shared_ptr<FrameSet> set) const {
    Tracker::Input in;
    in.frameSet = std::move(set);
    in.cameraPairs = &pairs;
    return in;
  }
};

Feature track(int externalId, int status, float x, float y) {
  Feature f;
  f.id = 100 + externalId;
  f.externalId = externalId;
  f.status = {{status, 0}};
  f.cameraIndex = {{0, -1}};
  f.point[0] = {x, y};
  return f;
}

TEST(PreTrackedVariant, CallerIdsContinueTracks) {
  FeatureScene scene;
  const auto set = scene.make({caller(1, 11, 12), caller(2, 20, 20), caller(2, 22, 23),
                               caller(3, 30, 30), caller(7, 70, 70), caller(7, 71, 71)},
                              1);
  const auto variant = tracker::PreTracked::create(*set);
  std::vector<Feature> tracks = {track(1, 1, 10, 10), track(2, 2, 20, 20), track(3, 3, 33, 33),
                                 track(9, 1, 90, 90)};
  variant->track(scene.input(set), nullptr, tracks, tracks, nullptr);

  // Listed again: status 1 at the caller's position (the later of two).
  EXPECT_EQ(tracks[0].status[0], 1);
  EXPECT_EQ(tracks[0].point[0].x, 11.0f);
  EXPECT_EQ(tracks[0].point[0].y, 12.0f);
  EXPECT_EQ(tracks[1].status[0], 1);
  EXPECT_EQ(tracks[1].point[0].x, 22.0f);
  // A track that was already lost is left alone, though its id is listed.
  EXPECT_EQ(tracks[2].status[0], 3);
  EXPECT_EQ(tracks[2].point[0].x, 33.0f);
  // Missing: status 3, position kept.
  EXPECT_EQ(tracks[3].status[0], 3);
  EXPECT_EQ(tracks[3].point[0].x, 90.0f);
  for (const Feature &t : tracks) EXPECT_EQ(t.depth, -1.0f);

  // Every id that a track carries, lost or not, is claimed; id 7 is listed
  // twice and gives two candidates.
  std::vector<Feature> candidates = {track(5, 1, 0, 0)};
  variant->createCandidates(scene.input(set), tracks, candidates, 30, nullptr);
  ASSERT_EQ(candidates.size(), 2u);
  std::set<float> xs;
  for (const Feature &c : candidates) {
    EXPECT_EQ(c.id, -1);
    EXPECT_EQ(c.externalId, 7);
    EXPECT_EQ(c.status, (std::array<int32_t, 2>{{1, 0}}));
    EXPECT_EQ(c.cameraIndex, (std::array<int32_t, 2>{{0, -1}}));
    EXPECT_EQ(c.depth, -1.0f);
    EXPECT_EQ(c.age, 0u);
    xs.insert(c.point[0].x);
  }
  EXPECT_EQ(xs, (std::set<float>{70.0f, 71.0f}));

  // A frame without features changes nothing and offers nothing.
  const auto empty = scene.make({}, 2);
  const std::vector<Feature> before = tracks;
  variant->track(scene.input(empty), nullptr, tracks, tracks, nullptr);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    EXPECT_EQ(tracks[i].status, before[i].status);
    EXPECT_EQ(tracks[i].point[0].x, before[i].point[0].x);
  }
  variant->createCandidates(scene.input(empty), tracks, candidates, 30, nullptr);
  EXPECT_TRUE(candidates.empty());
}

TEST(PreTrackedVariant, CandidateOrderFollowsAFixedSeed) {
  FeatureScene scene;
  scene.parameters.odometry.randomSeed = 77;  // not used by this variant
  std::vector<MonocularFeature> features;
  for (int id = 0; id < 12; ++id) features.push_back(caller(id, 10.0f * id, 5));
  const auto set = scene.make(features, 0);
  const auto pairSet = scene.make({caller(1, 1, 1), caller(2, 2, 2)}, 1);

  // The first output of a generator seeded with 5489 is even: two candidates swap.
  const auto variant = tracker::PreTracked::create(*pairSet);
  std::vector<Feature> noTracks, candidates;
  variant->createCandidates(scene.input(pairSet), noTracks, candidates, 0, nullptr);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].externalId, 2);
  EXPECT_EQ(candidates[1].externalId, 1);

  // Two instances fed the same calls give the same orders; the generator
  // runs on from call to call.
  const auto a = tracker::PreTracked::create(*set);
  const auto b = tracker::PreTracked::create(*set);
  std::vector<int> first;
  for (int round = 0; round < 3; ++round) {
    std::vector<Feature> ca, cb;
    a->createCandidates(scene.input(set), noTracks, ca, 0, nullptr);
    b->createCandidates(scene.input(set), noTracks, cb, 0, nullptr);
    ASSERT_EQ(ca.size(), 12u);
    std::vector<int> ia, ib;
    for (std::size_t i = 0; i < ca.size(); ++i) {
      ia.push_back(ca[i].externalId);
      ib.push_back(cb[i].externalId);
    }
    EXPECT_EQ(ia, ib);
    if (round == 0) first = ia;
    if (round > 0) {
      EXPECT_NE(ia, first);
    }
  }
}

TEST(PreTrackedVariant, DepthFramesGiveTheDepthOfEachFeature) {
  FeatureScene scene;
  // 1.5 m everywhere but a hole around (100, 100), aligned with the camera.
  std::shared_ptr<util::Bitmap> depthMap =
      util::Bitmap::create(640, 480, 1, util::Bitmap::DataType::UINT16);
  depthMap->asOpenCvMat().setTo(1500);
  depthMap->asOpenCvMat()(cv::Rect(90, 90, 20, 20)).setTo(0);
  std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(scene.parameters);
  depth->configure(640, 480, 0.001, true, scene.camera, scene.camera, Eigen::Matrix4d::Identity(),
                   nullptr);
  depth->setDepthBitmap(depthMap, nullptr);

  const auto set =
      scene.make({caller(1, 320, 240), caller(2, 100, 100), caller(3, 320, 240)}, 0, depth);
  ASSERT_TRUE(set->hasMonoFrame());
  const auto variant = tracker::PreTracked::create(*set);
  std::vector<Feature> tracks = {track(1, 1, 0, 0), track(2, 1, 0, 0)};
  variant->track(scene.input(set), nullptr, tracks, tracks, nullptr);
  EXPECT_NEAR(tracks[0].depth, 1.5f, 1e-5f);
  EXPECT_LE(tracks[1].depth, 0.0f);
  std::vector<Feature> candidates;
  variant->createCandidates(scene.input(set), tracks, candidates, 0, nullptr);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].externalId, 3);
  EXPECT_NEAR(candidates[0].depth, 1.5f, 1e-5f);

  // The depth layout without its depth frame: nothing moves, nothing is offered.
  set->frames[0]->depthFrame.reset();
  std::vector<Feature> still = {track(1, 1, 5, 5), track(4, 1, 6, 6)};
  variant->track(scene.input(set), nullptr, still, still, nullptr);
  EXPECT_EQ(still[0].point[0].x, 5.0f);
  EXPECT_EQ(still[1].status[0], 1);
  variant->createCandidates(scene.input(set), still, candidates, 0, nullptr);
  EXPECT_TRUE(candidates.empty());
}

// Caller feature id -> position in frame set k: everything drifts one pixel
// right per frame set.
MonocularFeature drifting(int id, int k) {
  return caller(id, 40.0f + 45.0f * static_cast<float>(id % 12) + static_cast<float>(k),
                40.0f + 50.0f * static_cast<float>(id / 12));
}

TEST(PreTrackedTracking, DriverFollowsCallerIdsAcrossLossAndReturn) {
  FeatureScene scene;
  const auto tracker = Tracker::create(scene.parameters);
  auto frame = [&](int k, const std::set<int> &ids) {
    std::vector<MonocularFeature> features;
    for (const int id : ids) features.push_back(drifting(id, k));
    std::vector<Feature> out;
    tracker->process(scene.input(scene.make(features, k)), out);
    return out;
  };
  std::set<int> all;
  for (int id = 0; id < 40; ++id) all.insert(id);
  std::set<int> without5 = all;
  without5.erase(5);

  EXPECT_TRUE(frame(0, all).empty());  // bookkeeping
  EXPECT_TRUE(frame(1, all).empty());  // candidates adopted, reported from the next set

  std::map<int, int> trackOf;  // external id -> track id
  const auto out2 = frame(2, all);
  ASSERT_EQ(out2.size(), 40u);
  for (const Feature &t : out2) {
    EXPECT_EQ(t.status, (std::array<int32_t, 2>{{1, 0}}));
    EXPECT_EQ(t.cameraIndex, (std::array<int32_t, 2>{{0, -1}}));
    EXPECT_EQ(t.age, 1u);
    EXPECT_EQ(t.frameIndex, 2);
    const MonocularFeature expected = drifting(t.externalId, 2);
    EXPECT_EQ(t.point[0].x, expected.point.x);
    EXPECT_EQ(t.point[0].y, expected.point.y);
    EXPECT_TRUE(trackOf.emplace(t.externalId, t.id).second) << "external id taken twice";
  }

  // Lost for one frame set: the track ends.
  const auto out3 = frame(3, without5);
  ASSERT_EQ(out3.size(), 39u);
  for (const Feature &t : out3) {
    EXPECT_NE(t.externalId, 5);
    EXPECT_EQ(trackOf.at(t.externalId), t.id);
    EXPECT_EQ(t.age, 2u);
  }

  // Back again: a candidate now, a new track from the next frame set on.
  EXPECT_EQ(frame(4, all).size(), 39u);
  const auto out5 = frame(5, all);
  ASSERT_EQ(out5.size(), 40u);
  int maxOldId = 0;
  for (const auto &entry : trackOf) maxOldId = std::max(maxOldId, entry.second);
  for (const Feature &t : out5) {
    if (t.externalId == 5) {
      EXPECT_GT(t.id, maxOldId);
      EXPECT_EQ(t.age, 1u);
    } else {
      EXPECT_EQ(trackOf.at(t.externalId), t.id);
    }
  }
}

TEST(PreTrackedTracking, DriverRunsAreRepeatable) {
  FeatureScene sceneA, sceneB;
  const auto a = Tracker::create(sceneA.parameters);
  const auto b = Tracker::create(sceneB.parameters);
  // More features than the track limit: which are adopted depends on the shuffles.
  sceneA.parameters.tracker.maxTracks = 15;
  sceneB.parameters.tracker.maxTracks = 15;
  for (int k = 0; k < 5; ++k) {
    std::vector<MonocularFeature> features;
    for (int id = 0; id < 36; ++id) {
      if ((id + k) % 7 != 0) features.push_back(drifting(id, k));
    }
    std::vector<Feature> outA, outB;
    a->process(sceneA.input(sceneA.make(features, k)), outA);
    b->process(sceneB.input(sceneB.make(features, k)), outB);
    ASSERT_EQ(outA.size(), outB.size());
    for (std::size_t i = 0; i < outA.size(); ++i) {
      EXPECT_EQ(outA[i].id, outB[i].id);
      EXPECT_EQ(outA[i].externalId, outB[i].externalId);
    }
    if (k >= 2) {
      EXPECT_FALSE(outA.empty());
    }
  }
}

}  // namespace
