// The SLAM handler inside the EKF session, with a scripted SLAM in place of
// the real one: when candidates become inputs and reach SLAM, what their
// pose trails hold, and how results come back (correction, map points,
// skipped results, blocking collection, full pools).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "odometry/back_end.hpp"
#include "odometry/fusion/tracking_quality.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/session/ekf_session.hpp"
#include "odometry/slam/slam_factory.hpp"
#include "odometry/slam/slam_handler.hpp"
#include "session_driver.hpp"
#include "support/test_support.hpp"

namespace slam_handler_test {
namespace {

using slam::Slam;

// Answers each input at once with `answer`, or holds it until release().
class FakeSlam final : public Slam {
 public:
  struct Push {
    int inputFrame;
    // The frame being processed when the input arrived.
    int atFrame;
    std::vector<slam::TrailPose> trail;
  };

  std::shared_ptr<AsyncResult> push(std::shared_ptr<Input> input) override {
    return tryPush(std::move(input));
  }
  std::shared_ptr<AsyncResult> tryPush(std::shared_ptr<Input> input) override {
    if (refuse) return nullptr;
    pushes.push_back({input->frameNumber, *currentFrame, input->poseTrail});
    auto handle = std::make_shared<AsyncResult>();
    handle->future = handle->promise.get_future();
    if (hold) {
      held.push_back({std::move(input), handle});
    } else {
      fulfil(*input, *handle);
    }
    return handle;
  }
  void setDebugPublisher(slam::DebugPublisher *) override {}

  // Answers the held inputs, oldest first.
  void release() {
    for (auto &entry : held) fulfil(*entry.first, *entry.second);
    held.clear();
  }

  void fulfil(const Input &input, AsyncResult &handle) {
    auto result = std::make_shared<Result>();
    if (answer) answer(input, *result);
    handle.promise.set_value(result);
  }

  std::function<void(const Input &, Result &)> answer;
  bool hold = false;
  bool refuse = false;
  const int *currentFrame = nullptr;
  std::vector<Push> pushes;
  std::deque<std::pair<std::shared_ptr<Input>, std::shared_ptr<AsyncResult>>> held;
};

// Registers a factory handing out `slam` for the lifetime of the guard.
class FactoryGuard {
 public:
  explicit FactoryGuard(std::function<std::unique_ptr<Slam>()> make)
      : previous_(odometry::registerSlamFactory(
            [make](const odometry::Parameters &, api::OutputProcessor *) { return make(); })) {}
  ~FactoryGuard() { odometry::registerSlamFactory(std::move(previous_)); }

 private:
  odometry::SlamFactory previous_;
};

// The fake is owned by the session; the test keeps a pointer.
struct SessionRun {
  explicit SessionRun(odometry::Parameters p = {}) : parameters(std::move(p)) {
    parameters.slam.useSlam = true;
    guard = std::make_unique<FactoryGuard>([this] {
      auto fake = std::make_unique<FakeSlam>();
      fake->currentFrame = &frame;
      slam = fake.get();
      return fake;
    });
  }

  void start(const synthetic::Sequence &sequence) {
    driver = std::make_unique<session_driver::Driver>(
        sequence, parameters, odometry::EkfBackEnd::create(parameters, nullptr, nullptr));
    driver->setHook([this](odometry::SyncedSample &sample, bool before) {
      if (before && sample.frameSet) frame = sample.frameSet->index;
      if (!before && sample.frameSet && hook) hook(sample.frameSet->index);
    });
  }
  odometry::Session &session() { return dynamic_cast<odometry::Session &>(driver->backEnd()); }
  const odometry::SlamHandler &handler() { return *session().slamHandler(); }

