/*
 * Checks how a bitmap lays out its pixels, who owns them and which requests it refuses. Tests
 * build bitmaps through the abstract `quorvex::Bitmap` factories or the concrete `util::Bitmap`
 * ones, write pixels through a shared OpenCV view or raw pointer, and read them back another way.
 * Known pixel values make a wrong stride, channel order or copy show up as a wrong number.
 * Refusals are compared as message text through `errorOf`. PNG output is judged by decoding it
 * again with lodepng.
 */
#include "util/bitmap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lodepng.h>

#include <cstring>
#include <fstream>

#include "support/test_support.hpp"

namespace {

using quorvex::ColorFormat;
using DataType = util::Bitmap::DataType;
using testing::HasSubstr;

using quorvex_test::errorOf;

// The cast to a reference throws `std::bad_cast` if a factory ever returns another implementation,
// so the test fails there instead of using a wrong object.
util::Bitmap &asUtil(quorvex::Bitmap &b) { return dynamic_cast<util::Bitmap &>(b); }

TEST(Bitmap, EveryColorFormatHasItsLayout) {
  struct Case {
    ColorFormat format;
    int channels;
    DataType type;
    // What `getColorFormat` gives back. BGR and BGRA come back as RGB and RGBA, so the channel
    // order asked for cannot be recovered from the bitmap.
    ColorFormat reported;
  };
  const Case cases[] = {
      {ColorFormat::GRAY, 1, DataType::UINT8, ColorFormat::GRAY},
      {ColorFormat::RGB, 3, DataType::UINT8, ColorFormat::RGB},
      {ColorFormat::RGBA, 4, DataType::UINT8, ColorFormat::RGBA},
      {ColorFormat::BGR, 3, DataType::UINT8, ColorFormat::RGB},
      {ColorFormat::BGRA, 4, DataType::UINT8, ColorFormat::RGBA},
      {ColorFormat::GRAY16, 1, DataType::UINT16, ColorFormat::GRAY16},
      {ColorFormat::FLOAT, 1, DataType::FLOAT32, ColorFormat::FLOAT},
      {ColorFormat::YUYV, 2, DataType::UINT8, ColorFormat::YUYV},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto bitmap = quorvex::Bitmap::create(4, 3, c.format);
    util::Bitmap &b = asUtil(*bitmap);
    EXPECT_EQ(b.getWidth(), 4);
    EXPECT_EQ(b.getHeight(), 3);
    EXPECT_EQ(b.getChannelCount(), c.channels);
    EXPECT_EQ(b.getDataType(), c.type);
    // Memory the bitmap allocates itself has no row padding: RGB gives 4 * 3 * 1 = 12 bytes a row,
    // GRAY16 gives 4 * 1 * 2 = 8.
    EXPECT_EQ(b.getStride(), 4u * c.channels * b.bytesPerChannel());
    EXPECT_EQ(b.getColorFormat(), c.reported);
  }
  for (int refused : {0, 4, 9, 11, -1}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(errorOf([&] { quorvex::Bitmap::create(4, 3, static_cast<ColorFormat>(refused)); }),
              "Quorvex error: unsupported colorFormat");
    // Room for 2 x 2 pixels of four bytes, so the format is the one thing wrong with the call.
    uint8_t memory[16] = {};
    EXPECT_EQ(errorOf([&] {
                quorvex::Bitmap::createReference(2, 2, static_cast<ColorFormat>(refused), memory,
                                                 0);
              }),
              "Quorvex error: unsupported colorFormat");
  }
}

TEST(Bitmap, DataTypesAndPixelTypesWithoutAFormat) {
  EXPECT_EQ(util::dataTypeSize(DataType::INT32), 4);
  EXPECT_EQ(util::toOpenCvDepth(DataType::INT16), CV_16S);
  EXPECT_EQ(util::fromOpenCvDepth(CV_8S), DataType::INT8);
  EXPECT_EQ(errorOf([] { util::dataTypeSize(static_cast<DataType>(9)); }),
            "Quorvex error: Invalid data type");
  EXPECT_EQ(errorOf([] { util::toOpenCvDepth(static_cast<DataType>(0)); }),
            "Quorvex error: Unsupported datatype");
  // OpenCV's 64-bit float depth has no matching `DataType`, so a matrix of it is refused when
  // wrapped, before any pixel is read.
  cv::Mat doubles(2, 2, CV_64F);
  EXPECT_EQ(errorOf([&] { util::Bitmap::createReference(doubles); }),
            "Quorvex error: Unsupported datatype");
  // Pixel types a bitmap can hold but no colour format describes.
  EXPECT_EQ(errorOf([] { util::Bitmap::create(2, 2, 1, DataType::INT16)->getColorFormat(); }),
            "Quorvex error: unsupported image type");
  EXPECT_EQ(errorOf([] { util::Bitmap::create(2, 2, 5, DataType::UINT8)->getColorFormat(); }),
            "Quorvex error: unsupported image type");
  EXPECT_EQ(errorOf([] { util::Bitmap::create(2, 2, 2, DataType::UINT16)->getColorFormat(); }),
            "Quorvex error: unsupported image type");
  // FLOAT is reported for three float channels as well as for one, so code that sees FLOAT must
  // still ask for the channel count.
  EXPECT_EQ(util::Bitmap::create(2, 2, 3, DataType::FLOAT32)->getColorFormat(), ColorFormat::FLOAT);
  EXPECT_THAT(errorOf([] { util::Bitmap::create(-1, 2, ColorFormat::GRAY); }),
              HasSubstr("Quorvex error: Invalid bitmap size"));
}

TEST(Bitmap, ZeroedLikeAndEmpty) {
  auto zeroed = util::Bitmap::createZeroed(5, 4, ColorFormat::RGB);
  // `countNonZero` takes single-channel matrices only; `reshape(1)` views the 4 rows of 5 RGB
  // pixels as 4 rows of 15 values without copying.
  EXPECT_EQ(cv::countNonZero(zeroed->asOpenCvMat().reshape(1)), 0);
  // `cv::Mat` takes rows before columns, so this matrix is 7 wide and 3 high. Only size and type
  // are compared, as its pixels are uninitialised.
  auto like = util::Bitmap::createLike(cv::Mat(3, 7, CV_16UC1));
  EXPECT_EQ(like->getWidth(), 7);
  EXPECT_EQ(like->getHeight(), 3);
  EXPECT_EQ(like->getColorFormat(), ColorFormat::GRAY16);

  auto empty = util::Bitmap::createEmpty();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->getWidth(), 0);
  // An empty bitmap answers questions about its size with 0, but asking for its data throws, so
  // callers must test `empty()` first.
  EXPECT_THAT(errorOf([&] { empty->getData(); }), testing::StartsWith("Quorvex error: x:"));
  EXPECT_THAT(errorOf([&] { empty->getMutableData(); }), testing::StartsWith("Quorvex error: x:"));
  zeroed->clear();
  EXPECT_TRUE(zeroed->empty());
  EXPECT_EQ(zeroed->getHeight(), 0);
}

