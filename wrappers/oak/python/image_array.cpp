/*
 * Describes a bitmap as an array and copies its pixels out row by row. The colour format picks the
 * element type and channel count, and the byte sizes follow from those. The copy compares the
 * bitmap's OpenCV view with that layout before it writes.
 */
#include "image_array.hpp"

#include <cstring>

#include <opencv2/core/mat.hpp>

#include "binding_error.hpp"
#include "util/logging.hpp"

namespace quorvex_python {

std::size_t ImageArrayLayout::rowBytes() const {
  std::size_t bytes = static_cast<std::size_t>(shape[1]) * itemSize;
  // With two dimensions shape[2] stays 0 and would zero the size. A 640-wide RGB row takes 640 * 1
  // * 3 = 1920 bytes, a GRAY16 one 640 * 2 = 1280.
  if (dimensions == 3) bytes *= static_cast<std::size_t>(shape[2]);
  return bytes;
}

std::size_t ImageArrayLayout::byteCount() const {
  return static_cast<std::size_t>(shape[0]) * rowBytes();
}

ImageArrayLayout imageArrayLayout(const quorvex::Bitmap &bitmap) {
  using quorvex::ColorFormat;
  const ColorFormat colorFormat = bitmap.getColorFormat();
  ImageArrayLayout layout;
  layout.shape[0] = bitmap.getHeight();
  layout.shape[1] = bitmap.getWidth();
  switch (colorFormat) {
    case ColorFormat::GRAY:
      break;
    case ColorFormat::GRAY16:
      layout.itemSize = 2;
      layout.format = 'H';
      break;
    case ColorFormat::RGB:
      layout.dimensions = 3;
      layout.shape[2] = 3;
      break;
    case ColorFormat::RGBA:
      layout.dimensions = 3;
      layout.shape[2] = 4;
      break;
    default:
      throwBindingError(
          util::formatMessage("Unsupported color format: %d", static_cast<int>(colorFormat)));
  }
  return layout;
}

void copyPackedPixels(quorvex::Bitmap &bitmap, const ImageArrayLayout &layout, std::uint8_t *out) {
  if (layout.shape[0] <= 0 || layout.shape[1] <= 0) return;
  const cv::Mat view = bitmap.asOpenCV(false);
  const std::size_t rowBytes = layout.rowBytes();
  // The layout must describe this same bitmap: rowBytes bounds both the read and the write of each
  // memcpy below.
  QUORVEX_ASSERT(view.rows == layout.shape[0] && view.cols == layout.shape[1] &&
                 view.elemSize() * static_cast<std::size_t>(view.cols) == rowBytes);
  for (int row = 0; row < view.rows; ++row) {
    std::memcpy(out + static_cast<std::size_t>(row) * rowBytes, view.ptr(row), rowBytes);
  }
}

}  // namespace quorvex_python
