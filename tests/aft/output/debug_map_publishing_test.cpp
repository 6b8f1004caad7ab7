/*
 * Checks publishDebugMap by running it on a small hand-built map and reading back the calls it
 * makes on a recording publisher. The fixture builds the map afresh for a test, which then changes
 * the map, the observations or the sources and calls publish(), so those changes must come first.
 * Calls are kept as text lines, which lets the tests compare order and count with plain strings,
 * while poses, key frame flags and covisibility pairs are also kept as values.
 */
#include "aft/output/debug_map_publishing.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/bundle_adjuster.hpp"

namespace {

// Records every call as a line; key frames also keep their flags and poses.
class RecordingPublisher : public slam::DebugPublisher {
 public:
  struct KeyFrameCall {
    int id;
    Eigen::Matrix4d pose;
    int flags;
  };
  std::vector<std::string> calls;
  std::vector<KeyFrameCall> keyFrames;
  std::vector<std::pair<int, int>> covisibilityLinks;

  void beginMap() override { calls.push_back("beginMap"); }
  void endMap() override { calls.push_back("endMap"); }
  void publishMap(const slam::Map &) override { calls.push_back("publishMap"); }
  void publishFrames(const std::vector<const tracker::Frame *> &, int) override {
    calls.push_back("publishFrames");
  }
  void publishTrackingFrames(const std::vector<const tracker::Frame *> &, int) override {
    calls.push_back("publishTrackingFrames");
  }
  void publishKeyFrame(int id, double, const Eigen::Matrix4d &pose, int flags) override {
    calls.push_back("publishKeyFrame " + std::to_string(id));
    keyFrames.push_back({id, pose, flags});
  }
  void publishKeyFrameLink(int a, int b, int kind) override {
    calls.push_back("publishKeyFrameLink " + std::to_string(a) + " " + std::to_string(b) + " " +
                    std::to_string(kind));
    // Kind 1 pairs are stored in argument order, so a link sent as (2, 1) would not match an
    // expected (1, 2).
    if (kind == 1) covisibilityLinks.emplace_back(a, b);
  }
  void publishMapPoint(int id, const slam::MapPoint &, int flags) override {
    calls.push_back("publishMapPoint " + std::to_string(id) + " " + std::to_string(flags));
  }
  void publishVelocityBiasState(int id, const Eigen::Vector3f &, const Eigen::Vector3f &,
                                const Eigen::Vector3f &) override {
    calls.push_back("publishVelocityBiasState " + std::to_string(id));
  }
  void publishDebugObservation(const Eigen::Vector3d &, const Eigen::Vector3d &,
                               const Eigen::Vector3d &, float cost, int, bool) override {
    // std::to_string writes a float with six decimals, so a cost of 2.5 is recorded as 2.500000.
    calls.push_back("publishDebugObservation " + std::to_string(cost));
  }

  // Returns the first recorded call for the id, or null if there was none. The pointer goes into
  // the keyFrames vector, so it may dangle once another key frame is published.
  const KeyFrameCall *keyFrame(int id) const {
    for (const KeyFrameCall &call : keyFrames) {
      if (call.id == id) return &call;
    }
    return nullptr;
  }
};

util::SE3d pose(double x, double angle) {
  return util::SE3d(Eigen::Vector3d(x, 0.5 * x, 0.1),
                    Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ())));
}

// Key frames 1, 2, 3 in a chain; map points 10 (seen by 1, 2, 3), 11 (seen by
// 2, 3) and 12 (seen by 3 only). Key frame 2 carries the zero-velocity
// marker, key frame 3 a velocity-bias state and frame number -1.
class DebugMapPublishingTest : public ::testing::Test {
 protected:
  // The bundle adjuster is built from parameters, which works because that member is declared
  // before it and so is already constructed.
  DebugMapPublishingTest()
      : map(slam::createMap()), bundleAdjuster(slam::createBundleAdjuster(parameters)) {
    map->addCamera(0).pose = pose(0.05, 0.3);
    for (int32_t id = 1; id <= 3; ++id) {
      slam::KeyFrame &keyFrame = map->addKeyFrame(id);
      keyFrame.time = id;
      keyFrame.pose = pose(id, 0.1 * id);
      if (id > 1) {
        map->setPreviousKeyFrame(id, id - 1);
        map->addKeyFrameLink(id - 1, id);
      }
    }
    map->keyFrame(3).frameTag = -1;
    map->addKeyFrameVariable(2).type = 2;
    map->addKeyFrameImuState(3);
    // Row m - 10 lists the key frames that see point m: point 11 takes row 1 and is observed by 2
    // and 3.
    const std::vector<std::vector<int32_t>> observers = {{1, 2, 3}, {2, 3}, {3}};
    for (int32_t m = 10; m <= 12; ++m) {
      map->addMapPoint(m);
      for (int32_t k : observers[m - 10]) map->addObservation(k, m);
    }
  }

  void publish(const slam::KeyFrame &newest, const slam::DebugMapSources &sources = {}) {
    slam::publishDebugMap(publisher, *map, newest, observations, *bundleAdjuster, sources);
  }

