// The factor-graph session over a scripted factor graph: what it hands to the
// factor graph per sample and per key frame, when it outputs, its status
// line, the start pose across restarts, the lidar buffer and external poses.
#include "odometry/aft/aft_session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "fake_slam_aft.hpp"
#include "odometry/debug_publisher.hpp"
#include "odometry/output/output.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "util/lidar_sample.hpp"
#include "util/pose_sample.hpp"

namespace aft_session_test {
namespace {

using aft_test::FactoryGuard;
using aft_test::Script;
using odometry::AftSession;
using odometry::BackEnd;

// Frame sets of one pinhole camera carrying the same caller features every
// frame (the tracker reports them from the third frame set on), a frame set
// with every tenth IMU sample at 200 Hz.
struct SessionRun {
  odometry::Parameters parameters;
  Script script;
  FactoryGuard guard{&script};
  std::unique_ptr<BackEnd> backEnd;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole();
  int frames = 0;
  odometry::Output output;

  SessionRun() {
    parameters.slam.useFactorGraphSolver = true;
    parameters.odometry.visualUpdateNoise = 0.002;
    // The factor graph starts with the first frame set, whatever the
    // readings (the start's own test below sets the window).
    parameters.odometry.accelerometerSmoothingWindow = 0;
    parameters.odometry.accelerometerSmoothingMinSpan = 0;
    parameters.tracker.useMonoRansac = false;
    parameters.tracker.useStereoPoseRansac = false;
    parameters.lidars.push_back(odometry::LidarMount{0, Eigen::Matrix4d::Identity()});
  }
  void create() { backEnd = AftSession::create(parameters, nullptr); }
  AftSession &session() { return dynamic_cast<AftSession &>(*backEnd); }

  std::shared_ptr<tracker::FrameSet> frameSet(double t) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(1);
    set->reset(t, 100 + frames, config);
    set->index = frames++;
    set->inputTime = t;
    tracker::Frame &frame = *set->frames[0];
    frame.camera = camera;
    frame.width = 640;
    frame.height = 480;
    frame.present = true;
    for (int k = 0; k < 24; ++k) {
      quorvex::MonocularFeature f;
      f.id = k + 1;
      f.point = {100.0f + static_cast<float>(k % 8) * 55.0f,
                 80.0f + static_cast<float>(k / 8) * 60.0f};
      frame.features.push_back(f);
    }
    config->buildFrameSet(*set, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
    return set;
  }

  odometry::SyncedSample sample(double t, bool withFrame) {
    odometry::SyncedSample s;
    s.imu.time = s.imu.accelerometerTime = t;
    s.imu.gyroscope = Eigen::Vector3d(0.1, -0.2, 0.3);
    s.imu.accelerometer = Eigen::Vector3d(0.5, 0.25, 9.75);
    if (withFrame) s.frameSet = frameSet(t);
    return s;
  }

  BackEnd::ProcessResult feed(const odometry::SyncedSample &s,
                              const std::vector<slam::PoseSample> &poses = {}) {
    odometry::outputInit(output);
    return backEnd->process(s, poses, nullptr, std::nullopt, nullptr, output);
  }

