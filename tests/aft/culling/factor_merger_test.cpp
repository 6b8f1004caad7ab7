// The factor merger: plain removal without a link to the successor, VIO
// factors recovered from the neighbourhood, IMU factors composed, and a
// failed merge leaving the map as it was.
#include "aft/culling/factor_merger.hpp"

#include <gtest/gtest.h>

#include "aft/culling/culling_test_support.hpp"
#include "aft/imu/imu_factor_merger.hpp"
#include "support/test_support.hpp"

namespace factor_merger_test {
namespace {

using namespace culling_test;

// Hands back a fixed factor (or fails) and records its calls.
struct FakeRecoverer : aft::mapCullingHelpers::VioFactorRecoverer {
  // Returned after the factor has been handed out, so a failing recovery still writes to its
  // output.
  bool result = true;
  slam::VioFactorPayload factor;
  int calls = 0;
  int32_t first = 0, last = 0;
  // Both start as true, the opposite of what the tests expect, so the checks cannot pass on values
  // that were never recorded.
  bool optimized = true, withPose = true;
  std::vector<slam::VariableId> items;

  bool recover(const slam::Map &, const slam::MapSlice &slice, int32_t f, int32_t l,
               slam::VioFactorPayload &out, util::SE3d *pose, bool optimize) override {
    ++calls;
    first = f;
    last = l;
    optimized = optimize;
    withPose = pose != nullptr;
    // Copied because the slice belongs to the caller and may be gone when the test looks at it.
    items = slice.items;
    out = factor;
    return result;
  }
  void publishDebug(slam::DebugPublisher *) override {}
};

// Key frames 1-2-3 (3 possibly pending), links of the given kinds.
std::unique_ptr<slam::Map> chain(int32_t firstKind, int32_t secondKind, bool pending = false) {
  auto map = slam::createMap();
  addKeyFrame(*map, 1, -1, {0, 0, 0});
  addKeyFrame(*map, 2, 1, {0.4, 0, 0});
  // A pending key frame is begun but not added, so the shared helper cannot build it. Its time
  // matches what the helper would give, 0.1 · 3, while its rotation and inertial state keep their
  // initial values. Later lookups have to pass true to reach it.
  if (pending) {
    slam::KeyFrame *k = map->beginKeyFrame(3);
    k->time = 0.3;
    k->pose.translation = {0.8, 0.1, 0};
    map->setPreviousKeyFrame(3, 2);
    map->addKeyFrameImuState(3);
  } else {
    addKeyFrame(*map, 3, 2, {0.8, 0.1, 0});
  }
  // A fixed seed makes chains of the same kinds identical, while the two links draw successive
  // values and so differ from each other.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  // Kind 0 means no link. Otherwise both payloads are filled whatever the kind, so the merger has
  // to choose by kind and not by which payload holds data.
  const auto fill = [&](int32_t a, int32_t b, int32_t kind) {
    if (kind == 0) return;
    slam::KeyFrameLink &link = map->addKeyFrameLink(a, b);
    link.kind = kind;
    aft::NonLinearRecoveredImuFactor &f = link.recoveredImuFactor;
    f.deltaRotation = {0, 0, 0.05, 1};
    f.gravityBasis = {1, 0, 0, 0, 1, 0};
    for (double &v : f.featureMatrix) v = u(rng);
    for (double &v : f.featureOffset) v = 0.1 * u(rng);
    f.deltaTime = 0.1f;
    for (double &v : link.vioFactor.S) v = u(rng);
  };
  fill(1, 2, firstKind);
  fill(2, 3, secondKind);
  // Seen by key frame 2 alone, the point should appear in the slice given to the recoverer and
  // disappear together with the key frame.
  addMapPoint(*map, 9, {1, 1, 1}, {2});
  return map;
}

constexpr int32_t IMU = slam::KeyFrameLink::RECOVERED_IMU;
constexpr int32_t VIO = slam::KeyFrameLink::VIO;

// Link 1-2 exists but 2-3 does not, so there is nothing to combine: the old link goes, 3 is
// attached to 1 without a new link, and the recoverer is not asked.
TEST(FactorMerger, WithoutLinkToTheSuccessorRemovesPlainly) {
  auto fake = std::make_unique<FakeRecoverer>();
  // Taken before ownership moves to the merger; valid only while the merger lives.
  FakeRecoverer *recoverer = fake.get();
  auto merger = aft::createFactorMerger(std::move(fake));
  auto map = chain(IMU, 0);
  ASSERT_TRUE(merger->merge(*map, 2, 3));
  EXPECT_EQ(keyFrameIds(*map), (std::vector<int32_t>{1, 3}));
  EXPECT_FALSE(map->hasKeyFrameLink(1, 3));
  EXPECT_EQ(map->keyFrame(3).previous, &map->keyFrame(1));
  EXPECT_EQ(recoverer->calls, 0);
}

// Runs four cases, each order of the two kinds with key frame 3 added or pending. One VIO side is
// enough to choose recovery over composing.
TEST(FactorMerger, AVioFactorOnEitherSideGivesARecoveredVioLink) {
  for (const auto &kinds : {std::make_pair(VIO, IMU), std::make_pair(IMU, VIO)}) {
    for (const bool pending : {false, true}) {
      auto fake = std::make_unique<FakeRecoverer>();
      FakeRecoverer *recoverer = fake.get();
      // A marker that chain does not write, so finding it in the new link shows that the payload
      // came from the recoverer.
      recoverer->factor.c[4] = 42.0;
      auto merger = aft::createFactorMerger(std::move(fake));
      auto map = chain(kinds.first, kinds.second, pending);
      ASSERT_TRUE(merger->merge(*map, 2, 3));
      EXPECT_EQ(recoverer->first, 1);
      EXPECT_EQ(recoverer->last, 3);
      // The merger wants only the factor: it asks for no optimisation and passes a null pose.
      EXPECT_FALSE(recoverer->optimized);
      EXPECT_FALSE(recoverer->withPose);
      // Cameras, then prev, next and kf, then kf's map point.
      ASSERT_EQ(recoverer->items.size(), 4u);
      // The map has no camera, so the list begins directly with the previous key frame.
      EXPECT_EQ(recoverer->items[0].id, 1);
      EXPECT_EQ(recoverer->items[1].id, 3);
      EXPECT_EQ(recoverer->items[2].id, 2);
      EXPECT_EQ(recoverer->items[3], slam::VariableId(slam::VariableId::MAP_POINT, 9));

      EXPECT_EQ(map->findKeyFrame(2), nullptr);
      // Passing true also finds key frame 3 while it is pending.
      EXPECT_EQ(map->keyFrame(3, true).previous, &map->keyFrame(1));
      ASSERT_TRUE(map->hasKeyFrameLink(1, 3));
      EXPECT_EQ(map->keyFrameLink(1, 3).kind, VIO);
      EXPECT_EQ(map->keyFrameLink(1, 3).vioFactor.c[4], 42.0);
      // Both old links must be gone, leaving just 1-3.
      EXPECT_EQ(linkCount(*map), 1u);
    }
  }
}

TEST(FactorMerger, TwoImuFactorsAreComposed) {
  auto merger = aft::createFactorMerger(std::make_unique<FakeRecoverer>());
  auto map = chain(IMU, IMU);
  // What the IMU factor merger makes of the same input.
  aft::ImuFactorMergeInput<aft::NonLinearRecoveredImuFactor> input;
  // The input points into the map, so the expected factor is computed before the merge removes key
  // frame 2 and its links.
  input.first = &map->keyFrameLink(1, 2).recoveredImuFactor;
  input.second = &map->keyFrameLink(2, 3).recoveredImuFactor;
  input.pose1 = &map->keyFrame(1).pose;
  input.pose2 = &map->keyFrame(2).pose;
  input.pose3 = &map->keyFrame(3).pose;
  input.velocityBias1 = map->keyFrameImuState(1).data();
  input.velocityBias2 = map->keyFrameImuState(2).data();
  input.velocityBias3 = map->keyFrameImuState(3).data();
  // Spans both links: 0.3 - 0.1 = 0.2, not the 0.1 stored in each of them.
  input.deltaTime = static_cast<float>(map->keyFrame(3).time - map->keyFrame(1).time);
  aft::NonLinearRecoveredImuFactor expected;
  ASSERT_TRUE(aft::createImuFactorMerger()->merge(input, expected));

  ASSERT_TRUE(merger->merge(*map, 2, 3));
  ASSERT_TRUE(map->hasKeyFrameLink(1, 3));
  const slam::KeyFrameLink &link = map->keyFrameLink(1, 3);
  EXPECT_EQ(link.kind, IMU);
  // Exact equality is intended: the same calculation on the same input gives the same bits, so a
  // merger that passed other poses, states or times would show up here.
  EXPECT_EQ(link.recoveredImuFactor.featureMatrix, expected.featureMatrix);
  EXPECT_EQ(link.recoveredImuFactor.featureOffset, expected.featureOffset);
  EXPECT_EQ(link.recoveredImuFactor.deltaTime, expected.deltaTime);
  EXPECT_EQ(map->keyFrame(3).previous, &map->keyFrame(1));
  EXPECT_FALSE(map->hasMapPoint(9));  // seen by the removed key frame only
}

// The unchanged snapshot shows that the kinds are checked before anything in the map is touched.
TEST(FactorMerger, ALinkOfAnotherKindIsAnInternalError) {
  auto merger = aft::createFactorMerger(std::make_unique<FakeRecoverer>());
  auto map = chain(slam::KeyFrameLink::ODOMETRY, IMU);
  const std::string before = snapshot(*map);
  EXPECT_THAT(quorvex_test::errorOf([&] { merger->merge(*map, 2, 3); }),
              testing::StartsWith("Quorvex error: x:"));
  EXPECT_EQ(snapshot(*map), before);
}

// Covers both ways to merge, recovery first and then composing. Each must return false, print
// exactly one warning and leave the map alone, which requires the new factor to be ready before
// the key frame is removed.
TEST(FactorMerger, AFailedMergeWarnsAndChangesNothing) {
  auto fake = std::make_unique<FakeRecoverer>();
  fake->result = false;
  auto merger = aft::createFactorMerger(std::move(fake));
  auto map = chain(VIO, VIO);
  const std::string before = snapshot(*map);
  // Capturing ends with GetCapturedStderr, which has to come before the next capture starts.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(merger->merge(*map, 2, 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: unexpected IMU factor merge failure\n");
  EXPECT_EQ(snapshot(*map), before);

  // Two IMU factors that leave the middle key frame undetermined.
  auto imu = chain(IMU, IMU);
  // With zero feature matrices the factors carry no information about the states, so key frame 2
  // cannot be eliminated.
  for (auto &entry : imu->keyFrameLinks()) entry.second.recoveredImuFactor.featureMatrix.fill(0.0);
  const std::string imuBefore = snapshot(*imu);
  testing::internal::CaptureStderr();
  // This fake would report success, so the failure can only come from composing the IMU factors.
  EXPECT_FALSE(aft::createFactorMerger(std::make_unique<FakeRecoverer>())->merge(*imu, 2, 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: unexpected IMU factor merge failure\n");
  EXPECT_EQ(snapshot(*imu), imuBefore);
}

}  // namespace
}  // namespace factor_merger_test
