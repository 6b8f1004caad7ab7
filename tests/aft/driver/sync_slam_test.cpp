#include "aft/bridge/sync_slam.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aft/bridge/bridge_fixtures.hpp"
#include "aft/bridge/messages.hpp"
#include "aft/culling/slam_map_culling.hpp"
#include "aft/key_frames/key_frame_creator.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/map.hpp"
#include "tracker/image/frame.hpp"
#include "util/save_failure.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"

namespace {

// Keeps the pose and flags of every key frame of the last map picture.
class PosePublisher : public slam::DebugPublisher {
 public:
  std::vector<std::pair<int, Eigen::Matrix4d>> keyFrames;
  std::vector<int> flags;
  int pictures = 0;
  void beginMap() override {
    keyFrames.clear();
    flags.clear();
    ++pictures;
  }
  void publishKeyFrame(int id, double, const Eigen::Matrix4d &pose, int keyFrameFlags) override {
    keyFrames.emplace_back(id, pose);
    flags.push_back(keyFrameFlags);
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

// Scripted parts of the SLAM side.
struct ScriptedCulling : aft::SlamMapCulling {
  bool result = true;
  // The newest-too argument of each map-point culling.
  std::vector<bool> newestToo;
  bool cull(slam::Map &) override { return result; }
  void cullMapPoints(slam::Map &, bool newest) override { newestToo.push_back(newest); }
  void publishDebug(slam::DebugPublisher *) override {}
};

// Every frame makes map points for the newest key frame.
struct ReadyKeyFrames : aft::KeyFrameCreator {
  bool processSample(slam::Map &, const aft::VioSample &) override { return false; }
  void completeKeyFrame(slam::Map &, const aft::VioFrameInput &) override {}
  bool addMapPoints(slam::Map &map, const tracker::FrameSet &) override {
    return map.keyFrameCount() > 0;
  }
  bool isMapPointMarked(int32_t) const override { return false; }
  int32_t trackIdOfMapPoint(int32_t) const override { return -1; }
};

// Recognises key frame 1, at the key frame's own pose or not.
struct RecognisesTheFirstKeyFrame : slam::ReRecognition {
  bool withPosePrior = false;
  void matchMapPointsOutsideLocalMap(slam::Map &map, const slam::KeyFrame &, const slam::Camera &,
                                     bool, bool, Result &result) override {
    result.keyFrame = &map.keyFrame(1);
    result.matches = {cv::DMatch(0, 0, 0.0f)};
    result.foundWithPosePrior = withPosePrior;
  }
  void matchAllMapPoints(slam::Map &, const slam::KeyFrame &, const slam::Camera &,
                         Result &) override {}
  bool wasMapPointMatched(int32_t) const override { return false; }
  cv::Mat visualize(const cv::Mat &image) override { return image; }
};

struct AcceptingLoopClosure : slam::LoopClosureOptimizer {
  std::vector<bool> applied;
  bool optimizeWithLandmarks(slam::Map &, const slam::KeyFrame &,
                             slam::DebugPublisher::CurrentLoopClosureStats &) override {
    return false;
  }
  bool closeLoop(slam::Map &, slam::KeyFrame &, slam::KeyFrame &, const util::SE3d *,
                 const std::vector<cv::DMatch> &, bool apply, int,
                 slam::DebugPublisher::CurrentLoopClosureStats &) override {
    applied.push_back(apply);
    return true;
  }
};

// A frame set whose configuration lists no frames.
std::shared_ptr<tracker::FrameSet> emptyFrameSet() {
  auto frameSet = std::make_shared<tracker::FrameSet>();
  frameSet->config = tracker::FrameSetConfig::create();
  return frameSet;
}

// A culling that fails ends the cycle: the response is marked failed, keeps
// what it held and nothing is published; the next message is processed.
TEST(AftSyncSlam, AFailedCullingEndsTheCycleUnpublished) {
  odometry::Parameters parameters;
  PosePublisher publisher;
  aft::SyncSlamParts parts;
  auto culling = std::make_unique<ScriptedCulling>();
  ScriptedCulling *cullingState = culling.get();
  culling->result = false;
  parts.mapCulling = std::move(culling);
  std::unique_ptr<aft::SyncSlam> slam =
      aft::createSyncSlam(parameters, &publisher, std::move(parts));
  aft::VioToSlamMessage message;
  aft::SlamToVioResponse response;
  const slam::VariableId newest(slam::VariableId::KEY_FRAME_POSE, 3);
  const slam::VariableId earlier(slam::VariableId::KEY_FRAME_POSE, 1);
  response.sharedVariables = {earlier};

  fillMessage(message, 3, 0.0);
  message.variables = {newest};
  slam->process(message, response);
  EXPECT_TRUE(response.failed);
  EXPECT_EQ(response.sharedVariables, std::vector<slam::VariableId>{earlier});
  EXPECT_EQ(publisher.pictures, 0);
  EXPECT_TRUE(cullingState->newestToo.empty());

  cullingState->result = true;
  message.variables.clear();
  slam->process(message, response);
  EXPECT_FALSE(response.failed);
  EXPECT_EQ(publisher.pictures, 1);
  EXPECT_TRUE(response.sharedVariables.empty());
}

// A loop found at the key frame's own pose is not a loop closure to optimise
// for: the cycle runs the local adjustment (switched off here, so nothing is
// in a slice); otherwise the loop-closure adjustment puts the loop in one.
TEST(AftSyncSlam, ALoopFoundWithThePosePriorRunsTheLocalAdjustment) {
  for (const bool withPosePrior : {false, true}) {
    SCOPED_TRACE(withPosePrior);
    odometry::Parameters parameters;
    parameters.slam.bundleAdjustEachKeyframe = false;
    PosePublisher publisher;
    aft::SyncSlamParts parts;
    auto culling = std::make_unique<ScriptedCulling>();
    ScriptedCulling *cullingState = culling.get();
    parts.mapCulling = std::move(culling);
    parts.keyFrameCreator = std::make_unique<ReadyKeyFrames>();
    auto reRecognition = std::make_unique<RecognisesTheFirstKeyFrame>();
    reRecognition->withPosePrior = withPosePrior;
    parts.reRecognition = std::move(reRecognition);
    auto loopClosure = std::make_unique<AcceptingLoopClosure>();
    AcceptingLoopClosure *loopClosureState = loopClosure.get();
    parts.loopClosureOptimizer = std::move(loopClosure);
    std::unique_ptr<aft::SyncSlam> slam =
        aft::createSyncSlam(parameters, &publisher, std::move(parts));
    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;
    fillMessage(message, 4, 0.0);
    message.frameSet = emptyFrameSet();
    slam->process(message, response);
    EXPECT_FALSE(response.failed);
    // The loop was found and closed either way; only a loop found without
    // the prior is applied by the closure.
    EXPECT_EQ(loopClosureState->applied, std::vector<bool>{!withPosePrior});
    EXPECT_EQ(cullingState->newestToo, std::vector<bool>{true});
    // Map key frames only: the candidate's pose (id -2) carries every flag.
    int inSlice = 0;
    for (size_t i = 0; i < publisher.flags.size(); ++i) {
      if (publisher.keyFrames[i].first < 0) continue;
      if (publisher.flags[i] & slam::DebugPublisher::KEY_FRAME_IN_SLICE) ++inSlice;
    }
    if (withPosePrior) {
      EXPECT_EQ(inSlice, 0);
    } else {
      EXPECT_GT(inSlice, 0);
    }
  }
}

// Each message advances the replay's SLAM timing statistics, also one that
// the culling refuses.
TEST(AftSyncSlam, EachMessageAdvancesTheSlamStatistics) {
  std::unique_ptr<util::Statistics> &slot = util::statisticsSlot(util::StatisticsSlot::SLAM);
  std::unique_ptr<util::Statistics> saved = std::move(slot);
  slot = std::make_unique<util::Statistics>("SLAM", false);
  odometry::Parameters parameters;
  aft::SyncSlamParts parts;
  auto culling = std::make_unique<ScriptedCulling>();
  culling->result = false;
  parts.mapCulling = std::move(culling);
  std::unique_ptr<aft::SyncSlam> slam = aft::createSyncSlam(parameters, nullptr, std::move(parts));
  aft::VioToSlamMessage message;
  aft::SlamToVioResponse response;
  fillMessage(message, 2, 0.0);
  slam->process(message, response);
  message.variables = {slam::VariableId(slam::VariableId::KEY_FRAME_POSE, 2)};
  slam->process(message, response);
  EXPECT_TRUE(response.failed);
  EXPECT_EQ(slot->frameCount(), 2.0);
  slot = std::move(saved);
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
    util::SaveFailureCollector failures;
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(slam.reset());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors,
                testing::StartsWith("Quorvex ERROR: SLAM teardown, saving the map failed: "))
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    // Also handed to whoever ends the run, naming the file.
    ASSERT_FALSE(failures.empty());
    const std::string failure = failures.error().what();
    EXPECT_THAT(failure,
                testing::StartsWith(
                    "Quorvex error: saving the map to /nonexistent-folder/map.bin failed: "))
        << failure;
    EXPECT_EQ(failure.find("key frames"), std::string::npos) << failure;
  }
  // Key frame 1 at x = 1 comes out in the head's frame: pose · head⁻¹.
  std::ifstream exported(json);
  std::string line;
  ASSERT_TRUE(std::getline(exported, line));
  const nlohmann::json first = nlohmann::json::parse(line);
  EXPECT_EQ(first["id"], 1);
  EXPECT_NEAR(first["position"]["x"].get<double>(), -4.0, 1e-6) << line;
}

// With absolute poses, the response of the cycle that aligned the map, and
// only that one, reports the alignment.
TEST(AftSyncSlam, AlignmentIsReportedOnce) {
  odometry::Parameters parameters;
  parameters.slam.useAbsolutePosePrior = true;
  parameters.slam.absolutePoseOrientation = true;
  std::unique_ptr<aft::SyncSlam> slam = aft::createSyncSlam(parameters, nullptr);
  aft::VioToSlamMessage message;
  aft::SlamToVioResponse response;
  int aligned = 0;
  for (int count = 2; count <= 5; ++count) {
    fillMessage(message, count, 0.0);
    slam::AbsolutePoseSample sample;
    sample.position = Eigen::Vector3d(100.0, 0.0, 0.0);
    sample.hasOrientation = true;
    message.map->addKeyFrameVariable(2) = slam::KeyFrameVariable(sample);
    slam->process(message, response);
    EXPECT_FALSE(response.failed);
    if (response.aligned) {
      ++aligned;
      // Key frame 2 at x = 2 moves onto x = 100.
      EXPECT_NEAR(response.alignment.translation.x(), 98.0, 1e-9);
    }
  }
  EXPECT_EQ(aligned, 1);
}

// Every adjustment cycle may align the tilt, at most maxTiltAlignments - 1
// times in a run: each message brings a key frame whose map pose leans
// further from its odometry pose, so every allowed alignment turns the map.
TEST(AftSyncSlam, TiltAlignmentsAreCapped) {
  odometry::Parameters parameters;
  parameters.slam.bundleAdjustEachKeyframe = true;
  parameters.slam.maxTiltAlignments = 3;
  PosePublisher publisher;
  std::unique_ptr<aft::SyncSlam> slam = aft::createSyncSlam(parameters, &publisher);
  aft::VioToSlamMessage message;
  aft::SlamToVioResponse response;
  int turned = 0;
  // Key frame 1's orientation in the SLAM map before each cycle.
  Eigen::Matrix3d before = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
  for (int count = 3; count <= 9; ++count) {
    fillMessage(message, count, 0.0);
    for (int32_t id = 1; id <= count; ++id) {
      message.map->keyFrame(id).pose.rotation =
          Eigen::AngleAxisd(0.3 * id, Eigen::Vector3d::UnitX());
    }
    slam->process(message, response);
    ASSERT_FALSE(publisher.keyFrames.empty());
    const Eigen::Matrix3d now = publisher.keyFrames[0].second.topLeftCorner<3, 3>();
    if (!now.isApprox(before, 1e-9)) ++turned;
    before = now;
  }
  EXPECT_EQ(turned, 2);
}

// A final adjustment that fails (a NaN key-frame pose) reports exactly one
// line and skips the calibration validation and both saves, with Ceres and
// with the own solver in both precisions.
class AftSyncSlamFinal : public ::testing::TestWithParam<int> {};

TEST_P(AftSyncSlamFinal, FailedFinalAdjustmentSkipsTheSaves) {
  const std::string dir = ::testing::TempDir();
  const std::string mapPath = dir + "aft_sync_slam_failed.map";
  const std::string json = dir + "aft_sync_slam_failed.json";
  std::remove(mapPath.c_str());
  std::remove(json.c_str());
  odometry::Parameters parameters;
  parameters.slam.useFactorGraphSolver = GetParam() > 0;
  parameters.slam.singlePrecisionSolver = GetParam() > 1;
  parameters.slam.finalBundleAdjustment = true;
  parameters.slam.mapSavePath = mapPath;
  parameters.slam.keyframeJsonPath = json;
  std::unique_ptr<aft::SyncSlam> slam = aft::createSyncSlam(parameters, nullptr);
  aft::VioToSlamMessage message;
  aft::SlamToVioResponse response;
  message.map = slam::createMap();
  aft_bridge_test::addCamera(*message.map);
  for (int32_t id = 1; id <= 3; ++id) {
    aft_bridge_test::addKeyFrame(*message.map, id, aft_bridge_test::range(1, 20), 0.1 * id);
  }
  message.map->keyFrame(2).pose.translation.x() = std::nan("");
  EXPECT_NO_THROW(slam->process(message, response));
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(slam.reset());
  // The solver's own diagnostics of the non-finite residuals aside.
  std::istringstream errors(::testing::internal::GetCapturedStderr());
  std::vector<std::string> ours;
  for (std::string line; std::getline(errors, line);) {
    if (line.rfind("Quorvex", 0) == 0) ours.push_back(line);
  }
  EXPECT_EQ(ours, std::vector<std::string>{"Quorvex ERROR: final BA failed, skipping serialization"});
  EXPECT_FALSE(std::ifstream(mapPath).good());
  EXPECT_FALSE(std::ifstream(json).good());
}

// 0: Ceres, 1: own solver in double, 2: in single precision.
INSTANTIATE_TEST_SUITE_P(Solver, AftSyncSlamFinal, ::testing::Values(0, 1, 2));

}  // namespace
