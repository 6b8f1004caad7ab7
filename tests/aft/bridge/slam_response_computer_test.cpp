#include "aft/bridge/slam_response_computer.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aft/bridge/bridge_fixtures.hpp"
#include "parameters/parameters.hpp"

namespace aft_slam_response_computer_test {
namespace {

using aft_bridge_test::addCamera;
using aft_bridge_test::addKeyFrame;
using aft_bridge_test::idsOf;
using aft_bridge_test::keyFrameIds;
using aft_bridge_test::range;
using slam::VariableId;

slam::VariableIdSet offered(const std::vector<int32_t> &ids) {
  slam::VariableIdSet set;
  for (const int32_t id : ids) set.insert(VariableId(VariableId::KEY_FRAME_POSE, id));
  return set;
}

// Key frame 6 sees map points 1..10; 1, 2, 4 and 5 see five of them, 3 two.
std::unique_ptr<slam::Map> covisibleMap() {
  auto map = slam::createMap();
  addCamera(*map);
  for (const int32_t id : {1, 2, 4, 5}) addKeyFrame(*map, id, range(1, 5), id);
  addKeyFrame(*map, 3, {1, 2}, 3.0);
  addKeyFrame(*map, 6, range(1, 10), 6.0);
  return map;
}

TEST(AftSlamResponseComputer, SharesOfferedCovisibleKeyFramesInsideTheWindow) {
  struct Case {
    const char *name;
    uint32_t window;
    std::vector<int32_t> offered;
    int32_t trailLength;
    uint32_t interval;
    std::vector<int32_t> shared;
  };
  const Case cases[] = {
      // The window starts at key frame 3: 2 is too old, 3 sees too little.
      {"window", 3, {6, 5, 3, 2}, 0, 0, {6, 5}},
      {"window longer than the map", 10, {6, 5, 3, 2}, 0, 0, {6, 5, 2}},
      {"not offered", 10, {6, 5}, 0, 0, {6, 5}},
      {"bound 3", 10, {6, 5, 4, 2}, 4, 0, {6, 5, 4}},
      {"bound 0 keeps the newest", 10, {6, 5, 4, 2}, 1, 0, {6}},
      {"negative bound", 10, {6, 5, 4, 2}, 0, 0, {6, 5, 4, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    odometry::Parameters parameters;
    parameters.slam.localBaWindow = c.window;
    parameters.slam.baMinMapPoints = 3;
    parameters.odometry.cameraTrailLength = c.trailLength;
    parameters.slam.keyframeCandidateInterval = c.interval;
    auto computer = aft::createSlamResponseComputer(parameters);
    auto map = covisibleMap();
    aft::SlamToVioResponse response;
    computer->computeResponse(*map, offered(c.offered), response);
    EXPECT_EQ(idsOf(response.sharedVariables), c.shared);
    // Plain mode returns the shared key frames themselves.
    ASSERT_NE(response.map, nullptr);
    std::vector<int32_t> ascending(c.shared.rbegin(), c.shared.rend());
    EXPECT_EQ(keyFrameIds(*response.map), ascending);
    EXPECT_FALSE(response.hasPrior);
    EXPECT_FALSE(response.failed);
  }
}

TEST(AftSlamResponseComputer, RecycledResponseIsRefilledCompletely) {
  odometry::Parameters parameters;
  parameters.slam.localBaWindow = 10;
  parameters.slam.baMinMapPoints = 3;
  parameters.odometry.cameraTrailLength = 0;
  parameters.slam.keyframeCandidateInterval = 0;
  auto computer = aft::createSlamResponseComputer(parameters);
  auto map = covisibleMap();
  aft::SlamToVioResponse response;
  computer->computeResponse(*map, offered({6, 5, 4, 2}), response);
  computer->computeResponse(*map, offered({6}), response);
  EXPECT_EQ(idsOf(response.sharedVariables), std::vector<int32_t>{6});
  EXPECT_EQ(keyFrameIds(*response.map), std::vector<int32_t>{6});
}

// Key frames 1..4 are older than the window and each shares map point i with
// key frame 13; two newer key frames (5 and 6 for map point 1, 7 and 8 for 2,
// ...) see it too, so the neighbours of 13's map points are 5..12 and never
// a candidate. Along x: 13 at 0, 1 at 1, 4 at 2, 3 at 5, 2 at 10.
std::unique_ptr<slam::Map> spreadMap() {
  auto map = slam::createMap();
  addCamera(*map);
  const double x[] = {0.0, 1.0, 10.0, 5.0, 2.0};
  for (int32_t id = 1; id <= 4; ++id) addKeyFrame(*map, id, {id}, x[id]);
  for (int32_t id = 5; id <= 12; ++id) addKeyFrame(*map, id, {(id - 3) / 2}, 0.0);
  addKeyFrame(*map, 13, range(1, 4), 0.0);
  return map;
}

std::vector<int32_t> withNeighbours(std::vector<int32_t> chosen) {
  for (int32_t id = 5; id <= 13; ++id) chosen.push_back(id);
  return chosen;
}

TEST(AftSlamResponseComputer, FixedKeyFramesAlternateNearestAndFarthest) {
  struct Case {
    int32_t trailLength;
    std::vector<int32_t> chosen;
  };
  const Case cases[] = {
      {1, {}},
      {2, {1}},           // nearest to the anchor
      {3, {1, 2}},        // farthest from 13 and 1
      {4, {1, 2, 4}},     // nearest again
      {10, {1, 2, 3, 4}}, // until no candidate is left
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.trailLength);
    odometry::Parameters parameters;
    parameters.slam.vioCullingCustomCount = true;
    // The window limit is key frame 5, eight places from the newest.
    parameters.slam.localBaWindow = 1;
    parameters.slam.keyframeCandidateInterval = 8;
    parameters.odometry.cameraTrailLength = c.trailLength;
    auto computer = aft::createSlamResponseComputer(parameters);
    auto map = spreadMap();
    aft::SlamToVioResponse response;
    computer->computeResponse(*map, offered({13}), response);
    EXPECT_EQ(idsOf(response.sharedVariables), std::vector<int32_t>{13});
    EXPECT_EQ(keyFrameIds(*response.map), withNeighbours(c.chosen));
  }
}

TEST(AftSlamResponseComputer, FailedPriorStillReturnsTheNewestSharedKeyFrame) {
  odometry::Parameters parameters;
  parameters.slam.fullMarginalization = true;
  parameters.slam.localBaWindow = 2;
  auto computer = aft::createSlamResponseComputer(parameters);
  // Nothing constrains the key frames: the prior is singular.
  auto map = slam::createMap();
  addCamera(*map);
  for (int32_t id = 1; id <= 3; ++id) addKeyFrame(*map, id, {}, id);
  aft::SlamToVioResponse response;
  computer->computeResponse(*map, offered({3}), response);
  EXPECT_TRUE(response.hasPrior);
  EXPECT_TRUE(response.failed);
  EXPECT_EQ(idsOf(response.sharedVariables), std::vector<int32_t>{3});
  ASSERT_NE(response.map, nullptr);
  EXPECT_EQ(keyFrameIds(*response.map), std::vector<int32_t>{3});
  EXPECT_EQ(response.map->keyFrame(3).pose.translation.x(), 3.0);
}

TEST(AftSlamResponseComputer, PriorFollowsTheOrderOfTheSharedKeyFrames) {
  odometry::Parameters parameters;
  parameters.slam.fullMarginalization = true;
  parameters.slam.localBaWindow = 2;
  parameters.slam.baMinMapPoints = 3;
  auto computer = aft::createSlamResponseComputer(parameters);
  // VIO pose priors (marker 3) hold every key frame.
  auto map = slam::createMap();
  addCamera(*map);
  for (int32_t id = 1; id <= 4; ++id) {
    addKeyFrame(*map, id, range(1, 5), id);
    map->addKeyFrameVariable(id).type = 3;
  }
  aft::SlamToVioResponse response;
  computer->computeResponse(*map, offered({4, 3, 1}), response);
  EXPECT_FALSE(response.failed);
  EXPECT_TRUE(response.hasPrior);
  EXPECT_EQ(idsOf(response.sharedVariables), (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(response.prior.form, slam::MapPrior::SQUARE_ROOT_FORM);
  EXPECT_EQ(response.prior.matrix.cols(), 12);
  // Position and orientation of 4, then of 3.
  ASSERT_EQ(response.prior.linearizationPoint.size(), 14);
  EXPECT_EQ(response.prior.linearizationPoint[0], 4.0);
  EXPECT_EQ(response.prior.linearizationPoint[7], 3.0);
  EXPECT_EQ(keyFrameIds(*response.map), std::vector<int32_t>{4});
}

}  // namespace
}  // namespace aft_slam_response_computer_test
