// The odometry output record: initialisers, status mappings, the trail and
// the values taken from the EKF.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "odometry/ekf.hpp"
#include "odometry/output/output.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace {

using odometry::Output;
using quorvex_test::errorOf;

// Quaternions here are (w, x, y, z), so w comes first and the half angle goes into both parts:
// aboutZ(0.1) is (cos 0.05, 0, 0, sin 0.05), and aboutZ(0) is the identity (1, 0, 0, 0).
Eigen::Vector4d aboutZ(double angle) {
  return Eigen::Vector4d(std::cos(angle / 2), 0, 0, std::sin(angle / 2));
}

TEST(OdometryOutput, DefaultOutput) {
  const Output output;
  EXPECT_EQ(odometry::toApiTrackingStatus(output.trackingState), quorvex::TrackingStatus::INIT);
  EXPECT_EQ(odometry::toApiGnssStatus(output.globalStatus), quorvex::GnssVioOutputStatus::VIO);
  EXPECT_EQ(output.focalLength, -1.0f);
  EXPECT_EQ(output.tag, -1);
  EXPECT_FALSE(output.hasGlobalOutput);
  EXPECT_FALSE(output.aboveGroundLevel.known);
  EXPECT_EQ(output.poseTrailSize(), 0u);
  // A record starts without a trail vector, and the size query above must still answer 0 instead
  // of dereferencing the null pointer.
  EXPECT_EQ(output.poseTrailVector(), nullptr);
  EXPECT_EQ(output.currentPose().time, -1);
  EXPECT_EQ(output.poseFrameNumber(), -1);
  // The unset orientation is the zero vector, not the identity (1, 0, 0, 0), so it cannot be
  // mistaken for a real rotation.
  EXPECT_EQ(output.orientation(), Eigen::Vector4d::Zero());
  EXPECT_EQ(output.positionCovariance(), Eigen::Matrix3d::Zero());
}

TEST(OdometryOutput, StatusMappings) {
  using quorvex::GnssVioOutputStatus;
  using quorvex::TrackingStatus;
  // The array index is the internal state number. States 0 and 1 both come out as INIT, so the
  // mapping cannot be inverted.
  const TrackingStatus tracking[] = {TrackingStatus::INIT, TrackingStatus::INIT,
                                     TrackingStatus::TRACKING, TrackingStatus::LOST_TRACKING};
  // State 3 falls back to VIO, the same result as state 0.
  const GnssVioOutputStatus global[] = {GnssVioOutputStatus::VIO, GnssVioOutputStatus::GNSS,
                                        GnssVioOutputStatus::VPS, GnssVioOutputStatus::VIO};
  for (int state = 0; state < 4; ++state) {
    EXPECT_EQ(odometry::toApiTrackingStatus(state), tracking[state]) << state;
    EXPECT_EQ(odometry::toApiGnssStatus(state), global[state]) << state;
  }
  // These are the first values outside 0..3 on either side. Both must raise the error instead of
  // being cast to an enum value.
  for (int state : {4, -1}) {
    EXPECT_EQ(errorOf([state] { odometry::toApiTrackingStatus(state); }),
              "Quorvex error: invalid label");
    EXPECT_EQ(errorOf([state] { odometry::toApiGnssStatus(state); }),
              "Quorvex error: invalid label");
  }
  EXPECT_THROW(odometry::toApiGnssStatus(4), std::runtime_error);
}

