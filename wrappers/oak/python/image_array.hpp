// The array form of a bitmap that Bitmap.toArray hands to Python: shape,
// element type and a packed copy of the pixels. Kept apart from the numpy
// glue so that it is plain C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quorvex/bitmap.hpp"

namespace quorvex_python {

struct ImageArrayLayout {
  // 2 for one-channel formats (height, width), else 3 (height, width, channels).
  int dimensions = 2;
  std::array<std::int64_t, 3> shape{};
  // Bytes of one element and its buffer format code: 1 and 'B', or 2 and 'H'.
  std::size_t itemSize = 1;
  char format = 'B';

  std::size_t rowBytes() const;
  std::size_t byteCount() const;
};

// GRAY (h, w) uint8, RGB (h, w, 3) and RGBA (h, w, 4) uint8, GRAY16 (h, w)
// uint16. Any other format raises the binding error "Unsupported color
// format: <value>".
ImageArrayLayout imageArrayLayout(const quorvex::Bitmap &bitmap);

// Writes layout.byteCount() bytes of packed rows to `out`, following the
// bitmap's own row stride (a padded or cropped bitmap is not sheared). An
// empty bitmap writes nothing.
void copyPackedPixels(quorvex::Bitmap &bitmap, const ImageArrayLayout &layout, std::uint8_t *out);

}  // namespace quorvex_python