TEST(Bitmap, ExternalMemoryKeepsItsStride) {
  // 4 x 3 grey pixels in rows of 16 bytes; the padding holds 0xEE.
  std::vector<uint8_t> memory(16 * 3, 0xEE);
  // Each value names its place: row 1, column 2 sits at byte 16 + 2 = 18 and holds 12. A reader
  // that took rows as 4 bytes long would land on other pixels or on 0xEE.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) memory[y * 16 + x] = static_cast<uint8_t>(10 * y + x);
  // The bitmap points into `memory` and copies nothing, so the vector must outlive it and must not
  // reallocate.
  auto bitmap = quorvex::Bitmap::createReference(4, 3, ColorFormat::GRAY, memory.data(), 16);
  util::Bitmap &b = asUtil(*bitmap);
  EXPECT_EQ(b.getStride(), 16u);
  EXPECT_EQ(b.getData(), memory.data());
  for (const cv::Mat &view : {b.asOpenCvMat(), bitmap->asOpenCV(false), bitmap->asOpenCV(true)}) {
    ASSERT_EQ(view.rows, 3);
    ASSERT_EQ(view.cols, 4);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(view.at<uint8_t>(y, x), 10 * y + x);
  }
  // A padded RGB image converted to BGR is not sheared either.
  std::vector<uint8_t> rgb(20 * 2, 0xEE);
  // The hundreds digit is the channel, the tens digit the row and the last the column. The largest
  // value, 200 + 10 + 2 = 212, still fits a byte.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[y * 20 + 3 * x + c] = static_cast<uint8_t>(100 * c + 10 * y + x);
  auto rgbBitmap = quorvex::Bitmap::createReference(3, 2, ColorFormat::RGB, rgb.data(), 20);
  const cv::Mat bgr = rgbBitmap->asOpenCV(true);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // Blue is channel 2 in RGB and channel 0 in BGR, hence the 200 here and no offset for red
      // below.
      EXPECT_EQ(bgr.at<cv::Vec3b>(y, x)[0], 200 + 10 * y + x);
      EXPECT_EQ(bgr.at<cv::Vec3b>(y, x)[2], 10 * y + x);
    }

  // Stride 0 asks for packed rows, here 4 pixels * 2 bytes = 8.
  auto packed = quorvex::Bitmap::createReference(4, 3, ColorFormat::GRAY16, memory.data(), 0);
  EXPECT_EQ(asUtil(*packed).getStride(), 8u);
  EXPECT_THAT(
      errorOf([&] { quorvex::Bitmap::createReference(4, 3, ColorFormat::RGB, memory.data(), 11); }),
      HasSubstr("stride 11 is shorter than a row of 12 bytes"));
  EXPECT_THAT(errorOf([] { quorvex::Bitmap::createReference(4, 3, ColorFormat::RGB, nullptr, 0); }),
              HasSubstr("Quorvex error: Bitmap reference"));
  // A row cannot start inside a channel value (OpenCV's own exception before).
  EXPECT_EQ(errorOf([&] {
              // Stride 9 is longer than the 8-byte row, so it passes the length rule and fails
              // only because 9 is odd.
              quorvex::Bitmap::createReference(4, 3, ColorFormat::GRAY16, memory.data(), 9);
            }),
            "Quorvex error: Bitmap stride 9 is not a whole number of 2-byte channel values");
  EXPECT_EQ(errorOf([&] {
              // A row takes 2 * 4 = 8 bytes, so 14 is long enough, but 14 is no multiple of 4.
              quorvex::Bitmap::createReference(2, 3, ColorFormat::FLOAT, memory.data(), 14);
            }),
            "Quorvex error: Bitmap stride 14 is not a whole number of 4-byte channel values");
  // Padding need not be a whole pixel row or a power of two: 8 bytes of pixels and 2 of padding
  // are accepted.
  EXPECT_EQ(asUtil(*quorvex::Bitmap::createReference(4, 3, ColorFormat::GRAY16, memory.data(), 10))
                .getStride(),
            10u);
  util::Bitmap &target = asUtil(*packed);
  EXPECT_THAT(errorOf([&] {
                // The same rule holds when an existing bitmap is pointed at new memory: 15 covers
                // the 12-byte row but is no multiple of 4.
                target.setExternalData(3, 3, 1, util::Bitmap::DataType::INT32, memory.data(), 15);
              }),
              HasSubstr("not a whole number of 4-byte channel values"));
}

