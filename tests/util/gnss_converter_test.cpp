/*
 * Checks the conversion between WGS coordinates and a local east, north, up frame around a fixed
 * origin, in both directions, and the helpers beneath it. Small known offsets pin down axis order
 * and sign, and the round trips then show that the inverse undoes the forward step. The remaining
 * tests cover the origin, the rotation, the stored ellipsoid constants and the horizontal
 * uncertainty.
 */
#include "util/gnss_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using quorvex::WgsCoordinates;
using util::GnssConverter;

constexpr double PI = 3.141592653589793;

TEST(GnssConverter, SmallOffsetsAboutAnOrigin) {
  const GnssConverter converter(WgsCoordinates{60, 25, 0});
  const Eigen::Vector3d origin = converter.wgsToEnu({60, 25, 0});
  EXPECT_NEAR(origin.norm(), 0, 1e-9);

  struct Case {
    WgsCoordinates point;
    Eigen::Vector3d enu;
    double tolerance;
  };
  // A step of 0.00001 degrees is 1.745e-7 rad. Northwards, with a meridian radius of about 6383 km
  // at latitude 60, that makes 1.11412 m, and the surface curves away below the tangent plane by
  // d² / (2R), about 9.7e-8 m.
  const Case cases[] = {
      {{60.00001, 25, 0}, {0, 1.11412, -9.8e-08}, 1e-5},
      {{60, 25.00001, 0}, {0.558000, 0, -2.4e-08}, 1e-6},
      {{60, 25, 100}, {0, 0, 100}, 1e-8},
  };
  for (const Case &c : cases) {
    const Eigen::Vector3d enu = converter.wgsToEnu(c.point);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(enu[i], c.enu[i], c.tolerance) << i;
    // Up within a fraction of the given digits, so the sign of the small drop shows.
    EXPECT_NEAR(enu.z(), c.enu.z(), 1e-8);
    // A converter built on the spot gives the very same value.
    EXPECT_EQ(GnssConverter::wgsToEnu(c.point, {60, 25, 0}), enu);
  }
}

TEST(GnssConverter, RoundTripsAtAltitude) {
  const GnssConverter converter(WgsCoordinates{60, 25, 0});
  for (const WgsCoordinates &p :
       {WgsCoordinates{60, 25, 100}, WgsCoordinates{60.3, 24.2, 100},
        WgsCoordinates{-33.9, 151.2, 100}, WgsCoordinates{0.001, -179.9, 100}}) {
    const WgsCoordinates back = converter.enuToWgs(converter.wgsToEnu(p));
    // Compared in radians, where 1e-10 is about 0.6 mm on the ground.
    EXPECT_NEAR(back.latitude * PI / 180, p.latitude * PI / 180, 1e-10);
    EXPECT_NEAR(back.longitude * PI / 180, p.longitude * PI / 180, 1e-10);
    EXPECT_NEAR(back.altitude, p.altitude, 1e-6);
  }
  const Eigen::Vector3d enu = converter.wgsToEnu({60, 25, 100});
  const quorvex::Vector3d publicEnu{enu.x(), enu.y(), enu.z()};
  const WgsCoordinates viaPublic = converter.enuToWgs(publicEnu);
  const WgsCoordinates viaEigen = converter.enuToWgs(enu);
  EXPECT_EQ(viaPublic.latitude, viaEigen.latitude);
  EXPECT_EQ(viaPublic.altitude, viaEigen.altitude);

  int passes = 0;
  util::ecefToWgs(util::wgsToEcef(60, 25, 100), &passes);
  EXPECT_EQ(passes, 5);
}

TEST(GnssConverter, OriginOnTheEllipsoidAndStoredEccentricity) {
  const GnssConverter flat(60, 25);
  const GnssConverter explicitZero(WgsCoordinates{60, 25, 0});
  EXPECT_EQ(flat.origin(), explicitZero.origin());
  EXPECT_EQ(flat.ecefToEnu(), explicitZero.ecefToEnu());
  // The rotation is orthonormal and its rows are east, north and up.
  EXPECT_TRUE((flat.ecefToEnu() * flat.ecefToEnu().transpose())
                  .isApprox(Eigen::Matrix3d::Identity(), 1e-15));
  // The origin vector points away from the Earth's centre, while up follows the ellipsoid normal.
  // At latitude 60 the two differ by about 0.003 rad, hence the loose tolerance.
  EXPECT_TRUE(flat.ecefToEnu().row(2).transpose().isApprox(flat.origin().normalized(), 1e-2));

  EXPECT_EQ(util::WGS84.eccentricitySq, 0.006694379990141061);
  const double a = util::WGS84.semiMajorAxis, b = util::WGS84.semiMinorAxis;
  EXPECT_NE(util::WGS84.eccentricitySq, 1 - b * b / (a * a));
  EXPECT_EQ(util::wgsToEcef(0, 0, 0), Eigen::Vector3d(a, 0, 0));
  // At the pole Z = a (1 - e²) / sqrt(1 - e²) with the stored e².
  const double e2 = 0.006694379990141061;
  EXPECT_DOUBLE_EQ(util::wgsToEcef(90, 0, 0).z(), a * (1 - e2) / std::sqrt(1 - e2));
}

TEST(GnssConverter, HorizontalUncertainty) {
  Eigen::Matrix3d c = Eigen::Vector3d(4, 4, 100).asDiagonal();
  // The squares 4² + 4² sum to 32, whose fourth root is 2.3784142; the height variance of 100
  // plays no part.
  EXPECT_NEAR(util::horizontalUncertainty(c), 2.3784142, 1e-7);
  c.topLeftCorner<2, 2>().setZero();
  // The height terms stay non-zero and must not leak into the horizontal figure.
  c(2, 0) = c(0, 2) = 5;
  EXPECT_EQ(util::horizontalUncertainty(c), 0);
}

}  // namespace
