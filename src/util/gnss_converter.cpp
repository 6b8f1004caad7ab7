/*
 * Converts between geodetic coordinates, ECEF and a local East-North-Up frame. Both directions
 * pass through ECEF: a point is turned into ECEF, shifted by the origin and rotated, and the way
 * back undoes these steps in reverse. The converter computes its origin and rotations once, so
 * converting many points repeats no trigonometry for the origin.
 */
#include "util/gnss_converter.hpp"

#include <cmath>

namespace util {

namespace {

constexpr double PI = 3.141592653589793;
constexpr double toRadians(double degrees) { return degrees * PI / 180; }
constexpr double toDegrees(double radians) { return radians * 180 / PI; }

constexpr double LATITUDE_TOLERANCE = 1e-10;  // radians
constexpr double ALTITUDE_TOLERANCE = 1e-6;   // metres
constexpr int MAX_ITERATIONS = 1000;

}  // namespace

const Wgs84Ellipsoid WGS84 = {6378137.0, 6356752.31424518, 0.006694379990141061};

Eigen::Vector3d wgsToEcef(double latitude, double longitude, double altitude) {
  const double a = WGS84.semiMajorAxis, e2 = WGS84.eccentricitySq;
  const double phi = toRadians(latitude), lambda = toRadians(longitude);
  const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
  // Distance from the surface to the polar axis along the ellipsoid normal; it equals a at the
  // equator, where sinPhi is 0.
  const double n = a / std::sqrt(1 - e2 * sinPhi * sinPhi);
  return {(n + altitude) * cosPhi * std::cos(lambda), (n + altitude) * cosPhi * std::sin(lambda),
          (n * (1 - e2) + altitude) * sinPhi};
}

quorvex::WgsCoordinates ecefToWgs(const Eigen::Vector3d &ecef, int *iterations) {
  const double a = WGS84.semiMajorAxis, e2 = WGS84.eccentricitySq;
  const double x = ecef.x(), y = ecef.y(), z = ecef.z();
  const double p = std::sqrt(x * x + y * y);
  const double lambda = std::atan2(y, x);
  // Exact for a point on the ellipsoid, where z / p = (1 - e2) * tan(phi); the loop corrects for
  // altitude.
  double phi = std::atan2(z, (1 - e2) * p);
  // Far from ordinary altitudes, so the first pass cannot count as converged there.
  double previousH = -1000000;
  double h = 0, nextPhi = phi;
  for (int i = 1;; ++i) {
    const double sinPhi = std::sin(phi);
    const double n = a / std::sqrt(1 - e2 * sinPhi * sinPhi);
    h = p / std::cos(phi) - n;
    nextPhi = std::atan2(z, p * (1 - e2 * n / (n + h)));
    const bool converged = std::abs(nextPhi - phi) < LATITUDE_TOLERANCE &&
                           std::abs(h - previousH) < ALTITUDE_TOLERANCE;
    // At the pass limit the latest estimate is returned without an error.
    if (converged || i >= MAX_ITERATIONS) {
      if (iterations) *iterations = i;
      break;
    }
    phi = nextPhi;
    previousH = h;
  }
  return {toDegrees(nextPhi), toDegrees(lambda), h};
}

Eigen::Matrix3d enuRotation(double latitude, double longitude) {
  const double phi = toRadians(latitude), lambda = toRadians(longitude);
  const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
  const double sinLambda = std::sin(lambda), cosLambda = std::cos(lambda);
  Eigen::Matrix3d r;
  r << -sinLambda, cosLambda, 0,                         // east
      -sinPhi * cosLambda, -sinPhi * sinLambda, cosPhi,  // north
      cosPhi * cosLambda, cosPhi * sinLambda, sinPhi;    // up
  return r;
}

double horizontalUncertainty(const Eigen::Matrix3d &c) {
  // The inner root is in square metres for a covariance in square metres, the outer one brings it
  // back to metres. A diagonal of 3 and 4 gives 5, then about 2.24.
  return std::sqrt(
      std::sqrt(c(0, 0) * c(0, 0) + c(1, 0) * c(1, 0) + c(0, 1) * c(0, 1) + c(1, 1) * c(1, 1)));
}

// The transpose of a rotation is its inverse. ecefToEnu_ must stay declared before enuToEcef_,
// which is initialised from it.
GnssConverter::GnssConverter(const quorvex::WgsCoordinates &origin)
    : origin_(wgsToEcef(origin.latitude, origin.longitude, origin.altitude)),
      ecefToEnu_(enuRotation(origin.latitude, origin.longitude)),
      enuToEcef_(ecefToEnu_.transpose()) {}

GnssConverter::GnssConverter(double latitude, double longitude)
    : GnssConverter(quorvex::WgsCoordinates{latitude, longitude, 0.0}) {}

Eigen::Vector3d GnssConverter::wgsToEnu(const quorvex::WgsCoordinates &point) const {
  return ecefToEnu_ * (wgsToEcef(point.latitude, point.longitude, point.altitude) - origin_);
}

Eigen::Vector3d GnssConverter::wgsToEnu(const quorvex::WgsCoordinates &point,
                                        const quorvex::WgsCoordinates &origin) {
  return GnssConverter(origin).wgsToEnu(point);
}

quorvex::WgsCoordinates GnssConverter::enuToWgs(const Eigen::Vector3d &enu) const {
  return ecefToWgs(enuToEcef_ * enu + origin_);
}

quorvex::WgsCoordinates GnssConverter::enuToWgs(const quorvex::Vector3d &enu) const {
  return enuToWgs(Eigen::Vector3d(enu.x, enu.y, enu.z));
}

}  // namespace util
