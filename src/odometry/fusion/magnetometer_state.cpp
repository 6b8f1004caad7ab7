/*
 * Turns a raw magnetometer sample into one in IMU axes with a declination attached, and publishes
 * measured against expected field directions for debugging. process() takes the declination from
 * the sample's world field or, when that is all zeros, from the parameters.
 * publishMagnetometerDebug() works on the output of process() and repeats that choice from the
 * world field stored there, so both must keep the same test and the same angle convention.
 */
#include "odometry/fusion/magnetometer_state.hpp"

#include <cmath>

#include "odometry/debug_publisher.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

constexpr double MAGNETOMETER_RADIANS_TO_DEGREES = 57.29577951308232;

// A NaN component counts as given, so that it shows up downstream instead
// of silently falling back to the parameter.
bool magnetometerHasWorldField(const Eigen::Vector3d &field) {
  return field(0) != 0 || field(1) != 0 || field(2) != 0;
}

class MagnetometerStateImplementation final : public MagnetometerState {
 public:
  explicit MagnetometerStateImplementation(const Parameters &parameters)
      : parameters_(parameters), magnetometerToImu_(parameters.imuToMagnetometer.transpose()) {}

  MagnetometerOutput process(const MagnetometerSample &sample) override {
    MagnetometerOutput out;
    const Eigen::Vector3d &world = sample.worldMagneticField;
    // World x points east and y north, so north lies at 90 degrees and the declination grows
    // towards east: a field of (1, 1, 0) gives 90 - 45 = 45.
    out.declinationDegrees =
        magnetometerHasWorldField(world)
            ? 90 - std::atan2(world(1), world(0)) * MAGNETOMETER_RADIANS_TO_DEGREES
            : parameters_.odometry.magneticDeclinationDegrees;
    // A field due north gives zero only up to the rounding of the product,
    // which a fused multiply-add keeps.
    if (std::abs(out.declinationDegrees) < 1e-9 && !declinationWarned_) {
      util::logWarn(
          "Assuming zero declination with magnetometer sample(s). For better accuracy, use "
          "addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.");
      declinationWarned_ = true;
    }
    out.time = sample.time;
    out.values = magnetometerToImu_ * sample.values;
    out.worldMagneticField = world;
    return out;
  }

 private:
  // The declination is read through this reference for each sample, while the rotation below is a
  // copy made at construction, so later parameter changes reach only the declination.
  const Parameters &parameters_;
  bool declinationWarned_ = false;
  const Eigen::Matrix3d magnetometerToImu_;
};

Eigen::Vector3d magnetometerUnitOrSelf(const Eigen::Vector3d &v) {
  const double n = v.norm();
  // A zero vector has no direction and is returned as it is, which avoids 0 / 0.
  return n == 0 ? v : Eigen::Vector3d(v / n);
}

}  // namespace

MagnetometerState::~MagnetometerState() = default;

std::unique_ptr<MagnetometerState> MagnetometerState::create(const Parameters &parameters) {
  return std::make_unique<MagnetometerStateImplementation>(parameters);
}

void publishMagnetometerDebug(const Parameters &parameters, const MagnetometerOutput &output,
                              const Eigen::Vector3d &bias, const Eigen::Vector4d &orientation,
                              DebugPublisher *publisher) {
  if (!publisher) return;
  const Eigen::Matrix3d R = quaternionToRotationMatrix(orientation);
  const Eigen::Vector3d measured = magnetometerUnitOrSelf(R.transpose() * (output.values - bias));
  Eigen::Vector3d expected;
  if (magnetometerHasWorldField(output.worldMagneticField)) {
    expected = output.worldMagneticField / output.worldMagneticField.norm();
  } else {
    // Inverse of the angle formula in process(): a declination of 10 degrees gives t = 80 degrees
    // and the direction (0.17, 0.98, 0), slightly east of north.
    const double t = M_PI / 2 - parameters.odometry.magneticDeclinationDegrees * M_PI / 180;
    expected = Eigen::Vector3d(std::cos(t), std::sin(t), 0);
  }
  publisher->publishMagnetometer(output.time, measured.cast<float>(), expected.cast<float>());
}

}  // namespace odometry
