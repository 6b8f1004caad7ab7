#include "odometry/control.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/aft/fake_slam_aft.hpp"
#include "odometry/control/back_end_factory.hpp"
#include "odometry/debug_publisher.hpp"
#include "odometry/output/output.hpp"
#include "parameters/parameters.hpp"
#include "scripted_back_end.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "tracker/tracking/tracker_visualization.hpp"

namespace control_test {
namespace {

using control_test_support::Latch;
using control_test_support::Script;

constexpr double GRAVITY = 9.819;
// IMU at 100 Hz, frames at 10 Hz.
constexpr int IMU_PER_FRAME = 10;

class CountingPublisher : public odometry::DebugPublisher {
 public:
  void beginFrame(const odometry::SyncedSample &, const std::vector<slam::PoseSampleMaybeWgs> &,
                  const std::vector<double> &) override {
    ++frames;
  }
  void publishTrackingState(int32_t state) override { states.push_back(state); }
  std::atomic<int> frames{0};
  std::vector<int> states;
};

// A control object over the scripted back end, fed on a 10 ms grid.
class Harness {
 public:
  Harness() {
    parameters.odometry.vioThread = false;
    script = std::make_shared<Script>();
  }

  void start(bool graph = false) {
    control = odometry::createControl(
        parameters,
        [this](const odometry::Output &output) {
          std::lock_guard<std::mutex> lock(mutex);
          if (throwOnOutput) throw std::runtime_error("Quorvex error: callback failed");
          outputs.push_back(output);
        },
        nullptr, control_test_support::scriptedFactory(script, graph));
  }

  // IMU samples up to `to` seconds; frame sets half-way between tenths
  // (0.05 s is number 1), so that a run to a tenth has processed them all.
  void run(double to) {
    const int last = static_cast<int>(std::lround(to * 100));
    for (; step <= last; ++step) {
      const double t = step * 0.01;
      control->addGyro(t, Eigen::Vector3d::Zero());
      control->addAcc(t, Eigen::Vector3d(0, 0, GRAVITY));
      if (step % IMU_PER_FRAME == IMU_PER_FRAME / 2) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->time = t + frameTimeOffset;
        frameSet->inputTime = t + frameTimeOffset;
        frameSet->number = step / IMU_PER_FRAME + 1;
        if (withVisualization) {
          frameSet->visualization = std::make_unique<tracker::TrackerVisualization>();
        }
        control->addFrameSet(frameSet);
        control->pumpFrontEnd();
      }
    }
  }

  std::vector<odometry::Output> delivered() {
    std::lock_guard<std::mutex> lock(mutex);
    return outputs;
  }

  odometry::Parameters parameters;
  std::shared_ptr<Script> script;
  std::unique_ptr<odometry::Control> control;
  std::mutex mutex;
  std::vector<odometry::Output> outputs;
  bool throwOnOutput = false;
  // Frame sets carry a visualisation record.
  bool withVisualization = false;
  // Added to every frame set's time.
  double frameTimeOffset = 0;
  int step = 0;
};

std::string constructionError(const odometry::Parameters &parameters) {
  try {
    odometry::createControl(
        parameters, [](const odometry::Output &) {}, nullptr,
        odometry::BackEndFactory::fromParameters(parameters));
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "";
}

TEST(Control, RefusesVpsFeaturesInOrder) {
  struct Case {
    bool ahrs;
    std::string ahrsSetting;
    bool aerial;
    std::string vpsMap;
    const char *error;
  };
  const Case cases[] = {
      {true, "", true, "map", "Quorvex error: `useAhrs` requires build with VPS support."},
      {false, "x", false, "", "Quorvex error: `useAhrs` requires build with VPS support."},
      {false, "", true, "map",
       "Quorvex error: `useAerialVioInit` requires build with VPS support."},
      {false, "", false, "map", "Quorvex error: `vpsMapPath` requires build with VPS support."},
  };
  for (const Case &c : cases) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = true;
    parameters.odometry.useEkfBackEnd = false;
    parameters.odometry.useAhrs = c.ahrs;
    parameters.odometry.ahrsSetting = c.ahrsSetting;
    parameters.odometry.useAerialVioInit = c.aerial;
    parameters.odometry.vpsMapPath = c.vpsMap;
    EXPECT_EQ(constructionError(parameters), c.error);
  }
}

// One still second at 100 Hz with an empty frame set (and, with `triggers`,
// a trigger) every tenth sample.
void feedStillSecond(odometry::Control &control, bool triggers) {
  for (int i = 0; i <= 100; ++i) {
    const double t = i * 0.01;
    control.addGyro(t, Eigen::Vector3d::Zero());
    control.addAcc(t, Eigen::Vector3d(0, 0, GRAVITY));
    if (i % 10 == 5) {
      auto frameSet = std::make_shared<tracker::FrameSet>();
      frameSet->time = frameSet->inputTime = t;
      control.addFrameSet(frameSet);
      if (triggers) control.addTrigger(t, i);
    }
  }
}

// No input hands the control object initial poses, so asking for them again
// has nothing to ask.
TEST(Control, RefusesRepeatedInitialPoses) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.odometry.repeatInitialPose = true;
  EXPECT_EQ(constructionError(parameters),
            "Quorvex error: `repeatInitialPose` needs an initial-pose source, which this system "
            "does not have.");
}

