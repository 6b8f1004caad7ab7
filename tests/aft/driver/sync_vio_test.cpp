#include "aft/driver/sync_vio.hpp"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "aft/bridge/messages.hpp"
#include "aft/bridge/sync_slam.hpp"
#include "odometry/debug_publisher.hpp"
#include "odometry/output/output.hpp"
#include "odometry/slam/slam_aft_factory.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "synthetic/track_stream.hpp"
#include "tracker/tracking/debug_api.hpp"

namespace aft_sync_vio_test {
namespace {

using synthetic::TrackStream;
using synthetic::TrackStreamConfig;

std::vector<uint64_t> stepsWhere(bool (*rule)(uint64_t, int64_t), int64_t interval) {
  std::vector<uint64_t> steps;
  for (uint64_t step = 1; step <= 25; ++step) {
    if (rule(step, interval)) steps.push_back(step);
  }
  return steps;
}

bool adjusts(uint64_t step, int64_t interval) {
  return aft::adjustsOnStep(step, static_cast<int32_t>(interval));
}
bool waits(uint64_t step, int64_t interval) {
  return aft::waitsForSlamOnStep(step, static_cast<uint32_t>(interval));
}

TEST(AftSyncVio, AdjustmentAndSlamSchedules) {
  std::vector<uint64_t> every;
  for (uint64_t step = 1; step <= 25; ++step) every.push_back(step);
  EXPECT_EQ(stepsWhere(adjusts, 0), every);
  EXPECT_EQ(stepsWhere(adjusts, 1), every);
  EXPECT_EQ(stepsWhere(adjusts, 10), (std::vector<uint64_t>{1, 11, 21}));
  EXPECT_EQ(stepsWhere(waits, 8), (std::vector<uint64_t>{8, 16, 24}));
  // 0 is the EKF handler's every-frame setting: wait on every step.
  EXPECT_EQ(stepsWhere(waits, 0), every);
}

// Feeds the first `samples` samples of the stream and shows each frame's
// output to `visit` (outputs come from pools: none may be kept). Returns the
// number of outputs.
std::size_t run(slam::SlamAft &vio, const TrackStream &stream, std::size_t samples,
                const std::function<void(const odometry::Output &)> &visit) {
  std::size_t count = 0;
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  odometry::Output output;
  for (std::size_t i = 0; i < samples && i < stream.imu().size(); ++i) {
    if (!vio.beginStep(stream.imuInput(i), position, orientation)) continue;
    EXPECT_TRUE(vio.process(stream.frameInput(i), output));
    visit(output);
    ++count;
  }
  return count;
}

// The engine's own solver: the driver tests do not depend on Ceres.
std::unique_ptr<slam::SlamAft> vioFor(odometry::Parameters parameters,
                                      std::unique_ptr<aft::SyncSlam> slamSide = nullptr) {
  parameters.slam.useFactorGraphSolver = true;
  return aft::createSyncVioWithPublishers(parameters, nullptr, nullptr, std::move(slamSide));
}

TrackStreamConfig shortLoop() {
  TrackStreamConfig config;
  config.shape.duration = 6.0;
  config.shape.laps = 1;
  return config;
}

TEST(AftSyncVio, SampleWithoutFrameLeavesNoKeyFramePending) {
  const TrackStream stream(shortLoop());
  odometry::Parameters parameters;
  std::unique_ptr<slam::SlamAft> vio = vioFor(parameters);
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  slam::SlamAft::ImuInput sample = stream.imuInput(0);
  ASSERT_TRUE(sample.hasFrame);
  sample.hasFrame = false;
  EXPECT_FALSE(vio->beginStep(sample, position, orientation));
  odometry::Output output;
  output.trackingState = 2;
  EXPECT_FALSE(vio->process(stream.frameInput(0), output));
  EXPECT_EQ(output.trackingState, 0);
  // The next frame begins the first key frame.
  EXPECT_TRUE(vio->beginStep(stream.imuInput(10), position, orientation));
  EXPECT_TRUE(vio->process(stream.frameInput(10), output));
}

// The offsets are taken off every sample before the key-frame creator sees
// it: samples carrying the offsets predict the poses of samples without
// them. Offsets of any other length are ignored.
TEST(AftSyncVio, FixedOffsetsNeedExactlyThreeValues) {
  const TrackStream stream(shortLoop());
  const Eigen::Vector3f gyroscopeOffset(0.01f, -0.02f, 0.03f);
  const Eigen::Vector3f accelerometerOffset(0.1f, 0.2f, -0.3f);
  auto predictions = [&](const std::vector<double> &gyroscope,
                         const std::vector<double> &accelerometer, bool offsetSamples) {
    odometry::Parameters parameters;
    parameters.odometry.initialGyroscopeBias = gyroscope;
    parameters.odometry.initialAccelerometerBias = accelerometer;
    std::unique_ptr<slam::SlamAft> vio = vioFor(parameters);
    std::vector<Eigen::Vector3d> positions;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    odometry::Output output;
    for (std::size_t i = 0; i <= 30; ++i) {
      slam::SlamAft::ImuInput sample = stream.imuInput(i);
      for (int k = 0; offsetSamples && k < 3; ++k) {
        sample.gyroscope[k] += gyroscopeOffset[k];
        sample.accelerometer[k] += accelerometerOffset[k];
      }
      if (!vio->beginStep(sample, position, orientation)) continue;
      positions.push_back(position);
      vio->process(stream.frameInput(i), output);
    }
    return positions;
  };
  const std::vector<double> gyroscope{0.01, -0.02, 0.03};
  const std::vector<double> accelerometer{0.1, 0.2, -0.3};
  const std::vector<Eigen::Vector3d> plain = predictions({0.0}, {0.0}, false);
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(predictions({0.01, -0.02}, {0.1, 0.2, -0.3, 0.0}, false), plain);
  const std::vector<Eigen::Vector3d> offsetOff =
      predictions(gyroscope, accelerometer, true);
  const std::vector<Eigen::Vector3d> offsetIgnored = predictions({0.0}, {0.0}, true);
  ASSERT_EQ(offsetOff.size(), plain.size());
  for (std::size_t k = 1; k < plain.size(); ++k) {
    EXPECT_LT((offsetOff[k] - plain[k]).norm(), 1e-6) << k;
    EXPECT_GT((offsetIgnored[k] - plain[k]).norm(), 5e-5) << k;
  }
}

// A SLAM side that answers every message with an empty correction and
// records the newest key frame of each message.
class RecordingSlam : public aft::SyncSlam {
 public:
  explicit RecordingSlam(std::vector<int32_t> *newest) : newest_(newest) {}
  void process(aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) override {
    response.failed = false;
    response.hasPrior = false;
    response.sharedVariables.clear();
    if (!response.map) response.map = slam::createMap();
    response.map->clear();
    const slam::Map &map = *message.map;
    newest_->push_back(map.keyFrameCount() ? map.keyFramesReversed().begin()->first : -1);
  }

