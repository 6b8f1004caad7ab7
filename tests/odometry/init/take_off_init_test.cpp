// The take-off initialiser: the IMU integral against closed forms, the
// detection rule over the frame history, the references, a hand-over on a
// sequence that stands still and then moves off, and the trail adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/debug_publisher.hpp"
#include "odometry/init/take_off_init.hpp"
#include "odometry/init/vio_init.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "odometry/tracking/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "synthetic/imu.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/test_frames.hpp"
#include "util/pose_sample.hpp"

namespace take_off_init_test {

using odometry::TakeOffInit;

// Position advances with the velocity from before the step, so the sums fall short of the
// continuous integral: S = 0.0001 * 50 * 49 / 2 = 0.1225, where T * T / 2 would be 0.125. Velocity
// is exact at 0.5 * a.
TEST(TakeOffImuIntegral, ConstantAccelerationWithoutRotation) {
  TakeOffInit::ImuIntegral integral;
  const Eigen::Vector3d a(1, 2, 3);
  const double dt = 0.01;
  const int n = 50;
  for (int k = 0; k < n; ++k) integral.advance(dt, a, Eigen::Vector3d::Zero());
  // Each step adds the values from before it: sums over k = 0 .. n - 1.
  const double sumOfSteps = dt * dt * n * (n - 1) / 2;
  EXPECT_NEAR(integral.T, n * dt, 1e-12);
  EXPECT_NEAR(integral.S, sumOfSteps, 1e-12);
  EXPECT_NEAR((integral.velocity - n * dt * a).norm(), 0.0, 1e-12);
  EXPECT_NEAR((integral.position - sumOfSteps * a).norm(), 0.0, 1e-12);
  EXPECT_EQ(integral.rotation, Eigen::Vector4d(1, 0, 0, 0));
  integral.reset();
  EXPECT_EQ(integral.T, 0.0);
  EXPECT_EQ(integral.velocity, Eigen::Vector3d::Zero());
}

TEST(TakeOffImuIntegral, ConstantRateAndAcceleration) {
  TakeOffInit::ImuIntegral integral;
  const Eigen::Vector3d a(0.5, -0.3, 9.8), w(0.3, -0.2, 0.5);
  const double dt = 0.005;
  const int n = 200;
  Eigen::Vector3d v = Eigen::Vector3d::Zero(), p = Eigen::Vector3d::Zero();
  // The order inside the loop copies advance: position first, from the old velocity, then velocity
  // from the acceleration turned by k steps, not k - 1. The rotation thus already includes the
  // current sample when its acceleration is used.
  for (int k = 1; k <= n; ++k) {
    integral.advance(dt, a, w);
    // The IMU frame at the start sees the body turned by w·t.
    p += dt * v;
    v += dt * (Eigen::AngleAxisd(w.norm() * k * dt, w.normalized()) * a);
  }
  // The negative angle is there because the integral stores the rotation from the starting frame
  // into the current body frame, the inverse of the body's own turn.
  const Eigen::Matrix3d expected =
      Eigen::AngleAxisd(-w.norm() * n * dt, w.normalized()).toRotationMatrix();
  EXPECT_NEAR((odometry::quaternionToRotationMatrix(integral.rotation) - expected).norm(), 0.0,
              1e-9);
  EXPECT_NEAR((integral.velocity - v).norm(), 0.0, 1e-9);
  EXPECT_NEAR((integral.position - p).norm(), 0.0, 1e-9);
}

// Frame sets of one pinhole camera (IMU = camera frame) that carry the
// caller's feature positions, so the stillness decision is exact.
struct FeatureFrames {
  odometry::Parameters parameters;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  std::shared_ptr<const tracker::Camera> camera = tracker_test::makePinhole();

  // These parameters are handed to buildFrameSet on every make call, so both RANSAC options are
  // off for all sets built here.
  FeatureFrames() {
    parameters.tracker.useMonoRansac = false;
    parameters.tracker.useStereoPoseRansac = false;
  }