// The end of each frame and, after it, the frame set's visualisation record
// with its frame number.
class FrameEndPublisher : public odometry::DebugPublisher {
 public:
  void endFrame() override { events.push_back("end"); }
  void publishVisualization(int32_t frameNumber,
                            const tracker::TrackerVisualization &record) override {
    events.push_back("visualization " + std::to_string(frameNumber));
    records.push_back(&record);
  }
  std::vector<std::string> events;
  std::vector<const tracker::TrackerVisualization *> records;
};

TEST(Control, VisualizationRecordsReachThePublisherAfterTheirFrame) {
  for (const bool withRecords : {false, true}) {
    SCOPED_TRACE(withRecords);
    Harness h;
    h.withVisualization = withRecords;
    h.start();
    FrameEndPublisher publisher;
    odometry::DebugAPI api(&publisher);
    h.control->connectDebugAPI(api);
    h.run(0.3);
    const std::vector<std::string> expected =
        withRecords ? std::vector<std::string>{"end", "visualization 1", "end", "visualization 2",
                                               "end", "visualization 3"}
                    : std::vector<std::string>{"end", "end", "end"};
    EXPECT_EQ(publisher.events, expected);
    for (const tracker::TrackerVisualization *record : publisher.records) {
      EXPECT_NE(record, nullptr);
    }
  }
}

TEST(Control, PrintsEveryFrameSetHandedToIt) {
  for (const bool print : {false, true}) {
    Harness h;
    h.parameters.odometry.printFrameSets = print;
    h.start();
    testing::internal::CaptureStderr();
    h.run(0.2);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, print ? "Frame 0 (-1x-1): no frames\nFrame 1 (-1x-1): no frames\n" : "");
  }
}

TEST(Control, FactorGraphBackEndWithoutAFactorGraphRefusesTheFirstSample) {
  aft_test::FactoryGuard none(nullptr);
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.slam.useFactorGraphBackEnd = true;
  parameters.slam.useFactorGraphSolver = true;
  parameters.odometry.visualUpdateNoise = 0.002;
  auto control = odometry::Control::create(parameters, [](const odometry::Output &) {}, nullptr);
  EXPECT_EQ(quorvex_test::errorOf([&] { feedStillSecond(*control, false); }),
            "Quorvex error: unsupported in the build");
}

// Refused when the VIO is made, not at the window's first cull: the switch
// with the EKF's noise settings, and Ceres without a SLAM side.
TEST(Control, FactorGraphBackEndSettingsItCannotWorkWithAreRefusedWhenCreated) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.slam.useFactorGraphBackEnd = true;
  const auto create = [&] {
    (void)odometry::Control::create(parameters, [](const odometry::Output &) {}, nullptr);
  };
  EXPECT_THAT(
      quorvex_test::errorOf(create),
      testing::StartsWith("Quorvex error: useFactorGraphBackEnd with the EKF's noise settings"));
  parameters.odometry.visualUpdateNoise = 0.002;
  EXPECT_THAT(
      quorvex_test::errorOf(create),
      testing::StartsWith("Quorvex error: useFactorGraphBackEnd needs useFactorGraphSolver"));
}

TEST(Control, WithoutBackEndSamplesFlowAndNothingIsOutput) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.odometry.useEkfBackEnd = false;
  std::vector<odometry::Output> outputs;
  auto control = odometry::Control::create(
      parameters, [&](const odometry::Output &o) { outputs.push_back(o); }, nullptr);
  CountingPublisher publisher;
  odometry::DebugAPI api(&publisher);
  control->connectDebugAPI(api);
  EXPECT_EQ(control->statusString(), "");
  feedStillSecond(*control, true);
  EXPECT_GE(publisher.frames.load(), 8);
  EXPECT_TRUE(outputs.empty());
  control->restartSession(true);
}