// Fields get non-default values first, so that after outputInit a reset field can be told from one
// that was left alone. Data shared through pointers, the converter and the tag must survive, while
// the per-frame estimates go back to their defaults.
TEST(OdometryOutput, OutputInitKeepsSharedVectorsConverterAndTag) {
  Output output;
  output.tag = 12;
  output.time = 3;
  output.trackingState = 2;
  output.globalStatus = 1;
  output.focalLength = 400;
  output.stationaryVisual = output.stationaryImu = output.justInitialized = true;
  output.trackingQuality = 0.5f;
  output.aboveGroundLevel = {true, 7.5};
  output.hasGlobalOutput = output.globalOutputReady = true;
  output.gnssConverter = util::GnssConverter(60.0, 24.0);
  output.angularVelocity.setOnes();
  output.acceleration.setOnes();
  output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(2);
  output.slamOutput = std::make_shared<int>(3);
  output.poseTrail = std::make_shared<Output::PoseTrail>(4);
  output.pose.time = 2;
  output.pose.frameNumber = 9;
  output.setPosition(Eigen::Vector3d(1, 2, 3));
  output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
  output.setVelocity(Eigen::Vector3d::Ones());
  output.setPositionCovariance(Eigen::Matrix3d::Identity());
  output.setVelocityCovariance(Eigen::Matrix3d::Identity());
  output.setGyroscopeBias(Eigen::Vector3d::Ones(), Eigen::Vector3d::Ones());
  output.setAccelerometerBias(Eigen::Vector3d::Ones(), Eigen::Vector3d::Ones());
  output.setAccelerometerTransform(Eigen::Vector3d::Ones(), Eigen::Vector3d::Ones());

  // The copy is taken before the reset and serves as the reference below. Its shared pointers
  // refer to the same objects as the original, but its state values are its own.
  const Output copy = output;
  EXPECT_EQ(copy.poseTrail, output.poseTrail);  // shared, not copied

  odometry::outputInit(output);
  EXPECT_EQ(output.tag, 12);
  EXPECT_EQ(output.time, 0);
  EXPECT_EQ(output.trackingState, 0);
  EXPECT_EQ(output.globalStatus, 0);
  EXPECT_EQ(output.focalLength, -1.0f);
  EXPECT_FALSE(output.stationaryVisual || output.stationaryImu || output.justInitialized);
  EXPECT_EQ(output.trackingQuality, 0.0f);
  EXPECT_FALSE(output.aboveGroundLevel.known);
  // Just the known flag is cleared. The old height stays behind it, so meters has no meaning
  // unless known is true.
  EXPECT_EQ(output.aboveGroundLevel.meters, 7.5);
  // Both global output flags survive the reset, although globalStatus itself went back to 0.
  EXPECT_TRUE(output.hasGlobalOutput);
  EXPECT_TRUE(output.globalOutputReady);
  EXPECT_EQ(output.gnssConverter.origin(), copy.gnssConverter.origin());
  EXPECT_EQ(output.angularVelocity, Eigen::Vector3f::Zero());
  EXPECT_EQ(output.acceleration, Eigen::Vector3f::Zero());
  // Comparing shared pointers compares addresses: the reset must keep the same objects, not build
  // equal new ones.
  EXPECT_EQ(output.pointCloud, copy.pointCloud);
  EXPECT_EQ(output.slamOutput, copy.slamOutput);
  EXPECT_EQ(output.poseTrail, copy.poseTrail);
  // The four trail entries are still there, since outputInit neither drops nor empties the shared
  // vector.
  EXPECT_EQ(output.poseTrailSize(), 4u);
  EXPECT_EQ(output.currentPose().time, -1);
  EXPECT_EQ(output.poseFrameNumber(), -1);
  EXPECT_EQ(output.position(), Eigen::Vector3d::Zero());
  EXPECT_EQ(output.orientation(), Eigen::Vector4d::Zero());
  EXPECT_EQ(output.velocity(), Eigen::Vector3d::Zero());
  EXPECT_EQ(output.positionCovariance(), Eigen::Matrix3d::Zero());
  EXPECT_EQ(output.velocityCovariance(), Eigen::Matrix3d::Zero());
  EXPECT_EQ(output.gyroscopeBias(), Eigen::Vector3d::Zero());
  EXPECT_EQ(output.accelerometerBiasVariance(), Eigen::Vector3d::Zero());
  EXPECT_EQ(output.accelerometerTransform(), Eigen::Vector3d::Zero());
  EXPECT_EQ(output.accelerometerTransformVariance(), Eigen::Vector3d::Zero());
  // The copy kept its own values.
  EXPECT_EQ(copy.velocity(), Eigen::Vector3d::Ones());
  // Had the copy shared its state storage with the original, the reset would have zeroed these
  // values too.
  EXPECT_EQ(copy.gyroscopeBiasVariance(), Eigen::Vector3d::Ones());
}

