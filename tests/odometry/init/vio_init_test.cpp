// The VIO initialisation: readiness and return codes by mode and input, the
// pose path, the accelerometer smoother, and the tilt found from a noisy
// synthetic IMU and from the real still EuRoC IMU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/init/accelerometer_smoother.hpp"
#include "odometry/init/gravity_alignment.hpp"
#include "odometry/init/vio_init.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "synthetic/imu.hpp"
#include "tracker/image/frame.hpp"
#include "util/pose_sample.hpp"

namespace vio_init_test {

using odometry::VioInit;

// Builds small IMU, pose and velocity samples by hand or from a simulated trajectory and feeds
// them to a fresh VioInit until process returns a nonzero code. Side inputs such as poses and
// velocities go in before the IMU samples, because process decides from what has been stored so
// far. runInit drives the table of modes and two checks of the resulting state; the other tests
// run the loop themselves to control frames, times or handed-over poses. The orientation in the
// state turns world vectors into the IMU frame, so the tests transpose it to see where an IMU axis
// points in the world.
constexpr double DT = 0.01;

// The accelerometer reading gets the same time as the sample itself. An empty frame set is enough
// to stand for a camera frame, since these tests depend on its presence and not on images; without
// `frame` the pointer keeps its default.
odometry::SyncedSample imuSample(double time, const Eigen::Vector3d &acceleration, bool frame,
                                 const Eigen::Vector3d &gyroscope = Eigen::Vector3d::Zero()) {
  odometry::SyncedSample sample;
  sample.imu.time = time;
  sample.imu.accelerometerTime = time;
  sample.imu.accelerometer = acceleration;
  sample.imu.gyroscope = gyroscope;
  if (frame) sample.frameSet = std::make_shared<tracker::FrameSet>();
  return sample;
}

// Leaves the orientation at its default, so the sample offers a position and no heading. Tests
// that want the pose path set the orientation on the returned sample.
slam::PoseSample positionSample(double time, const Eigen::Vector3d &position) {
  slam::PoseSample pose;
  pose.time = time;
  pose.position = position;
  pose.positionCovariance = Eigen::Matrix3d::Identity();
  return pose;
}

// The identity covariance means a standard deviation of 1 m/s on each axis.
odometry::VelocitySample velocitySample(double time, const Eigen::Vector3d &velocity) {
  odometry::VelocitySample sample;
  sample.time = time;
  sample.velocity = velocity;
  sample.covariance = Eigen::Matrix3d::Identity();
  return sample;
}

// `code` starts at -1, which is neither the waiting code 0 nor a success code, so a run that
// processed no sample cannot pass for one that is still waiting.
struct Outcome {
  int code = -1;
  VioInit::WaitingReason reason = VioInit::WAITING_NOT_STARTED;
  VioInit::InitialState state;
};

// `count` level samples 10 ms apart, each with a frame set unless `frames`
// is off; stops at the first success.
Outcome runInit(const odometry::Parameters &parameters,
                const std::function<void(VioInit &)> &inputs, int count, bool frames = true) {
  // The two empty optionals and two false flags mean that no pose is handed over from outside;
  // HandedOverPose covers the other combinations.
  auto init = VioInit::create(parameters, std::nullopt, std::nullopt, false, false);
  // Side inputs must be stored before the first IMU sample, or an early success would be decided
  // without them. They carry time 0 and the runs last at most 0.09 s, so they do not get too old.
  inputs(*init);
  Outcome result;
  for (int k = 0; k < count; ++k) {
    // Gravity on the z axis alone keeps the body level, so tilt has no effect on the heading
    // checks. Times run from 0 to (count - 1) * DT: 10 samples span 0.09 s, a single sample spans
    // nothing.
    result.code = init->process(imuSample(k * DT, {0.0, 0.0, 9.81}, frames), result.state);
    if (result.code != 0) break;
  }
  result.reason = init->waitingReason();
  // These hold for each run: the initialiser's own flag, the `ready` flag of the state and a
  // positive return code must agree, also when the run ends while waiting.
  EXPECT_EQ(init->isInitialized(), result.code > 0);
  EXPECT_EQ(result.state.ready, result.code > 0);
  return result;
}

// Runs a table of configurations and inputs through runInit and compares the last return code and
// waiting reason. In this table 0 means still waiting, 3 comes with a usable velocity, 2 with
// position and heading but no velocity, and 1 when position or heading is not known.
TEST(VioInit, ReadinessAndReturnCodes) {
  using P = odometry::Parameters;
  const auto nothing = [](VioInit &) {};
  const auto position = [](VioInit &init) { init.addPose(positionSample(0, {1, 2, 3})); };
  // Returns a setup function for a given speed, so the cases can probe both sides of the speed
  // limit. The speed is captured by value because the inner lambda outlives this call.
  const auto moving = [](double speed) {
    return [speed](VioInit &init) {
      init.addPose(positionSample(0, {1, 2, 3}));
      init.addVelocity(velocitySample(0, {0, speed, 0}));
    };
  };
  // Needs `imuForward` as well, because creation refuses this mode without a usable forward axis.
  const auto fromVelocity = [](P &p) {
    p.odometry.headingFromVelocity = true;
    p.imuForward = {1, 0, 0};
  };
  const auto mode1 = [](P &p) { p.odometry.vioInitModeSwitch = true; };
  // Supplies position and heading together, so the forward axis and the heading switch alone
  // decide the outcome of the cases that use it.
  const auto heading = [](VioInit &init) {
    init.addPose(positionSample(0, {1, 2, 3}));
    odometry::HeadingSample h;
    h.heading = 90.0f;
    init.addHeading(h);
  };
  // The sign of `samples` carries a second setting: -10 means 10 samples without frame sets, while
  // a positive count gives each sample a frame set.
  struct Case {
    const char *name;
    std::function<void(P &)> configure;
    std::function<void(VioInit &)> inputs;
    int samples;
    int code;
    VioInit::WaitingReason reason;
  };
  // Neighbouring cases differ in one condition where possible, which shows the order of the
  // waiting reasons: IMU span first, then position, then velocity, then speed or heading. For
  // instance, 1 sample with nothing else reports WAITING_IMU even though position and velocity are
  // absent too. The speed limit is inclusive: 0.99 m/s waits, 1.0 m/s starts.
  const Case cases[] = {
      {"IMU span too short", [](P &) {}, nothing, 1, 0, VioInit::WAITING_IMU},
      {"any heading will do", [](P &) {}, nothing, 10, 1, VioInit::WAITING_NONE},
      {"IMU only, no frames", [](P &) {}, nothing, -10, 0, VioInit::WAITING_NOT_STARTED},
      {"heading from velocity, IMU first", fromVelocity, nothing, 1, 0, VioInit::WAITING_IMU},
      {"heading from velocity, no pose", fromVelocity, nothing, 10, 0, VioInit::WAITING_POSITION},
      {"heading from velocity, no velocity", fromVelocity, position, 10, 0,
       VioInit::WAITING_VELOCITY},
      {"heading from velocity at 0.99 m/s", fromVelocity, moving(0.99), 10, 0,
       VioInit::WAITING_SPEED},
      {"heading from velocity at 1.0 m/s", fromVelocity, moving(1.0), 10, 3, VioInit::WAITING_NONE},
      {"mode 1 without position", mode1, nothing, 10, 0, VioInit::WAITING_POSITION},
      {"mode 1 without position, none required",
       [](P &p) {
         p.odometry.vioInitModeSwitch = true;
         // With this switch off mode 1 no longer waits for a position. The offset still supplies
         // the heading, and the result is code 1 because no position is known.
         p.odometry.odometryFlag180 = false;
         p.odometry.initialHeadingDegrees = 5.0f;
       },
       nothing, 10, 1, VioInit::WAITING_NONE},
      {"mode 1 without heading", mode1, position, 10, 0, VioInit::WAITING_HEADING},
      {"mode 1 with a heading offset",
       [](P &p) {
         p.odometry.vioInitModeSwitch = true;
         // A nonzero offset counts as a known heading, which turns the WAITING_HEADING of the
         // previous case into code 2.
         p.odometry.initialHeadingDegrees = 5.0f;
       },
       position, 10, 2, VioInit::WAITING_NONE},
      {"mode 1, offset and three initial velocity values",
       [](P &p) {
         p.odometry.vioInitModeSwitch = true;
         p.odometry.initialHeadingDegrees = 5.0f;
         // Three values form a complete velocity and raise the code from 2 to 3, without any
         // velocity sample.
         p.odometry.initialVelocity = {1, 0, 0};
       },
       position, 10, 3, VioInit::WAITING_NONE},
      {"mode 1, offset and two initial velocity values",
       [](P &p) {
         p.odometry.vioInitModeSwitch = true;
         p.odometry.initialHeadingDegrees = 5.0f;
         // An incomplete vector is not used as a velocity, so the result stays at code 2 and is
         // not an error.
         p.odometry.initialVelocity = {1, 0};
       },
       position, 10, 2, VioInit::WAITING_NONE},
      {"mode 1 by the second switch", [](P &p) { p.odometry.useVps = true; }, position, 10, 0,
       VioInit::WAITING_HEADING},
      {"mode 1, heading with a forward axis near vertical",
       [](P &p) {
         p.odometry.vioInitModeSwitch = true;
         // The level part of this axis is only about 0.07 long against 1 along z, so it gives no
         // dependable direction for a compass heading and the sample is not used.
         p.imuForward = {0.05, 0.05, 1};
       },
       heading, 10, 0, VioInit::WAITING_HEADING},
      {"mode 1, heading with a level forward axis",
       [](P &p) {
         p.odometry.vioInitModeSwitch = true;
         p.imuForward = {1, 0, 0};
       },
       heading, 10, 2, VioInit::WAITING_NONE},
      {"mode 1, heading input off",
       [](P &p) {
         p.odometry.vioInitModeSwitch = true;
         // The forward axis is level here, as in the case before, so the switch alone keeps the
         // heading sample out.
         p.odometry.useHeading = false;
         p.imuForward = {1, 0, 0};
       },
       heading, 10, 0, VioInit::WAITING_HEADING},
      {"mode 2 without velocity",
       [](P &p) {
         // Mode 2 asks for a velocity on top of position and heading; the same inputs give code 2
         // in mode 1.
         p.odometry.forceVioInitMode2 = true;
         p.odometry.initialHeadingDegrees = 5.0f;
       },
       position, 10, 0, VioInit::WAITING_VELOCITY},
      {"mode 2 with velocity",
       [](P &p) {
         p.odometry.forceVioInitMode2 = true;
         // The velocity passed in is 0.5 m/s, below the 1.0 m/s limit, which applies only when the
         // heading is taken from the velocity.
         p.odometry.initialHeadingDegrees = 5.0f;
       },
       moving(0.5), 10, 3, VioInit::WAITING_NONE},
      {"mode 1 with a magnetometer",
       [](P &p) {
         p.odometry.vioInitModeSwitch = true;
         // This switch lets the magnetometer reading serve as the heading; the next case sends the
         // same reading without it and keeps waiting.
         p.odometry.magnetometerHeadingInit = true;
       },
       [](VioInit &init) {
         init.addPose(positionSample(0, {1, 2, 3}));
         init.addMagnetometer(0, {20, 0, -40}, 3.0);
       },
       10, 2, VioInit::WAITING_NONE},
      {"mode 1, magnetometer not used for initialisation", mode1,
       [](VioInit &init) {
         init.addPose(positionSample(0, {1, 2, 3}));
         init.addMagnetometer(0, {20, 0, -40}, 3.0);
       },
       10, 0, VioInit::WAITING_HEADING},
      {"pose with orientation", [](P &) {},
       [](VioInit &init) {
         slam::PoseSample pose = positionSample(0, {1, 2, 3});
         // A pose with an orientation fixes tilt and heading at once, so a single sample is enough
         // and no IMU span is awaited.
         pose.orientation = {1, 0, 0, 0};
         init.addPose(pose);
       },
       1, 2, VioInit::WAITING_NONE},
      {"pose orientation ignored", [](P &p) { p.odometry.useExternalPoseOrientation = false; },
       [](VioInit &init) {
         // The same pose as before, but the parameter hides its orientation. The run then needs
         // the IMU span for the tilt, hence 10 samples, and ends with code 1 since the heading is
         // not known.
         slam::PoseSample pose = positionSample(0, {1, 2, 3});
         pose.orientation = {1, 0, 0, 0};
         init.addPose(pose);
       },
       10, 1, VioInit::WAITING_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    odometry::Parameters parameters;
    c.configure(parameters);
    // Must read the sign before std::abs drops it in the call below.
    const bool frames = c.samples > 0;
    const Outcome r = runInit(parameters, c.inputs, std::abs(c.samples), frames);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.reason, c.reason);
  }
}

// Checks the full state when gravity gives the tilt and an offset gives the heading. Both a
// configured position and a pose are present, so the test shows which one takes effect.
TEST(VioInit, GravityPathState) {
  odometry::Parameters parameters;
  parameters.odometry.vioInitModeSwitch = true;
  parameters.odometry.initialHeadingDegrees = 30.0f;
  parameters.odometry.initialPosition = {7, 8, 9};
  const Outcome r = runInit(
      parameters,
      [](VioInit &init) {
        init.addPose(positionSample(0, {1, 2, 3}));
        init.addVelocity(velocitySample(0, {0.5, 0, 0}));
      },
      10);
  ASSERT_EQ(r.code, 3);
  // The fixed position wins over the pose; the velocity sample is used.
  EXPECT_EQ(r.state.position, Eigen::Vector3d(7, 8, 9));
  EXPECT_EQ(r.state.velocity, Eigen::Vector3d(0.5, 0, 0));
  EXPECT_TRUE(r.state.hasVelocity);
  EXPECT_TRUE(r.state.headingKnown);
  // Here -1 is the value on the gravity path; the pose path reports 0.01 instead.
  EXPECT_EQ(r.state.velocityStd, -1.0);
  // Level: the offset alone turns the heading 30° clockwise, so IMU x
  // points 30° south of east.
  const Eigen::Matrix3d R = odometry::quaternionToRotationMatrix(r.state.orientation);
  // Transposing R gives IMU to world, so this is the IMU x axis in world coordinates. Angles of
  // atan2 grow anticlockwise from east, so a clockwise turn of 30° shows as -30°.
  const Eigen::Vector3d forward = R.transpose() * Eigen::Vector3d::UnitX();
  EXPECT_NEAR(std::atan2(forward.y(), forward.x()), -30.0 * M_PI / 180.0, 1e-9);
}

// The forward axis is y, not x, to show that the configured axis is the one aligned with the
// motion.
TEST(VioInit, HeadingFromVelocityPointsForwardAlongTheVelocity) {
  odometry::Parameters parameters;
  parameters.odometry.headingFromVelocity = true;
  parameters.imuForward = {0, 1, 0};
  const Outcome r = runInit(
      parameters,
      [](VioInit &init) {
        init.addPose(positionSample(0, {1, 2, 3}));
        // The level speed is sqrt(1 + 1) = 1.41 m/s, above the 1.0 m/s limit. The direction is
        // atan2(1, -1) = 135°, and the vertical 0.2 m/s must not change it.
        init.addVelocity(velocitySample(0, {-1.0, 1.0, 0.2}));
      },
      10);
  ASSERT_EQ(r.code, 3);
  const Eigen::Matrix3d R = odometry::quaternionToRotationMatrix(r.state.orientation);
  const Eigen::Vector3d forward = R.transpose() * parameters.imuForward;
  EXPECT_NEAR(std::atan2(forward.y(), forward.x()), 3 * M_PI / 4, 1e-9);
  EXPECT_EQ(r.state.position, Eigen::Vector3d(1, 2, 3));
}

// Follows the path where the pose supplies the whole orientation, then resets the initialiser and
// starts it again to see which inputs survive.
TEST(VioInit, PosePathAndPoseInitialisation) {
  odometry::Parameters parameters;
  auto init = VioInit::create(parameters, std::nullopt, std::nullopt, false, false);
  slam::PoseSample pose = positionSample(0, {1, 2, 3});
  // A turn about a skew axis gives all four quaternion components distinct nonzero values, so a
  // swapped component or a wrong sign would show.
  const Eigen::Quaterniond imuToWorld(
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
  pose.orientation = {imuToWorld.w(), imuToWorld.x(), imuToWorld.y(), imuToWorld.z()};
  init->addPose(pose);
  init->addVelocity(velocitySample(0, {0.1, 0.2, 0.3}));
  init->setPoseInitialization(true);
  VioInit::InitialState state;
  // A sample without a frame set never initialises on this path.
  EXPECT_EQ(init->process(imuSample(0, {0, 0, 9.81}, false), state), 0);
  EXPECT_EQ(init->process(imuSample(DT, {0, 0, 9.81}, true), state), 3);
  EXPECT_EQ(state.position, Eigen::Vector3d(1, 2, 3));
  // The pose holds IMU to world and the state holds world to IMU, so the vector part changes sign.
  // The comparison is exact, because taking the conjugate needs no rounding.
  EXPECT_EQ(state.orientation,
            Eigen::Vector4d(imuToWorld.w(), -imuToWorld.x(), -imuToWorld.y(), -imuToWorld.z()));
  EXPECT_EQ(state.velocity, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_TRUE(state.poseInitialized);
  EXPECT_EQ(state.velocityStd, 0.01);

  // Resetting clears the initialised flag, so the same object can start again. The next call
  // returns 2 instead of 3, as position and orientation remain but no velocity does.
  init->reset();
  EXPECT_FALSE(init->isInitialized());
  // The velocity sample is gone, the pose stays.
  EXPECT_EQ(init->process(imuSample(2 * DT, {0, 0, 9.81}, true), state), 2);
  EXPECT_FALSE(state.hasVelocity);
}

// Mode 2 cannot start without a velocity, which makes the loss of the stored sample visible as a
// waiting reason.
TEST(VioInit, OldVelocitySampleIsForgotten) {
  odometry::Parameters parameters;
  parameters.odometry.forceVioInitMode2 = true;
  parameters.odometry.initialHeadingDegrees = 5.0f;
  auto init = VioInit::create(parameters, std::nullopt, std::nullopt, false, false);
  init->addPose(positionSample(0, {1, 2, 3}));
  init->addVelocity(velocitySample(0, {1, 0, 0}));
  VioInit::InitialState state;
  // 1.3 s later the sample is older than maxSideSampleDelay.
  for (int k = 0; k < 5; ++k) init->process(imuSample(1.3 + k * DT, {0, 0, 9.81}, false), state);
  EXPECT_EQ(init->process(imuSample(1.3 + 5 * DT, {0, 0, 9.81}, true), state), 0);
  EXPECT_EQ(init->waitingReason(), VioInit::WAITING_VELOCITY);
}

// A pose given at creation is used in both runs; the last flag decides whether its heading counts
// as known, which changes the code from 1 to 2.
TEST(VioInit, HandedOverPose) {
  odometry::Parameters parameters;
  // A turn about z only is level, so it agrees with the level accelerometer readings below and the
  // tilt found from gravity leaves it unchanged up to rounding.
  const Eigen::Vector4d handedOrientation = odometry::rotationToQuaternion(
      Eigen::Matrix3d(Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitZ())));
  for (bool initialised : {false, true}) {
    SCOPED_TRACE(initialised);
    auto init =
        VioInit::create(parameters, Eigen::Vector3d(4, 5, 6), handedOrientation, true, initialised);
    VioInit::InitialState state;
    int code = 0;
    for (int k = 0; k < 10 && code == 0; ++k) {
      code = init->process(imuSample(k * DT, {0, 0, 9.81}, true), state);
    }
    EXPECT_EQ(code, initialised ? 2 : 1);
    EXPECT_EQ(state.headingKnown, initialised);
    EXPECT_EQ(state.position, Eigen::Vector3d(4, 5, 6));
    EXPECT_NEAR((state.orientation - handedOrientation).norm(), 0.0, 1e-12);
  }
}

// Pins the smallest accepted length of the forward axis: 1e-12 is refused when the initialiser is
// created, and twice that length gets through.
TEST(VioInit, HeadingFromVelocityNeedsImuForward) {
  odometry::Parameters parameters;
  parameters.odometry.headingFromVelocity = true;
  parameters.imuForward = {0, 0, 1e-12};
  const std::string error = quorvex_test::errorOf(
      [&] { VioInit::create(parameters, std::nullopt, std::nullopt, true, false); });
  EXPECT_EQ(error,
            "Quorvex error: `headingFromVelocity: true` requires `imuForward` in "
            "`calibration.json`.\nSee the user manual on how to set it.");
  parameters.imuForward = {0, 0, 2e-12};
  EXPECT_EQ(quorvex_test::errorOf(
                [&] { VioInit::create(parameters, std::nullopt, std::nullopt, true, false); }),
            "");
}

// Shows that old readings stay stored until the count passes 2000, while the result covers only
// the window. All readings are 1 on z, so the returned value equals the number of readings summed.
TEST(AccelerometerSmoother, TrimsOnlyAbove2000Readings) {
  odometry::Parameters parameters;
  auto smoother = odometry::AccelerometerSmoother::create(parameters);
  EXPECT_FALSE(smoother->isReady(0));
  // A binary step, so that window edges are exact: 128 readings a second.
  const double dt = 1.0 / 128;
  for (int k = 0; k < 2000; ++k) smoother->addSample(imuSample(k * dt, {0, 0, 1}, false));
  EXPECT_EQ(smoother->size(), 2000);
  EXPECT_TRUE(smoother->isReady(1999 * dt));
  // The result is a sum and not a mean: 128 readings of 1 give 128. The window holds readings 1872
  // to 1999; reading 1871 is exactly 1 s old and is left out.
  EXPECT_EQ(smoother->acceleration(1999 * dt, true).z(), 128.0);
  // Reading 2001 passes the limit and triggers the trim. Its time is 15.625 s, so readings 1873 to
  // 2000 remain, which are 128.
  smoother->addSample(imuSample(2000 * dt, {0, 0, 1}, false));
  // Kept: the readings less than the 1 s window older than the newest.
  EXPECT_EQ(smoother->size(), 128);
  // Far past the window: the sum of all readings.
  EXPECT_EQ(smoother->acceleration(100.0, true).z(), 128.0);
}

// A configured acceleration is announced with two decimals on each attempt, not just once. The
// text is compared exactly, so any other output on stderr during the loop would fail the test.
TEST(AccelerometerSmoother, FixedAccelerationWarnsOnEveryAttempt) {
  odometry::Parameters parameters;
  parameters.odometry.initPoseAcceleration = {0.5, 0.0, 9.75};
  parameters.odometry.vioInitModeSwitch = true;
  auto init = VioInit::create(parameters, std::nullopt, std::nullopt, false, false);
  VioInit::InitialState state;
  testing::internal::CaptureStderr();
  // The first of the three samples has no frame set and makes no attempt, which leaves two lines.
  // The span is then 0.02 s, still too short to start.
  for (int k = 0; k < 3; ++k) init->process(imuSample(k * DT, {0, 0, 9.81}, k > 0), state);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "Quorvex WARN: VIO init: -initPoseAcceleration=[0.50, 0.00, 9.75]\n";
  // Also while the initialiser still waits for the IMU span.
  EXPECT_EQ(log, line + line);
  EXPECT_EQ(init->waitingReason(), VioInit::WAITING_IMU);
}

// A body held still with a given roll and pitch.
class StillTrajectory : public synthetic::Trajectory {
 public:
  // Takes the IMU-to-world rotation, the direction that synthetic::BodyState uses.
  explicit StillTrajectory(const Eigen::Quaterniond &orientation) : orientation_(orientation) {}
  double startTime() const override { return -10; }
  double endTime() const override { return 10; }
  // Sets only time, position and orientation; the motion members keep their defaults.
  synthetic::BodyState state(double time) const override {
    synthetic::BodyState s;
    s.time = time;
    s.position = Eigen::Vector3d(1, 2, 3);
    s.orientation = orientation_;
    return s;
  }

 private:
  Eigen::Quaterniond orientation_;
};

// Compares the tilt found from noisy readings with the known one. Only the up direction is
// compared, because gravity says nothing about the 0.9 rad of yaw.
TEST(VioInit, TiltOfANoisySyntheticImuAtRest) {
  odometry::Parameters parameters;
  // Average a whole second of readings before deciding.
  parameters.odometry.accelerometerSmoothingMinSpan = 0.99;
  const double roll = 0.3, pitch = -0.2;
  const Eigen::Quaterniond imuToWorld(Eigen::AngleAxisd(0.9, Eigen::Vector3d::UnitZ()) *
                                      Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                                      Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()));
  const StillTrajectory trajectory(imuToWorld);
  synthetic::ImuConfig config;
  config.seed = 5;
  // The 2 s of data leave room for the 0.99 s span and for the wait until the next frame, which
  // comes with every tenth sample. The seed keeps the noise the same in each run.
  const auto samples = synthetic::synthesizeImu(trajectory, 0.0, 2.0, config);

  auto init = VioInit::create(parameters, std::nullopt, std::nullopt, false, false);
  VioInit::InitialState state;
  int code = 0;
  for (size_t k = 0; k < samples.size() && code == 0; ++k) {
    code = init->process(
        imuSample(samples[k].time, samples[k].accelerometer, k % 10 == 0, samples[k].gyroscope),
        state);
  }
  ASSERT_EQ(code, 1);
  const Eigen::Matrix3d R = odometry::quaternionToRotationMatrix(state.orientation);
  const Eigen::Vector3d up = R * Eigen::Vector3d::UnitZ();
  // World up seen from the IMU is (-sin pitch, sin roll * cos pitch, cos roll * cos pitch). So
  // atan2(y, z) returns the roll of 0.3 and asin(-x) the pitch of -0.2, whatever the yaw.
  const Eigen::Vector3d trueUp = imuToWorld.conjugate() * Eigen::Vector3d::UnitZ();
  // Roll and pitch of the IMU as the up direction shows them.
  EXPECT_NEAR(std::atan2(up.y(), up.z()), std::atan2(trueUp.y(), trueUp.z()), 0.03 * M_PI / 180);
  EXPECT_NEAR(std::asin(-up.x()), std::asin(-trueUp.x()), 0.03 * M_PI / 180);
  // Checks the formula itself on the exact direction, apart from any noise.
  EXPECT_NEAR(std::atan2(trueUp.y(), trueUp.z()), roll, 1e-12);
  EXPECT_FALSE(state.headingKnown);
}

// A hand-held body shaken at 1 Hz: it sways 0.3 m along x (up to 1.9 m/s and
// 12 m/s^2) and rolls by 0.25 rad about a tilted mean.
class ShakenTrajectory : public synthetic::Trajectory {
 public:
  double startTime() const override { return -10; }
  double endTime() const override { return 10; }
  // Velocity and acceleration are the exact derivatives of the position and must be changed
  // together with it. The roll swings between 0.05 and 0.55 rad.
  synthetic::BodyState state(double time) const override {
    const double w = 2 * M_PI, a = 0.3, r = 0.25;
    synthetic::BodyState s;
    s.time = time;
    s.position = Eigen::Vector3d(a * std::sin(w * time), 0, 1);
    s.velocity = Eigen::Vector3d(a * w * std::cos(w * time), 0, 0);
    s.acceleration = Eigen::Vector3d(-a * w * w * std::sin(w * time), 0, 0);
    const double roll = 0.3 + r * std::sin(w * time);
    s.orientation = Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()) *
                    Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX());
    // Roll is the last factor of the orientation, so its rate lies along the body's own x axis. It
    // peaks at r * w = 1.57 rad/s, about 90° a second.
    s.angularVelocity = Eigen::Vector3d(r * w * std::cos(w * time), 0, 0);
    return s;
  }
};