TEST(Control, AltitudeOffsetAndVpsRefusal) {
  Harness h;
  h.parameters.odometry.altitudeOffset = 2.5f;
  h.start();
  h.run(0.05);
  h.control->addAltitude(0.06, 10.0f);
  h.run(0.2);
  bool seen = false;
  for (const auto &record : h.script->processed) {
    if (record.altitude) {
      EXPECT_FLOAT_EQ(record.altitude->altitude, 12.5f);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  alignas(16) unsigned char storage[64] = {};
  // The sample is never read.
  const auto &vps = *reinterpret_cast<const odometry::VpsSample *>(storage);
  EXPECT_EQ(quorvex_test::errorOf([&] { h.control->addVps(vps); }),
            "Quorvex error: VPS integration is not supported in this build");
}

// A back end that never starts tracking is restarted afresh every grace
// period, counted from its first output and then from each restart.
TEST(Control, FailedInitialisationRestartsOncePerGracePeriod) {
  Harness h;
  h.script->state = 0;
  h.start();
  h.run(10.0);
  const auto &restarts = h.script->restarts;
  ASSERT_EQ(restarts.size(), 3u);
  const double firstOutput = 0.05;
  double previous = firstOutput;
  for (const auto &r : restarts) {
    EXPECT_FALSE(r.keepState);
    EXPECT_GT(r.lastProcessedImuTime, previous + 3.0);
    EXPECT_LT(r.lastProcessedImuTime, previous + 3.0 + 0.15);
    previous = r.lastProcessedImuTime;
  }
  // State 0 maps to INIT: nothing delivered by default.
  EXPECT_TRUE(h.delivered().empty());
  EXPECT_EQ(h.script->backEndsAlive, 1);
}

TEST(Control, LossAfterTrackingRestartsKeepingStateAndResendsTheLastOutput) {
  Harness h;
  h.start();
  h.run(1.0);
  std::vector<odometry::Output> out = h.delivered();
  ASSERT_EQ(out.size(), 10u);
  // Per-frame outputs carry the frame's input time and number.
  EXPECT_DOUBLE_EQ(out.back().time, 0.95);
  EXPECT_EQ(out.back().tag, 10);
  EXPECT_EQ(out.back().trackingState, 2);

  h.script->state = 3;
  h.run(1.1);
  ASSERT_EQ(h.script->restarts.size(), 1u);
  EXPECT_TRUE(h.script->restarts[0].keepState);
  out = h.delivered();
  ASSERT_EQ(out.size(), 11u);
  EXPECT_DOUBLE_EQ(out.back().time, 0.95);
  EXPECT_EQ(out.back().tag, 10);
  EXPECT_EQ(out.back().trackingState, 3);

  h.script->state = 2;
  h.run(1.3);
  out = h.delivered();
  ASSERT_EQ(out.size(), 13u);
  EXPECT_EQ(out.back().tag, 13);
  EXPECT_EQ(out.back().trackingState, 2);
}

// Tracking then state 0 (no tracking) for longer than the grace period.
TEST(Control, ReturnToStateZeroAfterTrackingRestartsKeepingState) {
  Harness h;
  h.start();
  h.run(1.0);
  h.script->state = 0;
  h.run(3.0);
  EXPECT_TRUE(h.script->restarts.empty());
  // The sticky state stays 2: these outputs are still delivered.
  EXPECT_EQ(h.delivered().size(), 30u);
  h.run(3.2);
  ASSERT_EQ(h.script->restarts.size(), 1u);
  EXPECT_TRUE(h.script->restarts[0].keepState);
}

TEST(Control, InitialisingOutputsAreHeldButTriggersAreAnswered) {
  Harness h;
  h.script->state = 1;
  h.start();
  h.run(0.3);
  EXPECT_TRUE(h.delivered().empty());
  h.control->addTrigger(0.395, 77);
  h.run(0.5);
  std::vector<odometry::Output> out = h.delivered();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, 77);
  EXPECT_EQ(out[0].time, 0.395);
  EXPECT_EQ(out[0].trackingState, 1);

  // Delivered per-frame output first, then the trigger released with it.
  h.script->state = 2;
  h.control->addTrigger(0.545, 78);
  h.run(0.7);
  out = h.delivered();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].tag, 6);
  EXPECT_EQ(out[2].tag, 78);
  EXPECT_EQ(out[3].tag, 7);
}

