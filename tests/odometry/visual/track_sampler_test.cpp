#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>

#include "odometry/visual/track_sampler.hpp"
#include "odometry/visual/visual_scene.hpp"

namespace track_sampler_test {

using odometry::TrackSampler;
using visual_test::Scene;

struct SamplerFixture {
  explicit SamplerFixture(int method, int entries = 6) : scene(entries) {
    scene.parameters.odometry.trackSelectionOrder = method;
    store = std::make_unique<odometry::EKFStateIndex>(scene.parameters);
    scene.fillStore(*store);
    ekf = scene.makeEkf();
    sampler = TrackSampler::create(scene.parameters);
    order = scene.candidates;
  }
  void run() {
    sampler->computeVisualUpdateTrackOrder(*ekf, *store, scene.lastTracks, mapPointIds, landmarks,
                                           aboveGroundLevel, generator, order);
  }
  Scene scene;
  std::unique_ptr<odometry::EKFStateIndex> store;
  std::unique_ptr<visual_test::RecordingEkf> ekf;
  std::unique_ptr<TrackSampler> sampler;
  std::unordered_map<int32_t, int32_t> mapPointIds;
  std::map<int32_t, int32_t> landmarks;
  std::optional<double> aboveGroundLevel;
  std::mt19937 generator{0};
  std::vector<size_t> order;
};

TEST(TrackSampler, UniformDrawTakesFiftyThreeBits) {
  std::mt19937 generator(0);
  const uint64_t a = 2357136044u, b = 2546248239u;  // the first two outputs for seed 0
  EXPECT_EQ(odometry::uniformFromTwoDraws(generator),
            static_cast<double>((b << 21) + (a >> 11)) / 9007199254740992.0);
}

TEST(TrackSampler, ShuffleSwapsTwoExactlyOnAnEvenDraw) {
  for (unsigned seed = 0; seed < 8; ++seed) {
    SamplerFixture f(0);
    f.order = {3, 7};
    f.generator.seed(seed);
    std::mt19937 copy(seed);
    const bool even = copy() % 2 == 0;
    f.run();
    EXPECT_EQ(f.order, even ? (std::vector<size_t>{7, 3}) : (std::vector<size_t>{3, 7}));
  }
}

TEST(TrackSampler, ConstantWeightsFollowTheSwapWithLastDraw) {
  SamplerFixture f(3);
  // Six stereo tracks: equal weights.
  f.order.clear();
  for (size_t i = 0; i < f.scene.lastTracks.size() && f.order.size() < 6; ++i) {
    if (f.scene.lastTracks[i].status[1] == 1) f.order.push_back(i);
  }
  ASSERT_EQ(f.order.size(), 6u);
  const std::vector<size_t> input = f.order;
  f.run();
  // Reference draw over equal weights: position k = floor(u n) of the live
  // list, swapped with the last live entry.
  std::mt19937 generator(0);
  std::vector<size_t> live = input;
  std::vector<size_t> expected;
  for (size_t n = live.size(); n > 0; --n) {
    const double u = odometry::uniformFromTwoDraws(generator);
    const size_t k = std::min(static_cast<size_t>(u * n), n - 1);
    std::swap(live[k], live[n - 1]);
    expected.push_back(live[n - 1]);
  }
  EXPECT_EQ(f.order, expected);
  // Mono tracks (none here) would weigh monoTrackWeight; every stereo track is drawn.
  EXPECT_EQ(f.order.size(), input.size());
}

TEST(TrackSampler, ZeroScoresGiveAnEmptyOrder) {
  // One stored frame: no track has moved, so every path-length score is 0.
  SamplerFixture f(1, 1);
  ASSERT_FALSE(f.order.empty());
  f.run();
  EXPECT_TRUE(f.order.empty());
}

TEST(TrackSampler, BaselineMethodNeverDrawsNewTracks) {
  SamplerFixture f(2);
  // A track seen only now: add it to the current entry alone.
  tracker::Feature fresh = f.scene.lastTracks.front();
  fresh.id = 1000;
  odometry::EKFStateIndex::TrackObservation o = f.store->current().observations.begin()->second;
  f.store->current().observations[1000] = o;
  f.scene.lastTracks.push_back(fresh);
  for (unsigned seed = 0; seed < 5; ++seed) {
    f.order = f.scene.candidates;
    f.order.push_back(f.scene.lastTracks.size() - 1);
    f.generator.seed(seed);
    f.run();
    EXPECT_EQ(f.order.size(), f.scene.candidates.size());
    EXPECT_EQ(std::count(f.order.begin(), f.order.end(), f.scene.lastTracks.size() - 1), 0);
  }
  // At 60 m above ground a track needs sqrt(6 m) of travel: none has that.
  f.aboveGroundLevel = 60.0;
  f.order = f.scene.candidates;
  f.run();
  EXPECT_TRUE(f.order.empty());
}

TEST(TrackSampler, LandmarksComeFirstInTheirDrawnOrder) {
  SamplerFixture f(3);
  f.run();
  const std::vector<size_t> drawn = f.order;
  ASSERT_GE(drawn.size(), 4u);
  // Make the last two drawn tracks landmarks.
  f.landmarks[f.scene.lastTracks[drawn[drawn.size() - 2]].id] = 0;
  f.landmarks[f.scene.lastTracks[drawn.back()].id] = 1;
  f.order = f.scene.candidates;
  f.generator.seed(0);
  f.run();
  EXPECT_EQ(f.order[0], drawn[drawn.size() - 2]);
  EXPECT_EQ(f.order[1], drawn.back());
  std::vector<size_t> a = f.order, b = drawn;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

TEST(TrackSampler, MonoTracksAndMapPointsAreWeighted) {
  // Two tracks, constant method: a map-point track (weight 10, SLAM feedback
  // mode 3) against a mono track (0.05) is drawn first almost always.
  int mapFirst = 0;
  for (unsigned seed = 0; seed < 20; ++seed) {
    SamplerFixture f(3);
    f.scene.parameters.slam.mapUpdateMode = 3;
    f.scene.lastTracks[0].status[1] = 0;
    f.scene.lastTracks[1].status[1] = 1;
    f.mapPointIds[f.scene.lastTracks[1].id] = 0;
    f.order = {0, 1};
    f.generator.seed(seed);
    f.run();
    ASSERT_EQ(f.order.size(), 2u);
    mapFirst += f.order[0] == 1;
  }
  EXPECT_GE(mapFirst, 19);
}

TEST(TrackSampler, InvalidMethodIsRefused) {
  SamplerFixture f(7);
  const std::vector<size_t> before = f.order;
  try {
    f.run();
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Quorvex error: invalid scoring method");
  }
  EXPECT_EQ(f.order, before);
}

TEST(TrackSampler, PreparedDrawUsesItsOwnGenerator) {
  SamplerFixture f(3);
  std::vector<int> seen;
  f.sampler->prepareDraw(
      [](const tracker::Feature &t, const std::vector<double> &distances) {
        EXPECT_EQ(distances.size(), 21u);
        return t.id % 2 == 0 ? 1.0f : 0.0f;
      },
      *f.ekf, f.scene.lastTracks, f.scene.candidates);
  size_t index = 0;
  while (f.sampler->drawNext(index)) seen.push_back(f.scene.lastTracks[index].id);
  EXPECT_FALSE(seen.empty());
  for (int id : seen) EXPECT_EQ(id % 2, 0);
  // Every even track is drawn before the weight runs out.
  const auto evens = std::count_if(f.scene.lastTracks.begin(), f.scene.lastTracks.end(),
                                   [](const tracker::Feature &t) { return t.id % 2 == 0; });
  EXPECT_EQ(static_cast<long>(seen.size()), evens);
}

}  // namespace track_sampler_test