// A body that starts in motion: the gravity direction must not take in the
// body's acceleration (0.05 s of readings would, by 47 degrees), nor its
// turning within the window (the plain mean of the whole second, by 12).
TEST(VioInit, TiltOfABodyStartingInMotion) {
  const ShakenTrajectory trajectory;
  synthetic::ImuConfig config;
  config.seed = 3;
  // Starting at 0.3 s puts the body near its strongest acceleration: 11.84 * sin(108°) is about
  // 11.3 m/s^2 sideways, more than gravity itself.
  const auto samples = synthetic::synthesizeImu(trajectory, 0.3, 3.3, config);
  const odometry::Parameters parameters;
  auto init = VioInit::create(parameters, std::nullopt, std::nullopt, false, false);
  VioInit::InitialState state;
  int code = 0;
  size_t k = 0;
  for (; k < samples.size() && code == 0; ++k) {
    code = init->process(
        imuSample(samples[k].time, samples[k].accelerometer, k % 10 == 0, samples[k].gyroscope),
        state);
  }
  ASSERT_EQ(code, 1);
  const Eigen::Vector3d up =
      odometry::quaternionToRotationMatrix(state.orientation) * Eigen::Vector3d::UnitZ();
  // The loop raises k once more after success, so k - 1 is the sample that started the system. The
  // truth must be taken at that moment: at 90° a second, 6 ms already turn the body by more than
  // the allowed 0.5°.
  const Eigen::Vector3d trueUp =
      trajectory.state(samples[k - 1].time).orientation.conjugate() * Eigen::Vector3d::UnitZ();
  // Rounding can lift the dot product just above 1, where acos would return NaN, hence the upper
  // bound.
  EXPECT_LT(std::acos(std::min(1.0, up.dot(trueUp))) * 180 / M_PI, 0.5);
}

