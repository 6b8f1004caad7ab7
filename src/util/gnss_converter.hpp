// WGS84 geodetic coordinates and a local East-North-Up (ENU) frame in metres
// about a fixed WGS84 origin.
#pragma once

#include <Eigen/Core>

#include "quorvex/types.hpp"

namespace util {

// The WGS84 ellipsoid.
struct Wgs84Ellipsoid {
  double semiMajorAxis;   // a, metres
  double semiMinorAxis;   // b, metres; no formula reads it
  double eccentricitySq;  // e², stored: 1 - b²/a² in double precision differs
};
extern const Wgs84Ellipsoid WGS84;

// Earth-centred, Earth-fixed position of a point (degrees, degrees, metres).
Eigen::Vector3d wgsToEcef(double latitude, double longitude, double altitude);
// Fixed-point inversion of wgsToEcef: latitude and longitude in degrees,
// altitude in metres. Reports the number of passes when asked.
quorvex::WgsCoordinates ecefToWgs(const Eigen::Vector3d &ecef, int *iterations = nullptr);
// Rotation from ECEF axes to the East, North and Up axes at a point (rows).
Eigen::Matrix3d enuRotation(double latitude, double longitude);

// Square root of the Frobenius norm of the horizontal 2x2 block of a position
// covariance; the vertical row and column do not take part.
double horizontalUncertainty(const Eigen::Matrix3d &covariance);

// A plain copyable value. The default converter is an all-zero placeholder to
// be replaced by a constructed one before converting.
class GnssConverter {
 public:
  GnssConverter() = default;
  explicit GnssConverter(const quorvex::WgsCoordinates &origin);
  // The origin on the ellipsoid (altitude 0).
  GnssConverter(double latitude, double longitude);

  Eigen::Vector3d wgsToEnu(const quorvex::WgsCoordinates &point) const;
  // The same value as a converter built on the origin.
  static Eigen::Vector3d wgsToEnu(const quorvex::WgsCoordinates &point,
                                  const quorvex::WgsCoordinates &origin);
  quorvex::WgsCoordinates enuToWgs(const Eigen::Vector3d &enu) const;
  quorvex::WgsCoordinates enuToWgs(const quorvex::Vector3d &enu) const;

  const Eigen::Vector3d &origin() const { return origin_; }
  const Eigen::Matrix3d &ecefToEnu() const { return ecefToEnu_; }

 private:
  Eigen::Vector3d origin_ = Eigen::Vector3d::Zero();  // ECEF, metres
  Eigen::Matrix3d ecefToEnu_ = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d enuToEcef_ = Eigen::Matrix3d::Zero();
};
static_assert(sizeof(GnssConverter) == 21 * sizeof(double), "a plain value of 21 doubles");

}  // namespace util