  odometry::Parameters parameters;
  std::unique_ptr<FactoryGuard> guard;
  std::unique_ptr<session_driver::Driver> driver;
  FakeSlam *slam = nullptr;
  int frame = -1;
  std::function<void(int frame)> hook;
};

const synthetic::Sequence &sequence() {
  static const std::unique_ptr<synthetic::Sequence> shared = [] {
    synthetic::SequenceConfig config;
    config.dataDir = quorvex_test::dataDir();
    config.duration = 4.0;
    return synthetic::Sequence::create(config);
  }();
  return *shared;
}

Eigen::Matrix4d correction(const Eigen::Vector3d &translation, double yaw) {
  Eigen::Matrix4d C = Eigen::Matrix4d::Identity();
  C.topLeftCorner<3, 3>() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  C.topRightCorner<3, 1>() = translation;
  return C;
}

// A result placing the input's key frame at its odometry pose times C, with
// one map point per pushed input (id = frame number, track id 1000 + id) at
// C^-1 applied to a fixed odometry-world point.
void answerWith(const Eigen::Matrix4d &C, const Slam::Input &input, Slam::Result &result) {
  Slam::Result::KeyFrame keyFrame;
  keyFrame.frameNumber = input.frameNumber;
  keyFrame.pose = input.poseTrail.front().pose * C;
  result.keyFrames.push_back(keyFrame);
  Slam::Result::MapPoint point;
  point.id = input.frameNumber;
  point.trackId = 1000 + input.frameNumber;
  point.position = (C.inverse() * Eigen::Vector4d(1, 2, 3, 1)).head<3>();
  result.mapPoints.push_back(point);
}

TEST(SlamHandler, CandidateScheduleFollowsIntervalWindowAndDelay) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  struct Case {
    uint32_t interval, window, delay;
    // Smallest and largest gap between consecutive inputs.
    int minGap, maxGap;
  };
  const Case cases[] = {
      {8, 1, 8, 8, 8},  // the defaults: every 8th frame, pushed 8 frames later
      {4, 1, 0, 4, 4},  // no delay: pushed at once, trail from the current pose
      {8, 3, 8, 7, 9},  // windows of 3 from 7 frames on, the least motion wins
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << c.interval << " window " << c.window
                                    << " delay " << c.delay);
    odometry::Parameters p;
    p.slam.keyframeCandidateInterval = c.interval;
    p.slam.keyframeCandidateSpread = c.window;
    p.slam.delayFrames = c.delay;
    SessionRun run(p);
    run.start(sequence());
    run.driver->run();
    const std::vector<FakeSlam::Push> &pushes = run.slam->pushes;
    ASSERT_GE(pushes.size(), 4u);
    EXPECT_GE(pushes.front().inputFrame, 1);
    for (size_t i = 0; i < pushes.size(); ++i) {
      const FakeSlam::Push &push = pushes[i];
      EXPECT_EQ(push.atFrame, push.inputFrame + static_cast<int>(c.delay)) << i;
      if (i > 0) {
        const int gap = push.inputFrame - pushes[i - 1].inputFrame;
        EXPECT_GE(gap, c.minGap) << i;
        EXPECT_LE(gap, c.maxGap) << i;
      }
      // The trail starts at the candidate and runs back through the trail.
      ASSERT_FALSE(push.trail.empty());
      EXPECT_EQ(push.trail.front().frameNumber, push.inputFrame);
      for (size_t k = 1; k < push.trail.size(); ++k) {
        EXPECT_LT(push.trail[k].frameNumber, push.trail[k - 1].frameNumber);
        EXPECT_LT(push.trail[k].time, push.trail[k - 1].time);
      }
      // Relative uncertainties: finite, zero only for the oldest pose.
      for (size_t k = 0; k < push.trail.size(); ++k) {
        const auto &u = push.trail[k].uncertainty;
        EXPECT_TRUE(u.allFinite());
        if (k + 1 == push.trail.size()) {
          EXPECT_TRUE(u.isZero());
        } else {
          EXPECT_GT(u(0, 0), 0.0);
          EXPECT_GT(u.bottomRows<3>().trace(), 0.0);
        }
      }
    }
  }
}

TEST(SlamHandler, PendingLimitRefusesCandidates) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  odometry::Parameters p;
  p.slam.keyframeCandidateInterval = 2;
  p.slam.delayFrames = 1;
  p.slam.maxPendingSlamRequests = 1;
  SessionRun run(p);
  run.start(sequence());
  run.slam->hold = true;
  run.driver->run();
  // New candidates stop while two results are pending (both unanswered).
  EXPECT_EQ(run.slam->pushes.size(), 2u);
  run.slam->release();
}