 private:
  std::vector<int32_t> *newest_;
};

TEST(AftSyncVio, WaitsForTheSlamSideOnItsInterval) {
  struct Case {
    uint32_t interval;
    double frameRate;
    std::vector<int32_t> steps;  // the steps that sent an update
  };
  std::vector<int32_t> everyStep;
  for (int32_t step = 1; step <= 25; ++step) everyStep.push_back(step);
  // Every interval-th step, and sooner on a step after which the next frame
  // would fall over 0.21 s after the last update: a 5 Hz camera updates on
  // every frame (the first step starts the clock), a 10 Hz one on every
  // second, a 20 Hz one with an interval of 8 on about every fourth.
  for (const Case &k : {Case{3, 20.0, {3, 6, 9, 12, 15, 18, 21, 24}}, Case{0, 20.0, everyStep},
                        Case{8, 20.0, {5, 8, 12, 16, 20, 24}},
                        Case{4, 5.0, std::vector<int32_t>(everyStep.begin() + 1, everyStep.end())},
                        Case{4, 10.0, {3, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}}}) {
    TrackStreamConfig config = shortLoop();
    config.frameRate = k.frameRate;
    const TrackStream stream(config);
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.slam.slamThreadEnabled = false;
    parameters.slam.useSlamResultsWhenReady = false;
    parameters.slam.headingAlignmentStartKeyframes = 0;
    parameters.slam.keyframeCandidateInterval = k.interval;
    std::vector<int32_t> newest;
    std::unique_ptr<slam::SlamAft> vio =
        vioFor(parameters, std::make_unique<RecordingSlam>(&newest));
    // 25 frames: key frames 1 ... 25, one per step.
    const auto samples = static_cast<std::size_t>(24 * config.imuRate / k.frameRate) + 1;
    const std::size_t outputs = run(*vio, stream, samples, [](const odometry::Output &output) {
      EXPECT_NE(output.trackingState, 3);
    });
    ASSERT_EQ(outputs, 25u) << k.frameRate;
    EXPECT_EQ(newest, k.steps) << "interval " << k.interval << " at " << k.frameRate << " Hz";
  }
}

}  // namespace
}  // namespace aft_sync_vio_test

