/*
 * Checks how a list of camera calibrations, one image scale per camera and the parameter block
 * become the calibration that the engine queries by frame slot. Building it validates the
 * intrinsics, scales them, turns the extrinsics by the image rotation and maps frame slots to
 * cameras; it also writes results back into the parameter block, which is why most cases start
 * from a fresh one. Frame sizes are tested later, through checkResolution, against the scaled and
 * rotated size. Errors name the document, the camera or the frame, and the tests compare their
 * text.
 */
#include "api/calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/logging.hpp"

#include "support/test_support.hpp"

namespace {

using api::CameraCalibration;
using api::CameraCalibrationList;
using quorvex_test::errorOf;

// How the errors name the calibration document: its path as given.
const std::string DOCUMENT = "/rec/calibration.json";

// Builds a valid camera with an identity rotation and the translation (tx, 0.25, 0). tx tells
// cameras apart in the mapping tests, and 0.25 shows what an image rotation does to the
// translation. The principal point is fixed at (640, 360), so a test that passes a small size may
// have to move it to stay inside the image.
CameraCalibration camera(double tx, int width = 1280, int height = 720) {
  CameraCalibration c;
  c.imuToCamera = Eigen::Matrix4d::Identity();
  c.imuToCamera(0, 3) = tx;
  c.imuToCamera(1, 3) = 0.25;
  c.focalLengthX = 600;
  c.focalLengthY = 610;
  c.principalPointX = 640;
  c.principalPointY = 360;
  c.imageWidth = width;
  c.imageHeight = height;
  return c;
}

odometry::Parameters withFrameMap(std::vector<int32_t> map) {
  odometry::Parameters p;
  p.odometry.frameToCameraInd = std::move(map);
  return p;
}

TEST(Calibration, FrameToCameraMaps) {
  const CameraCalibrationList two = {camera(0.1), camera(0.2)};
  {
    // The default map names one camera, yet with two cameras it is extended to one slot per
    // camera.
    odometry::Parameters p;  // frameToCameraInd = [0]
    const auto calibration = api::makeCalibration(two, {1, 1}, p, DOCUMENT);
    EXPECT_EQ(calibration->frameToCameraMap(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(calibration->getCamera(1).imuToCamera(0, 3), 0.2);
    EXPECT_EQ(calibration->getExtrinsics(0)(0, 3), 0.1);
    EXPECT_EQ(errorOf([&] { calibration->getExtrinsics(2); }),
              "Quorvex error: Cannot get extrinsics for frame 2 / 2.");
    EXPECT_EQ(errorOf([&] { calibration->getCamera(5); }),
              "Quorvex error: Cannot get camera for frame 5 / 2.");
    EXPECT_EQ(calibration->extrinsics().size(), 2u);
    EXPECT_EQ(calibration->rollingShutters().size(), 2u);
  }
  {
    // A map may repeat a camera and be longer than the camera list: slots 0 and 1 both use camera
    // 1, and slot 2 uses camera 0.
    odometry::Parameters p = withFrameMap({1, 1, 0});
    const auto calibration = api::makeCalibration(two, {1, 1}, p, DOCUMENT);
    EXPECT_EQ(calibration->getExtrinsics(0)(0, 3), 0.2);
    EXPECT_EQ(calibration->getExtrinsics(1)(0, 3), 0.2);
    EXPECT_EQ(calibration->getExtrinsics(2)(0, 3), 0.1);
  }
  {
    // An explicitly empty map stays empty; it is not extended as the default is.
    odometry::Parameters p = withFrameMap({});
    EXPECT_TRUE(api::makeCalibration(two, {1, 1}, p, DOCUMENT)->frameToCameraMap().empty());
  }
  // In both maps the last entry is the invalid one, which is why the expected message takes
  // bad.back().
  for (const auto &bad : {std::vector<int32_t>{0, 2}, std::vector<int32_t>{-1}}) {
    odometry::Parameters p = withFrameMap(bad);
    EXPECT_EQ(errorOf([&] {
                api::makeCalibration(two, {1, 1}, p, DOCUMENT);
              }),
              util::formatMessage(
                  "Quorvex error: Invalid index %d in `frameToCameraInd`. Calibration has 2 "
                  "cameras.",
                  bad.back()));
  }
}

TEST(Calibration, ResolutionWithScaleAndRotation) {
  {
    odometry::Parameters p;
    // A scale of 0.5 halves the calibrated 1280 x 720, so frames must be 640 x 360.
    const auto calibration = api::makeCalibration({camera(0)}, {0.5}, p, DOCUMENT);
    calibration->checkResolution(0, 640, 360);
    EXPECT_EQ(errorOf([&] { calibration->checkResolution(0, 641, 360); }),
              "Quorvex error: Camera #0 frame resolution 641x360 does not match scaled "
              "/rec/calibration.json inputWidth: 640.");
    calibration->checkResolution(1, 1, 1);  // no such frame slot
    // The returned camera has its focal lengths and principal point multiplied by the scale, for
    // example 610 * 0.5 = 305.
    const CameraCalibration scaled = calibration->getCamera(0);
    EXPECT_EQ(scaled.focalLengthX, 300);
    EXPECT_EQ(scaled.focalLengthY, 305);
    EXPECT_EQ(scaled.principalPointX, 320);
    EXPECT_EQ(scaled.principalPointY, 180);
    EXPECT_EQ(scaled.imageWidth, 1280);  // the calibrated size stays
  }
  {
    odometry::Parameters p;
    // One quarter turn swaps the sides, so the expected width comes from the calibrated height:
    // 720 * 0.5 = 360.
    p.tracker.imageRotation = {1};
    const auto calibration = api::makeCalibration({camera(0)}, {0.5}, p, DOCUMENT);
    calibration->checkResolution(0, 360, 640);
    // The width fits here, so it is the height, 360 instead of 640, that gets refused.
    EXPECT_NE(errorOf([&] { calibration->checkResolution(0, 360, 360); }), "");
    EXPECT_EQ(errorOf([&] { calibration->checkResolution(0, 640, 360); }),
              "Quorvex error: Camera #0 frame resolution 640x360 does not match scaled "
              "/rec/calibration.json inputWidth: 360.");
    // A quarter turn: camera x is the old -y; the translation turns with it.
    const Eigen::Matrix4d e = calibration->getExtrinsics(0);
    // The turn applied to (0, 0.25) gives (-0.25, 0).
    EXPECT_EQ(e(0, 3), -0.25);
    EXPECT_EQ(e(1, 3), 0.0);
    const Eigen::Matrix2d quarterTurn = (Eigen::Matrix2d() << 0, -1, 1, 0).finished();
    EXPECT_EQ(Eigen::Matrix2d(e.topLeftCorner<2, 2>()), quarterTurn);
  }
  struct Rounding {
    int width;
    double scale;
    int expected;
  };
  // Scaled widths are rounded to the nearest pixel: 1001 * 0.3 = 300.3 becomes 300, and the half
  // in 1005 * 0.5 = 502.5 goes up to 503.
  for (const Rounding &r : {Rounding{1001, 0.3, 300}, Rounding{1005, 0.5, 503}}) {
    odometry::Parameters p;
    const auto calibration = api::makeCalibration({camera(0, r.width)}, {r.scale}, p, DOCUMENT);
    calibration->checkResolution(0, r.expected, static_cast<int>(std::lround(720 * r.scale)));
    EXPECT_NE(errorOf([&] { calibration->checkResolution(0, r.expected + 1, 1); }), "");
  }
  {
    // A half turn keeps the width; three quarter turns expect the height.
    odometry::Parameters p;
    // One rotation per frame slot: a half turn for slot 0 and three quarter turns for slot 1.
    p.tracker.imageRotation = {2, 3};
    const auto calibration = api::makeCalibration({camera(0), camera(0)}, {1, 1}, p, DOCUMENT);
    calibration->checkResolution(0, 1280, 720);
    calibration->checkResolution(1, 720, 1280);
    // A half turn negates both image axes, so the y translation of 0.25 changes sign.
    EXPECT_EQ(calibration->getExtrinsics(0)(1, 3), -0.25);
  }
}

// The scale follows the frame width, so a calibration of another aspect ratio
// passed the width test: the height must fit the scaled calibration too,
// within the rounding of the two sizes.
TEST(Calibration, FrameHeightMustFitTheScaledCalibration) {
  struct Case {
    const char *name;
    int calibratedWidth, calibratedHeight;
    double scale;
    int frameWidth, frameHeight;
    std::string error;  // empty: accepted
  };
  // One row either side of the scaled height is tolerated and two are not: against 720 * 0.5 =
  // 360, heights 359 and 361 pass and 362 fails. In the 16:9 case the scale is 752 / 640 = 1.175,
  // which makes the width fit exactly, but 360 * 1.175 = 423 is far from 480. A calibrated height
  // of -1 means that none was given, so any frame height passes.
  const std::vector<Case> cases = {
      {"calibrated size", 752, 480, 1.0, 752, 480, ""},
      {"halved with the frames", 1280, 720, 0.5, 640, 360, ""},
      {"one row of rounding", 1280, 720, 0.5, 640, 361, ""},
      {"one row below", 1280, 720, 0.5, 640, 359, ""},
      {"odd height halved", 1280, 801, 0.5, 640, 401, ""},
      {"two rows off", 1280, 720, 0.5, 640, 362,
       "Quorvex error: Camera #0 frame resolution 640x362 does not fit /rec/calibration.json, "
       "which "
       "gives this camera 1280x720 (640x360 scaled to the frame width). Use a calibration made at "
       "the frames' size (imageWidth and imageHeight give the size it was made at)."},
      {"16:9 calibration for 752 x 480 frames", 640, 360, 752.0 / 640.0, 752, 480,
       "Quorvex error: Camera #0 frame resolution 752x480 does not fit /rec/calibration.json, "
       "which "
       "gives this camera 640x360 (752x423 scaled to the frame width). Use a calibration made at "
       "the frames' size (imageWidth and imageHeight give the size it was made at)."},
      {"no calibrated height", 752, -1, 1.0, 752, 999, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CameraCalibration calibrated = camera(0, c.calibratedWidth, c.calibratedHeight);
    // The default (640, 360) would lie on the far edge of the 640 x 360 calibration and be refused
    // before the frame size is looked at.
    calibrated.principalPointX = calibrated.principalPointY = 100;
    odometry::Parameters p;
    const auto calibration = api::makeCalibration({calibrated}, {c.scale}, p, DOCUMENT);
    EXPECT_EQ(errorOf([&] { calibration->checkResolution(0, c.frameWidth, c.frameHeight); }),
              c.error);
  }
  // Each camera of a pair is held to its own calibration.
  odometry::Parameters p;
  const auto pair =
      api::makeCalibration({camera(0, 1280, 720), camera(0, 1280, 960)}, {1, 1}, p, DOCUMENT);
  // 1280 x 720 fits camera 0 but fails below when it arrives for camera 1, whose scaled height is
  // 960.
  pair->checkResolution(0, 1280, 720);
  pair->checkResolution(1, 1280, 960);
  EXPECT_THAT(
      errorOf([&] { pair->checkResolution(1, 1280, 720); }),
      testing::StartsWith(
          "Quorvex error: Camera #1 frame resolution 1280x720 does not fit /rec/calibration.json, "
          "which gives this camera 1280x960 "));
}

// Intrinsics of full frames beside the size of half ones: the scale made from
// that size doubles them. The principal point then lies beyond the image the
// document gives, whatever the scale.
TEST(Calibration, PrincipalPointMustLieInTheCalibratedImage) {
  struct Case {
    const char *name;
    int width, height;
    double principalPointX, principalPointY;
    std::string error;  // empty: accepted
  };
  // The far edge is excluded: 375.9 lies inside an image 376 wide, 376 does not. With a size of -1
  // there is nothing to compare against, and the point is accepted.
  const std::vector<Case> cases = {
      {"inside", 752, 480, 367.2, 248.4, ""},
      {"no size given", -1, -1, 367.2, 248.4, ""},
      {"below the far edge", 376, 240, 375.9, 239.9, ""},
      {"beyond the height", 376, 240, 367.2, 248.4,
       "Quorvex error: /rec/calibration.json camera 0: principalPointY 248.4 lies outside its "
       "376x240 "
       "image. Give imageWidth and imageHeight of the size the intrinsics were calibrated at."},
      {"beyond the width", 376, 240, 380, 120,
       "Quorvex error: /rec/calibration.json camera 0: principalPointX 380 lies outside its "
       "376x240 "
       "image. Give imageWidth and imageHeight of the size the intrinsics were calibrated at."},
      {"on the far edge", 376, 240, 376, 120,
       "Quorvex error: /rec/calibration.json camera 0: principalPointX 376 lies outside its "
       "376x240 "
       "image. Give imageWidth and imageHeight of the size the intrinsics were calibrated at."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CameraCalibration calibrated = camera(0, c.width, c.height);
    calibrated.principalPointX = c.principalPointX;
    calibrated.principalPointY = c.principalPointY;
    // Both scales must give the same text, because the point is compared with the size in the
    // document and not with the scaled one.
    for (double scale : {1.0, 2.0}) {
      odometry::Parameters p;
      EXPECT_EQ(errorOf([&] { api::makeCalibration({calibrated}, {scale}, p, DOCUMENT); }),
                c.error);
    }
  }
  // The camera is named.
  CameraCalibration second = camera(0, 376, 240);
  second.principalPointX = 380;
  second.principalPointY = 120;
  CameraCalibration first = second;
  // 180 lies inside the 376 columns, so the second camera alone is at fault and the message has to
  // say camera 1.
  first.principalPointX = 180;
  odometry::Parameters p;
  EXPECT_THAT(
      errorOf([&] {
        api::makeCalibration({first, second}, {1, 1}, p, DOCUMENT);
      }),
      testing::StartsWith("Quorvex error: /rec/calibration.json camera 1: principalPointX 380 "));
}

TEST(Calibration, InvalidIntrinsicsAndScales) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  odometry::Parameters p;
  CameraCalibration c = camera(0);
  c.focalLengthX = 0;
  EXPECT_EQ(errorOf([&] { api::makeCalibration({c}, {1}, p, DOCUMENT); }),
            "Quorvex error: /rec/calibration.json camera 0 has invalid focalLengthX (0)");
  // A value just below zero is shown as such, not as "-0.000000".
  c.focalLengthX = -1e-9;
  EXPECT_EQ(errorOf([&] { api::makeCalibration({c}, {1}, p, DOCUMENT); }),
            "Quorvex error: /rec/calibration.json camera 0 has invalid focalLengthX (-1e-09)");
  // NaN compares false with everything, so a plain test for values of zero or below would let it
  // through; it also gets its own wording in the message.
  c.focalLengthX = nan;
  EXPECT_EQ(
      errorOf([&] { api::makeCalibration({c}, {1}, p, DOCUMENT); }),
      "Quorvex error: /rec/calibration.json camera 0 has invalid focalLengthX (not a number)");
  // Starts again from a valid camera, so the principal point is the one fault left.
  c = camera(0);
  c.principalPointY = -3;
  EXPECT_EQ(errorOf([&] {
              api::makeCalibration({camera(0), c}, {1, 1}, p, DOCUMENT);
            }),
            "Quorvex error: /rec/calibration.json camera 1 has invalid principalPointY (-3)");

  // Each camera needs its own scale; two cameras with one scale throw instead of reusing it.
  EXPECT_THROW(api::makeCalibration({camera(0), camera(0)}, {1}, p, DOCUMENT), std::out_of_range);
  // Scaled widths are bounded before they are converted (the conversion of a
  // product beyond the integer range was undefined).
  struct Scaled {
    int width;
    double scale;
    const char *error;
  };
  // The first product, 4294967294, does not fit a 32-bit int. 3 * 0.1 rounds to 0 pixels, and
  // 65535 is the largest width that passes. The camera 3 pixels wide also has its principal point
  // at 640, yet the expected message is about the width, so this bound is tested before the
  // principal point. A width of -1 means that no size was given, and even a huge scale passes.
  for (const Scaled &s :
       {Scaled{2147483647, 2.0,
               "Quorvex error: Camera 0 image width 2147483647 scaled by 2 is 4294967294 pixels, "
               "outside 1 to 65535."},
        Scaled{40000, 2.0,
               "Quorvex error: Camera 0 image width 40000 scaled by 2 is 80000 pixels, outside 1 "
               "to 65535."},
        Scaled{3, 0.1,
               "Quorvex error: Camera 0 image width 3 scaled by 0.1 is 0 pixels, outside 1 "
               "to 65535."},
        Scaled{65535, 1.0, ""}, Scaled{-1, 1e12, ""}}) {
    EXPECT_EQ(errorOf([&] { api::makeCalibration({camera(0, s.width)}, {s.scale}, p, DOCUMENT); }),
              s.error)
        << s.width;
  }
  // Covers zero, a negative number and NaN; a valid scale has to be greater than zero.
  for (double scale : {0.0, -1.0, nan}) {
    EXPECT_THAT(errorOf([&] { api::makeCalibration({camera(0)}, {scale}, p, DOCUMENT); }),
                testing::StartsWith("Quorvex error: Camera 0 has invalid image scale"))
        << scale;
  }
}

TEST(Calibration, ParameterBlockSideEffects) {
  CameraCalibration a = camera(0.1), b = camera(0.2);
  a.imuToCameraShiftSeconds = 0.01;
  b.imuToCameraShiftSeconds = 0.03;
  {
    // With no time shift set, the parameter block receives the mean over the cameras: (0.01 +
    // 0.03) / 2 = 0.02. The output transform stays the identity, as output in the first camera's
    // frame was not asked for.
    odometry::Parameters p;
    api::makeCalibration({a, b}, {1, 1}, p, DOCUMENT);
    EXPECT_DOUBLE_EQ(p.odometry.imuToCameraTimeShift, 0.02);
    EXPECT_EQ(p.imuToOutput, Eigen::Matrix4d::Identity());
  }
  {
    odometry::Parameters p;
    // A shift that is already set wins over the cameras' mean of 0.02.
    p.odometry.imuToCameraTimeShift = 0.005;
    api::makeCalibration({a, b}, {1, 1}, p, DOCUMENT);
    EXPECT_EQ(p.odometry.imuToCameraTimeShift, 0.005);
  }
  {
    odometry::Parameters p;
    // Shifts of opposite sign cancel out: (0.01 - 0.01) / 2 = 0.
    b.imuToCameraShiftSeconds = -0.01;
    api::makeCalibration({a, b}, {1, 1}, p, DOCUMENT);
    EXPECT_EQ(p.odometry.imuToCameraTimeShift, 0.0);
  }
  {
    // Output in the first camera's frame, as calibrated (before image rotation).
    odometry::Parameters p;
    p.odometry.outputInFirstCameraFrame = true;
    p.tracker.imageRotation = {1};
    a.rollingShutterLeftToRight = true;
    a.shutterRollTimeSeconds = 0.02;
    const auto calibration = api::makeCalibration({a}, {1}, p, DOCUMENT);
    // The quarter turn set above changes the extrinsics of the calibration but must not reach the
    // output transform, so this compares with the camera as it was passed in.
    EXPECT_EQ(p.imuToOutput, a.imuToCamera);
    // The roll time and its direction are carried over unchanged, even though the image is
    // rotated.
    EXPECT_EQ(calibration->rollingShutters()[0].shutterRollTimeSeconds, 0.02);
    EXPECT_TRUE(calibration->rollingShutters()[0].rollingShutterLeftToRight);
  }
}

}  // namespace
