// Bitmap creation over caller memory and owned, from arbitrary sizes, colour
// formats and strides, followed by the operations that read the pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "quorvex/bitmap.hpp"
#include "util/bitmap.hpp"

namespace {

// Reads little-endian values from the front of the input; zeros when it runs out.
struct Input {
  const uint8_t *data;
  size_t size;
  template <class T>
  T take() {
    T value{};
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
};

void exercise(quorvex::Bitmap &bitmap) {
  auto &b = static_cast<util::Bitmap &>(bitmap);
  if (b.empty()) return;
  const cv::Mat view = bitmap.asOpenCV(false);
  const cv::Mat converted = bitmap.asOpenCV(true);
  const auto copy = b.clone();
  std::vector<uint8_t> png;
  QUORVEX_FUZZ_RUN(b.encodePng(png));
  QUORVEX_FUZZ_RUN(b.getPixel16(b.getWidth() / 2, b.getHeight() - 1, util::Bitmap::OUTSIDE_ZERO));
  QUORVEX_FUZZ_RUN(b.getPixel16(-1, 0, util::Bitmap::OUTSIDE_THROWS));
  (void)view;
  (void)converted;
  (void)copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input input{data, size};
  // Sizes up to 1023 x 1023 (and negative ones) keep every run small; the
  // stride is any 16-bit value, also odd, zero and negative.
  const int width = input.take<int16_t>() % 1024;
  const int height = input.take<int16_t>() % 1024;
  const auto format = static_cast<quorvex::ColorFormat>(input.take<int8_t>());
  const int stride = input.take<int16_t>();

  // Enough memory for every row at the given stride, filled from the input.
  const size_t rows = height > 0 ? static_cast<size_t>(height) : 0;
  const size_t widest = static_cast<size_t>(width > 0 ? width : 0) * 16;
  const size_t rowBytes = std::max<size_t>(widest, stride > 0 ? static_cast<size_t>(stride) : 0);
  std::vector<uint8_t> memory(rows * rowBytes + 1);
  for (size_t i = 0; i < memory.size() && i < input.size; ++i) memory[i] = input.data[i];

  QUORVEX_FUZZ_RUN({
    auto reference = quorvex::Bitmap::createReference(width, height, format, memory.data(), stride);
    exercise(*reference);
  });
  QUORVEX_FUZZ_RUN({
    auto owned = quorvex::Bitmap::create(width, height, format);
    exercise(*owned);
  });
  QUORVEX_FUZZ_RUN({
    auto owned =
        util::Bitmap::createZeroed(width, height, input.take<int8_t>(),
                                   static_cast<util::Bitmap::DataType>(input.take<int8_t>()));
    exercise(*owned);
  });
  return 0;
}