namespace aft_sync_vio_test {
namespace {

// Two laps of the loop.
TrackStreamConfig noisyLoop() {
  TrackStreamConfig config;
  config.imuNoise = true;
  config.pixelNoise = 0.5;
  return config;
}

// The settings the engine runs the factor graph with (it refuses the EKF's
// noise settings).
odometry::Parameters graphSlamParameters() {
  odometry::Parameters parameters;
  std::istringstream preset("parameterSets: [graph-slam]\n");
  readParametersYaml(parameters, preset);
  return parameters;
}

void appendPosition(const odometry::Output &output, tools::PoseList &poses) {
  tools::TimedPose pose;
  pose.time = output.time;
  pose.position = output.position();
  poses.push_back(pose);
}

// Position-plus-yaw aligned, printed.
tools::AbsoluteError loopError(const tools::PoseList &estimate, const TrackStream &stream) {
  const tools::AbsoluteError error =
      tools::absoluteTrajectoryError(estimate, stream.truePoses(), tools::Alignment::POSITION_YAW);
  std::printf("ATE %.4f m (max %.4f) over %zu poses\n", error.translation.rms,
              error.translation.max, error.translation.count);
  return error;
}

// Two laps of the loop with noisy samples and tracks, without a SLAM side
// and with one on either channel: an output for every frame, tracking from
// early on, a pose trail within the window, and positions close to the
// truth.
class AftSyncVioLoop : public ::testing::TestWithParam<int> {};

TEST_P(AftSyncVioLoop, FollowsTheLoop) {
  const TrackStream stream(noisyLoop());
  odometry::Parameters parameters = graphSlamParameters();
  parameters.slam.useSlam = GetParam() > 0;
  parameters.slam.slamThreadEnabled = GetParam() == 2;
  // On its own thread the SLAM side's timing would decide on which frame a
  // response lands when taken as soon as it is ready: the thread waits for
  // each one instead, so that runs repeat. Late responses are tested
  // deterministically below (AftSyncVioLateSlam).
  if (GetParam() == 2) parameters.slam.useSlamResultsWhenReady = false;
  // The SLAM side either gives its copies of the cameras the frame set's
  // tracker cameras back (default) or rebuilds them.
  parameters.slam.triangulateMapPoints = GetParam() > 2;
  std::unique_ptr<slam::SlamAft> vio = vioFor(parameters);
  tools::PoseList estimate;
  std::size_t tracking = 0;
  const std::size_t trail = static_cast<std::size_t>(parameters.odometry.cameraTrailLength);
  const std::size_t outputs =
      run(*vio, stream, stream.imu().size(), [&](const odometry::Output &output) {
        EXPECT_NE(output.trackingState, 3);
        if (output.trackingState != 2) {
          EXPECT_EQ(tracking, 0u) << "tracking lost after " << tracking << " frames";
          return;
        }
        ++tracking;
        ASSERT_TRUE(output.poseTrail);
        EXPECT_LT(output.poseTrail->size(), trail);
        appendPosition(output, estimate);
      });
  EXPECT_EQ(outputs, stream.frameCount());
  // With a SLAM side tracking starts at the first update sent, after the
  // withheld ones.
  const std::size_t late =
      parameters.slam.useSlam ? parameters.slam.keyframeCandidateInterval *
                                    (parameters.slam.headingAlignmentStartKeyframes + 1)
                              : 2;
  EXPECT_GE(tracking + late, stream.frameCount());
  EXPECT_LT(loopError(estimate, stream).translation.rms, 0.1);
}

// 0: no SLAM side, 1: on the VIO thread, 2: on its own thread, 3: on the VIO
// thread, triangulating its own map points.
INSTANTIATE_TEST_SUITE_P(SlamSide, AftSyncVioLoop, ::testing::Values(0, 1, 2, 3));

// The tracks stop halfway round the loop (a covered lens, a blank wall): the
// window keeps its last map points for a few key frames, then has nothing
// left to solve. Half a second later it reports tracking lost on every frame
// instead of tracking on the IMU alone, and not before.
TEST(AftSyncVio, ReportsLostOnceTheWindowHasNothingToSolve) {
  const TrackStream stream(noisyLoop());
  for (const bool slamSide : {false, true}) {
    odometry::Parameters parameters = graphSlamParameters();
    parameters.slam.useSlam = slamSide;
    parameters.slam.slamThreadEnabled = false;
    std::unique_ptr<slam::SlamAft> vio = vioFor(parameters);
    constexpr double BLIND = 10.0;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    odometry::Output output;
    double trackedUntil = -1.0, lostFrom = -1.0;
    bool trackedAfterLost = false;
    for (std::size_t i = 0; i < stream.imu().size(); ++i) {
      if (!vio->beginStep(stream.imuInput(i), position, orientation)) continue;
      slam::SlamAft::Input input = stream.frameInput(i);
      const double time = input.frameSet->time;
      if (time >= BLIND) input.tracks.clear();
      vio->process(input, output);
      if (output.trackingState == 2) {
        trackedUntil = time;
        trackedAfterLost = trackedAfterLost || lostFrom >= 0.0;
      } else if (output.trackingState == 3 && lostFrom < 0.0) {
        lostFrom = time;
      }
    }
    SCOPED_TRACE(slamSide ? "with a SLAM side" : "without a SLAM side");
    EXPECT_GE(trackedUntil, BLIND + 0.5);
    EXPECT_GT(lostFrom, BLIND + 0.5);
    EXPECT_LT(lostFrom, BLIND + 1.5);
    EXPECT_FALSE(trackedAfterLost);
  }
  // Adjusting only every twelfth frame (0.6 s at 20 Hz) is not a starved
  // window: the time counts between adjustments that found too few points.
  odometry::Parameters parameters = graphSlamParameters();
  parameters.slam.useSlam = false;
  parameters.odometry.visualUpdateFrameInterval = 12;
  std::unique_ptr<slam::SlamAft> vio = vioFor(parameters);
  run(*vio, stream, stream.imu().size(),
      [](const odometry::Output &output) { EXPECT_NE(output.trackingState, 3); });
}

}  // namespace
}  // namespace aft_sync_vio_test