TEST(SlamHandler, RefusesInvalidConfigurations) {
  FactoryGuard guard([] { return std::make_unique<FakeSlam>(); });
  odometry::Parameters p;
  p.slam.useSlam = true;
  p.odometry.cameraTrailLength = 13;
  EXPECT_EQ(quorvex_test::errorOf([&] { odometry::EkfBackEnd::create(p, nullptr, nullptr); }),
            "Quorvex error: Invalid SLAM config: odometry.cameraTrailLength (13) <= "
            "slam.delayFrames (8) + slam.waitForResultsFrames (4) + 1");
  p.odometry.cameraTrailLength = 14;
  EXPECT_EQ(quorvex_test::errorOf([&] { odometry::EkfBackEnd::create(p, nullptr, nullptr); }), "");
  p.tracker.allowPartialFrameSets = true;
  EXPECT_THAT(quorvex_test::errorOf([&] { odometry::EkfBackEnd::create(p, nullptr, nullptr); }),
              testing::StartsWith("Quorvex error: x:"));
}

TEST(SlamHandler, ResultsMoveTheMapFrameAndBringMapPoints) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  struct Case {
    const char *name;
    Eigen::Matrix4d C;
    // The key frame is one the store no longer holds: the result is skipped.
    bool unknownFrame;
    bool moves;
  };
  const Case cases[] = {
      {"a correction beyond the update distance", correction({0.3, -0.2, 0.1}, 0.2), false, true},
      {"a correction within the update distance", correction({0.01, 0.02, 0}, 0.0), false, false},
      {"a key frame no longer in the store", correction({0.3, 0, 0}, 0.1), true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run;
    run.start(sequence());
    run.slam->answer = [&c](const Slam::Input &input, Slam::Result &result) {
      answerWith(c.C, input, result);
      if (c.unknownFrame) result.keyFrames.front().frameNumber = -7;
    };
    run.driver->run();
    ASSERT_GE(run.slam->pushes.size(), 3u);
    const odometry::CoordinateTransformer &transformer = *run.session().coordinateTransformer();
    const odometry::SlamHandler &handler = run.handler();
    if (c.unknownFrame) {
      EXPECT_TRUE(handler.mapPoints().empty());
      EXPECT_TRUE(transformer.odometryToMap.isIdentity());
      continue;
    }
    if (c.moves) {
      EXPECT_LT((transformer.odometryToMap - c.C).norm(), 1e-9);
      EXPECT_LT((transformer.mapPointTransform - c.C.inverse()).norm(), 1e-9);
    } else {
      EXPECT_TRUE(transformer.odometryToMap.isIdentity());
    }
    // The last result's map point, keyed by its track, in the odometry
    // world when the correction was taken.
    ASSERT_EQ(handler.mapPoints().size(), 1u);
    const odometry::SlamHandler::MapPoint &point = handler.mapPoints().front();
    EXPECT_EQ(handler.mapPointIndex().at(point.trackId), 0);
    const Eigen::Vector3d expected =
        c.moves ? Eigen::Vector3d(1, 2, 3) : (c.C.inverse() * Eigen::Vector4d(1, 2, 3, 1)).head<3>();
    EXPECT_LT((point.position - expected).norm(), 1e-9);
  }
}

