// Gravity orientation and heading alignment against closed forms.
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "odometry/init/gravity_alignment.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"

namespace gravity_alignment_test {

using odometry::quaternionToRotationMatrix;

// Radians per degree: multiplying converts to radians and dividing converts to degrees.
constexpr double DEG = M_PI / 180.0;

// The east-north-up angle of the horizontal part of a world vector as a
// compass bearing in degrees.
double bearingOf(const Eigen::Vector3d &world) {
  // atan2 counts counterclockwise from east, a compass clockwise from north, hence 90 minus the
  // angle: (0, 1) gives 0 and (1, 0) gives 90. The remainder lies within -180 to 180, so west
  // comes out as -90.
  const double enu = std::atan2(world.y(), world.x());
  return std::remainder(90.0 - enu / DEG, 360.0);
}

TEST(GravityAlignment, GravityOrientationIsTheMinimalRotationOntoTheReading) {
  const Eigen::Vector3d readings[] = {
      {0.0, 0.0, 9.81}, {1.2, -0.7, 9.7}, {9.8, 0.0, 0.1}, {-3.0, 2.0, -8.0}, {0.0, 0.0, -9.81}};
  for (const Eigen::Vector3d &g : readings) {
    SCOPED_TRACE(g.transpose());
    const Eigen::Vector4d q = odometry::gravityOrientation(g);
    EXPECT_NEAR(q.norm(), 1.0, 1e-12);
    const Eigen::Matrix3d R = quaternionToRotationMatrix(q);
    EXPECT_NEAR((R * Eigen::Vector3d::UnitZ() - g.normalized()).norm(), 0.0, 1e-12);
    // Minimal: the axis is horizontal, the angle that between z and g.
    EXPECT_NEAR(q(3), 0.0, 1e-12);
    // Twice the half angle from the vector and scalar parts. atan2 stays accurate near 0 and near
    // a half turn, and both occur among the readings.
    const double angle = 2 * std::atan2(q.tail<3>().norm(), q(0));
    EXPECT_NEAR(angle, std::acos(g.normalized().z()), 1e-9);
  }
  // Within 1e-12 of straight down: the half turn about x.
  EXPECT_EQ(odometry::gravityOrientation({1e-14, 0, -1}), Eigen::Vector4d(0, 1, 0, 0));
  // A zero reading has no direction to normalise, so the result is the identity.
  EXPECT_EQ(odometry::gravityOrientation(Eigen::Vector3d::Zero()), Eigen::Vector4d(1, 0, 0, 0));
}

// Each source is passed alone, with a null pointer for the other. The rotation is world to IMU, so
// R times world z must still be the measured up direction: the alignment may turn only about the
// world vertical.
TEST(GravityAlignment, HeadingSourcesSetTheCompassBearing) {
  odometry::Parameters parameters;
  parameters.imuForward = Eigen::Vector3d(1, 0, 0);
  const Eigen::Vector3d g(1.5, -0.8, 9.6);
  const Eigen::Vector4d tilt = odometry::gravityOrientation(g);
  for (float offset : {0.0f, 25.0f}) {
    parameters.odometry.initialHeadingDegrees = offset;
    SCOPED_TRACE(offset);

    // Magnetometer: the horizontal field ends at declination + offset.
    odometry::MagnetometerReading magnetometer{1.0, Eigen::Vector3d(20, -35, -40), 12.0};
    Eigen::Vector4d q = tilt;
    EXPECT_TRUE(odometry::alignHeading(parameters, &magnetometer, nullptr, q));
    Eigen::Matrix3d R = quaternionToRotationMatrix(q);
    EXPECT_NEAR((R * Eigen::Vector3d::UnitZ() - g.normalized()).norm(), 0.0, 1e-12);
    EXPECT_NEAR(bearingOf(R.transpose() * magnetometer.field), 12.0 + offset, 1e-9);

    // Heading: the IMU forward axis ends at heading + offset.
    odometry::HeadingReading heading{1.0, 200.0};
    // alignHeading changes q in place, so the second source starts again from the bare tilt.
    q = tilt;
    EXPECT_TRUE(odometry::alignHeading(parameters, nullptr, &heading, q));
    R = quaternionToRotationMatrix(q);
    // bearingOf wraps, so the expected value is wrapped the same way: 200 + 25 = 225 becomes -135.
    EXPECT_NEAR(bearingOf(R.transpose() * parameters.imuForward),
                std::remainder(200.0 + offset, 360.0), 1e-9);
  }

  // The magnetometer offset is taken off the field first.
  parameters.odometry.initialHeadingDegrees = 0;
  // The raw field (25, -30, -40) less (5, 5, 0) is (20, -35, -40). With declination and heading
  // offset both 0, that corrected vector must point north.
  parameters.odometry.initialAccelerometerMisalignment = {5, 5, 0};
  odometry::MagnetometerReading magnetometer{1.0, Eigen::Vector3d(25, -30, -40), 0.0};
  Eigen::Vector4d q = tilt;
  odometry::alignHeading(parameters, &magnetometer, nullptr, q);
  EXPECT_NEAR(bearingOf(quaternionToRotationMatrix(q).transpose() * Eigen::Vector3d(20, -35, -40)),
              0.0, 1e-9);
}

// With a level orientation the horizontal part of the forward axis is its x component, and the
// limit lies between 0.09 and 0.11. A nonzero offset still aligns when the axis itself is too
// steep to carry a heading.
TEST(GravityAlignment, NearlyVerticalForwardAxisGivesNoHeading) {
  odometry::Parameters parameters;
  const Eigen::Vector4d level(1, 0, 0, 0);
  odometry::HeadingReading heading{1.0, 90.0};
  struct Case {
    Eigen::Vector3d forward;
    float offset;
    bool aligned;
  };
  const Case cases[] = {
      {{0.09, 0, 1}, 0.0f, false},  // horizontal component 0.09
      {{0.11, 0, 1}, 0.0f, true},   // 0.11
      {{0.09, 0, 1}, 10.0f, true},  // the offset alone
  };
  for (const Case &c : cases) {
    parameters.imuForward = c.forward;
    parameters.odometry.initialHeadingDegrees = c.offset;
    Eigen::Vector4d q = level;
    EXPECT_EQ(odometry::alignHeading(parameters, nullptr, &heading, q), c.aligned)
        << c.forward.transpose();
    if (!c.aligned) {
      // A refused alignment must leave the caller's orientation exactly as it was.
      EXPECT_EQ(q, level);
    }
  }
}

TEST(GravityAlignment, HeadingTransferKeepsTiltAndTakesHeading) {
  const Eigen::Vector4d tilted = odometry::gravityOrientation({2.0, 1.0, 9.5});
  const Eigen::Matrix3d yawed =
      quaternionToRotationMatrix(odometry::gravityOrientation({0.5, -0.3, 9.7})) *
      Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Vector4d moved =
      odometry::transferHeading(odometry::rotationToQuaternion(yawed), tilted);
  const Eigen::Matrix3d R = quaternionToRotationMatrix(moved);
  EXPECT_NEAR(
      (R * Eigen::Vector3d::UnitZ() - quaternionToRotationMatrix(tilted) * Eigen::Vector3d::UnitZ())
          .norm(),
      0.0, 1e-12);
  // Both matrices are world to IMU, so this product is a world-to-world rotation whose yaw is the
  // heading difference left over.
  EXPECT_NEAR(odometry::yawOfRotation(yawed.transpose() * R), 0.0, 1e-12);
}

}  // namespace gravity_alignment_test