TEST(OdometryOutput, TrailAccessAndWrites) {
  Output output;
  // With no trail set, reading throws, whereas the two writes below are silently ignored.
  EXPECT_THROW(output.poseTrailTime(0), std::out_of_range);
  output.appendTrailPose(0, 1, 2, Eigen::Vector3d::Ones(), aboutZ(0));  // no trail: nothing
  output.setTrailPose(0, 1, Eigen::Vector3d::Ones(), aboutZ(0));
  EXPECT_EQ(output.poseTrailSize(), 0u);

  output.setPoseTrail(std::make_shared<Output::PoseTrail>());
  output.appendTrailPose(0, 1.5, 10, Eigen::Vector3d(1, 0, 0), aboutZ(0.1));
  // Index 2 is past the end of a one-entry trail, so the trail grows to three entries and leaves a
  // gap at index 1.
  output.appendTrailPose(2, 2.5, 12, Eigen::Vector3d(3, 0, 0), aboutZ(0.3));
  ASSERT_EQ(output.poseTrailSize(), 3u);
  EXPECT_EQ(output.poseTrailTime(0), 1.5);
  EXPECT_EQ(output.poseTrailFrameNumber(0), 10);
  // Entry 1 was grown zero-filled.
  EXPECT_EQ(output.poseTrailTime(1), 0);
  EXPECT_EQ(output.poseTrailFrameNumber(1), 0);
  EXPECT_EQ(output.poseTrailOrientation(1), Eigen::Vector4d::Zero());
  EXPECT_EQ(output.poseTrailPosition(2), Eigen::Vector3d(3, 0, 0));
  EXPECT_EQ(output.poseTrailOrientation(2), aboutZ(0.3));
  // Reads are bounds checked: with three entries, index 3 is the first invalid one.
  EXPECT_THROW(output.poseTrailPosition(3), std::out_of_range);

  output.setTrailPose(1, 2.0, Eigen::Vector3d(2, 0, 0), aboutZ(0.2));
  EXPECT_EQ(output.poseTrailTime(1), 2.0);
  // setTrailPose takes no frame number and marks the entry with -1, replacing the 0 left by the
  // zero fill.
  EXPECT_EQ(output.poseTrailFrameNumber(1), -1);
  output.setTrailPose(3, 9.0, Eigen::Vector3d::Zero(), aboutZ(0));  // beyond: nothing
  EXPECT_EQ(output.poseTrailSize(), 3u);
  // A negative index throws, unlike an index beyond the end, which is ignored.
  EXPECT_THROW(output.setTrailPose(-1, 9.0, Eigen::Vector3d::Zero(), aboutZ(0)), std::out_of_range);
}

// A filter whose current orientation is q and whose trail pose 0 has q0,
// with a store whose two newest entries are dt apart.
struct EkfFixture {
  odometry::Parameters parameters;
  std::unique_ptr<odometry::EKF> ekf;
  // Members are initialised in declaration order, so parameters must stay declared above the store
  // that is built from it.
  odometry::EKFStateIndex store{parameters};

  EkfFixture(const Eigen::Vector4d &q, const Eigen::Vector4d &q0, double dt, int entries = 2) {
    ekf = odometry::EKF::create(parameters);
    Eigen::VectorXd mean = ekf->mean();
    // The offset of the camera trail within the state vector is looked up, since it is not a fixed
    // number like the offsets 0, 3 and 6 below.
    const int cam = ekf->stateIndex().index(odometry::EkfVariable::CAM);
    // The mean starts with position at 0..2, velocity at 3..5 and the orientation quaternion at
    // 6..9.
    mean.segment<3>(0) = Eigen::Vector3d(1, 2, 3);
    mean.segment<3>(3) = Eigen::Vector3d(0.1, 0.2, 0.3);
    mean.segment<4>(6) = q;
    // A trail pose holds its position in the first three elements, so its quaternion starts at cam
    // + 3.
    mean.segment<4>(cam + 3) = q0;
    ekf->setMean(mean);
    // The newest entry is at 5.0 and the older one dt before it. A dt of 0 gives equal times, and
    // a negative dt puts the older entry later than the newest.
    store.addFrame(0, 5.0 - dt, 0);
    if (entries > 1) store.addFrame(1, 5.0, 0);
  }
};