TEST(SlamHandler, BlockingCollectionWaitsForTheResult) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  odometry::Parameters p;
  p.slam.useSlamResultsWhenReady = false;
  SessionRun run(p);
  run.start(sequence());
  // Answers come late from another thread: the handler must wait for each
  // at frame f + delay + wait, and apply it then.
  run.slam->hold = true;
  std::vector<std::thread> answerers;
  std::vector<std::pair<int, int>> applied;
  size_t released = 0;
  run.hook = [&](int frame) {
    FakeSlam &slam = *run.slam;
    while (!slam.held.empty()) {
      auto entry = slam.held.front();
      slam.held.pop_front();
      ++released;
      answerers.emplace_back([&slam, entry] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        slam.fulfil(*entry.first, *entry.second);
      });
    }
    const auto &points = run.handler().mapPoints();
    if (!points.empty() && (applied.empty() || applied.back().first != points.front().id)) {
      applied.emplace_back(points.front().id, frame);
    }
  };
  run.slam->answer = [](const Slam::Input &input, Slam::Result &result) {
    answerWith(Eigen::Matrix4d::Identity(), input, result);
  };
  run.driver->run();
  ASSERT_GE(applied.size(), 2u);
  for (const auto &entry : applied) EXPECT_EQ(entry.second, entry.first + 8 + 4);
  for (std::thread &t : answerers) t.join();
}

TEST(SlamHandler, VisualizationRecordTellsTheMapPointOfEachTrack) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  SessionRun run;
  run.start(sequence());
  // Every result maps the first few tracks of its input, in front of the
  // camera at the key frame.
  run.slam->answer = [](const Slam::Input &input, Slam::Result &result) {
    answerWith(Eigen::Matrix4d::Identity(), input, result);
    result.mapPoints.clear();
    for (size_t k = 0; k < input.pointFeatures.size() && k < 5; ++k) {
      Slam::Result::MapPoint point;
      point.id = static_cast<int32_t>(k);
      point.trackId = input.pointFeatures[k].id;
      point.position = (input.poseTrail.front().pose * Eigen::Vector4d(0, 0, 2, 1)).head<3>();
      result.mapPoints.push_back(point);
    }
  };
  size_t checked = 0, mapped = 0;
  run.driver->setHook([&](odometry::SyncedSample &sample, bool before) {
    if (!sample.frameSet) return;
    tracker::FrameSet &frameSet = *sample.frameSet;
    if (before) {
      run.frame = frameSet.index;
      frameSet.visualization = std::make_unique<tracker::TrackerVisualization>();
      return;
    }
    const tracker::TrackerVisualization &record = *frameSet.visualization;
    const odometry::SlamHandler &handler = run.handler();
    // A frame set that ended before the output (no tracking yet) has nothing.
    if (record.mapPointPixels.empty()) {
      EXPECT_TRUE(record.mapPointIds.empty());
      return;
    }
    // One entry per handed-out track: its map point's index, or -1.
    ASSERT_EQ(record.mapPointIds.size(), record.tracks.size());
    for (size_t k = 0; k < record.tracks.size(); ++k) {
      const auto found = handler.mapPointIndex().find(record.tracks[k].id);
      EXPECT_EQ(record.mapPointIds[k], found == handler.mapPointIndex().end() ? -1 : found->second);
      mapped += record.mapPointIds[k] >= 0 ? 1 : 0;
    }
    // One pixel list per tracking frame, one pixel per map point.
    tracker::FrameSet::FrameList frames;
    frameSet.getTrackingFrames(frames);
    ASSERT_EQ(record.mapPointPixels.size(), frames.size());
    for (const auto &pixels : record.mapPointPixels) {
      EXPECT_EQ(pixels.size(), handler.mapPoints().size());
    }
    // Images only for a debug publisher.
    EXPECT_TRUE(record.images.empty());
    ++checked;
  });
  run.driver->run();
  EXPECT_GT(checked, 50u);
  EXPECT_GT(mapped, 0u);
}

TEST(SlamHandler, FailureOfAnyTakenResultRequestsLost) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  SessionRun run;
  run.start(sequence());
  run.slam->hold = true;
  int failures = 0;
  run.slam->answer = [&failures](const Slam::Input &input, Slam::Result &result) {
    answerWith(Eigen::Matrix4d::Identity(), input, result);
    // The second of each pair fails; the first is the one applied.
    result.numericalFailure = (failures++ % 2) == 1;
  };
  int lostAt = -1;
  run.hook = [&](int frame) {
    if (run.slam->held.size() == 2) run.slam->release();
    const auto &outputs = run.driver->outputs();
    if (lostAt < 0 && !outputs.empty() && outputs.back().trackingState == 3) lostAt = frame;
  };
  run.driver->run();
  run.slam->release();
  EXPECT_GE(lostAt, 0);
}

