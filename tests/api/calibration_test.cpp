#include "api/calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "util/logging.hpp"

#include "support/test_support.hpp"

namespace {

using api::CameraCalibration;
using api::CameraCalibrationList;
using quorvex_test::errorOf;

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
    odometry::Parameters p;  // frameToCameraInd = [0]
    const auto calibration = api::makeCalibration(two, {1, 1}, p);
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
    odometry::Parameters p = withFrameMap({1, 1, 0});
    const auto calibration = api::makeCalibration(two, {1, 1}, p);
    EXPECT_EQ(calibration->getExtrinsics(0)(0, 3), 0.2);
    EXPECT_EQ(calibration->getExtrinsics(1)(0, 3), 0.2);
    EXPECT_EQ(calibration->getExtrinsics(2)(0, 3), 0.1);
  }
  {
    odometry::Parameters p = withFrameMap({});
    EXPECT_TRUE(api::makeCalibration(two, {1, 1}, p)->frameToCameraMap().empty());
  }
  for (const auto &bad : {std::vector<int32_t>{0, 2}, std::vector<int32_t>{-1}}) {
    odometry::Parameters p = withFrameMap(bad);
    EXPECT_EQ(errorOf([&] {
                api::makeCalibration(two, {1, 1}, p);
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
    const auto calibration = api::makeCalibration({camera(0)}, {0.5}, p);
    calibration->checkResolution(0, 640, 999);
    EXPECT_EQ(errorOf([&] { calibration->checkResolution(0, 641, 360); }),
              "Quorvex error: Camera #0 frame resolution 641x360 does not match scaled "
              "calibration.json inputWidth: 640.");
    calibration->checkResolution(1, 1, 1);  // no such frame slot
    const CameraCalibration scaled = calibration->getCamera(0);
    EXPECT_EQ(scaled.focalLengthX, 300);
    EXPECT_EQ(scaled.focalLengthY, 305);
    EXPECT_EQ(scaled.principalPointX, 320);
    EXPECT_EQ(scaled.principalPointY, 180);
    EXPECT_EQ(scaled.imageWidth, 1280);  // the calibrated size stays
  }
  {
    odometry::Parameters p;
    p.tracker.imageRotation = {1};
    const auto calibration = api::makeCalibration({camera(0)}, {0.5}, p);
    calibration->checkResolution(0, 360, 640);
    EXPECT_EQ(errorOf([&] { calibration->checkResolution(0, 640, 360); }),
              "Quorvex error: Camera #0 frame resolution 640x360 does not match scaled "
              "calibration.json inputWidth: 360.");
    // A quarter turn: camera x is the old -y; the translation turns with it.
    const Eigen::Matrix4d e = calibration->getExtrinsics(0);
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
  for (const Rounding &r : {Rounding{1001, 0.3, 300}, Rounding{1005, 0.5, 503}}) {
    odometry::Parameters p;
    const auto calibration = api::makeCalibration({camera(0, r.width)}, {r.scale}, p);
    calibration->checkResolution(0, r.expected, 1);
    EXPECT_NE(errorOf([&] { calibration->checkResolution(0, r.expected + 1, 1); }), "");
  }
  {
    // A half turn keeps the width; three quarter turns expect the height.
    odometry::Parameters p;
    p.tracker.imageRotation = {2, 3};
    const auto calibration = api::makeCalibration({camera(0), camera(0)}, {1, 1}, p);
    calibration->checkResolution(0, 1280, 1);
    calibration->checkResolution(1, 720, 1);
    EXPECT_EQ(calibration->getExtrinsics(0)(1, 3), -0.25);
  }
}

TEST(Calibration, InvalidIntrinsicsAndScales) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  odometry::Parameters p;
  CameraCalibration c = camera(0);
  c.focalLengthX = 0;
  EXPECT_EQ(errorOf([&] { api::makeCalibration({c}, {1}, p); }),
            "Quorvex error: Camera 0 has invalid focalLengthX (0.000000)");
  c.focalLengthX = nan;
  EXPECT_EQ(errorOf([&] { api::makeCalibration({c}, {1}, p); }),
            "Quorvex error: Camera 0 has invalid focalLengthX (nan)");
  c = camera(0);
  c.principalPointY = -3;
  EXPECT_EQ(errorOf([&] {
              api::makeCalibration({camera(0), c}, {1, 1}, p);
            }),
            "Quorvex error: Camera 1 has invalid principalPointY (-3.000000)");

  EXPECT_THROW(api::makeCalibration({camera(0), camera(0)}, {1}, p), std::out_of_range);
  // Scaled widths are bounded before they are converted (the conversion of a
  // product beyond the integer range was undefined).
  struct Scaled {
    int width;
    double scale;
    const char *error;
  };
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
    EXPECT_EQ(errorOf([&] { api::makeCalibration({camera(0, s.width)}, {s.scale}, p); }), s.error)
        << s.width;
  }
  for (double scale : {0.0, -1.0, nan}) {
    EXPECT_EQ(errorOf([&] {
                api::makeCalibration({camera(0)}, {scale}, p);
              }).rfind("Quorvex error: Camera 0 has invalid image scale", 0),
              0u)
        << scale;
  }
}

TEST(Calibration, ParameterBlockSideEffects) {
  CameraCalibration a = camera(0.1), b = camera(0.2);
  a.imuToCameraShiftSeconds = 0.01;
  b.imuToCameraShiftSeconds = 0.03;
  {
    odometry::Parameters p;
    api::makeCalibration({a, b}, {1, 1}, p);
    EXPECT_DOUBLE_EQ(p.odometry.imuToCameraTimeShift, 0.02);
    EXPECT_EQ(p.imuToOutput, Eigen::Matrix4d::Identity());
  }
  {
    odometry::Parameters p;
    p.odometry.imuToCameraTimeShift = 0.005;
    api::makeCalibration({a, b}, {1, 1}, p);
    EXPECT_EQ(p.odometry.imuToCameraTimeShift, 0.005);
  }
  {
    odometry::Parameters p;
    b.imuToCameraShiftSeconds = -0.01;
    api::makeCalibration({a, b}, {1, 1}, p);
    EXPECT_EQ(p.odometry.imuToCameraTimeShift, 0.0);
  }
  {
    // Output in the first camera's frame, as calibrated (before image rotation).
    odometry::Parameters p;
    p.odometry.outputInFirstCameraFrame = true;
    p.tracker.imageRotation = {1};
    a.rollingShutterLeftToRight = true;
    a.shutterRollTimeSeconds = 0.02;
    const auto calibration = api::makeCalibration({a}, {1}, p);
    EXPECT_EQ(p.imuToOutput, a.imuToCamera);
    EXPECT_EQ(calibration->rollingShutters()[0].shutterRollTimeSeconds, 0.02);
    EXPECT_TRUE(calibration->rollingShutters()[0].rollingShutterLeftToRight);
  }
}

}  // namespace
