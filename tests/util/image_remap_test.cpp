#include "util/image_remap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/test_support.hpp"

namespace {

using util::ImageRemap;

using quorvex_test::errorOf;

// A 1x1 target that takes its value from one source position.
std::unique_ptr<ImageRemap> single(int w, int h, ImageRemap::Point p, bool interpolate,
                                   bool corner) {
  return ImageRemap::create(
      w, h, 1, 1, [p](int, int) { return p; }, interpolate, corner);
}

// A source whose pixel (x, y) is 10 * y + x, one byte per pixel.
std::vector<uint8_t> gradient(int w, int h) {
  std::vector<uint8_t> s(static_cast<size_t>(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      s[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(10 * y + x);
  return s;
}

TEST(ImageRemap, NearestBoundaries) {
  const int w = 8, h = 6;
  const std::vector<uint8_t> source = gradient(w, h);
  struct Case {
    float x, y;
    bool corner;
    int expected;  // source index, -1: no source
  };
  const Case cases[] = {
      {-0.5f, 0, false, 0},                  // rounds onto column 0
      {-0.6f, 0, false, -1},                 // left of the image
      {w - 0.5f, 0, false, -1},              // right of the last centre's cell
      {w - 0.51f, 0, false, w - 1},          //
      {2.4f, 3.4f, false, 3 * w + 2},        // nearest centre
      {2.6f, 3.6f, false, 4 * w + 3},        //
      {w - 0.01f, 0, true, w - 1},           // corner coordinates
      {static_cast<float>(w), 0, true, -1},  //
      {0, static_cast<float>(h), true, -1},  //
      {std::nanf(""), 1, false, -1},         // no position at all
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << " corner " << c.corner);
    auto remap = single(w, h, {c.x, c.y}, false, c.corner);
    uint8_t target = 123, valid = 9;
    remap->remap(source.data(), 1, 1, &target, &valid, nullptr);
    if (c.expected < 0) {
      EXPECT_EQ(valid, 0);
      EXPECT_EQ(target, 0);
    } else {
      EXPECT_EQ(valid, 1);
      EXPECT_EQ(target, source[static_cast<size_t>(c.expected)]);
    }
  }
}

TEST(ImageRemap, BilinearWeights) {
  const int w = 8, h = 6;
  std::vector<uint8_t> source(w * h, 0);
  source[4 * w + 4] = 255;  // (4, 4)
  source[4 * w + 3] = 0;    // (3, 4)
  uint8_t target = 0, valid = 0;

  // On a pixel centre: weights (255, 0, 0, 0).
  source[4 * w + 3] = 77;
  single(w, h, {3.0f, 4.0f}, true, false)->remap(source.data(), 1, 1, &target, &valid, nullptr);
  EXPECT_EQ(target, 77);
  EXPECT_EQ(valid, 1);

  // Half-way: weights (128, 127, 0, 0); 0 and 255 give 127 * 255 / 255.
  source[4 * w + 3] = 0;
  single(w, h, {3.5f, 4.0f}, true, false)->remap(source.data(), 1, 1, &target, &valid, nullptr);
  EXPECT_EQ(target, 127);
  // Corner coordinates shift by half a pixel: (4.0, 4.5) is the same position.
  single(w, h, {4.0f, 4.5f}, true, true)->remap(source.data(), 1, 1, &target, &valid, nullptr);
  EXPECT_EQ(target, 127);

  // Last column: the missing right-hand neighbours' share goes to (x0, y0).
  std::vector<uint8_t> flat(w * h, 200);
  single(w, h, {w - 0.5f, 2.5f}, true, false)->remap(flat.data(), 1, 1, &target, &valid, nullptr);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(target, 200);
  // Outside: no source, zero byte and validity 0 also when interpolating.
  single(w, h, {-0.01f, 2.0f}, true, false)->remap(flat.data(), 1, 1, &target, &valid, nullptr);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(target, 0);
  single(w, h, {static_cast<float>(w), 2.0f}, true, false)
      ->remap(flat.data(), 1, 1, &target, &valid, nullptr);
  EXPECT_EQ(valid, 0);
}

TEST(ImageRemap, SourceMask) {
  const int w = 8, h = 6;
  std::vector<uint8_t> flat(w * h, 200);
  std::vector<uint8_t> mask(w * h, 1);
  uint8_t target = 0, valid = 0;
  auto bilinear = single(w, h, {3.5f, 4.0f}, true, false);

  bilinear->remap(flat.data(), 1, 1, &target, &valid, mask.data());
  EXPECT_EQ(target, 200);
  // A masked right-hand neighbour drops its term: darker, still valid.
  mask[4 * w + 4] = 0;
  bilinear->remap(flat.data(), 1, 1, &target, &valid, mask.data());
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(target, 128 * 200 / 255);
  // A masked (x0, y0) makes the pixel invalid.
  mask[4 * w + 4] = 1;
  mask[4 * w + 3] = 0;
  bilinear->remap(flat.data(), 1, 1, &target, &valid, mask.data());
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(target, 0);
  // Nearest mode reads the mask of its one source pixel.
  single(w, h, {3.0f, 4.0f}, false, false)->remap(flat.data(), 1, 1, &target, &valid, mask.data());
  EXPECT_EQ(valid, 0);
}

TEST(ImageRemap, WholeImageAndBytesPerPixel) {
  // Mirror a 5x4 RGB image horizontally.
  const int w = 5, h = 4;
  std::vector<uint8_t> source(w * h * 3);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);
  auto mirror = [](int x, int y) {
    return ImageRemap::Point{static_cast<float>(w - 1 - x), static_cast<float>(y)};
  };
  for (bool interpolate : {false, true}) {
    auto remap = ImageRemap::create(w, h, w, h, mirror, interpolate, false);
    std::vector<uint8_t> target(source.size(), 1);
    remap->remap(source.data(), 3, 1, target.data(), nullptr, nullptr);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          EXPECT_EQ(target[(y * w + x) * 3 + c], source[(y * w + (w - 1 - x)) * 3 + c]);
  }

  // Two 16-bit channels: four bytes copied in nearest mode.
  std::vector<uint16_t> wide(w * h * 2);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint16_t>(1000 + i);
  auto nearest = ImageRemap::create(w, h, w, h, mirror, false, false);
  std::vector<uint16_t> out(wide.size());
  nearest->remap(reinterpret_cast<const uint8_t *>(wide.data()), 2, 2,
                 reinterpret_cast<uint8_t *>(out.data()), nullptr, nullptr);
  EXPECT_EQ(out[0], wide[(w - 1) * 2]);
  EXPECT_EQ(out[1], wide[(w - 1) * 2 + 1]);

  // Interpolation needs 8-bit channels; 5 bytes per pixel are not supported.
  auto bilinear = ImageRemap::create(w, h, w, h, mirror, true, false);
  std::fill(out.begin(), out.end(), 7);
  EXPECT_THAT(errorOf([&] {
                bilinear->remap(reinterpret_cast<const uint8_t *>(wide.data()), 2, 2,
                                reinterpret_cast<uint8_t *>(out.data()), nullptr, nullptr);
              }),
              testing::StartsWith("Quorvex error: x:"));
  std::vector<uint8_t> bytes(w * h * 5, 7);
  EXPECT_EQ(errorOf([&] { nearest->remap(bytes.data(), 5, 1, bytes.data(), nullptr, nullptr); }),
            "Quorvex error: unsupported bytes per pixel");
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(bytes[0], 7);
}

TEST(ImageRemap, SizeLimits) {
  auto identity = [](int x, int y) {
    return ImageRemap::Point{static_cast<float>(x), static_cast<float>(y)};
  };
  EXPECT_EQ(errorOf([&] { ImageRemap::create(65536, 480, 10, 10, identity, false, false); }),
            "Quorvex error: Source image is too large (65536x480). Maximum=65535");
  EXPECT_EQ(errorOf([&] { ImageRemap::create(10, 10, 10, 70000, identity, true, false); }),
            "Quorvex error: Target image is too large (10x70000). Maximum=65535");

  // A failed rebuild leaves an instance that refuses to remap instead of
  // reading a table that is not there.
  auto remap = ImageRemap::create(4, 4, 4, 4, identity, false, false);
  EXPECT_THROW(remap->build(4, 4, 70000, 4, identity, false, false), std::runtime_error);
  std::vector<uint8_t> image(16);
  EXPECT_THAT(errorOf([&] { remap->remap(image.data(), 1, 1, image.data(), nullptr, nullptr); }),
              testing::StartsWith("Quorvex error: x:"));
}

}  // namespace
