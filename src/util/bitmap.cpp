/*
 * Implements bitmaps as a thin layer over one cv::Mat each, which either owns its pixels or is a
 * header over memory that belongs to the caller. The factories turn a colour format into a channel
 * count and data type, check size and type, and then allocate or wrap. The format itself is not
 * stored: getColorFormat derives it again from the matrix, and PNG encoding and asOpenCV build on
 * that answer. The quorvex::Bitmap factories at the end forward to the util ones.
 */
#include "util/bitmap.hpp"

#include <cstring>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "util/checked_file.hpp"
#include "util/logging.hpp"

namespace util {
namespace {

// Zero is allowed and leads to an empty bitmap.
void checkSize(int width, int height) {
  if (width < 0 || height < 0) throwError("Invalid bitmap size %dx%d", width, height);
}

// CV_MAKETYPE packs depth and channel count into one int without checking them, so a count outside
// 1 to CV_CN_MAX has to be stopped first.
int matType(int channels, Bitmap::DataType dataType) {
  if (channels < 1 || channels > CV_CN_MAX) throwError("Invalid bitmap channel count %d", channels);
  return CV_MAKETYPE(toOpenCvDepth(dataType), channels);
}

// A header over caller memory. Refuses what would make OpenCV assert or what
// would later be read through a null pointer.
cv::Mat referenceMat(int width, int height, int channels, Bitmap::DataType dataType,
                     std::uint8_t *data, int stride) {
  checkSize(width, height);
  const int type = matType(channels, dataType);
  // Calculated in 64 bits because a large width times the channel count could overflow an int. For
  // 640 pixels of three float channels it gives 640 * 3 * 4 = 7680 bytes, the smallest stride
  // accepted.
  const long long rowBytes =
      static_cast<long long>(width) * channels * static_cast<long long>(dataTypeSize(dataType));
  // This comes before the null check, so an empty bitmap may be requested without any data.
  if (width == 0 || height == 0) return cv::Mat(height, width, type);
  if (data == nullptr) throwError("Bitmap reference of %dx%d pixels over no data", width, height);
  // A stride of zero or less means packed rows and skips both stride checks.
  if (stride > 0 && stride < rowBytes) {
    throwError("Bitmap stride %d is shorter than a row of %lld bytes", stride, rowBytes);
  }
  // A row must start on a channel value: the matrix cannot step by part of one.
  const int valueBytes = dataTypeSize(dataType);
  // With 16-bit values a stride of 1922 passes and 1921 is refused.
  if (stride > 0 && stride % valueBytes != 0) {
    throwError("Bitmap stride %d is not a whole number of %d-byte channel values", stride,
               valueBytes);
  }
  const size_t step = stride > 0 ? static_cast<size_t>(stride) : size_t{cv::Mat::AUTO_STEP};
  return cv::Mat(height, width, type, data, step);
}

// An owning matrix; OpenCV's allocation failure ("Insufficient memory")
// becomes the project's error.
cv::Mat allocate(int width, int height, int type, bool zeroed) {
  // Only OpenCV's own exception is translated; other exceptions pass through unchanged. Unless
  // `zeroed` is set, the pixels have no defined content until they are written.
  try {
    return zeroed ? cv::Mat(height, width, type, cv::Scalar::all(0)) : cv::Mat(height, width, type);
  } catch (const cv::Exception &e) {
    throwError("Cannot allocate a %dx%d bitmap: %s", width, height, e.err.c_str());
  }
}

class BitmapImpl final : public Bitmap {
 public:
  BitmapImpl() = default;
  // Copying or moving a cv::Mat never copies pixels, so the bitmap shares them with whatever other
  // matrix refers to the same buffer.
  explicit BitmapImpl(cv::Mat m) : mat(std::move(m)) {}

  int getWidth() const final { return mat.cols; }
  int getHeight() const final { return mat.rows; }