  // Ten IMU samples up to `t`, the last with a frame set; returns its result
  // (the output stays in `output`).
  BackEnd::ProcessResult frameStep(double t) {
    for (int i = 9; i > 0; --i) feed(sample(t - 0.005 * i, false));
    return feed(sample(t, true));
  }
};

// A tracking output at `position` whose trail holds `trail` poses 0.1 s
// apart, the newest 0.1 s before `time`, and two point features.
odometry::Output trackingAnswer(double time, const Eigen::Vector3d &position,
                                const Eigen::Vector4d &orientation, int trail) {
  odometry::Output o;
  odometry::outputInit(o);
  o.trackingState = 2;
  o.setPosition(position);
  o.setOrientation(orientation);
  o.pose.time = time;
  auto poses = std::make_shared<odometry::Output::PoseTrail>();
  for (int i = 0; i < trail; ++i) {
    odometry::Output::PoseTrailPose pose;
    pose.time = time - 0.1 * (i + 1);
    pose.position = position;
    pose.orientation = orientation;
    poses->push_back(pose);
  }
  o.setPoseTrail(poses);
  o.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(2);
  return o;
}

// A quaternion (w, x, y, z) with four different components.
Eigen::Vector4d turn() { return Eigen::Vector4d(0.9, 0.1, -0.2, 0.3).normalized(); }

void expectStartPose(const slam::SlamAft::ImuInput &in, const Eigen::Vector3d &p,
                     const Eigen::Vector4d &q) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(in.initialPosition[i], p(i));
  // The conjugate, x, y, z, w.
  const Eigen::Vector4f f = q.cast<float>();
  EXPECT_EQ(in.initialOrientation[0], -f(1));
  EXPECT_EQ(in.initialOrientation[1], -f(2));
  EXPECT_EQ(in.initialOrientation[2], -f(3));
  EXPECT_EQ(in.initialOrientation[3], f(0));
}

TEST(AftSession, FreshSessionStatusAndTheOperationsItIgnores) {
  SessionRun run;
  run.create();
  EXPECT_EQ(run.backEnd->statusString(), "UNINITIALIZED, frame -1, KPs 0");
  EXPECT_FALSE(run.backEnd->needsInitialPose());
  run.backEnd->initializeWithPose(odometry::InitialPose());

  odometry::Output output;
  output.time = 7;
  output.tag = 3;
  testing::internal::CaptureStderr();
  run.backEnd->outputAtTime(12.25, output, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex WARN: ignoring trigger 12.25\n");
  EXPECT_EQ(output.time, 7);
  EXPECT_EQ(output.tag, 3);
  // No factor graph is made before the first sample.
  EXPECT_EQ(run.script.created, 0);
}

TEST(AftSession, RefusesWhenNoFactorGraphIsAvailable) {
  odometry::Parameters parameters;
  parameters.slam.useFactorGraphSolver = true;
  parameters.odometry.visualUpdateNoise = 0.002;
  FactoryGuard none(nullptr);
  const auto session = AftSession::create(parameters, nullptr);
  odometry::Output output;
  EXPECT_EQ(quorvex_test::errorOf([&] {
              session->process(odometry::SyncedSample(), {}, nullptr, std::nullopt, nullptr,
                               output);
            }),
            "Quorvex error: unsupported in the build");
}

// Ceres takes no marginalisation prior: the session refuses it when it
// creates, for every setting under which the window would carry one, rather
// than failing at the first cull.
TEST(AftSession, RefusesCeresWhereTheWindowCarriesAPrior) {
  struct Case {
    bool factorGraphSolver, useSlam, fullMarginalization, simplifiedFactors, refused;
  };
  const Case cases[] = {
      {false, false, false, false, true},   // the window marginalises
      {false, false, true, false, true},    // and first-estimate marginalisation
      {false, true, true, false, true},     // the SLAM side hands back a prior
      {false, true, false, false, false},   // the SLAM side's plain culling
      {false, false, false, true, false},   // no marginalisers at all
      {true, false, false, false, false},   // the own solver takes any prior
      {true, true, true, false, false},
  };
  FactoryGuard none(nullptr);
  for (const Case &c : cases) {
    odometry::Parameters parameters;
    parameters.odometry.visualUpdateNoise = 0.002;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.slam.useFactorGraphSolver = c.factorGraphSolver;
    parameters.slam.useSlam = c.useSlam;
    parameters.slam.fullMarginalization = c.fullMarginalization;
    parameters.slam.simplifiedFactorHandling = c.simplifiedFactors;
    const std::string error =
        quorvex_test::errorOf([&] { (void)AftSession::create(parameters, nullptr); });
    if (c.refused) {
      EXPECT_EQ(error,
                "Quorvex error: useFactorGraphBackEnd needs useFactorGraphSolver here: the Ceres "
                "solver takes no marginalisation prior, which the window carries unless useSlam "
                "is on and fullMarginalization off");
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

// The switch with the EKF's noise settings, with or without the SLAM side or
// the own solver, is no working configuration: refused when the session is
// made, naming the preset. Any of the factor graph's noise settings of its
// own, or the preset, is accepted.
TEST(AftSession, RefusesTheSwitchWithTheEkfNoiseSettings) {
  const std::string refusal =
      "Quorvex error: useFactorGraphBackEnd with the EKF's noise settings (visualUpdateNoise, "
      "residualScale, initialAccelerometerBiasStd, gyroscopeBiasRandomWalk and "
      "factorGraphPositionNoise at their defaults) drifts far off: set parameterSets: "
      "[graph-slam] (or [graph-slam, graph-slam-light] for speed) instead of the switch";
  FactoryGuard none(nullptr);
  const auto errorFor = [](const odometry::Parameters &parameters) {
    return quorvex_test::errorOf([&] { (void)AftSession::create(parameters, nullptr); });
  };
  for (const bool useSlam : {false, true}) {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.slam.useFactorGraphSolver = true;
    parameters.slam.useSlam = useSlam;
    EXPECT_EQ(errorFor(parameters), refusal) << useSlam;
  }
  const std::function<void(odometry::Parameters &)> ownNoise[] = {
      [](odometry::Parameters &p) { p.odometry.visualUpdateNoise = 0.002; },
      [](odometry::Parameters &p) { p.slam.residualScale = 0.0025f; },
      [](odometry::Parameters &p) { p.odometry.initialAccelerometerBiasStd = 1e-7; },
      [](odometry::Parameters &p) { p.odometry.gyroscopeBiasRandomWalk = 1e-7; },
      [](odometry::Parameters &p) { p.odometry.factorGraphPositionNoise = 0.1; },
      [](odometry::Parameters &p) {
        std::istringstream yaml("parameterSets: [graph-slam]\n");
        readParametersYaml(p, yaml);
      },
  };
  for (size_t i = 0; i < std::size(ownNoise); ++i) {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.slam.useFactorGraphSolver = true;
    ownNoise[i](parameters);
    EXPECT_EQ(errorFor(parameters), "") << i;
  }
}

// A moving body's first reading holds its acceleration: the first key frame
// waits for a whole smoothing window and takes its tilt from the window's
// mean, which the first reading alone would tilt by 22 degrees here. A
// steady body starts at once, from its mean reading.
TEST(AftSession, FirstKeyFrameTakesItsTiltFromTheMeanReading) {
  const double g = odometry::Parameters().odometry.gravity;
  for (const bool moving : {true, false}) {
    SessionRun run;
    run.parameters.odometry.accelerometerSmoothingWindow = 1.0;
    run.parameters.odometry.accelerometerSmoothingMinSpan = 0.05;
    run.create();
    // Frames at 20 Hz, IMU at 200 Hz; a moving body shakes sideways with
    // 4 m/s^2 at 2 Hz (a whole number of periods per window), never turning.
    int opened = -1;
    Eigen::Vector3f start = Eigen::Vector3f::Zero();
    for (int k = 0; k <= 400 && opened < 0; ++k) {
      const double t = 0.005 * k;
      odometry::SyncedSample s = run.sample(t, k % 10 == 0);
      s.imu.gyroscope.setZero();
      s.imu.accelerometer = Eigen::Vector3d(0, 0, g);
      if (moving) s.imu.accelerometer.x() = 4.0 * std::cos(2 * M_PI * 2.0 * t);
      run.feed(s);
      const slam::SlamAft::ImuInput &in = run.script.samples.back();
      EXPECT_EQ(in.time, t);
      if (in.hasFrame) {
        opened = k;
        start = Eigen::Map<const Eigen::Vector3f>(in.startAccelerometer.data());
      }
    }
    ASSERT_GE(opened, 0) << moving;
    if (moving) {
      EXPECT_EQ(opened, 200);
    } else {
      EXPECT_EQ(opened, 10);
    }
    EXPECT_NEAR(start.norm(), g, 1e-3) << moving;
    EXPECT_LT(std::acos(start.normalized().z()), 0.5 * M_PI / 180)
        << moving << " " << start.transpose();
    // Once begun, frames open key frames as they come.
    run.frameStep(1.05 + 0.005 * opened);
    EXPECT_TRUE(run.script.samples.back().hasFrame);
  }
}

TEST(AftSession, OutputsOnlyForKeyFramesThatTheFactorGraphCompletes) {
  SessionRun run;
  run.create();
  const Eigen::Vector3d p(1, 2, 3);
  run.script.answer = trackingAnswer(0, p, turn(), 3);

  // An IMU sample: handed over, nothing else.
  EXPECT_EQ(run.feed(run.sample(1.0, false)), BackEnd::NO_OUTPUT);
  ASSERT_EQ(run.script.samples.size(), 1u);
  const slam::SlamAft::ImuInput &imu = run.script.samples[0];
  EXPECT_EQ(imu.time, 1.0);
  EXPECT_FALSE(imu.hasFrame);
  EXPECT_EQ(imu.gyroscope, (std::array<float, 3>{0.1f, -0.2f, 0.3f}));
  EXPECT_EQ(imu.accelerometer, (std::array<float, 3>{0.5f, 0.25f, 9.75f}));
  EXPECT_TRUE(run.script.inputs.empty());

  // A frame set without a key frame: not tracked.
  run.script.openKeyFrames = false;
  EXPECT_EQ(run.feed(run.sample(1.05, true)), BackEnd::NO_OUTPUT);
  EXPECT_TRUE(run.script.samples.back().hasFrame);
  EXPECT_TRUE(run.script.inputs.empty());

  // A key frame the factor graph does not complete.
  run.script.openKeyFrames = true;
  run.script.produce = false;
  EXPECT_EQ(run.feed(run.sample(1.1, true)), BackEnd::NO_OUTPUT);
  ASSERT_EQ(run.script.inputs.size(), 1u);
  EXPECT_EQ(run.script.inputs[0].frameIndex, 1);
  EXPECT_FALSE(run.script.inputs[0].hasExternalPose);
  EXPECT_EQ(run.backEnd->statusString(), "UNINITIALIZED, frame 1, KPs 0");

  // Completed key frames: the output takes the sample time and the frame
  // number; the tracks reach the factor graph from the third tracked frame
  // set on.
  run.script.produce = true;
  EXPECT_EQ(run.feed(run.sample(1.15, true)), BackEnd::OUTPUT);
  EXPECT_EQ(run.output.time, 1.15);
  EXPECT_EQ(run.output.tag, 102);
  EXPECT_EQ(run.script.inputs.back().frameIndex, 2);
  EXPECT_TRUE(run.script.inputs.back().tracks.empty());
  EXPECT_EQ(run.feed(run.sample(1.2, true)), BackEnd::OUTPUT);
  EXPECT_EQ(run.output.tag, 103);
  EXPECT_EQ(run.script.inputs.back().tracks.size(), 24u);
  EXPECT_EQ(run.script.inputs.back().frameSet->index, 3);
  EXPECT_EQ(run.backEnd->statusString().substr(0, 4), "KFs ");
  EXPECT_EQ(run.script.created, 1);
}

TEST(AftSession, StartPoseFromSetInitialStateAndFromGoodTracking) {
  SessionRun run;
  run.create();
  const Eigen::Vector3d p(4, 5, 6);
  // An all-zero orientation changes nothing, not even the position.
  run.backEnd->setInitialState(p, Eigen::Vector4d::Zero(), 1);
  run.backEnd->setInitialState(p, Eigen::Vector4d(1e-13, -1e-13, 0, 0), 1);
  run.feed(run.sample(0.5, false));
  expectStartPose(run.script.samples.back(), Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0));

  run.backEnd->setInitialState(p, turn(), 0);
  run.feed(run.sample(0.505, false));
  expectStartPose(run.script.samples.back(), p, turn());

  // A restart starts a new factor graph from the same pose.
  run.backEnd = AftSession::restart(std::move(run.backEnd));
  run.feed(run.sample(0.51, false));
  EXPECT_EQ(run.script.created, 2);
  expectStartPose(run.script.samples.back(), p, turn());

  // Outputs that the estimator judges good become the start pose.
  const Eigen::Vector3d tracked(-1, 0.5, 2);
  const Eigen::Vector4d q = Eigen::Vector4d(0.6, -0.3, 0.1, 0.7).normalized();
  for (int k = 0; k < 5; ++k) {
    const double t = 1.0 + 0.05 * k;
    run.script.answer = trackingAnswer(t, tracked, q, 3);
    run.frameStep(t);
  }
  EXPECT_EQ(run.output.trackingState, 2);
  EXPECT_GT(run.output.trackingQuality, 0.0f);
  EXPECT_EQ(run.backEnd->statusString(), "KFs 4, MPs 2, t 1.2, quality , frame 4, KPs 24");
  run.backEnd = AftSession::restart(std::move(run.backEnd));
  run.feed(run.sample(2.0, false));
  expectStartPose(run.script.samples.back(), tracked, q);
}

TEST(AftSession, LidarBufferDropsScansBeforeTheTrailAndKeepsAtMostFifteen) {
  const auto scan = [](double time) {
    auto s = std::make_shared<util::LidarSample>();
    s->time = s->endTime = time;
    for (int i = 0; i < 5; ++i) {
      util::LidarSample::Point p;
      p.x = 2.0f;
      p.y = 0.1f * static_cast<float>(i);
      p.time = time;
      p.valid = true;
      s->points.push_back(p);
    }
    return s;
  };
  const auto bufferTimes = [](const AftSession &session) {
    std::vector<double> times;
    for (const auto &s : session.persistentState().lidarBuffer) times.push_back(s->time);
    return times;
  };

  {
    SCOPED_TRACE("not tracking: the trail is empty, nothing is converted");
    SessionRun run;
    run.create();
    run.script.produce = false;
    // Scans after the frames: the handler drops none of them either.
    for (int k = 0; k < 8; ++k) {
      odometry::SyncedSample s = run.sample(1.0 + 0.05 * k, true);
      for (int j = 0; j < 3; ++j) s.lidar.push_back(scan(100 + k + 0.1 * j));
      run.feed(s);
      const std::vector<double> times = bufferTimes(run.session());
      ASSERT_EQ(times.size(), std::min<size_t>(3 * (k + 1), 15));
      EXPECT_DOUBLE_EQ(times.back(), 100 + k + 0.2);
    }
    // The newest fifteen.
    EXPECT_DOUBLE_EQ(bufferTimes(run.session()).front(), 103.0);
  }
  {
    SCOPED_TRACE("tracking: scans before the oldest trail pose go first");
    SessionRun run;
    run.create();
    run.script.answer = trackingAnswer(10.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), 3);
    run.feed(run.sample(10.0, true));
    ASSERT_EQ(run.session().persistentState().lidarBuffer.size(), 0u);
    // The trail reaches back to 9.7. Of two old scans and eighteen after the
    // frame, the newest fifteen stay; the handler takes the oldest of them.
    odometry::SyncedSample s = run.sample(10.05, true);
    s.lidar = {scan(9.5), scan(9.6)};
    for (int j = 0; j < 18; ++j) s.lidar.push_back(scan(10.1 + 0.1 * j));
    run.feed(s);
    const std::vector<double> times = bufferTimes(run.session());
    ASSERT_EQ(times.size(), 14u);
    EXPECT_NEAR(times.front(), 10.5, 1e-9);
  }
  {
    SCOPED_TRACE("only the configured lidar");
    SessionRun run;
    run.parameters.odometry.slamLidarIndex = 1;
    run.parameters.lidars.push_back(odometry::LidarMount{1, Eigen::Matrix4d::Identity()});
    run.create();
    run.script.produce = false;
    odometry::SyncedSample s = run.sample(1.0, true);
    s.lidar = {scan(1.5), scan(1.6), scan(1.7)};
    s.lidar[1]->model = 1;
    run.feed(s);
    EXPECT_EQ(bufferTimes(run.session()), std::vector<double>{1.6});
  }
}

TEST(AftSession, DebugPublisherSeesFramesWhileTrackingAndEveryOutput) {
  struct Publisher : odometry::DebugPublisher {
    int frames = 0;
    std::vector<std::pair<Eigen::Vector3f, Eigen::Vector3f>> imu;
    std::vector<Eigen::Vector3d> poses;
    void publishFrame(double, const odometry::VioAdapter &, const tracker::FrameSet &,
                      std::shared_ptr<const vps::AltitudeService>) override {
      ++frames;
    }
    void publishImu(double, const Eigen::Vector3f &w, const Eigen::Vector3f &a) override {
      imu.emplace_back(w, a);
    }
    void publishPose(double, const Eigen::Vector3d &p, const Eigen::Vector4d &) override {
      poses.push_back(p);
    }
  } publisher;
  odometry::DebugAPI api(&publisher);
  SessionRun run;
  run.create();
  run.backEnd->connectDebugAPI(api);
  const Eigen::Vector3d p(1, 2, 3);
  const Eigen::Vector4d q = turn();
  odometry::Output answer = trackingAnswer(1.0, p, q, 3);
  const Eigen::Vector3d gyroscopeBias(0.01, 0.02, -0.03), accelerometerBias(0.1, -0.1, 0.2);
  const Eigen::Vector3d transform(1.1, 0.9, 1.0);
  answer.setGyroscopeBias(gyroscopeBias, Eigen::Vector3d::Zero());
  answer.setAccelerometerBias(accelerometerBias, Eigen::Vector3d::Zero());
  answer.setAccelerometerTransform(transform, Eigen::Vector3d::Zero());
  run.script.answer = answer;
  run.frameStep(1.0);
  run.frameStep(1.05);
  // The factor graph got the debug API; frames are published only once the
  // adapter tracks (after the first output).
  EXPECT_EQ(run.script.debugApis, std::vector<const odometry::DebugAPI *>{&api});
  EXPECT_EQ(publisher.frames, 1);
  ASSERT_EQ(publisher.imu.size(), 2u);
  ASSERT_EQ(publisher.poses.size(), 2u);
  EXPECT_EQ(publisher.poses[1], p);
  // In world axes, biases removed.
  const odometry::SyncedSample s = run.sample(1.05, false);
  const Eigen::Matrix3d imuToWorld =
      Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix().transpose();
  const Eigen::Vector3d w = imuToWorld * (s.imu.gyroscope - gyroscopeBias);
  const Eigen::Vector3d a =
      imuToWorld * transform.cwiseProduct(s.imu.accelerometer) - accelerometerBias;
  EXPECT_LT((publisher.imu[1].first.cast<double>() - w).norm(), 1e-6);
  EXPECT_LT((publisher.imu[1].second.cast<double>() - a).norm(), 1e-5);
}

TEST(AftSession, ExternalPoses) {
  const auto pose = [](double t) {
    slam::PoseSample s;
    s.time = t;
    s.position = Eigen::Vector3d(1, 1, 1);
    s.orientation = Eigen::Vector4d(1, 0, 0, 0);
    s.positionCovariance = Eigen::Matrix3d::Identity();
    s.kind = 1;
    return s;
  };
  struct Case {
    const char *name;
    bool accept;
    bool useGlobalPoses;
    // "" no error, else the error's prefix
    const char *error;
    bool prior;
  };
  const Case cases[] = {
      {"without an external pose state the samples are ignored", false, true, "", false},
      {"queued only: the frame after them gets the newest as its prior", true, false, "", true},
      {"a pose correction is refused", true, true, "Quorvex error: x:", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run;
    run.parameters.odometry.acceptExternalPoses = c.accept;
    run.parameters.odometry.acceptGnssPoses = c.accept;
    run.parameters.odometry.useGlobalPoses = c.useGlobalPoses;
    run.create();
    run.script.answer = trackingAnswer(10.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), 3);
    run.feed(run.sample(10.0, true));
    const std::string error =
        quorvex_test::errorOf([&] { run.feed(run.sample(10.01, false), {pose(9.85), pose(9.95)}); });
    EXPECT_THAT(error, testing::StartsWith(c.error)) << error;
    if (*c.error) continue;
    run.feed(run.sample(10.05, true));
    const slam::SlamAft::Input &input = run.script.inputs.back();
    EXPECT_EQ(input.hasExternalPose, c.prior);
    if (c.prior) {
      EXPECT_EQ(input.externalPose.time, 9.95);
    }
    // Taken: the next frame has none.
    run.feed(run.sample(10.1, true));
    EXPECT_FALSE(run.script.inputs.back().hasExternalPose);
  }
}

}  // namespace
}  // namespace aft_session_test