  // The set is sized and reset first, then its single frame is filled, and buildFrameSet comes
  // last because it works on the filled set. Successive sets share one config and one camera.
  std::shared_ptr<tracker::FrameSet> make(const std::vector<quorvex::MonocularFeature> &features,
                                          int number, double time) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(1);
    set->reset(time, number, config);
    set->inputTime = time;
    tracker::Frame &frame = *set->frames[0];
    frame.camera = camera;
    frame.width = 640;
    frame.height = 480;
    frame.present = true;
    frame.features = features;
    // Camera 0 gets an identity transform, which is what makes the IMU and camera frames coincide.
    config->buildFrameSet(*set, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
    return set;
  }
};

// 64 features on a grid, shifted right by dx pixels.
std::vector<quorvex::MonocularFeature> grid(float dx) {
  // The ids run from 1 to 64 on every call, so two grids with different dx are the same tracks
  // seen at shifted positions. With dx = 30 the points reach x = 515 and y = 410, still inside the
  // 640 by 480 image.
  std::vector<quorvex::MonocularFeature> out;
  for (int k = 0; k < 64; ++k) {
    quorvex::MonocularFeature f;
    f.id = k + 1;
    f.point = {100.0f + static_cast<float>(k % 8) * 55.0f + dx,
               60.0f + static_cast<float>(k / 8) * 50.0f};
    out.push_back(f);
  }
  return out;
}

// The threshold is a share of the window, not of the frames seen so far. With 10 and 0.4 four
// moving records are needed, those of frames 5 to 8, so frame 9 detects; with 5 and 0.4 the two
// records of frames 5 and 6 suffice at frame 7.
TEST(TakeOffInit, DetectionTable) {
  struct Case {
    const char *name;
    int window;
    float threshold;
    bool alignmentRequired;
    bool positionRequired;
    bool pose;
    bool position;
    // Frame at which take-off is first detected; -1 for never.
    int detectedAt;
  };
  // Frames 0-4 stand still, 5 on move by 30 pixels each. The first three
  // decide nothing, so moving records exist from frame 5 on and the test at
  // frame k counts the records of frames 5 .. k - 1.
  const Case cases[] = {
      {"4 of 10 moving", 10, 0.4f, false, false, false, false, 9},
      {"2 of 5 moving", 5, 0.4f, false, false, false, false, 7},
      {"6 of 10 moving", 10, 0.6f, false, false, false, false, 11},
      {"alignment without references", 10, 0.4f, true, false, false, false, -1},
      {"alignment with a position only", 10, 0.4f, true, false, false, true, -1},
      {"alignment with a pose", 10, 0.4f, true, false, true, false, 9},
      {"position required, none", 10, 0.4f, false, true, false, false, -1},
      {"position required and given", 10, 0.4f, false, true, false, true, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FeatureFrames frames;
    odometry::Parameters &p = frames.parameters;
    p.odometry.takeOffWindow = c.window;
    p.odometry.takeOffThreshold = c.threshold;
    // The table's single position requirement is set through these two parameters together.
    p.odometry.globalPositionsHorizontalOnly = c.positionRequired;
    p.odometry.useVps = c.positionRequired;
    auto takeOff = TakeOffInit::create(p, c.alignmentRequired);
    if (c.pose) {
      takeOff->addPose(0, {1, 2, 3}, {1, 0, 0, 0}, Eigen::Matrix3d::Identity());
    }
    if (c.position) takeOff->addPosition(0, {1, 2, 3}, Eigen::Matrix3d::Identity());
    int detectedAt = -1;
    // The loop ends at the first detection, so the check for an invalid result runs only before
    // it. Fourteen frames leave room beyond the latest expected detection at 11.
    for (int k = 0; k < 14 && detectedAt < 0; ++k) {
      const double t = 0.05 * k;
      // The IMU sample goes in before the frame of the same time, because frames that arrive ahead
      // of the first sample are dropped.
      takeOff->addImu(t, {0, 0, 9.819}, Eigen::Vector3d::Zero());
      // Before detection the result is invalid, whatever references exist.
      EXPECT_FALSE(takeOff->result().valid);
      // From frame 5 on the grid alternates between 30 and 0, so each frame differs from the one
      // before by 30 pixels without drifting out of the image.
      takeOff->addFrameSet(t, frames.make(grid(k >= 5 && k % 2 == 1 ? 30.0f : 0.0f), k, t));
      if (takeOff->isTakeOffDetected()) detectedAt = k;
    }
    EXPECT_EQ(detectedAt, c.detectedAt);
    if (detectedAt >= 0) {
      // A detection makes the result valid even in the first three cases, which have no reference
      // at all.
      EXPECT_TRUE(takeOff->result().valid);
    }
  }
}

// Frame 0 is dropped for good and not kept until IMU data arrives: the trail's first entry is
// frame 1.
TEST(TakeOffInit, FramesBeforeTheFirstImuSampleAreIgnored) {
  FeatureFrames frames;
  auto takeOff = TakeOffInit::create(frames.parameters, false);
  takeOff->addFrameSet(0.0, frames.make(grid(0), 0, 0.0));
  EXPECT_TRUE(takeOff->trail().empty());
  takeOff->addImu(0.01, {0, 0, 9.819}, Eigen::Vector3d::Zero());
  takeOff->addFrameSet(0.01, frames.make(grid(0), 1, 0.01));
  ASSERT_EQ(takeOff->trail().size(), 1u);
  EXPECT_EQ(takeOff->trail()[0].frameNumber, 1);
}

// Records what the take-off initialiser shows a debug publisher.
class FramePublisher : public odometry::DebugPublisher {
 public:
  struct Call {
    double time;
    int frameNumber;
    int trailSize;
    bool altitudeService;
  };
  std::vector<Call> calls;
  void publishFrame(double time, const odometry::VioAdapter &adapter,
                    const tracker::FrameSet &frameSet,
                    std::shared_ptr<const vps::AltitudeService> altitudeService) override {
    // The values are copied during the call because the adapter reads the live trail, whose size
    // changes with later frames.
    calls.push_back({time, frameSet.number, adapter.trailSize(), altitudeService != nullptr});
  }
};

// This runs through VioInit::process, not TakeOffInit directly, so it also covers passing the
// publisher on. The grid never moves, so each call returns 0, meaning that initialisation goes on.
TEST(TakeOffInit, PublishesEveryFrameWithItsTrail) {
  FeatureFrames frames;
  frames.parameters.odometry.useTakeOffInitialization = true;
  auto init = odometry::VioInit::create(frames.parameters, std::nullopt, std::nullopt, true, false);
  FramePublisher publisher;
  init->setDebugPublisher(&publisher);
  odometry::VioInit::InitialState state;
  for (int k = 0; k < 4; ++k) {
    odometry::SyncedSample sample;
    sample.imu.time = 0.05 * k;
    sample.imu.accelerometer = {0, 0, 9.819};
    // Numbers start at 7 so that the published frame number can't be mistaken for a count of
    // frames.
    sample.frameSet = frames.make(grid(0), 7 + k, 0.05 * k);
    EXPECT_EQ(init->process(sample, state), 0);
  }
  ASSERT_EQ(publisher.calls.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(publisher.calls[k].time, 0.05 * k);
    EXPECT_EQ(publisher.calls[k].frameNumber, 7 + k);
    // The trail as of the previous frame: k entries, trail size k - 1.
    EXPECT_EQ(publisher.calls[k].trailSize, std::max(0, k - 1));
    EXPECT_FALSE(publisher.calls[k].altitudeService);
  }
}

// Variant 0 is the reference run, and variant 1 adds two stray samples after step 12. They fall
// between the frames at steps 10 and 15, so any effect on the integral would show in the last two
// trail entries. Both runs do the same arithmetic otherwise, which allows exact comparison.
TEST(TakeOffInit, RepeatedImuTimeChangesOnlyTheHistories) {
  FeatureFrames frames;
  std::vector<TakeOffInit::TrailState> trails[2];
  for (int variant = 0; variant < 2; ++variant) {
    auto takeOff = TakeOffInit::create(frames.parameters, false);
    takeOff->addPose(0, {1, 2, 3}, {1, 0, 0, 0}, Eigen::Matrix3d::Identity());
    for (int k = 0; k < 20; ++k) {
      const double t = 0.01 * k;
      takeOff->addImu(t, {0.1, 0.2, 9.9}, {0.01, 0.02, 0.03});
      if (variant == 1 && k == 12) {
        // Same time, other values: the integral must not move.
        takeOff->addImu(t, {5, 5, 5}, {1, 1, 1});
        // A sample older than the newest one must leave the integral alone too, not only one with
        // an equal time.
        takeOff->addImu(t - 0.005, {5, 5, 5}, {1, 1, 1});
      }
      if (k % 5 == 0) takeOff->addFrameSet(t, frames.make(grid(0), k, t));
    }
    // Together with the frames at steps 0, 5, 10 and 15 this makes the five trail entries checked
    // below.
    takeOff->addFrameSet(0.2, frames.make(grid(0), 20, 0.2));
    trails[variant] = takeOff->trail();
  }
  ASSERT_EQ(trails[0].size(), 5u);
  ASSERT_EQ(trails[1].size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(trails[0][i].position, trails[1][i].position) << i;
    EXPECT_EQ(trails[0][i].velocity, trails[1][i].velocity) << i;
    EXPECT_EQ(trails[0][i].orientation, trails[1][i].orientation) << i;
  }
}

// takeOffOutput returns true only once both a position and an orientation reference exist, but it
// writes those it has even when it returns false. The odd starting values make untouched outputs
// recognisable.
TEST(TakeOffInit, OutputWithOnlyAPositionReference) {
  odometry::Parameters parameters;
  auto takeOff = TakeOffInit::create(parameters, false);
  Eigen::Vector3d position(-1, -1, -1);
  Eigen::Vector4d orientation(9, 9, 9, 9);
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  EXPECT_FALSE(takeOff->takeOffOutput(position, orientation, covariance));
  EXPECT_EQ(position, Eigen::Vector3d(-1, -1, -1));
  takeOff->addPosition(0, {1, 2, 3}, 2 * Eigen::Matrix3d::Identity());
  // A later position does not replace the reference.
  takeOff->addPosition(0, {4, 5, 6}, Eigen::Matrix3d::Identity());
  EXPECT_TRUE(takeOff->hasPositionReference());
  EXPECT_FALSE(takeOff->hasOrientationReference());
  // False because the orientation is missing, yet position and covariance are filled in and the
  // orientation keeps its nines.
  EXPECT_FALSE(takeOff->takeOffOutput(position, orientation, covariance));
  EXPECT_EQ(position, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(covariance, 2 * Eigen::Matrix3d::Identity());
  EXPECT_EQ(orientation, Eigen::Vector4d(9, 9, 9, 9));
  // The pose supplies the missing orientation, while its position (7, 8, 9) does not displace the
  // reference that was set first.
  takeOff->addPose(0, {7, 8, 9}, {0, 1, 0, 0}, Eigen::Matrix3d::Identity());
  EXPECT_TRUE(takeOff->takeOffOutput(position, orientation, covariance));
  EXPECT_EQ(position, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(orientation, Eigen::Vector4d(0, 1, 0, 0));
}

// A window of 0 is refused in create itself, before any sample or frame is added.
TEST(TakeOffInit, ZeroHistoryLengthIsAnInternalError) {
  odometry::Parameters parameters;
  parameters.odometry.takeOffWindow = 0;
  EXPECT_THAT(quorvex_test::errorOf([&] { TakeOffInit::create(parameters, false); }),
              testing::StartsWith("Quorvex error: x:"));
}

// At rest until `start`, then constant world acceleration and a constant
// turn about the body's x axis, which points up.
class TakeOffTrajectory : public synthetic::Trajectory {
 public:
  // The detection time expected of the hand-over and the end of the external poses both depend on
  // this value.
  static constexpr double start = 2.0;
  const Eigen::Vector3d origin{0.0, 0.0, 1.5};
  const Eigen::Vector3d acceleration{0.2, 1.0, 0.6};
  const Eigen::Vector3d rate{0.6, 0.0, 0.0};
  Eigen::Quaterniond initial;

  TakeOffTrajectory() {
    // Body z (the camera axis) looks along world +x, body x up, tilted a bit.
    Eigen::Matrix3d axes;
    // The columns are the body axes in world coordinates. They have to stay right-handed, x cross
    // y = z, for the conversion to a quaternion to be a rotation.
    axes.col(0) = Eigen::Vector3d(0, 0, 1);
    axes.col(1) = Eigen::Vector3d(0, -1, 0);
    axes.col(2) = Eigen::Vector3d(1, 0, 0);
    initial = Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
                                 Eigen::AngleAxisd(-0.05, Eigen::Vector3d::UnitX()) * axes);
  }
  // The range is wider than the 0 to 3 s for which IMU data is synthesised.
  double startTime() const override { return -1; }
  double endTime() const override { return 10; }
  synthetic::BodyState state(double time) const override {
    synthetic::BodyState s;
    s.time = time;
    // Clamping tau at 0 keeps the pose constant and the velocity zero before the start. At tau =
    // 0.25 the displacement is 0.03125 * acceleration = (0.00625, 0.03125, 0.01875).
    const double tau = std::max(0.0, time - start);
    s.position = origin + 0.5 * tau * tau * acceleration;
    s.velocity = tau * acceleration;
    s.acceleration = time > start ? acceleration : Eigen::Vector3d::Zero();
    // The turn is multiplied on the right because the rate is given in body axes. With a fixed
    // axis and rate this closed form is exact, so the reference carries no integration error.
    s.orientation =
        initial * Eigen::Quaterniond(Eigen::AngleAxisd(rate.norm() * tau, rate.normalized()));
    s.angularVelocity = time > start ? rate : Eigen::Vector3d::Zero();
    return s;
  }
};

// Integrates the IMU through a synthetic take-off and returns the detection
// time, the result code and the handed-over state.
struct HandOver {
  // A time of -1 and a code of 0 remain when the data ends without a detection.
  double detectedAt = -1;
  int code = 0;
  odometry::VioInit::InitialState state;
};

HandOver takeOff(const TakeOffTrajectory &trajectory, bool imuNoise) {
  synthetic::ImuConfig imuConfig;
  imuConfig.seed = 3;
  imuConfig.noise = imuNoise;
  // Three seconds leave a margin after the detection expected 0.25 s past the start.
  const auto imu = synthetic::synthesizeImu(trajectory, 0.0, 3.0, imuConfig);

  // A wall of points 5 m ahead.
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 9; ++j) points.emplace_back(5.0, -2.2 + 0.4 * i, 0.0 + 0.35 * j);
  }
  FeatureFrames frames;
  odometry::Parameters &parameters = frames.parameters;
  parameters.odometry.useTakeOffInitialization = true;
  auto init = odometry::VioInit::create(parameters, std::nullopt, std::nullopt, true, false);

  HandOver out;
  // The first nonzero code ends the run, so the returned state is the one from the moment of
  // hand-over.
  for (size_t k = 0; k < imu.size() && out.code == 0; ++k) {
    const double t = imu[k].time;
    odometry::SyncedSample sample;
    sample.imu.time = t;
    sample.imu.accelerometerTime = t;
    sample.imu.accelerometer = imu[k].accelerometer;
    sample.imu.gyroscope = imu[k].gyroscope;
    // Every tenth IMU sample carries a frame, which puts frames 50 ms apart.
    if (k % 10 == 0) {
      const synthetic::BodyState truth = trajectory.state(t);
      std::vector<quorvex::MonocularFeature> features;
      for (size_t i = 0; i < points.size(); ++i) {
        // The conjugate turns the world offset into the body frame, which is also the camera frame
        // here.
        const Eigen::Vector3d c = truth.orientation.conjugate() * (points[i] - truth.position);
        // A point behind the camera would otherwise be projected mirrored into the image, and a
        // depth of 0 would divide by zero.
        if (c.z() <= 0) continue;
        // Pinhole projection with focal length 400 and centre (320, 240): a point 5 m ahead and 1
        // m to the side lands 80 pixels from the centre.
        const float x = static_cast<float>(320 + 400 * c.x() / c.z());
        const float y = static_cast<float>(240 + 400 * c.y() / c.z());
        if (x < 10 || x > 630 || y < 10 || y > 470) continue;
        quorvex::MonocularFeature f;
        // The id comes from the wall point, not from the place in the list, so a point keeps its
        // id when others leave the view.
        f.id = static_cast<int>(i) + 1;
        f.point = {x, y};
        features.push_back(f);
      }
      sample.frameSet = frames.make(features, static_cast<int>(k / 10), t);
      // An external pose while the device waits.
      if (t < TakeOffTrajectory::start) {
        slam::PoseSample pose;
        pose.time = t;
        pose.position = truth.position;
        // Given scalar first and as IMU to world, without conjugation, unlike the handed-over
        // state, which is world to IMU.
        pose.orientation = {truth.orientation.w(), truth.orientation.x(), truth.orientation.y(),
                            truth.orientation.z()};
        pose.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
        // The pose goes in before the sample of the same time is processed. None follow once the
        // device moves, so its motion must come from the IMU.
        init->addPose(pose);
      }
    }
    out.code = init->process(sample, out.state);
    if (out.code != 0) out.detectedAt = t;
  }
  return out;
}

// The handed-over state is compared with the trajectory's closed form at the detection time. The
// run without noise isolates the integration error, and the noisy one gets wider bounds.
TEST(TakeOffInit, HandsOverTheStateOfADeviceThatMovesOff) {
  const TakeOffTrajectory trajectory;
  struct Case {
    bool imuNoise;
    // Bounds of the position, velocity and orientation errors.
    double position, velocity, degrees;
  };
  // Without noise only the first-order position sums of the integral err
  // (a·T·dt/2 per frame interval); velocity and orientation are exact.
  const Case cases[] = {{false, 0.002, 1e-9, 1e-9}, {true, 0.01, 0.02, 0.2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.imuNoise);
    const HandOver h = takeOff(trajectory, c.imuNoise);
    ASSERT_EQ(h.code, 3);
    // Within the first frames of motion (frames every 50 ms): the fifth
    // moving frame, when four moving ones are recorded.
    EXPECT_DOUBLE_EQ(h.detectedAt, TakeOffTrajectory::start + 0.25);

    const synthetic::BodyState truth = trajectory.state(h.detectedAt);
    EXPECT_LT((h.state.position - truth.position).norm(), c.position);
    EXPECT_LT((h.state.velocity - truth.velocity).norm(), c.velocity);
    // Eigen's constructor takes w, x, y, z, the same scalar-first order as the state's vector, so
    // the elements are passed on in sequence.
    const Eigen::Quaterniond estimated(h.state.orientation(0), h.state.orientation(1),
                                       h.state.orientation(2), h.state.orientation(3));
    // The state's orientation is world to IMU.
    EXPECT_LT(estimated.angularDistance(truth.orientation.conjugate()), c.degrees * M_PI / 180);
    EXPECT_TRUE(h.state.headingKnown);
    EXPECT_TRUE(h.state.hasVelocity);
    EXPECT_EQ(h.state.velocityStd, -1.0);
  }
}

// The adapter is created on an empty trail and sees every entry pushed later, so it reads the
// caller's vector and does not keep a copy. The vector therefore has to outlive the adapter.
TEST(TakeOffTrailAdapter, ReadsTheTrailNewestFirst) {
  std::vector<TakeOffInit::TrailState> trail;
  const auto adapter = odometry::createTakeOffTrailAdapter(trail);

  // Empty.
  EXPECT_FALSE(adapter->isTracking());
  EXPECT_EQ(adapter->trailSize(), 0);
  EXPECT_EQ(adapter->velocity(), Eigen::Vector3d::Zero());
  // On an empty trail any index yields a default value. Once there is an entry, an index outside
  // the trail throws instead.
  for (int k : {-1, 0, 5}) {
    EXPECT_EQ(adapter->trailTime(k), -1.0);
    EXPECT_EQ(adapter->trailOrientation(k), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(adapter->trailPosition(k), Eigen::Vector3d::Zero());
    EXPECT_EQ(adapter->trailFrameNumber(k), 0);
  }

  // Time is repeated in the position's x and the velocity's y, so each value read back tells which
  // entry it came from.
  const auto entry = [](double time, int number) {
    TakeOffInit::TrailState s;
    s.time = time;
    s.frameNumber = number;
    s.position = Eigen::Vector3d(time, 0, 0);
    s.velocity = Eigen::Vector3d(0, time, 0);
    s.orientation = Eigen::Vector4d(0, 0, 0, 1);
    return s;
  };
  // One entry: index -1 reads it.
  trail.push_back(entry(1.0, 10));
  EXPECT_TRUE(adapter->isTracking());
  // The size leaves out the newest entry, so a single entry gives 0 although the adapter already
  // counts as tracking.
  EXPECT_EQ(adapter->trailSize(), 0);
  EXPECT_EQ(adapter->trailTime(-1), 1.0);
  EXPECT_THROW(adapter->trailTime(0), std::out_of_range);

  // Three entries, oldest first: -1 the newest, 1 the oldest.
  trail.push_back(entry(1.1, 11));
  trail.push_back(entry(1.2, 12));
  // With three entries, index k reads element 1 - k of the vector: -1 is element 2, 0 is element 1
  // and 1 is element 0. Indices 2 and -2 would be elements -1 and 3, hence the exceptions below.
  EXPECT_EQ(adapter->trailSize(), 2);
  EXPECT_EQ(adapter->trailTime(-1), 1.2);
  EXPECT_EQ(adapter->trailFrameNumber(0), 11);
  EXPECT_EQ(adapter->trailPosition(1), Eigen::Vector3d(1.0, 0, 0));
  EXPECT_EQ(adapter->trailOrientation(1), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(adapter->velocity(), Eigen::Vector3d(0, 1.2, 0));
  EXPECT_THROW(adapter->trailPosition(2), std::out_of_range);
  EXPECT_THROW(adapter->trailPosition(-2), std::out_of_range);
  // Camera poses and the time lookup work like any adapter's.
  EXPECT_EQ((adapter->latestImuPose().topRightCorner<3, 1>()), Eigen::Vector3d(1.2, 0, 0));
  // The previous pose is index 0, the entry at 1.1 s. With an identity camera transform the camera
  // position equals the IMU position.
  EXPECT_EQ((adapter->previousCameraPose(Eigen::Matrix4d::Identity()).topRightCorner<3, 1>()),
            Eigen::Vector3d(1.1, 0, 0));
  // The entry times are 1.2, 1.1 and 1.0 for indices -1, 0 and 1, and 1.02 is nearest to the last
  // of them.
  const odometry::TrailLookup lookup = adapter->nearestTrailPose(1.02, 0);
  EXPECT_TRUE(lookup.found);
  EXPECT_EQ(lookup.index, 1);

  // The unsupported operations.
  Eigen::Vector3d point;
  // These calls must raise an error even though the trail has entries, so a caller can't take a
  // default value for a real answer.
  EXPECT_THAT(quorvex_test::errorOf([&] { adapter->landmarkPosition(1, true, 0, 0, 0, point); }),
              testing::StartsWith("Quorvex error: x:"));
  EXPECT_THAT(quorvex_test::errorOf([&] { adapter->trailInputTime(-1); }),
              testing::StartsWith("Quorvex error: x:"));
}

}  // namespace take_off_init_test