  // Channel order cannot be recovered from the matrix: a bitmap created as BGR reports RGB, and
  // one created as BGRA reports RGBA. Any 8-bit two-channel matrix counts as YUYV and a float
  // matrix of any channel count as FLOAT. Other combinations, such as 16-bit with three channels,
  // reach the error at the end.
  quorvex::ColorFormat getColorFormat() const final {
    using quorvex::ColorFormat;
    const int channels = mat.channels();
    switch (mat.depth()) {
      case CV_8U:
        switch (channels) {
          case 1:
            return ColorFormat::GRAY;
          case 2:
            return ColorFormat::YUYV;
          case 3:
            return ColorFormat::RGB;
          case 4:
            return ColorFormat::RGBA;
        }
        break;
      case CV_16U:
        if (channels == 1) return ColorFormat::GRAY16;
        break;
      case CV_32F:
        return ColorFormat::FLOAT;
    }
    throwError("unsupported image type");
  }

  const std::uint8_t *getData() const final {
    // An empty bitmap has no pixels to point to, so callers test empty() first.
    QUORVEX_ASSERT(!mat.empty());
    return mat.data;
  }

  std::uint8_t *getMutableData() final {
    QUORVEX_ASSERT(!mat.empty());
    return mat.data;
  }

  // Drops only this bitmap's hold on the pixels; external memory is not freed, and other matrices
  // sharing an owned buffer keep it alive.
  void clear() final { mat.release(); }
  bool empty() const final { return mat.empty(); }
  // A deep copy with packed rows, so cloning a bitmap over padded external memory yields one that
  // owns its pixels and has no padding.
  std::unique_ptr<Bitmap> clone() const final { return std::make_unique<BitmapImpl>(mat.clone()); }
  int getChannelCount() const final { return mat.channels(); }
  DataType getDataType() const final { return fromOpenCvDepth(mat.depth()); }
  const cv::Mat &asOpenCvMat() const final { return mat; }
  cv::Mat &asOpenCvMat() final { return mat; }

  bool contains(int x, int y) const final {
    return x >= 0 && x < mat.cols && y >= 0 && y < mat.rows;
  }

  float getPixel16(int x, int y, int outsidePolicy) const final {
    // Reading another pixel type as 16-bit values would return garbage or
    // read past the end of a row.
    if (mat.type() != CV_16UC1) {
      throwError("getPixel16 needs a one-channel 16-bit bitmap, got %d channel(s) of depth %d",
                 mat.channels(), mat.depth());
    }
    if (!contains(x, y)) {
      // Any policy other than OUTSIDE_ZERO raises the error below.
      if (outsidePolicy == OUTSIDE_ZERO) return 0.0f;
      throwError("Out of bounds!");
    }
    // The row pointer takes the stride into account, and a float holds every 16-bit value exactly.
    return static_cast<float>(mat.ptr<std::uint16_t>(y)[x]);
  }

  void setExternalData(int width, int height, int channels, DataType dataType, std::uint8_t *data,
                       int stride) final {
    // The new header is built before the old matrix is released, so refused arguments leave the
    // bitmap as it was. The data is not copied and must outlive its use here.
    cv::Mat header = referenceMat(width, height, channels, dataType, data, stride);
    mat.release();
    mat = header;
  }

  // Returns false only when the encoder reports an error; a format without a PNG mapping, such as
  // GRAY16 or YUYV, raises an error instead. `output` has been cleared by then.
  bool encodePng(std::vector<std::uint8_t> &output) const final {
    output.clear();
    using quorvex::ColorFormat;
    const ColorFormat format = getColorFormat();
    LodePNGColorType colorType;
    switch (format) {
      case ColorFormat::GRAY:
        colorType = LCT_GREY;
        break;
      case ColorFormat::RGB:
        colorType = LCT_RGB;
        break;
      case ColorFormat::RGBA:
      // A one-channel float pixel has four bytes, as many as an 8-bit RGBA pixel, so its raw bytes
      // are stored as the four channels. On a little-endian machine 1.0f becomes (0, 0, 128, 63),
      // and a reader must reassemble the float from them.
      case ColorFormat::FLOAT:
        colorType = LCT_RGBA;
        break;
      default:
        throwError("Unsupported color format in png encoding (%d)", static_cast<int>(format));
    }
    // The encoder expects rows without gaps, so they are copied one at a time. For three RGB
    // pixels with a stride of 12, each row contributes 9 bytes and the 3 padding bytes are left
    // out.
    const size_t rowBytes = static_cast<size_t>(mat.cols) * mat.elemSize();
    std::vector<unsigned char> packed(rowBytes * static_cast<size_t>(mat.rows), 0);
    for (int y = 0; y < mat.rows; ++y) {
      std::memcpy(packed.data() + rowBytes * static_cast<size_t>(y), mat.ptr(y), rowBytes);
    }
    const unsigned error = lodepng::encode(output, packed.data(), static_cast<unsigned>(mat.cols),
                                           static_cast<unsigned>(mat.rows), colorType, 8);
    return error == 0;
  }

