// The radius-map rule on maps the readers' models do not make: one that stays
// below the image's corners for every ray in front of the camera, and one
// without an image point for some ray. The models' own maps are tested
// through the calibration readers (tests/parameters, tests/wrappers).
#include "util/camera_definition_check.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

tracker::CameraDefinition intrinsics() {
  tracker::CameraDefinition d;
  d.focalLengthX = d.focalLengthY = 400;
  d.principalPointX = 320;
  d.principalPointY = 240;
  return d;
}

TEST(CameraDefinitionCheck, MapsThatLeaveTheCornersWithoutARay) {
  // Corners of a 640 x 480 image at f = 400: radius 1.0 on the normalised
  // plane; this map never passes 0.5.
  util::RadialMap bounded;
  bounded.radius = [](double angle) { return 0.5 * std::sin(angle); };
  bounded.values = "the bounded map";
  EXPECT_EQ(util::cameraDefinitionProblem(intrinsics(), bounded, 640, 480),
            "the bounded map leave the image's corners (radius 1 on the normalised image plane) "
            "beyond every ray in front of the camera: its radius map stays below 0.5 up to 90 "
            "degrees from the optical axis (a typing error, or coefficients of another model?).");
  // A wide-angle model's corners may lie beyond 90 degrees: a circular image.
  bounded.wideAngle = true;
  EXPECT_EQ(util::cameraDefinitionProblem(intrinsics(), bounded, 640, 480), "");

  // No image point from 30 degrees on: the image is cut there.
  util::RadialMap cut;
  cut.radius = [](double angle) {
    return angle < M_PI / 6 ? std::tan(angle) : std::numeric_limits<double>::quiet_NaN();
  };
  cut.values = "the cut map";
  const std::string problem = util::cameraDefinitionProblem(intrinsics(), cut, 640, 480);
  EXPECT_EQ(problem.rfind("the cut map fold the image: ", 0), 0u) << problem;
  EXPECT_NE(problem.find("turns back at 30 degrees"), std::string::npos) << problem;

  // Without a size or focal lengths there is nothing to judge by.
  EXPECT_EQ(util::cameraDefinitionProblem(intrinsics(), cut, -1, -1), "");
  tracker::CameraDefinition unknown = intrinsics();
  unknown.focalLengthX = -1;
  EXPECT_EQ(util::cameraDefinitionProblem(unknown, cut, 640, 480), "");
}

}  // namespace