// At rest a short span suffices: the initialisation does not wait for a
// whole window.
TEST(VioInit, StillBodyStartsWithoutAWholeWindow) {
  const odometry::Parameters parameters;
  auto init = VioInit::create(parameters, std::nullopt, std::nullopt, false, false);
  VioInit::InitialState state;
  int code = 0;
  int k = 0;
  for (; k < 200 && code == 0; ++k) {
    // A frame comes with k = 0, 10, 20 and so on. At k = 0 there is no span yet, so k = 10, at 0.1
    // s, is the earliest start. The 0.1 on y tilts gravity by about 0.6°.
    code = init->process(imuSample(k * DT, {0.0, 0.1, 9.81}, k % 10 == 0), state);
  }
  EXPECT_EQ(code, 1);
  // k stands one past the successful sample: a start at k = 10 leaves 11, and (11 - 1) * 0.01 =
  // 0.1 s. The small margin absorbs rounding.
  EXPECT_LE((k - 1) * DT, 0.1 + 1e-9);
}

// Uses recorded readings of a still IMU, where no true orientation is at hand, so the mean
// direction of the readings serves as the reference.
TEST(VioInit, RealStillImu) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const auto samples = synthetic::readEurocImu(dir + "/mav0/imu0/data.csv", 1403715273262142976);
  ASSERT_GT(samples.size(), 100u);
  odometry::Parameters parameters;
  auto init = VioInit::create(parameters, std::nullopt, std::nullopt, false, false);
  VioInit::InitialState state;
  int code = 0;
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (size_t k = 0; k < samples.size() && code == 0; ++k) {
    // Added before process runs, so the sum also includes the sample that succeeds and covers the
    // same readings the initialiser has received.
    sum += samples[k].accelerometer;
    code = init->process(
        imuSample(samples[k].time, samples[k].accelerometer, k % 10 == 9, samples[k].gyroscope),
        state);
  }
  ASSERT_EQ(code, 1);
  EXPECT_TRUE(state.orientation.allFinite());
  EXPECT_NEAR(state.orientation.norm(), 1.0, 1e-12);
  const Eigen::Vector3d up =
      odometry::quaternionToRotationMatrix(state.orientation) * Eigen::Vector3d::UnitZ();
  // At rest the accelerometer points up, and a sum has the same direction as a mean, so no
  // division is needed. A dot product within 1e-9 of 1 allows an angle of about 0.003°.
  EXPECT_NEAR(up.dot(sum.normalized()), 1.0, 1e-9);
  EXPECT_FALSE(state.headingKnown);
}

}  // namespace vio_init_test