TEST(OdometryOutput, SetFromEkfTakesTheFilterValues) {
  EkfFixture f(aboutZ(0.1), aboutZ(0), 0.05);
  Output output;
  // The trail arrives with three stale entries. setFromEkf must take over this very vector and
  // empty it, not append to it.
  auto trail = std::make_shared<Output::PoseTrail>(3);
  output.setFromEkf(*f.ekf, f.store, trail);
  EXPECT_EQ(output.poseTrail, trail);
  EXPECT_TRUE(trail->empty());
  EXPECT_EQ(output.position(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(output.velocity(), Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(output.orientation(), aboutZ(0.1));
  EXPECT_EQ(output.positionCovariance(), f.ekf->positionCovariance());
  EXPECT_EQ(output.velocityCovariance(), f.ekf->velocityCovariance());
  EXPECT_EQ(output.gyroscopeBias(), f.ekf->gyroscopeBias());
  EXPECT_EQ(output.magnetometerBias(), f.ekf->magnetometerBias());
  EXPECT_EQ(output.accelerometerTransform(), f.ekf->accelerometerTransform());
  EXPECT_EQ(output.gyroscopeBiasVariance(), f.ekf->gyroscopeBiasVariance());
  EXPECT_EQ(output.accelerometerTransformVariance(), f.ekf->accelerometerTransformVariance());
}

// The expected speed is the angle between the current and the trail orientation divided by the
// time between the two newest store entries: 0.1 rad / 0.05 s = 2 rad/s. Without a positive time
// step the result must be zero.
TEST(OdometryOutput, AngularVelocityFromTheTrail) {
  struct Case {
    const char *name;
    Eigen::Vector4d q, q0;
    double dt;
    int entries;
    double speed;
  };
  // q and -q are the same rotation. Taken literally, one negated sign would give an angle of 2 pi
  // - 0.1 and a speed near 124 instead of 2. For the tiny rotation, w = cos(5e-9) rounds to
  // exactly 1 in double, so the angle has to come from the vector part.
  const Case cases[] = {
      {"0.1 rad over 0.05 s", aboutZ(0.1), aboutZ(0), 0.05, 2, 2},
      {"current quaternion negated", -aboutZ(0.1), aboutZ(0), 0.05, 2, 2},
      {"trail quaternion negated", aboutZ(0.1), -aboutZ(0), 0.05, 2, 2},
      {"both negated", -aboutZ(0.1), -aboutZ(0), 0.05, 2, 2},
      {"a tiny rotation", aboutZ(1e-8), aboutZ(0), 0.05, 2, 2e-7},
      {"one store entry", aboutZ(0.1), aboutZ(0), 0.05, 1, 0},
      {"equal entry times", aboutZ(0.1), aboutZ(0), 0, 2, 0},
      {"entry times reversed", aboutZ(0.1), aboutZ(0), -0.05, 2, 0},
      // Not quite unit: conj(q) q0 has w > 1, where acos would give NaN.
      {"w above 1", Eigen::Vector4d(1 + 1e-7, 0, 0, 0), Eigen::Vector4d(1 + 1e-7, 0, 0, 0), 0.05, 2,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EkfFixture f(c.q, c.q0, c.dt, c.entries);
    Output output;
    // The old value 9 shows that the cases expecting zero really write zero instead of skipping
    // the assignment.
    output.angularVelocity.setConstant(9);
    output.setFromEkf(*f.ekf, f.store, nullptr);
    ASSERT_TRUE(output.angularVelocity.allFinite());
    // The relative part of the tolerance allows for the float result, and the small constant keeps
    // the bound above zero when the expected speed is 0.
    EXPECT_NEAR(output.angularVelocity.norm(), c.speed, 1e-5 * c.speed + 1e-12);
    EXPECT_EQ(output.angularVelocity.head<2>(), Eigen::Vector2f::Zero());
  }
}

}  // namespace
