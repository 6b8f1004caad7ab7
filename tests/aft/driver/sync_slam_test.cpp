#include "aft/bridge/sync_slam.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aft/bridge/messages.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/map/map.hpp"

namespace {

// Keeps the pose of every key frame of the last map picture.
class PosePublisher : public slam::DebugPublisher {
 public:
  std::vector<std::pair<int, Eigen::Matrix4d>> keyFrames;
  void beginMap() override { keyFrames.clear(); }
  void publishKeyFrame(int id, double, const Eigen::Matrix4d &pose, int) override {
    keyFrames.emplace_back(id, pose);
  }
};

// Camera 0 at the body; key frames 1..count in a chain along x, no map points.
void fillMessage(aft::VioToSlamMessage &message, int count, double x0) {
  if (!message.map) message.map = slam::createMap();
  slam::Map &map = *message.map;
  map.clear();
  map.addCamera(0);
  for (int32_t id = 1; id <= count; ++id) {
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = id;
    keyFrame.pose.translation = Eigen::Vector3d(x0 + id, 0.0, 0.0);
    if (id > 1) {
      map.setPreviousKeyFrame(id, id - 1);
      map.addKeyFrameLink(id - 1, id);
    }
  }
}

TEST(AftSyncSlam, KnownKeyFramesKeepTheirSlamPoses) {
  odometry::Parameters parameters;
  PosePublisher publisher;
  std::unique_ptr<aft::SyncSlam> slam = aft::createSyncSlam(parameters, &publisher);
  aft::VioToSlamMessage message;
  aft::SlamToVioResponse response;

  fillMessage(message, 2, 0.0);
  slam->process(message, response);
  EXPECT_FALSE(response.failed);
  ASSERT_EQ(publisher.keyFrames.size(), 2u);

  // The VIO moved both known key frames and adds key frame 3.
  fillMessage(message, 3, 10.0);
  slam->process(message, response);
  EXPECT_FALSE(response.failed);
  EXPECT_FALSE(response.aligned);
  ASSERT_EQ(publisher.keyFrames.size(), 3u);
  EXPECT_DOUBLE_EQ(publisher.keyFrames[0].second(0, 3), 1.0);
  EXPECT_DOUBLE_EQ(publisher.keyFrames[1].second(0, 3), 2.0);
  EXPECT_DOUBLE_EQ(publisher.keyFrames[2].second(0, 3), 13.0);
}

// A save that raises is reported in one line, never leaves the destructor,
// and the export after it still runs with (head transform, identity).
TEST(AftSyncSlam, TeardownReportsAFailingSaveAndStillExports) {
  const std::string json = ::testing::TempDir() + "aft_sync_slam_keyframes.json";
  std::remove(json.c_str());
  odometry::Parameters parameters;
  parameters.slam.mapSavePath = "/nonexistent-folder/map.bin";
  parameters.slam.keyframeJsonPath = json;
  parameters.imuToOutput(0, 3) = 5.0;
  {
    std::unique_ptr<aft::SyncSlam> slam = aft::createSyncSlam(parameters, nullptr);
    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;
    fillMessage(message, 2, 0.0);
    slam->process(message, response);
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(slam.reset());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind("Quorvex ERROR: SLAM teardown, saving the map failed: ", 0), 0u)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
  std::ifstream exported(json);
  EXPECT_TRUE(exported.good());
}

}  // namespace
