/*
 * Checks how a bitmap is described as an array and how its pixels are packed into a buffer. Each
 * test builds a bitmap and passes it to imageArrayLayout; the copying tests then hand that layout
 * to copyPackedPixels together with a destination the caller provides.
 */
#include "image_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "quorvex/bitmap.hpp"

namespace image_array_test {
namespace {

using quorvex::ColorFormat;
using quorvex_python::copyPackedPixels;
using quorvex_python::ImageArrayLayout;
using quorvex_python::imageArrayLayout;

TEST(ImageArray, LayoutPerColorFormat) {
  struct Case {
    ColorFormat format;
    int dimensions;
    std::int64_t channels;
    std::size_t itemSize;
    char code;
  };
  const Case cases[] = {
      {ColorFormat::GRAY, 2, 0, 1, 'B'},
      {ColorFormat::RGB, 3, 3, 1, 'B'},
      {ColorFormat::RGBA, 3, 4, 1, 'B'},
      {ColorFormat::GRAY16, 2, 0, 2, 'H'},
      // A bitmap made as BGR reports RGB.
      {ColorFormat::BGR, 3, 3, 1, 'B'},
  };
  for (const Case &c : cases) {
    const auto bitmap = quorvex::Bitmap::create(5, 3, c.format);
    const ImageArrayLayout layout = imageArrayLayout(*bitmap);
    EXPECT_EQ(layout.dimensions, c.dimensions);
    // The shape is rows first, while create takes width before height, so a 5 by 3 bitmap has
    // shape 3, 5.
    EXPECT_EQ(layout.shape[0], 3);
    EXPECT_EQ(layout.shape[1], 5);
    if (c.dimensions == 3) {
      EXPECT_EQ(layout.shape[2], c.channels);
    }
    EXPECT_EQ(layout.itemSize, c.itemSize);
    EXPECT_EQ(layout.format, c.code);
    // Two-dimensional formats carry 0 channels in the table and count as one here: GRAY16 gives 15
    // * 1 * 2 = 30 bytes, RGBA 15 * 4 * 1 = 60.
    EXPECT_EQ(layout.byteCount(), 15 * (c.channels ? c.channels : 1) * c.itemSize);
  }
}

TEST(ImageArray, UnsupportedFormatPrintsAndRaises) {
  const auto bitmap = quorvex::Bitmap::create(2, 2, ColorFormat::FLOAT);
  testing::internal::CaptureStderr();
  try {
    imageArrayLayout(*bitmap);
    // ADD_FAILURE records the failure without leaving the test, so the stderr capture is still
    // ended below.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "Quorvex Unsupported color format: 8");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvex ERROR: Unsupported color format: 8\n");
}

// A bitmap over padded rows (or a crop of a wider image) comes out unsheared.
TEST(ImageArray, CopyFollowsTheRowStride) {
  cv::Mat wide(4, 9, CV_16UC1, cv::Scalar(0xeeee));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x)
      wide.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(100 * y + x);
  }
  // The crop shares the wide image's memory and keeps its stride of 9 samples. A copy that ignored
  // the stride would put the filler 0xeeee at packed[6], where row 1 has to start with 100.
  cv::Mat crop = wide(cv::Rect(0, 0, 6, 4));
  const auto bitmap = quorvex::Bitmap::createReference(crop);
  const ImageArrayLayout layout = imageArrayLayout(*bitmap);
  std::vector<std::uint16_t> packed(24, 0);
  copyPackedPixels(*bitmap, layout, reinterpret_cast<std::uint8_t *>(packed.data()));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) EXPECT_EQ(packed[6 * y + x], 100 * y + x) << x << "," << y;
  }
}

TEST(ImageArray, EmptyBitmapCopiesNothing) {
  const auto bitmap = quorvex::Bitmap::create(0, 3, ColorFormat::RGB);
  const ImageArrayLayout layout = imageArrayLayout(*bitmap);
  EXPECT_EQ(layout.byteCount(), 0u);
  // With zero bytes to copy, a null destination has to be accepted.
  copyPackedPixels(*bitmap, layout, nullptr);
}

}  // namespace
}  // namespace image_array_test
