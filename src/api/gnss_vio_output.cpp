/*
 * Derives compass heading, pitch, roll and an east-north-up camera pose from a GNSS-fused pose,
 * computing them on demand from the object's fields without changing them. Global heading and
 * pitch share odometryForward, which turns the calibration's forward direction by
 * odometryOrientation, while roll reads the separate orientation field. Angles come out in
 * degrees. The camera pose checks its origin first, then converts the coordinates and, while the
 * source output still exists, hands over to cameraPoseOf.
 */
#include "api/gnss_vio_output.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

#include "util/gnss_converter.hpp"
#include "util/number_text.hpp"

namespace api {

namespace {

constexpr double PI = 3.141592653589793;
constexpr double toDegrees(double radians) { return radians * 180 / PI; }

// Below this squared horizontal speed (m²/s²) the velocity has no heading.
constexpr double MIN_HORIZONTAL_SPEED_SQ = 1e-8;
// Forward components within this of zero mean that no forward is known.
constexpr double FORWARD_ZERO_TOLERANCE = 1e-12;
// Cosine limit beyond which a direction counts as vertical.
constexpr double VERTICAL_LIMIT = 0.999999;

// Degrees clockwise from north in [0, 360).
double compassHeading(double east, double north) {
  // atan2 counts counterclockwise from east, so the angle is flipped and shifted by 90. The sum
  // stays between 270 and 630, because fmod would keep a negative sign: east is 450 and becomes
  // 90, south is 540 and becomes 180.
  return std::fmod(360 - (toDegrees(std::atan2(north, east)) - 90), 360);
}

// Square form of the rotation matrix, without normalising.
Eigen::Matrix3d rotationOf(double w, double x, double y, double z) {
  Eigen::Matrix3d r;
  r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
      w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
      w * w - x * x - y * y + z * z;
  return r;
}

// An origin that is no place on the globe gives a pose of NaN.
void checkEnuOrigin(const quorvex::WgsCoordinates &origin) {
  const std::string call = "Quorvex error: getEnuCameraPose: the origin's ";
  if (!std::isfinite(origin.latitude) || std::abs(origin.latitude) > 90) {
    throw std::invalid_argument(call +
                                "latitude must be a finite number of degrees within -90 ... 90, "
                                "not " +
                                util::numberText(origin.latitude));
  }
  if (!std::isfinite(origin.longitude)) {
    throw std::invalid_argument(call + "longitude must be a finite number of degrees, not " +
                                util::numberText(origin.longitude));
  }
  if (!std::isfinite(origin.altitude)) {
    throw std::invalid_argument(call + "altitude must be a finite number of metres, not " +
                                util::numberText(origin.altitude));
  }
}

}  // namespace

double GnssVioOutputImpl::getVelocityHeading() const {
  const double east = velocity.x, north = velocity.y;
  // A NaN velocity fails this comparison too and yields 0, the same value as due north.
  if (east * east + north * north > MIN_HORIZONTAL_SPEED_SQ) return compassHeading(east, north);
  return 0;
}

namespace {

// The forward direction in the odometry frame; false when none is known.
bool odometryForward(const std::array<double, 4> &wxyz, const std::array<double, 3> &forward,
                     Eigen::Vector3d &u) {
  if (std::all_of(forward.begin(), forward.end(),
                  [](double f) { return std::abs(f) <= FORWARD_ZERO_TOLERANCE; })) {
    return false;
  }
  const Eigen::Matrix3d r = rotationOf(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
  // The transpose undoes the rotation for a unit quaternion; a length of s would scale u by s
  // squared.
  u = r.transpose() * Eigen::Vector3d(forward[0], forward[1], forward[2]);
  return true;
}

}  // namespace

double GnssVioOutputImpl::getGlobalHeading() const {
  Eigen::Vector3d u;
  if (!odometryForward(odometryOrientation, forward, u)) return -1;
  // Within about 0.08 degrees of vertical, x and y are too small to give a steady heading.
  if (std::abs(u.z()) >= VERTICAL_LIMIT) return 0;
  return compassHeading(u.x(), u.y());
}

double GnssVioOutputImpl::getGlobalPitch() const {
  Eigen::Vector3d u;
  if (!odometryForward(odometryOrientation, forward, u)) return -1;
  // Rounding can push z just past 1, where asin would return NaN.
  return toDegrees(std::asin(std::clamp(u.z(), -1.0, 1.0)));
}

double GnssVioOutputImpl::getGlobalRoll() const {
  const quorvex::Quaternion &q = orientation;
  const Eigen::Matrix3d r = rotationOf(q.w, q.x, q.y, q.z);
  const Eigen::Vector3d a = r.col(0), b = r.col(1);
  // With the first body axis pointing up there is no horizontal reference for roll. The negated
  // test sends NaN here too.
  if (!(a.z() < VERTICAL_LIMIT)) return 0;
  Eigen::Vector3d v(a.y(), -a.x(), 0);  // a × up
  if (v.squaredNorm() > 0) v.normalize();
  // The signed angle from v to b about a. For the identity quaternion b is (0, 1, 0) and v is (0,
  // -1, 0), so atan2(0, -1) gives 180; with a level, b pointing straight down gives 90.
  return toDegrees(std::atan2(a.cross(v).dot(b), v.dot(b)));
}

quorvex::CameraPose GnssVioOutputImpl::getEnuCameraPose(
    int cameraIndex, const quorvex::WgsCoordinates &origin) const {
  checkEnuOrigin(origin);
  const Eigen::Vector3d p = util::GnssConverter::wgsToEnu(coordinates, origin);
  quorvex::Pose body;
  body.time = time;
  body.position = {p.x(), p.y(), p.z()};
  body.orientation = orientation;
  // The lock keeps the source output alive during the call. Once it has expired, the result below
  // carries the body pose itself and cameraIndex has no effect.
  if (const std::shared_ptr<const InternalAPI::Output> source = output.lock()) {
    return cameraPoseOf(*source, cameraIndex, body, velocity, angularVelocity);
  }
  quorvex::CameraPose result;
  result.pose = body;
  return result;
}

std::unique_ptr<GnssVioOutputImpl> makeGnssVioOutput() {
  return std::make_unique<GnssVioOutputImpl>();
}

}  // namespace api
