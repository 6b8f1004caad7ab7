// The public image type: a width, a height, a colour format and a pixel buffer
// that is either owned or borrowed from the caller.
#pragma once

#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

namespace quorvex {

enum class ColorFormat : int32_t {
  NONE = 0,
  GRAY = 1,    // one 8-bit channel
  RGB = 2,     // three 8-bit channels, R, G, B
  RGBA = 3,    // four 8-bit channels, R, G, B, A
  BGR = 5,     // three 8-bit channels, B, G, R
  BGRA = 6,    // four 8-bit channels, B, G, R, A
  GRAY16 = 7,  // one 16-bit unsigned channel
  FLOAT = 8,   // one 32-bit float channel
  // 4 and 9 (an H.264-encoded frame) describe inputs that bitmaps refuse.
  ENCODED_H264 = 9,
  YUYV = 10,  // packed luma and chroma, two 8-bit channels per pixel
};

class Bitmap {
 public:
  virtual ~Bitmap();
  virtual int getWidth() const = 0;
  virtual int getHeight() const = 0;
  // Derived from the pixel type: a bitmap created as BGR reports RGB, BGRA
  // reports RGBA.
  virtual ColorFormat getColorFormat() const = 0;
  // The first pixel byte; an empty bitmap raises an internal error.
  virtual const std::uint8_t *getData() const = 0;
  virtual std::uint8_t *getMutableData() = 0;

  // An owning bitmap; pixel contents are unspecified.
  static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);
  // A second header over the matrix's pixels (shared buffer and reference count).
  static std::unique_ptr<Bitmap> createReference(cv::Mat &mat);
  // A bitmap over caller memory, no copy; the caller keeps the memory alive.
  // A stride (bytes from one row to the next) of 0 or less means packed rows.
  static std::unique_ptr<Bitmap> createReference(int width, int height, ColorFormat colorFormat,
                                                 std::uint8_t *data, int stride);

  // An OpenCV view of the pixels that honours the row stride. With
  // convertColors, RGB and RGBA come back as new BGR / BGRA matrices; every
  // other case (and convertColors false) shares the bitmap's pixels.
  cv::Mat asOpenCV(bool convertColors);
};

}  // namespace quorvex
