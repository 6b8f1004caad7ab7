// The key-frame remover's dispatch between plain removal, the marginalisers
// and the merger, and the two shared map operations: the redundancy test and
// re-basing the oldest key frame.
#include "aft/culling/key_frame_remover.hpp"

#include <gtest/gtest.h>

#include "aft/culling/culling_test_support.hpp"
#include "parameters/parameters.hpp"

namespace key_frame_remover_test {
namespace {

using namespace culling_test;

// Each helper notes its call in one shared log and removes the key frame
// plainly.
struct Log {
  std::vector<std::string> calls;
};

struct FakeMerger : aft::mapCullingHelpers::FactorMerger {
  Log *log;
  explicit FakeMerger(Log *log) : log(log) {}
  bool merge(slam::Map &map, int32_t kf, int32_t next) override {
    log->calls.push_back("merge " + std::to_string(kf) + " " + std::to_string(next));
    map.removeKeyFrame(kf);
    return true;
  }
};

struct FakeSimple : aft::mapCullingHelpers::SimpleMarginalizer {
  Log *log;
  explicit FakeSimple(Log *log) : log(log) {}
  bool marginalize(slam::Map &map, int32_t kf, int32_t next) override {
    log->calls.push_back("simple " + std::to_string(kf) + " " + std::to_string(next));
    map.removeKeyFrame(kf);
    return true;
  }
};

struct FakeFull : aft::mapCullingHelpers::FullMarginalizer {
  Log *log;
  std::unique_ptr<slam::Map> fej = slam::createMap();
  explicit FakeFull(Log *log) : log(log) {}
  bool marginalize(slam::Map &map, int32_t kf, int32_t next, int32_t anchor) override {
    log->calls.push_back("full " + std::to_string(kf) + " " + std::to_string(next) + " " +
                         std::to_string(anchor));
    map.removeKeyFrame(kf);
    return true;
  }
  void syncFirstEstimates(slam::Map &) override { log->calls.push_back("sync"); }
  const slam::Map &firstEstimateMap() const override { return *fej; }
};

// 1-2-3-4, no links, odometry poses apart from the map poses.
std::unique_ptr<slam::Map> fourKeyFrames() {
  auto map = slam::createMap();
  for (int32_t id = 1; id <= 4; ++id) {
    addKeyFrame(*map, id, id > 1 ? id - 1 : -1, {1.0 * id, 0, 0}).odometryPose.translation =
        Eigen::Vector3d(9, 9, 9);
  }
  return map;
}

TEST(KeyFrameRemover, DispatchesByPositionAndConfiguration) {
  struct Case {
    bool merger, simple, full;
    int32_t kf, next, anchor;
    const char *call;  // "" for a plain removal
  };
  const Case cases[] = {
      // The newest key frame always goes plainly.
      {true, true, true, 4, -1, 4, ""},
      // Up to the anchor: the full marginaliser.
      {true, true, true, 2, 3, 2, "full 2 3 2"},
      {true, true, true, 1, 2, 3, "full 1 2 3"},
      // Above the anchor, or without one.
      {true, true, true, 3, 4, 2, "merge 3 4"},
      {true, true, true, 2, 3, -1, "merge 2 3"},
      {true, true, false, 2, 3, 3, "merge 2 3"},
      // The oldest key frame.
      {true, true, true, 1, 2, -1, "simple 1 2"},
      {true, false, false, 1, 2, -1, ""},
      // No merger (odometry-free mapping).
      {false, false, false, 2, 3, -1, ""},
  };
  for (const Case &c : cases) {
    Log log;
    auto remover = aft::createKeyFrameRemover(
        c.merger ? std::make_unique<FakeMerger>(&log) : nullptr,
        c.simple ? std::make_unique<FakeSimple>(&log) : nullptr,
        c.full ? std::make_unique<FakeFull>(&log) : nullptr);
    auto map = fourKeyFrames();
    ASSERT_TRUE(remover->removeKeyFrame(*map, c.kf, c.next, c.anchor));
    const std::string expected = c.call;
    EXPECT_EQ(log.calls, expected.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{expected})
        << c.kf << " " << c.next << " " << c.anchor;
    EXPECT_EQ(map->findKeyFrame(c.kf), nullptr);
    // A plain removal of the oldest key frame re-bases its successor.
    const slam::KeyFrame &oldest = map->keyFrames().begin()->second;
    const bool rebased = expected.empty() && c.kf == 1;
    EXPECT_EQ(oldest.odometryPose.translation == oldest.pose.translation, rebased) << c.kf;
  }

  Log log;
  auto remover = aft::createKeyFrameRemover(nullptr, nullptr, std::make_unique<FakeFull>(&log));
  auto map = fourKeyFrames();
  remover->syncFirstEstimates(*map);
  aft::createKeyFrameRemover(nullptr, nullptr, nullptr)->syncFirstEstimates(*map);
  EXPECT_EQ(log.calls, std::vector<std::string>{"sync"});
}

TEST(KeyFrameRemover, IsKeyFrameDistinct) {
  auto map = slam::createMap();
  addKeyFrame(*map, 1, -1, {0, 0, 0});
  addKeyFrame(*map, 2, 1, {1, 0, 0});
  addKeyFrame(*map, 3, 2, {1.05, 0, 0});
  // Same place as 2, same facing (key frames turn 0.05 rad per id).
  EXPECT_FALSE(aft::isKeyFrameDistinct(*map, 3, 0.1f, 30.0f, -1));
  EXPECT_TRUE(aft::isKeyFrameDistinct(*map, 3, 0.01f, 30.0f, -1));
  EXPECT_TRUE(aft::isKeyFrameDistinct(*map, 3, 0.1f, 0.5f, -1));
  // Only older key frames count; minId limits them.
  EXPECT_TRUE(aft::isKeyFrameDistinct(*map, 2, 0.1f, 30.0f, -1));
  map->keyFrame(1).pose.translation = {1.08, 0, 0};
  EXPECT_FALSE(aft::isKeyFrameDistinct(*map, 3, 0.1f, 30.0f, 2));
  map->keyFrame(2).pose.translation = {5, 0, 0};
  EXPECT_FALSE(aft::isKeyFrameDistinct(*map, 3, 0.1f, 30.0f, 1));
  EXPECT_TRUE(aft::isKeyFrameDistinct(*map, 3, 0.1f, 30.0f, 2));

  // An absolute pose sample the predecessor lacks.
  map->addKeyFrameVariable(3) = slam::KeyFrameVariable(slam::AbsolutePoseSample());
  EXPECT_TRUE(aft::isKeyFrameDistinct(*map, 3, 0.1f, 30.0f, -1));
  map->addKeyFrameVariable(2) = slam::KeyFrameVariable(slam::AbsolutePoseSample());
  EXPECT_FALSE(aft::isKeyFrameDistinct(*map, 3, 0.1f, 30.0f, -1));
  // A loop closure.
  map->addLoopClosure(3, 1);
  EXPECT_TRUE(aft::isKeyFrameDistinct(*map, 3, 0.1f, 30.0f, -1));
}

TEST(KeyFrameRemover, AdoptFirstMapPose) {
  auto map = slam::createMap();
  aft::adoptFirstMapPose(*map);
  map = fourKeyFrames();
  aft::adoptFirstMapPose(*map);
  EXPECT_EQ(map->keyFrame(1).odometryPose.translation, map->keyFrame(1).pose.translation);
  EXPECT_EQ(map->keyFrame(1).odometryPose.rotation.coeffs(),
            map->keyFrame(1).pose.rotation.coeffs());
  EXPECT_NE(map->keyFrame(2).odometryPose.translation, map->keyFrame(2).pose.translation);
}

TEST(KeyFrameRemover, ConfigurationChoosesTheHelpers) {
  // Built from the parameters: the real helpers, which need a linked map.
  // Without merger a middle key frame linked on both sides could not go;
  // odometry-free mapping keeps no links, so the plain removal applies.
  odometry::Parameters parameters;
  parameters.slam.simplifiedFactorHandling = true;
  parameters.slam.fullMarginalization = true;
  auto remover = aft::createKeyFrameRemover(true, parameters);
  auto map = fourKeyFrames();
  ASSERT_TRUE(remover->removeKeyFrame(*map, 2, 3, -1));
  EXPECT_EQ(keyFrameIds(*map), (std::vector<int32_t>{1, 3, 4}));
}

}  // namespace
}  // namespace key_frame_remover_test
