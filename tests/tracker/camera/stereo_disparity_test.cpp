/*
 * Checks StereoDisparity against an ideal rectified pair whose geometry can be worked out by hand.
 * The lookup and visualization tests write chosen disparities into a 16-bit image and compare
 * points, distances and colours with computed values, so they do not depend on block matching.
 * Another test runs the matcher on a synthetic shifted texture, and the layout tests compare exact
 * error texts. Stored disparities are in sixteenths of a pixel, so d pixels are written as 16 * d.
 */
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/test_support.hpp"
#include "tracker/camera/stereo_disparity.hpp"
#include "util/bitmap.hpp"

namespace {

using quorvex_test::errorOf;
using tracker::StereoDisparity;

// FOCAL * BASELINE is 40, so a disparity of d pixels lies at depth 40 / d; the expected depths in
// the tests follow from this.
constexpr double FOCAL = 400.0, CX = 320.0, CY = 240.0, BASELINE = 0.1;

// Q of an ideal rectified pair: Z = FOCAL * BASELINE / d.
Eigen::Matrix4d idealQ() {
  // Multiplying by (x, y, d, 1) gives (x - CX, y - CY, FOCAL, d / BASELINE), and dividing by the
  // last entry gives the point. The (3, 3) entry stays zero because both views share one principal
  // point.
  Eigen::Matrix4d q = Eigen::Matrix4d::Zero();
  q(0, 0) = 1.0;
  q(1, 1) = 1.0;
  q(0, 3) = -CX;
  q(1, 3) = -CY;
  q(2, 3) = FOCAL;
  q(3, 2) = 1.0 / BASELINE;
  return q;
}

// The fill is a raw stored value, not a pixel count: 160 means a disparity of 10 pixels.
std::unique_ptr<util::Bitmap> disparityImage(int width, int height, std::int16_t fill) {
  auto bitmap = util::Bitmap::create(width, height, 1, util::Bitmap::DataType::INT16);
  bitmap->asOpenCvMat().setTo(fill);
  return bitmap;
}

// OpenCV's at() takes the row first, hence (y, x). The write goes through a temporary matrix
// header, so it relies on asOpenCvMat() sharing the bitmap's memory.
void setStored(util::Bitmap &bitmap, int x, int y, std::int16_t value) {
  bitmap.asOpenCvMat().at<std::int16_t>(y, x) = value;
}

TEST(StereoDisparity, DisparityCountByWidth) {
  // The counts equal a tenth of the width rounded up to a multiple of 32: 640 gives exactly 64,
  // while 641 gives 64.1 and so 96.
  const std::pair<int, int> table[] = {{100, 32},   {320, 32},   {640, 64},  {641, 96},
                                       {1000, 128}, {1280, 128}, {1920, 192}};
  for (const auto &[width, count] : table) {
    EXPECT_EQ(StereoDisparity::disparityCount(width), count) << width;
  }
}

TEST(StereoDisparity, StoredValuesToPoints) {
  const auto stereo = StereoDisparity::create(640, 480, idealQ());
  // The background is minus one pixel, so a lookup that lands on a wrong pixel gives no point
  // instead of a plausible one.
  auto disparity = disparityImage(640, 480, -16);
  setStored(*disparity, 400, 300, 8 * 16);  // 8 pixels
  // 16 and 15 pin the limit from both sides: one whole pixel is still accepted, 15/16 of a pixel
  // is not.
  setStored(*disparity, 10, 20, 16);        // exactly one pixel
  setStored(*disparity, 11, 20, 15);        // just below
  setStored(*disparity, 0, 10, 4 * 16);
  setStored(*disparity, 639, 479, 2 * 16);

  Eigen::Vector3f point;
  // d = 8: Z = 400 * 0.1 / 8 = 5, X = 80 * 0.1 / 8, Y = 60 * 0.1 / 8.
  const float r = stereo->pointAt(*disparity, Eigen::Vector2f(400.7f, 300.2f), point);
  // X comes from the truncated column: (400 - 320) * 0.1 / 8 = 1.0. Using 400.7 would give 1.00875
  // and miss the tolerance.
  EXPECT_NEAR(point.x(), 1.0, 1e-5);
  EXPECT_NEAR(point.y(), 0.75, 1e-5);
  EXPECT_NEAR(point.z(), 5.0, 1e-5);
  // The return value is the squared distance, here 26.5625; distanceAt gives its root, about
  // 5.154.
  EXPECT_NEAR(r, 1.0 + 0.75 * 0.75 + 25.0, 1e-4);
  EXPECT_NEAR(stereo->distanceAt(*disparity, Eigen::Vector2f(400.7f, 300.2f)), std::sqrt(r), 1e-6);

  const float r1 = stereo->pointAt(*disparity, Eigen::Vector2f(10, 20), point);
  EXPECT_NEAR(r1, point.squaredNorm(), 1e-3);
  EXPECT_NEAR(point.z(), 40.0, 1e-3);
  // Truncation towards zero: -0.5 reads column 0.
  EXPECT_GT(stereo->pointAt(*disparity, Eigen::Vector2f(-0.5f, 10.0f), point), 0.0f);
  EXPECT_NEAR(point.z(), 10.0, 1e-4);
  EXPECT_GT(stereo->pointAt(*disparity, Eigen::Vector2f(639.9f, 479.9f), point), 0.0f);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In order: disparity too small, background value, one past the right and bottom edges, and
  // coordinates that truncate to -1. NaN and 1e30 have no int value, and converting them is
  // undefined in C++, so the range must be tested on the float first.
  const Eigen::Vector2f invalid[] = {{11, 20},   {5, 5},    {640, 10},   {10, 480},   {-1, 10},
                                     {10, -1.5}, {nan, 10}, {1e30f, 10}, {-1e30f, 10}};
  for (const Eigen::Vector2f &pixel : invalid) {
    EXPECT_EQ(stereo->pointAt(*disparity, pixel, point), -1.0f) << pixel.transpose();
    EXPECT_EQ(stereo->distanceAt(*disparity, pixel), -1.0f) << pixel.transpose();
  }
  // Zero and negative disparities.
  setStored(*disparity, 5, 5, 0);
  // A zero disparity makes the homogeneous divisor d / BASELINE zero, so it has no finite point.
  EXPECT_EQ(stereo->pointAt(*disparity, Eigen::Vector2f(5, 5), point), -1.0f);
}

// Lookups never read outside the given image, whatever its size or type.
TEST(StereoDisparity, ForeignDisparityImagesGiveNoPoint) {
  const auto stereo = StereoDisparity::create(640, 480, idealQ());
  Eigen::Vector3f point;
  const auto small = disparityImage(100, 50, 160);
  EXPECT_GT(stereo->pointAt(*small, Eigen::Vector2f(99, 49), point), 0.0f);
  // Column 100 would fit the 640x480 given to create(), so the bounds must come from the image
  // passed in.
  EXPECT_EQ(stereo->pointAt(*small, Eigen::Vector2f(100, 10), point), -1.0f);
  EXPECT_EQ(stereo->pointAt(*small, Eigen::Vector2f(10, 50), point), -1.0f);
  const auto bytes = util::Bitmap::createZeroed(640, 480, 1, util::Bitmap::DataType::UINT8);
  EXPECT_EQ(stereo->pointAt(*bytes, Eigen::Vector2f(10, 10), point), -1.0f);
}

// A textured image and the same image moved 9 pixels left: block matching
// finds a disparity of 9 pixels wherever it finds one.
TEST(StereoDisparity, ComputeFindsAKnownShift) {
  const int width = 320, height = 240, shift = 9;
  cv::Mat texture(height, width + shift, CV_8UC1);
  cv::randu(texture, 0, 256);
  cv::GaussianBlur(texture, texture, cv::Size(0, 0), 1.5);
  cv::Mat left = texture.colRange(0, width).clone();
  // Texture column c sits at c in the left image and at c - 9 in the right, so left minus right is
  // +9.
  cv::Mat right = texture.colRange(shift, width + shift).clone();
  const auto leftBitmap = util::Bitmap::createReference(left);
  const auto rightBitmap = util::Bitmap::createReference(right);

  const auto stereo = StereoDisparity::create(width, height, idealQ());
  const auto first = stereo->compute(*leftBitmap, *rightBitmap);
  const auto second = stereo->compute(*leftBitmap, *rightBitmap);
  // The first result is still held here, so the second call must return a separate image.
  EXPECT_NE(first, second);
  for (const auto &disparity : {first, second}) {
    ASSERT_EQ(disparity->getWidth(), width);
    ASSERT_EQ(disparity->getHeight(), height);
    ASSERT_EQ(disparity->getDataType(), util::Bitmap::DataType::INT16);
    int valid = 0, right9 = 0;
    // Inside the matcher's margins: block size and search range.
    for (int y = 20; y < height - 20; ++y) {
      // The left margin is wider because a left pixel at x is compared with right pixels down to x
      // minus the search range, which is 32 at this width.
      for (int x = 60; x < width - 20; ++x) {
        Eigen::Vector3f point;
        if (stereo->pointAt(*disparity, Eigen::Vector2f(x, y), point) < 0.0f) continue;
        ++valid;
        // The expected depth is 40 / 9 = 4.44; there, 0.05 of depth corresponds to about a tenth
        // of a pixel of disparity.
        right9 += std::abs(point.z() - FOCAL * BASELINE / shift) < 0.05;
      }
    }
    const int area = (height - 40) * (width - 80);
    EXPECT_GT(valid, area * 9 / 10);
    EXPECT_GT(right9, valid * 95 / 100);
  }
}

TEST(StereoDisparity, ComputeRefusesImagesOfAnotherLayout) {
  const auto stereo = StereoDisparity::create(320, 240, idealQ());
  const auto good = util::Bitmap::createZeroed(320, 240, 1, util::Bitmap::DataType::UINT8);
  const auto wide = util::Bitmap::createZeroed(640, 240, 1, util::Bitmap::DataType::UINT8);
  const auto rgb = util::Bitmap::createZeroed(320, 240, 3, util::Bitmap::DataType::UINT8);
  EXPECT_EQ(errorOf([&] { stereo->compute(*good, *wide); }),
            "Quorvex error: Stereo disparity expects 8-bit grey 320x240 images, got a right image "
            "of 640x240 with 1 channel(s) of 1 byte(s).");
  EXPECT_EQ(errorOf([&] { stereo->compute(*rgb, *good); }),
            "Quorvex error: Stereo disparity expects 8-bit grey 320x240 images, got a left image "
            "of 320x240 with 3 channel(s) of 1 byte(s).");
  EXPECT_EQ(errorOf([&] { stereo->compute(*good, *good); }), "");
}

TEST(StereoDisparity, Visualizations) {
  const int width = 640, height = 480;  // 64 disparities
  const auto stereo = StereoDisparity::create(width, height, idealQ());
  auto disparity = disparityImage(width, height, 0);
  setStored(*disparity, 1, 0, -16);
  setStored(*disparity, 2, 0, 8);        // half a pixel
  setStored(*disparity, 3, 0, 64 * 16);  // the whole search range
  setStored(*disparity, 4, 0, 16 * 16);
  setStored(*disparity, 5, 0, 8 * 16);  // depth 5

  const auto output = stereo->createVisualization();
  ASSERT_EQ(output->getWidth(), width);
  ASSERT_EQ(output->getHeight(), height);
  ASSERT_EQ(output->getChannelCount(), 4);
  ASSERT_EQ(output->getDataType(), util::Bitmap::DataType::UINT8);
  using Color = cv::Vec4b;
  auto pixel = [&](int x, int y) { return output->asOpenCvMat().at<Color>(y, x); };

  stereo->visualizeDisparity(*disparity, *output);
  EXPECT_EQ(pixel(0, 0), Color(0xAA, 0xAA, 0xAA, 0xFF));
  EXPECT_EQ(pixel(1, 0), Color(0xAA, 0xAA, 0xAA, 0xFF));
  EXPECT_EQ(pixel(2, 0), Color(0, 0, 0xFF, 0xFF));
  // The three colour channels reach 255 at the full range, two thirds and one third of it, here
  // 64, 42.67 and 21.33 pixels; larger values are clamped.
  EXPECT_EQ(pixel(3, 0), Color(255, 255, 255, 255));
  // 255 * 16 / 64, 255 * 16 / 42.67 and 255 * 16 / 21.33, truncated.
  EXPECT_EQ(pixel(4, 0), Color(63, 95, 191, 255));
  EXPECT_EQ(pixel(width - 1, height - 1), Color(0xAA, 0xAA, 0xAA, 0xFF));

  stereo->visualizeDepth(*disparity, *output);
  // Depth 5 m: 255 * 5 / 40, 255 * 5 / 26.67 and 255 * 5 / 13.33, truncated.
  EXPECT_EQ(pixel(5, 0), Color(31, 47, 95, 255));
  EXPECT_EQ(pixel(1, 0), Color(0xAA, 0xAA, 0xAA, 0xFF));  // negative depth
  // Depth 0.625 m (a disparity of 64): below one unit.
  EXPECT_EQ(pixel(3, 0), Color(0, 0, 0xFF, 0xFF));

  const auto smallOutput = util::Bitmap::create(320, 240, 4, util::Bitmap::DataType::UINT8);
  EXPECT_EQ(errorOf([&] { stereo->visualizeDisparity(*disparity, *smallOutput); }),
            "Quorvex error: Disparity visualization must be 640x480 with four 8-bit channels.");
  const auto smallDisparity = disparityImage(320, 240, 0);
  EXPECT_EQ(errorOf([&] { stereo->visualizeDepth(*smallDisparity, *output); }),
            "Quorvex error: Disparity image must be 640x480 with one 16-bit signed channel.");
}

}  // namespace