TEST(SlamHandler, FullStoresSkipCandidatesWithAWarning) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-motion");
  for (const bool inputStoreFull : {true, false}) {
    SCOPED_TRACE(inputStoreFull ? "input store" : "result store");
    SessionRun run;
    run.start(sequence());
    std::vector<std::shared_ptr<Slam::Input>> taken;
    if (inputStoreFull) {
      auto &pool = run.session().persistentState().slamInputPool;
      while (auto input = pool.tryNext()) taken.push_back(input);
    } else {
      run.slam->refuse = true;
    }
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(run.driver->run());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(run.slam->pushes.empty());
    const char *expected = inputStoreFull ? "Quorvex WARN: SLAM input store is full"
                                          : "Quorvex WARN: SLAM result store is full";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
  }
}

Eigen::MatrixXd jointCovariance(const Eigen::MatrixXd &factor) {
  return factor * factor.transpose();
}

TEST(SlamHandler, RelativeUncertaintyIsTheConditionalCovariance) {
  std::srand(7);
  const Eigen::Matrix3d R =
      Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  {
    SCOPED_TRACE("regular");
    const Eigen::MatrixXd P = jointCovariance(Eigen::MatrixXd::Random(14, 20));
    Eigen::Matrix<double, 6, 3> out;
    ASSERT_TRUE(odometry::relativeTrailUncertainty(P, 0, 7, R, out));
    const Eigen::MatrixXd S = P.topLeftCorner(7, 7) -
                              P.block(0, 7, 7, 7) * P.block(7, 7, 7, 7).inverse() *
                                  P.block(7, 0, 7, 7);
    EXPECT_NEAR(out(0, 0), S.block(3, 3, 4, 4).norm(), 1e-6 * S.norm());
    EXPECT_TRUE((out.topRows<3>() - out(0, 0) * Eigen::Matrix3d::Identity()).isZero(0));
    EXPECT_LT((out.bottomRows<3>() - R * S.topLeftCorner(3, 3) * R.transpose()).norm(),
              1e-6 * S.norm());
  }
  {
    SCOPED_TRACE("the quaternion block of pose b is singular");
    // Pose b's quaternion moves only along one direction (its norm is fixed).
    Eigen::MatrixXd factor = Eigen::MatrixXd::Random(14, 20);
    factor.block(10, 0, 4, 20).setZero();
    factor.block(10, 0, 4, 1) = Eigen::Vector4d(0.1, -0.2, 0.05, 0.3);
    const Eigen::MatrixXd P = jointCovariance(factor);
    Eigen::Matrix<double, 6, 3> out;
    ASSERT_TRUE(odometry::relativeTrailUncertainty(P, 0, 7, R, out));
    // The conditional covariance through the pseudo-inverse.
    const Eigen::MatrixXd Pbb = P.block(7, 7, 7, 7);
    const Eigen::MatrixXd pinv =
        Pbb.completeOrthogonalDecomposition().pseudoInverse();
    const Eigen::MatrixXd S = P.topLeftCorner(7, 7) - P.block(0, 7, 7, 7) * pinv * P.block(7, 0, 7, 7);
    EXPECT_NEAR(out(0, 0), S.block(3, 3, 4, 4).norm(), 1e-5 * S.norm());
    EXPECT_LT((out.bottomRows<3>() - R * S.topLeftCorner(3, 3) * R.transpose()).norm(),
              1e-5 * S.norm());
  }
  {
    SCOPED_TRACE("not finite");
    Eigen::MatrixXd P = Eigen::MatrixXd::Identity(14, 14);
    P(1, 1) = std::numeric_limits<double>::quiet_NaN();
    Eigen::Matrix<double, 6, 3> out = Eigen::Matrix<double, 6, 3>::Constant(5);
    EXPECT_FALSE(odometry::relativeTrailUncertainty(P, 0, 7, R, out));
    EXPECT_EQ(out(0, 0), 5);
  }
}

}  // namespace
}  // namespace slam_handler_test