namespace aft_sync_vio_test {
namespace {

// An application publisher that draws both the odometry and the SLAM maps.
class MapCounter : public odometry::DebugPublisher, public slam::DebugPublisher {
 public:
  int maps = 0;
  void beginMap() override { ++maps; }
};

class CountingDebugApi : public odometry::DebugAPI {
 public:
  MapCounter vio;
  MapCounter slamSide;
  CountingDebugApi() { publisher = &vio; }
  slam::DebugPublisher *slamPublisher() override { return &slamSide; }
};

// The registered factory makes the driver; the debug API's odometry
// publisher draws the VIO window when it is a map publisher too, and its
// SLAM publisher the SLAM side's map.
TEST(AftSyncVio, RegisteredWithTheDebugApisPublishers) {
  const TrackStream stream(shortLoop());
  odometry::Parameters parameters;
  parameters.slam.useFactorGraphSolver = true;
  parameters.slam.useSlam = true;
  parameters.slam.slamThreadEnabled = false;
  parameters.slam.headingAlignmentStartKeyframes = 0;
  parameters.slam.keyframeCandidateInterval = 2;
  CountingDebugApi api;
  std::unique_ptr<slam::SlamAft> vio = odometry::createSlamAft(parameters, nullptr, &api);
  ASSERT_TRUE(vio);
  EXPECT_EQ(run(*vio, stream, 51, [](const odometry::Output &) {}), 6u);
  EXPECT_EQ(api.vio.maps, 6);
  EXPECT_EQ(api.slamSide.maps, 3);
}

}  // namespace
}  // namespace aft_sync_vio_test