TEST(Bitmap, SetExternalDataAndClone) {
  std::vector<uint8_t> memory = {1, 2, 3, 4, 5, 6};
  auto b = util::Bitmap::create(10, 10, ColorFormat::RGB);
  // Replaces size, channel count, type and storage together; nothing of the 10 x 10 RGB bitmap
  // remains visible.
  b->setExternalData(3, 2, 1, DataType::UINT8, memory.data(), 0);
  EXPECT_EQ(b->getWidth(), 3);
  EXPECT_EQ(b->getColorFormat(), ColorFormat::GRAY);
  EXPECT_EQ(b->getData(), memory.data());

  // `clone` copies the pixels even when the source only refers to outside memory, so the write to
  // `memory[0]` reaches `b` and not `copy`.
  auto copy = b->clone();
  memory[0] = 99;
  EXPECT_EQ(copy->getData()[0], 1);
  EXPECT_EQ(b->getData()[0], 99);
}

TEST(Bitmap, SharedMatrixReference) {
  cv::Mat mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  auto b = util::Bitmap::createReference(mat);
  EXPECT_EQ(b->getData(), mat.data);
  mat.at<cv::Vec3b>(1, 2) = cv::Vec3b(7, 8, 9);
  EXPECT_EQ(b->asOpenCvMat().at<cv::Vec3b>(1, 2), cv::Vec3b(7, 8, 9));
  // The buffer's reference count is shared: it outlives the original header.
  mat.release();
  EXPECT_EQ(b->asOpenCvMat().at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
}

TEST(Bitmap, AsOpenCvSharesOrConverts) {
  auto gray = quorvex::Bitmap::create(3, 2, ColorFormat::GRAY);
  cv::Mat view = gray->asOpenCV(false);
  // `at` takes row, then column, so this is value 1 * 3 + 2 = 5 of the packed buffer. Finding it
  // there proves the view shares the bitmap's memory.
  view.at<uint8_t>(1, 2) = 77;
  EXPECT_EQ(gray->getData()[1 * 3 + 2], 77);
  // Grey has no channel order to swap, so asking for BGR still returns a shared view, and writing
  // to it changes the bitmap.
  EXPECT_EQ(gray->asOpenCV(true).data, gray->getData());

  auto rgb = quorvex::Bitmap::create(2, 1, ColorFormat::RGB);
  const uint8_t pixels[] = {1, 2, 3, 4, 5, 6};
  std::memcpy(rgb->getMutableData(), pixels, sizeof(pixels));
  EXPECT_EQ(rgb->asOpenCV(false).data, rgb->getData());
  cv::Mat bgr = rgb->asOpenCV(true);
  // Swapping channels needs new memory. Whether the result of `asOpenCV(true)` shares pixels
  // therefore depends on the format.
  EXPECT_NE(bgr.data, rgb->getData());
  EXPECT_EQ(bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
  EXPECT_EQ(bgr.at<cv::Vec3b>(0, 1), cv::Vec3b(6, 5, 4));

  auto rgba = quorvex::Bitmap::create(1, 1, ColorFormat::RGBA);
  const uint8_t pixel[] = {1, 2, 3, 4};
  std::memcpy(rgba->getMutableData(), pixel, 4);
  // Red and blue trade places while alpha stays fourth.
  EXPECT_EQ(rgba->asOpenCV(true).at<cv::Vec4b>(0, 0), cv::Vec4b(3, 2, 1, 4));

  auto floats = quorvex::Bitmap::create(2, 2, ColorFormat::FLOAT);
  cv::Mat fview = floats->asOpenCV(true);
  EXPECT_EQ(fview.type(), CV_32FC1);
  EXPECT_EQ(fview.data, floats->getData());
}

TEST(Bitmap, GetPixel16) {
  auto depth = util::Bitmap::createZeroed(3, 2, ColorFormat::GRAY16);
  // 65000 is above the signed 16-bit maximum of 32767, so a signed read would give -536. Note the
  // order: `at` takes row 1, column 2, while `getPixel16` takes x 2, y 1.
  depth->asOpenCvMat().at<uint16_t>(1, 2) = 65000;
  EXPECT_FLOAT_EQ(depth->getPixel16(2, 1, util::Bitmap::OUTSIDE_THROWS), 65000.0f);
  EXPECT_TRUE(depth->contains(2, 1));
  EXPECT_FALSE(depth->contains(3, 1));
  EXPECT_FLOAT_EQ(depth->getPixel16(-1, 0, util::Bitmap::OUTSIDE_ZERO), 0.0f);
  EXPECT_EQ(errorOf([&] { depth->getPixel16(-1, 0, util::Bitmap::OUTSIDE_THROWS); }),
            "Quorvex error: Out of bounds!");
  EXPECT_EQ(errorOf([&] { depth->getPixel16(0, 2, 7); }), "Quorvex error: Out of bounds!");
  // Any other pixel type is refused, not reinterpreted.
  for (ColorFormat f : {ColorFormat::GRAY, ColorFormat::RGB, ColorFormat::FLOAT}) {
    auto other = util::Bitmap::createZeroed(3, 2, f);
    // Pixel (0, 0) lies inside, so the type check must raise the error; OUTSIDE_ZERO does not turn
    // it into a 0.
    EXPECT_THAT(errorOf([&] { other->getPixel16(0, 0, util::Bitmap::OUTSIDE_ZERO); }),
                HasSubstr("Quorvex error: getPixel16 needs a one-channel 16-bit bitmap"));
  }
}

TEST(Bitmap, EncodePng) {
  auto gray16 = util::Bitmap::createZeroed(2, 2, ColorFormat::GRAY16);
  std::vector<uint8_t> png;
  // An unsupported format throws instead of returning false, so callers cannot rely on the result
  // alone.
  EXPECT_EQ(errorOf([&] { gray16->encodePng(png); }),
            "Quorvex error: Unsupported color format in png encoding (7)");
  auto yuyv = util::Bitmap::createZeroed(2, 2, ColorFormat::YUYV);
  EXPECT_EQ(errorOf([&] { yuyv->encodePng(png); }),
            "Quorvex error: Unsupported color format in png encoding (10)");

  // A float image becomes RGBA bytes: the float's bytes, least significant first.
  auto floats = util::Bitmap::create(2, 1, ColorFormat::FLOAT);
  // 1.5 and -2.25 are exact in binary, so the values can be compared for equality after the round
  // trip.
  floats->asOpenCvMat().at<float>(0, 0) = 1.5f;
  floats->asOpenCvMat().at<float>(0, 1) = -2.25f;
  ASSERT_TRUE(floats->encodePng(png));
  std::vector<unsigned char> decoded;
  unsigned w = 0, h = 0;
  ASSERT_EQ(lodepng::decode(decoded, w, h, png, LCT_RGBA, 8), 0u);
  ASSERT_EQ(w, 2u);
  ASSERT_EQ(h, 1u);
  float back[2];
  // Two RGBA pixels are 8 bytes, exactly two floats. Copying them straight back relies on a
  // little-endian host.
  std::memcpy(back, decoded.data(), 8);
  EXPECT_EQ(back[0], 1.5f);
  EXPECT_EQ(back[1], -2.25f);

  // Row padding of external memory is dropped.
  std::vector<uint8_t> memory = {1, 2, 3, 0xEE, 4, 5, 6, 0xEE};
  auto padded = util::Bitmap::createReference(3, 2, ColorFormat::GRAY, memory.data(), 4);
  // `png` still holds the float image, so this passes only if `encodePng` replaces the buffer
  // instead of appending to it.
  ASSERT_TRUE(padded->encodePng(png));
  // lodepng appends to the output vector, so the earlier 8 bytes must go first.
  decoded.clear();
  ASSERT_EQ(lodepng::decode(decoded, w, h, png, LCT_GREY, 8), 0u);
  EXPECT_EQ(decoded, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
}

TEST(Bitmap, SavePng) {
  const std::string dir = quorvex_test::makeTempDir();
  auto rgb = util::Bitmap::createZeroed(3, 2, ColorFormat::RGB);
  rgb->asOpenCvMat().at<cv::Vec3b>(1, 2) = cv::Vec3b(10, 20, 30);
  const std::string path = dir + "/image.png";
  ASSERT_TRUE(rgb->savePng(path));
  std::vector<unsigned char> decoded;
  unsigned w = 0, h = 0;
  ASSERT_EQ(lodepng::decode(decoded, w, h, path, LCT_RGB, 8), 0u);
  // Row 1, column 2 is pixel 5 of the packed image; its middle channel is byte 5 * 3 + 1 = 16.
  EXPECT_EQ(decoded[(1 * 3 + 2) * 3 + 1], 20);

  // A file that cannot be opened gives false, whereas the unsupported format below throws and
  // leaves no file behind.
  EXPECT_FALSE(rgb->savePng(dir + "/missing/folder/image.png"));
  auto gray16 = util::Bitmap::createZeroed(2, 2, ColorFormat::GRAY16);
  EXPECT_THROW(gray16->savePng(dir + "/never.png"), std::runtime_error);
  EXPECT_FALSE(std::ifstream(dir + "/never.png").good());
}

}  // namespace
