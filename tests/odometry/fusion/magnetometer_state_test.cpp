// Magnetometer samples: declination from the world field or the parameter,
// the one-time zero-declination warning, the axis rotation and the debug
// directions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <Eigen/Geometry>

#include "odometry/fusion/fusion_recording_publisher.hpp"
#include "odometry/fusion/magnetometer_state.hpp"
#include "parameters/parameters.hpp"

namespace magnetometer_state_test {
namespace {

// The captured stderr is compared with this text as a whole, so a second warning, a changed word
// or a missing newline fails the test.
const char *const ZERO_DECLINATION_WARNING =
    "Quorvex WARN: Assuming zero declination with magnetometer sample(s). For better accuracy, "
    "use addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.\n";

odometry::MagnetometerSample sample(const Eigen::Vector3d &world) {
  odometry::MagnetometerSample s;
  s.time = 2.5;
  s.values = Eigen::Vector3d(0.1, 0.2, 0.3);
  s.worldMagneticField = world;
  return s;
}

TEST(MagnetometerState, DeclinationAndWarning) {
  struct Case {
    const char *name;
    Eigen::Vector3d world;
    double parameter;
    double declination;
    bool warns;
  };
  const double nan = std::nan("");
  // The declination is the angle from north (y) towards east (x): (1, 1, -5) gives atan2(1, 1) =
  // 45 degrees. A non-zero field wins over the parameter, so the first row yields 0 and not 7.
  // That row still warns, because the warning follows the resulting zero and not the source it
  // came from.
  const Case cases[] = {
      {"field north", {0, 1, 0}, 7.0, 0.0, true},
      {"field east", {1, 0, 0}, 7.0, 90.0, false},
      {"field north-east, vertical part ignored", {1, 1, -5}, 0.0, 45.0, false},
      {"no field, parameter", {0, 0, 0}, 3.5, 3.5, false},
      {"no field, zero parameter", {0, 0, 0}, 0.0, 0.0, true},
      {"NaN counts as a field", {nan, 0, 0}, 3.5, nan, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    odometry::Parameters parameters;
    parameters.odometry.magneticDeclinationDegrees = c.parameter;
    // Each case needs its own state, since the warning is given once per object and an earlier
    // case would use it up.
    const auto state = odometry::MagnetometerState::create(parameters);
    testing::internal::CaptureStderr();
    const odometry::MagnetometerOutput out = state->process(sample(c.world));
    // The second call runs inside the same capture, so a repeated warning would show up in the
    // compared text.
    const odometry::MagnetometerOutput again = state->process(sample(c.world));
    const std::string err = testing::internal::GetCapturedStderr();
    // NaN is unequal to itself, so neither a tolerance nor an equality check could accept it; the
    // NaN row is tested with isnan and skips the field comparison below.
    if (std::isnan(c.declination)) {
      EXPECT_TRUE(std::isnan(out.declinationDegrees));
    } else {
      EXPECT_NEAR(out.declinationDegrees, c.declination, 1e-12);
      EXPECT_EQ(again.declinationDegrees, out.declinationDegrees);
    }
    // At most once per object.
    EXPECT_EQ(err, c.warns ? ZERO_DECLINATION_WARNING : "");
    EXPECT_EQ(out.time, 2.5);
    EXPECT_EQ(out.values, Eigen::Vector3d(0.1, 0.2, 0.3));
    if (!std::isnan(c.declination)) {
      EXPECT_EQ(out.worldMagneticField, c.world);
    }
  }
}

TEST(MagnetometerState, RotatesIntoImuAxesByTheTransposedCalibration) {
  odometry::Parameters parameters;
  parameters.odometry.magneticDeclinationDegrees = 1.0;
  // Magnetometer x is IMU y: imuToMagnetometer maps IMU axes to magnetometer axes.
  parameters.imuToMagnetometer =
      Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // The calibration is a +90 degree turn about z, which takes x to y. Its transpose takes the
  // reading (1, 0, 0) to (0, -1, 0); using the matrix untransposed would give (0, 1, 0) and fail.
  const auto state = odometry::MagnetometerState::create(parameters);
  odometry::MagnetometerSample s;
  s.values = Eigen::Vector3d(1, 0, 0);
  const Eigen::Vector3d values = state->process(s).values;
  EXPECT_LT((values - Eigen::Vector3d(0, -1, 0)).norm(), 1e-12);
  // Mapping the result forward with the calibration must give back the original reading.
  EXPECT_LT((parameters.imuToMagnetometer * values - s.values).norm(), 1e-12);
  // The calibration is taken at construction.
  parameters.imuToMagnetometer.setIdentity();
  // A state that read the parameters at each call would now return (1, 0, 0).
  EXPECT_LT((state->process(s).values - Eigen::Vector3d(0, -1, 0)).norm(), 1e-12);
}

TEST(MagnetometerState, DebugDirections) {
  // The device is turned 90 degrees about the vertical; R(q) maps world into IMU.
  const Eigen::Quaterniond q(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  // The quaternion is passed as a plain vector with w first, which differs from the x, y, z, w
  // order of Eigen's own coeffs().
  const Eigen::Vector4d orientation(q.w(), q.x(), q.y(), q.z());
  const Eigen::Vector3d bias(0.5, -0.25, 0.125);
  odometry::MagnetometerOutput m;
  m.time = 4.0;
  // A field of strength 3 along world north, as the IMU sees it, plus the bias.
  m.values = q.toRotationMatrix() * Eigen::Vector3d(0, 3, 0) + bias;

  struct Case {
    const char *name;
    Eigen::Vector3d world;
    double parameter;
    Eigen::Vector3f expected;
  };
  // The last row sets the parameter to 90, which alone would give (1, 0, 0); the expected (3, 0,
  // 4) / 5 = (0.6, 0, 0.8) shows that the field takes precedence.
  const Case cases[] = {
      {"north", {0, 0, 0}, 0.0, {0, 1, 0}},
      {"declination 90 turns north to east", {0, 0, 0}, 90.0, {1, 0, 0}},
      {"the world field, normalised", {3, 0, 4}, 90.0, {0.6f, 0, 0.8f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    odometry::Parameters parameters;
    parameters.odometry.magneticDeclinationDegrees = c.parameter;
    m.worldMagneticField = c.world;
    // The output's own declination is not what the expected direction uses.
    m.declinationDegrees = 45.0;
    fusion_test::RecordingPublisher publisher;
    odometry::publishMagnetometerDebug(parameters, m, bias, orientation, &publisher);
    // A null publisher must be accepted, and the count of one below shows that this call records
    // nothing.
    odometry::publishMagnetometerDebug(parameters, m, bias, orientation, nullptr);
    ASSERT_EQ(publisher.magnetometer.size(), 1u);
    EXPECT_EQ(publisher.magnetometer[0].time, 4.0);
    // The reading is R(0, 3, 0) + bias = (-3, 0, 0) + bias. Taking off the bias, turning back into
    // world axes and normalising leaves (0, 1, 0), so the strength of 3 disappears.
    EXPECT_LT((publisher.magnetometer[0].measured - Eigen::Vector3f(0, 1, 0)).norm(), 1e-6);
    EXPECT_LT((publisher.magnetometer[0].expected - c.expected).norm(), 1e-6);
  }
}

}  // namespace
}  // namespace magnetometer_state_test