namespace aft_sync_vio_test {
namespace {

// The SLAM side's responses handed back `delay` messages late, as a loaded
// SLAM thread does; the first `delay` responses correct nothing.
class LateSlam : public aft::SyncSlam {
 public:
  LateSlam(std::unique_ptr<aft::SyncSlam> inner, std::size_t delay)
      : inner_(std::move(inner)), delay_(delay) {}
  void process(aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) override {
    queue_.emplace_back();
    inner_->process(message, queue_.back());
    if (queue_.size() > delay_) {
      swap(response, queue_.front());
      queue_.pop_front();
      return;
    }
    response.failed = false;
    response.hasPrior = false;
    response.aligned = false;
    response.sharedVariables.clear();
    if (!response.map) response.map = slam::createMap();
    response.map->clear();
  }

 private:
  std::unique_ptr<aft::SyncSlam> inner_;
  std::size_t delay_;
  std::deque<aft::SlamToVioResponse> queue_;
};

// Responses taken when ready may come several updates late. Pinning the key
// frame a late response names to the SLAM pose, which answers where that key
// frame was when sent, held the window to a stale pose: 0.13 to 1.4 m off
// over the loop (6.4 m at most) for these delays.
class AftSyncVioLateSlam : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AftSyncVioLateSlam, LateResponsesKeepTheLoop) {
  const TrackStream stream(noisyLoop());
  odometry::Parameters parameters = graphSlamParameters();
  parameters.slam.slamThreadEnabled = false;
  parameters.slam.useSlamResultsWhenReady = true;
  parameters.slam.useFactorGraphSolver = true;
  std::unique_ptr<slam::SlamAft> vio = vioFor(
      parameters,
      std::make_unique<LateSlam>(aft::createSyncSlam(parameters, nullptr), GetParam()));
  tools::PoseList estimate;
  run(*vio, stream, stream.imu().size(), [&](const odometry::Output &output) {
    if (output.trackingState == 2) appendPosition(output, estimate);
  });
  const tools::AbsoluteError error = loopError(estimate, stream);
  EXPECT_GT(error.translation.count, stream.frameCount() * 9 / 10);
  EXPECT_LT(error.translation.rms, 0.05);
  EXPECT_LT(error.translation.max, 0.1);
}

// In updates (of keyframeCandidateInterval steps each).
INSTANTIATE_TEST_SUITE_P(Updates, AftSyncVioLateSlam, ::testing::Values(1, 2, 4, 6));

}  // namespace
}  // namespace aft_sync_vio_test