TEST(Control, OutputSwitches) {
  struct Case {
    const char *name;
    int state;
    bool always, initializing, lost;
    bool delivered;
  };
  const Case cases[] = {
      {"init held", 1, false, false, false, false},
      {"outputAlways", 1, true, false, false, true},
      {"outputWhileInitializing", 0, false, true, false, true},
      {"tracking", 2, false, false, false, true},
  };
  for (const Case &c : cases) {
    Harness h;
    h.script->state = c.state;
    h.parameters.odometry.outputAlways = c.always;
    h.parameters.odometry.outputWhileInitializing = c.initializing;
    h.parameters.odometry.outputWhileLost = c.lost;
    h.start();
    h.run(0.5);
    EXPECT_EQ(h.delivered().size(), c.delivered ? 5u : 0u) << c.name;
  }
}

// The synchroniser moves frames by the back end's time shift plus the
// configured offset; a back end without EKF queries contributes 0.
TEST(Control, TimeShiftReachesTheSynchroniser) {
  for (bool graph : {false, true}) {
    Harness h;
    h.script->timeShift = 0.01;
    h.parameters.odometry.imuToCameraTimeShift = 0.005;
    h.start(graph);
    h.run(1.0);
    const double expected = graph ? 0.005 : 0.015;
    ASSERT_FALSE(h.script->processed.empty());
    int frames = 0;
    for (const auto &record : h.script->processed) {
      if (!record.hasFrame) continue;
      ++frames;
      EXPECT_NEAR(record.frameInputTime - record.frameTime, expected, 1e-12) << graph;
    }
    EXPECT_EQ(frames, 10);
    EXPECT_DOUBLE_EQ(h.delivered().back().time, 0.95);
  }
}

TEST(Control, RestartSessionWaitsForTheFirstSample) {
  Harness h;
  h.start();
  h.control->restartSession(false);
  EXPECT_TRUE(h.script->restarts.empty());
  h.run(0.2);
  h.control->restartSession(true);
  ASSERT_EQ(h.script->restarts.size(), 1u);
  EXPECT_TRUE(h.script->restarts[0].keepState);
  EXPECT_EQ(h.control->statusString(), "scripted");
}

TEST(Control, ShutdownCompletesTheSampleInProgressAndStopsThere) {
  Harness h;
  h.parameters.odometry.vioThread = true;
  Latch entered, release;
  std::atomic<int> processCalls{0};
  std::atomic<bool> blocked{false};
  h.script->onProcess = [&](const odometry::SyncedSample &sample) {
    ++processCalls;
    if (sample.frameSet && sample.frameSet->number == 3 && !blocked.exchange(true)) {
      entered.open();
      release.wait(30);
    }
  };
  h.start();
  h.run(1.0);
  ASSERT_TRUE(entered.wait(30));
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    h.control.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  const int callsWhenBlocked = processCalls.load();
  release.open();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  // The blocked sample completed; no further one started.
  EXPECT_EQ(processCalls.load(), callsWhenBlocked);
  ASSERT_FALSE(h.script->processed.empty());
  EXPECT_EQ(h.script->processed.back().frameInputTime, 0.25);
  EXPECT_EQ(h.script->backEndsAlive, 0);
}

// An error inside sample processing (here the output callback) reaches the
// caller's next input call and the control object can still be destroyed.
TEST(Control, ProcessingErrorsReachTheCaller) {
  for (bool vioThread : {false, true}) {
    Harness h;
    h.parameters.odometry.vioThread = vioThread;
    h.throwOnOutput = true;
    h.start();
    std::string error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    try {
      while (std::chrono::steady_clock::now() < deadline) {
        h.run(h.step * 0.01 + 0.1);
        if (vioThread) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } catch (const std::runtime_error &e) {
      error = e.what();
    }
    EXPECT_EQ(error, "Quorvex error: callback failed") << vioThread;
    h.control.reset();
  }
}

// With the front end, per-frame outputs come from it, at each frame's time,
// when the application pumps it.
TEST(Control, FrontEndDeliversOnPump) {
  Harness h;
  h.parameters.odometry.useFrontEnd = true;
  h.start();
  h.run(2.0);
  const std::vector<odometry::Output> out = h.delivered();
  ASSERT_GE(out.size(), 15u);
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i].tag, out[i - 1].tag + 1);
    EXPECT_NEAR(out[i].time, out[i].tag * 0.1 - 0.05, 1e-9);
  }

  // A loss marks the last emitted output lost.
  h.script->state = 3;
  h.run(2.1);
  h.control->pumpFrontEnd();
  const std::vector<odometry::Output> after = h.delivered();
  ASSERT_GT(after.size(), out.size());
  EXPECT_EQ(after.back().trackingState, 3);
}