  // Encoder and write failures both give false, but the error for an unsupported format still
  // propagates from encodePng.
  bool savePng(const std::string &path) const final {
    std::vector<std::uint8_t> bytes;
    if (!encodePng(bytes)) return false;
    try {
      // The string is only a byte container; building it from iterators keeps zero bytes inside
      // the PNG data.
      writeFile(path, std::string(bytes.begin(), bytes.end()));
    } catch (const FileWriteError &) {
      // The file is left as it was.
      return false;
    }
    return true;
  }

  // Bytes from one row start to the next, including any padding, so it can exceed width times
  // pixel size.
  std::size_t getStride() const final { return mat.step[0]; }

 private:
  cv::Mat mat;
};

}  // namespace

void colorFormatLayout(quorvex::ColorFormat colorFormat, int &channels,
                       Bitmap::DataType &dataType) {
  using quorvex::ColorFormat;
  // The default for all 8-bit formats; only GRAY16 and FLOAT replace it. RGB and BGR share one
  // layout, since channel order is not part of it.
  dataType = Bitmap::DataType::UINT8;
  switch (colorFormat) {
    case ColorFormat::GRAY:
      channels = 1;
      return;
    case ColorFormat::RGB:
    case ColorFormat::BGR:
      channels = 3;
      return;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
      channels = 4;
      return;
    case ColorFormat::GRAY16:
      channels = 1;
      dataType = Bitmap::DataType::UINT16;
      return;
    case ColorFormat::FLOAT:
      channels = 1;
      dataType = Bitmap::DataType::FLOAT32;
      return;
    case ColorFormat::YUYV:
      channels = 2;
      return;
    default:
      break;
  }
  throwError("unsupported colorFormat");
}

int toOpenCvDepth(Bitmap::DataType dataType) {
  switch (dataType) {
    case Bitmap::DataType::FLOAT32:
      return CV_32F;
    case Bitmap::DataType::UINT8:
      return CV_8U;
    case Bitmap::DataType::INT8:
      return CV_8S;
    case Bitmap::DataType::UINT16:
      return CV_16U;
    case Bitmap::DataType::INT16:
      return CV_16S;
    case Bitmap::DataType::INT32:
      return CV_32S;
  }
  throwError("Unsupported datatype");
}

// The inverse of toOpenCvDepth for the six supported types; other depths, such as CV_64F, are an
// error.
Bitmap::DataType fromOpenCvDepth(int depth) {
  switch (depth) {
    case CV_32F:
      return Bitmap::DataType::FLOAT32;
    case CV_8U:
      return Bitmap::DataType::UINT8;
    case CV_8S:
      return Bitmap::DataType::INT8;
    case CV_16U:
      return Bitmap::DataType::UINT16;
    case CV_16S:
      return Bitmap::DataType::INT16;
    case CV_32S:
      return Bitmap::DataType::INT32;
  }
  throwError("Unsupported datatype");
}

int dataTypeSize(Bitmap::DataType dataType) {
  switch (dataType) {
    case Bitmap::DataType::FLOAT32:
    case Bitmap::DataType::INT32:
      return 4;
    case Bitmap::DataType::UINT8:
    case Bitmap::DataType::INT8:
      return 1;
    case Bitmap::DataType::UINT16:
    case Bitmap::DataType::INT16:
      return 2;
  }
  throwError("Invalid data type");
}

// The size of one channel value, not of a pixel: 1 for 8-bit RGBA, although its pixel takes 4
// bytes.
int Bitmap::bytesPerChannel() const { return dataTypeSize(getDataType()); }

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, int channels, DataType dataType) {
  checkSize(width, height);
  const int type = matType(channels, dataType);
  return std::make_unique<BitmapImpl>(allocate(width, height, type, false));
}

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, quorvex::ColorFormat colorFormat) {
  int channels;
  DataType dataType;
  colorFormatLayout(colorFormat, channels, dataType);
  return create(width, height, channels, dataType);
}

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, int channels,
                                             DataType dataType) {
  checkSize(width, height);
  const int type = matType(channels, dataType);
  return std::make_unique<BitmapImpl>(allocate(width, height, type, true));
}

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height,
                                             quorvex::ColorFormat colorFormat) {
  int channels;
  DataType dataType;
  colorFormatLayout(colorFormat, channels, dataType);
  return createZeroed(width, height, channels, dataType);
}

