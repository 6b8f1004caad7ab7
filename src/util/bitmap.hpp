// The engine's image buffer: the public bitmap plus the operations the engine
// needs, implemented over one OpenCV matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quorvex/bitmap.hpp"

namespace util {

class Bitmap : public quorvex::Bitmap {
 public:
  enum class DataType : int32_t {
    FLOAT32 = 1,
    UINT8 = 2,
    INT8 = 3,
    UINT16 = 4,
    INT16 = 5,
    INT32 = 6,
  };

  // What getPixel16 does outside the bitmap.
  enum OutsidePolicy : int { OUTSIDE_THROWS = 0, OUTSIDE_ZERO = 1 };

  // Releases the pixels; the bitmap becomes empty (width and height 0).
  virtual void clear() = 0;
  virtual bool empty() const = 0;
  // A new owning bitmap with a deep, packed copy of the pixels.
  virtual std::unique_ptr<Bitmap> clone() const = 0;
  virtual int getChannelCount() const = 0;
  virtual DataType getDataType() const = 0;
  // The matrix itself: writes through it change the bitmap; its step is the
  // bitmap's stride.
  virtual const cv::Mat &asOpenCvMat() const = 0;
  virtual cv::Mat &asOpenCvMat() = 0;
  virtual bool contains(int x, int y) const = 0;
  // The value of a one-channel 16-bit unsigned bitmap at (x, y); any other
  // pixel type raises an error. Outside the bitmap: 0 with OUTSIDE_ZERO,
  // else "Out of bounds!".
  virtual float getPixel16(int x, int y, int outsidePolicy) const = 0;
  // Replaces the pixels by a header over caller memory (no copy); a stride of
  // 0 or less means packed rows.
  virtual void setExternalData(int width, int height, int channels, DataType dataType,
                               std::uint8_t *data, int stride) = 0;
  // GRAY, RGB, RGBA and FLOAT (as RGBA bytes of the float) become 8-bit PNG;
  // other formats raise an error. False when the encoder fails.
  virtual bool encodePng(std::vector<std::uint8_t> &output) const = 0;
  // False when encoding fails or the file cannot be written (through
  // CheckedFile: a failed write leaves the earlier file as it was).
  virtual bool savePng(const std::string &path) const = 0;
  // Bytes from one row to the next.
  virtual std::size_t getStride() const = 0;

  int bytesPerChannel() const;

  static std::unique_ptr<Bitmap> create(int width, int height, int channels, DataType dataType);
  static std::unique_ptr<Bitmap> create(int width, int height, quorvex::ColorFormat colorFormat);
  static std::unique_ptr<Bitmap> createZeroed(int width, int height, int channels,
                                              DataType dataType);
  static std::unique_ptr<Bitmap> createZeroed(int width, int height,
                                              quorvex::ColorFormat colorFormat);
  static std::unique_ptr<Bitmap> createEmpty();
  // Owning, with the matrix's size, channel count and data type; contents unspecified.
  static std::unique_ptr<Bitmap> createLike(const cv::Mat &mat);
  static std::unique_ptr<Bitmap> createReference(cv::Mat &mat);
  static std::unique_ptr<Bitmap> createReference(int width, int height,
                                                 quorvex::ColorFormat colorFormat,
                                                 std::uint8_t *data, int stride);
};

// Channel count and data type of a colour format; "unsupported colorFormat"
// for NONE, 4, 9 and unknown values.
void colorFormatLayout(quorvex::ColorFormat colorFormat, int &channels, Bitmap::DataType &dataType);
// OpenCV depth of a data type and back ("Unsupported datatype").
int toOpenCvDepth(Bitmap::DataType dataType);
Bitmap::DataType fromOpenCvDepth(int depth);
// Size of one channel value ("Invalid data type").
int dataTypeSize(Bitmap::DataType dataType);

}  // namespace util
