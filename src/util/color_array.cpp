/*
 * Packs colours as consecutive bytes, so entry i starts at byte i times the channel count. Each
 * addition goes through setChannels before it appends, and float colours are reduced to bytes
 * first, so reading them back gives multiples of 1/255.
 */
#include "util/color_array.hpp"

#include <algorithm>
#include <stdexcept>

#include "util/logging.hpp"

namespace util {
namespace {

uint8_t toByte(float value) {
  // Written so that NaN becomes 0.
  const float scaled = value * 255.0f;
  // The negated test also catches NaN, for which every ordered comparison is false.
  if (!(scaled > 0.0f)) return 0;
  // Clamped before the cast, since converting a float beyond the range of uint8_t is undefined.
  if (scaled >= 255.0f) return 255;
  return static_cast<uint8_t>(scaled);
}

}  // namespace

void ColorArray::setChannels(int channels) {
  if (channelCount == 0) channelCount = channels;
  // Mixing grey and RGB entries would make every later index wrong.
  if (channelCount != channels) {
    throwError("Cannot add a %d-channel colour to a %d-channel colour array", channels,
               channelCount);
  }
}

void ColorArray::addGray(int gray) {
  setChannels(1);
  // Wraps instead of clamping: 256 is stored as 0, -1 as 255.
  bytes.push_back(static_cast<uint8_t>(gray & 0xFF));
}

void ColorArray::addRgb(uint8_t r, uint8_t g, uint8_t b) {
  setChannels(3);
  bytes.push_back(r);
  bytes.push_back(g);
  bytes.push_back(b);
}

void ColorArray::addRgbFloat(float r, float g, float b) { addRgb(toByte(r), toByte(g), toByte(b)); }

void ColorArray::clear() {
  channelCount = 0;
  bytes.clear();
}

bool ColorArray::empty() const { return channelCount == 0 || bytes.empty(); }

size_t ColorArray::size() const {
  return channelCount == 0 ? 0 : bytes.size() / static_cast<size_t>(channelCount);
}

std::array<uint8_t, 3> ColorArray::getRgb(size_t i) const {
  if (channelCount == 0) return {{0, 0, 0}};
  const size_t first = i * static_cast<size_t>(channelCount);
  // With 6 RGB bytes, i = 1 gives 3 + 3 = 6 and passes; i = 2 gives 9 and throws.
  if (first + static_cast<size_t>(channelCount) > bytes.size()) {
    throw std::out_of_range(
        formatMessage("Quorvex error: colour %zu of %zu", i, bytes.size() / channelCount));
  }
  if (channelCount == 1) return {{bytes[first], bytes[first], bytes[first]}};
  return {{bytes[first], bytes[first + 1], bytes[first + 2]}};
}

std::array<float, 3> ColorArray::getRgbFloat(size_t i) const {
  const std::array<uint8_t, 3> rgb = getRgb(i);
  return {{rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f}};
}

}  // namespace util