std::unique_ptr<Bitmap> Bitmap::createEmpty() { return std::make_unique<BitmapImpl>(); }

// Takes over size and type but no pixel values. A matrix with more than two dimensions has rows
// and cols of -1, which the size check refuses.
std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat &mat) {
  return create(mat.cols, mat.rows, mat.channels(), fromOpenCvDepth(mat.depth()));
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &mat) {
  if (mat.dims > 2) throwError("unsupported image type");
  // Called only for its error on an unsupported depth; the result is not needed.
  fromOpenCvDepth(mat.depth());
  // Copies the matrix header, so both sides see the same pixels. If `mat` owns them, the shared
  // reference count keeps them alive after the caller's matrix is gone; if it merely wraps other
  // memory, that memory must outlive the bitmap.
  return std::make_unique<BitmapImpl>(mat);
}

std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height,
                                                quorvex::ColorFormat colorFormat,
                                                std::uint8_t *data, int stride) {
  int channels;
  DataType dataType;
  colorFormatLayout(colorFormat, channels, dataType);
  return std::make_unique<BitmapImpl>(
      referenceMat(width, height, channels, dataType, data, stride));
}

}  // namespace util

namespace quorvex {

Bitmap::~Bitmap() = default;

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
  return util::Bitmap::create(width, height, colorFormat);
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &mat) {
  return util::Bitmap::createReference(mat);
}

std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height, ColorFormat colorFormat,
                                                std::uint8_t *data, int stride) {
  return util::Bitmap::createReference(width, height, colorFormat, data, stride);
}

cv::Mat Bitmap::asOpenCV(bool convertColors) {
  const ColorFormat format = getColorFormat();
  std::uint8_t *pixels = getMutableData();
  cv::Mat view;
  if (const auto *own = dynamic_cast<const util::Bitmap *>(this)) {
    // The bitmap's own matrix carries the stride of padded external memory.
    view = own->asOpenCvMat();
  } else {
    int channels;
    util::Bitmap::DataType dataType;
    util::colorFormatLayout(format, channels, dataType);
    // No step is passed, so the rows of another Bitmap implementation are taken to be packed.
    view = cv::Mat(getHeight(), getWidth(), CV_MAKETYPE(util::toOpenCvDepth(dataType), channels),
                   pixels);
  }
  // The view shares the bitmap's pixels, so writing to it changes the bitmap.
  if (!convertColors) return view;
  cv::Mat converted;
  // Only RGB and RGBA are converted, into a newly allocated matrix. Other formats still return the
  // shared view, so asking for conversion does not guarantee a copy.
  switch (format) {
    case ColorFormat::RGB:
      cv::cvtColor(view, converted, cv::COLOR_RGB2BGR);
      return converted;
    case ColorFormat::RGBA:
      cv::cvtColor(view, converted, cv::COLOR_RGBA2BGRA);
      return converted;
    default:
      return view;
  }
}

}  // namespace quorvex