// The front end integrates from the back end's state at the time that state
// has, the IMU time of its record, not the frame time the delivered output
// carries: a camera-IMU time shift, or a frame stamped a rounding error before
// its IMU sample with the jumps blended out, left every output off by up to
// the shift or one IMU period. The scripted body moves at 1 m/s along x
// (x = IMU time) and the IMU reads rest, so the front end's outputs must be
// at x = frame time - shift.
TEST(Control, FrontEndPredictsFromTheBackEndStatesOwnTime) {
  struct Case {
    const char *name;
    double shift;
    double frameTimeOffset;
    bool blend;
  } cases[] = {
      {"time shift", 0.005, 0, false},
      {"rounding, blended", 0, -1e-12, true},
  };
  for (const Case &c : cases) {
    Harness h;
    h.parameters.odometry.useFrontEnd = true;
    h.parameters.odometry.imuToCameraTimeShift = c.shift;
    h.parameters.odometry.frontEndUseFrameInterval = c.blend;
    h.parameters.odometry.frontEndIntervalScale = 0.3f;
    h.frameTimeOffset = c.frameTimeOffset;
    h.start();
    h.run(2.0);
    const std::vector<odometry::Output> out = h.delivered();
    ASSERT_GE(out.size(), 15u) << c.name;
    for (const odometry::Output &o : out) {
      EXPECT_NEAR(o.position().x(), o.time - c.shift, 1e-9) << c.name << " at " << o.time;
    }
  }
}

// A gyroscope spike the filter holds back never becomes an IMU sample once
// the signal returns.
TEST(Control, GyroscopeAnomalyFilterDropsASpike) {
  for (bool filtered : {false, true}) {
    Harness h;
    h.parameters.odometry.useGyroscopeAnomalyFilter = filtered;
    h.start();
    for (int step = 0; step <= 60; ++step) {
      const double t = step * 0.01;
      const double rate = step == 30 ? 5.0 : 0.1;
      h.control->addGyro(t, Eigen::Vector3d(rate, 0, 0));
      h.control->addAcc(t, Eigen::Vector3d(0, 0, GRAVITY));
      // Releases the samples before it.
      if (step == 55) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->time = frameSet->inputTime = t;
        h.control->addFrameSet(frameSet);
      }
    }
    bool spike = false, before = false, after = false;
    for (const auto &record : h.script->processed) {
      spike |= std::abs(record.imuTime - 0.30) < 1e-9;
      before |= std::abs(record.imuTime - 0.29) < 1e-9;
      after |= std::abs(record.imuTime - 0.31) < 1e-9;
    }
    EXPECT_EQ(spike, !filtered);
    EXPECT_TRUE(before && after) << filtered;
  }
}

// A GNSS fix reaches the back end as a local pose and sets up the converter
// that trigger outputs then carry.
TEST(Control, GnssFixesReachTheBackEndAndTriggerOutputs) {
  Harness h;
  h.start();
  h.run(0.3);
  h.control->addTrigger(0.315, 1);
  h.run(0.4);
  ASSERT_EQ(h.delivered().size(), 5u);
  EXPECT_EQ(h.delivered()[3].tag, 1);
  EXPECT_FALSE(h.delivered()[3].hasGlobalOutput);

  slam::PoseSampleMaybeWgs fix;
  fix.time = 0.42;
  fix.hasWgs = true;
  fix.wgs.latitude = 60.17;
  fix.wgs.longitude = 24.94;
  fix.wgs.altitude = 20;
  fix.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
  h.control->addPose(fix);
  h.control->addTrigger(0.435, 2);
  h.run(0.5);
  size_t withPoses = 0;
  for (const auto &record : h.script->processed) withPoses += record.poseCount;
  EXPECT_EQ(withPoses, 1u);
  const std::vector<odometry::Output> out = h.delivered();
  ASSERT_EQ(out.back().tag, 5);
  EXPECT_EQ(out[out.size() - 2].tag, 2);
  EXPECT_TRUE(out[out.size() - 2].hasGlobalOutput);
}

}  // namespace
}  // namespace control_test
