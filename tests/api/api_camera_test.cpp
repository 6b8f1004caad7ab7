/*
 * Checks pinhole cameras from both sides: built through the public factory, and as wrappers around
 * a shared tracker model. Both routes use the same 640 x 480 intrinsics, so one expected
 * projection matrix serves them all. A scaled wrapper is compared with the full-size one on
 * matching pixels. The remaining tests cover failure: projection behind the camera and a wrapper
 * without a model return false, while unusable intrinsics, sizes and clip distances throw.
 */
#include "api/api_camera.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/camera.hpp"
#include "tracker/camera/camera.hpp"

#include "support/test_support.hpp"

namespace {

using api::InternalAPI;
using quorvex::Matrix3d;
using quorvex::Matrix4d;
using quorvex::PixelCoordinates;
using quorvex::Vector3d;

std::shared_ptr<const tracker::Camera> pinholeModel() {
  tracker::Camera::Definition d;
  d.focalLengthX = d.focalLengthY = 500;
  d.principalPointX = 320;
  d.principalPointY = 240;
  return tracker::Camera::create(d, 640, 480);
}

// For near 0.1 and far 100: 2 * 500 / 640 = 1.5625, -2 * 500 / 480, 100.1 / 99.9 and -2 * 100 *
// 0.1 / 99.9. The third column has zeros on top because the principal point is the image centre.
// The last row makes w the depth z.
const Matrix4d EXPECTED_PROJECTION = {{{1.5625, 0, 0, 0},
                                       {0, -2.0833333333333335, 0, 0},
                                       {0, 0, 1.002002002002002, -0.20020020020020018},
                                       {0, 0, 1, 0}}};

// Clip coordinates of a camera-frame point, divided by w.
std::array<double, 3> toNdc(const Matrix4d &p, const Vector3d &x) {
  double clip[4];
  for (int i = 0; i < 4; ++i) clip[i] = p[i][0] * x.x + p[i][1] * x.y + p[i][2] * x.z + p[i][3];
  return {clip[0] / clip[3], clip[1] / clip[3], clip[2] / clip[3]};
}

TEST(ApiCamera, PinholeIntrinsicsAndOpenGlProjection) {
  const Matrix3d k = {{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
  const std::unique_ptr<const quorvex::Camera> camera = quorvex::Camera::buildPinhole(k, 640, 480);
  EXPECT_EQ(camera->getIntrinsicMatrix(), k);
  const Matrix4d p = camera->getProjectionMatrixOpenGL(0.1, 100);
  EXPECT_EQ(p, EXPECTED_PROJECTION);

  // The top-left image corner at the near plane and the bottom-right corner at
  // the far plane land on opposite corners of the clip volume.
  const auto nearCorner = toNdc(p, {(0 - 320) / 500.0 * 0.1, (0 - 240) / 500.0 * 0.1, 0.1});
  EXPECT_NEAR(nearCorner[0], -1, 1e-12);
  EXPECT_NEAR(nearCorner[1], 1, 1e-12);
  EXPECT_NEAR(nearCorner[2], -1, 1e-12);
  const auto farCorner = toNdc(p, {(640 - 320) / 500.0 * 100, (480 - 240) / 500.0 * 100, 100});
  EXPECT_NEAR(farCorner[0], 1, 1e-12);
  EXPECT_NEAR(farCorner[1], -1, 1e-12);
  EXPECT_NEAR(farCorner[2], 1, 1e-12);

  // Pixels and rays round-trip through the model.
  Vector3d ray;
  ASSERT_TRUE(camera->pixelToRay({100.5f, 50.25f}, ray));
  PixelCoordinates pixel;
  ASSERT_TRUE(camera->rayToPixel(ray, pixel));
  EXPECT_NEAR(pixel.x, 100.5f, 1e-3);
  EXPECT_NEAR(pixel.y, 50.25f, 1e-3);
}

TEST(ApiCamera, ScaledCameraAgreesWithTheModelAtItsOwnResolution) {
  const auto model = pinholeModel();
  const InternalAPI::CameraImpl full(model);
  const InternalAPI::ScaledCamera half(model, 320, 240);
  EXPECT_EQ(half.scaleX(), 0.5);
  EXPECT_EQ(half.scaleY(), 0.5);
  EXPECT_EQ(half.getIntrinsicMatrix(), (Matrix3d{{{250, 0, 160}, {0, 250, 120}, {0, 0, 1}}}));
  // Halving both focal length and width cancels out: 2 * 250 / 320 is again 1.5625.
  EXPECT_EQ(half.getProjectionMatrixOpenGL(0.1, 100), EXPECTED_PROJECTION);

  for (const PixelCoordinates &p : {PixelCoordinates{160, 120}, PixelCoordinates{10.5f, 200}}) {
    Vector3d scaledRay, fullRay;
    ASSERT_TRUE(half.pixelToRay(p, scaledRay));
    // Pixel (10.5, 200) at half size is (21, 400) at full size. Doubling is exact in floating
    // point, so the rays can be compared without a tolerance.
    ASSERT_TRUE(full.pixelToRay({2 * p.x, 2 * p.y}, fullRay));
    EXPECT_EQ(scaledRay.x, fullRay.x);
    EXPECT_EQ(scaledRay.y, fullRay.y);
    EXPECT_EQ(scaledRay.z, fullRay.z);
  }
  PixelCoordinates pixel;
  ASSERT_TRUE(half.rayToPixel({0, 0, 2}, pixel));
  EXPECT_EQ(pixel.x, 160.0f);
  EXPECT_EQ(pixel.y, 120.0f);

  // A point behind the camera cannot be projected; the pixel stays as it was.
  pixel = {-7, 9};
  EXPECT_FALSE(half.rayToPixel({0, 0, -1}, pixel));
  EXPECT_EQ(pixel.x, -7.0f);
  EXPECT_EQ(pixel.y, 9.0f);
  EXPECT_FALSE(full.rayToPixel({0, 0, -1}, pixel));
}

TEST(ApiCamera, CameraWithoutModelFailsQuietly) {
  const InternalAPI::CameraImpl empty;
  Vector3d ray;
  PixelCoordinates pixel;
  // With no model the calls report failure by their return value instead of throwing, and the
  // intrinsics come back as a value-initialised matrix.
  EXPECT_FALSE(empty.pixelToRay({1, 2}, ray));
  EXPECT_FALSE(empty.rayToPixel({0, 0, 1}, pixel));
  EXPECT_EQ(empty.getIntrinsicMatrix(), Matrix3d{});
}

// A camera of no size or with intrinsics that are no pixels, and clip
// distances that give no matrix: refused by the library for every caller.
TEST(ApiCamera, ValuesThatGiveNoCameraAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Matrix3d k = {{{100, 0, 50}, {0, 100, 40}, {0, 0, 1}}};
  auto with = [&](int row, int column, double value) {
    Matrix3d m = k;
    m[row][column] = value;
    return m;
  };
  struct Case {
    Matrix3d k;
    int width, height;
    std::string message;
  };
  // Each case spoils one value of an otherwise good camera. The focal length message names both
  // values, so a zero at (1, 1) reads "100 and 0". Even -1e-300 is refused: the sign counts,
  // however small the value.
  const std::vector<Case> cases = {
      {k, 0, 80, "image size must be at least 1 x 1 pixels, not 0 x 80"},
      {k, 100, -5, "image size must be at least 1 x 1 pixels, not 100 x -5"},
      {with(0, 0, nan), 100, 80, "must hold finite numbers, not nan at row 0, column 0"},
      {with(1, 2, INFINITY), 100, 80, "must hold finite numbers, not inf at row 1, column 2"},
      {with(1, 1, 0), 100, 80, "must be above 0 pixels, not 100 and 0"},
      {with(0, 0, -1e-300), 100, 80, "must be above 0 pixels, not -1e-300 and 100"},
  };
  for (const Case &c : cases) {
    const std::string error =
        quorvex_test::errorOf([&] { quorvex::Camera::buildPinhole(c.k, c.width, c.height); });
    EXPECT_NE(error.find("Quorvex error: a pinhole camera's "), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  const auto camera = quorvex::Camera::buildPinhole(k, 100, 80);
  // Equal distances leave no depth range, and far - near = 0 would be the divisor of the depth
  // terms.
  for (const auto &clip :
       std::vector<std::pair<double, double>>{{nan, 10}, {0.1, INFINITY}, {1, 1}}) {
    EXPECT_THROW(camera->getProjectionMatrixOpenGL(clip.first, clip.second), std::invalid_argument);
  }
  // The same camera still works after the refused calls; the entry is about -0.202 for 0.1 and 10.
  EXPECT_TRUE(std::isfinite(camera->getProjectionMatrixOpenGL(0.1, 10)[2][3]));
}

}  // namespace