  odometry::Parameters parameters;
  std::unique_ptr<slam::Map> map;
  std::unique_ptr<slam::BundleAdjuster> bundleAdjuster;
  std::vector<slam::MapOptimizer::DebugObservation> observations;
  RecordingPublisher publisher;
};

// Camera 1 is present, yet the missing camera 0 stops the output before even beginMap is sent.
TEST_F(DebugMapPublishingTest, MapWithoutCameraZeroPublishesNothing) {
  map->clearCameras();
  map->addCamera(1);
  publish(map->keyFrame(3));
  EXPECT_TRUE(publisher.calls.empty());
}

TEST_F(DebugMapPublishingTest, PictureOrderAndKeyFrameFlags) {
  observations.resize(1);
  observations[0].cost = 2.5;
  slam::VariableIdSet shared = {slam::VariableId(slam::VariableId::KEY_FRAME_POSE, 3)};
  slam::DebugMapSources sources;
  // Only the address is stored, so the set has to live until publish() returns.
  sources.sharedVariables = &shared;
  publish(map->keyFrame(3), sources);

  const std::vector<std::string> &calls = publisher.calls;
  // Stops the test before calls[calls.size() - 2], whose unsigned index would wrap around for a
  // list with fewer than two entries.
  ASSERT_GE(calls.size(), 3u);
  // No frame set: neither frame call, the map right after beginMap.
  EXPECT_EQ(calls[0], "beginMap");
  EXPECT_EQ(calls[1], "publishMap");
  EXPECT_EQ(calls.back(), "endMap");
  EXPECT_EQ(calls[calls.size() - 2], "publishDebugObservation 2.500000");

  ASSERT_EQ(publisher.keyFrames.size(), 3u);
  EXPECT_EQ(publisher.keyFrame(1)->flags, 0);
  // The marker sets bit 9 although the caller's flags lack it.
  EXPECT_EQ(publisher.keyFrame(2)->flags, slam::AFT_KEY_FRAME_ZERO_VELOCITY);
  EXPECT_EQ(publisher.keyFrame(3)->flags,
            slam::AFT_KEY_FRAME_NO_FRAME_NUMBER | slam::AFT_KEY_FRAME_SHARED);
  // The published pose is the key frame pose combined with the inverse of camera 0's pose. That
  // camera pose is not the identity, so leaving it out or not inverting it changes the matrix.
  const Eigen::Matrix4d expected =
      (map->keyFrame(2).pose * map->camera(0).pose.inverse()).matrix();
  EXPECT_TRUE(publisher.keyFrame(2)->pose.isApprox(expected, 1e-12));

  // Covisibility links once per pair, from the key frame with the larger id.
  const std::vector<std::pair<int, int>> pairs = {{1, 2}, {1, 3}, {2, 3}};
  // The vectors are compared whole, so order and repeats count. Key frames 2 and 3 share points 10
  // and 11 but still give one pair.
  EXPECT_EQ(publisher.covisibilityLinks, pairs);
  for (const char *line : {"publishKeyFrameLink 2 1 0", "publishKeyFrameLink 3 2 0",
                           "publishVelocityBiasState 3"}) {
    EXPECT_EQ(std::count(calls.begin(), calls.end(), line), 1) << line;
  }

  // Map points: all are seen by the newest key frame; 10 is also seen by its
  // covisible key frames (a second neighbour), 12 by nobody else.
  const int seen = slam::DebugPublisher::MAP_POINT_NEW_KEY_FRAME |
                   slam::DebugPublisher::MAP_POINT_LOCAL_MAP;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "publishMapPoint 10 " + std::to_string(seen)),
            1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "publishMapPoint 12 " +
                           std::to_string(slam::DebugPublisher::MAP_POINT_NEW_KEY_FRAME |
                                          slam::DebugPublisher::MAP_POINT_SINGLE_OBSERVER)),
            1);
}

TEST_F(DebugMapPublishingTest, NewestKeyFrameOutsideTheMapAndPriorVariables) {
  slam::KeyFrame newest;
  newest.id = 7;
  newest.time = 7.0;
  // Keeps the present prior and only names the pose of key frame 1 as a variable of it, which is
  // what the IN_PRIOR flag is expected to follow.
  map->setPrior(map->prior(), {slam::VariableId(slam::VariableId::KEY_FRAME_POSE, 1)});
  publish(newest);
  // Three key frames come from the map and the fourth is the one passed in, which was not added to
  // the map and is sent last.
  ASSERT_EQ(publisher.keyFrames.size(), 4u);
  EXPECT_EQ(publisher.keyFrame(1)->flags, slam::AFT_KEY_FRAME_IN_PRIOR);
  EXPECT_EQ(publisher.keyFrames.back().id, 7);
  EXPECT_EQ(publisher.keyFrames.back().flags, slam::AFT_KEY_FRAME_NEWEST_OUTSIDE_MAP);
}

}  // namespace
