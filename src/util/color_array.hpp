// Colours of a point cloud, grey or RGB, in one byte vector. The channel
// count is fixed by the first addition after construction or clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

class ColorArray {
 public:
  // Stores the low byte of the value.
  void addGray(int gray);
  void addRgb(uint8_t r, uint8_t g, uint8_t b);
  // Each value x 255, truncated and clamped to 0..255.
  void addRgbFloat(float r, float g, float b);
  // Channel count 0, no bytes; the storage is kept.
  void clear();
  bool empty() const;
  std::size_t size() const;
  // Entry i; a grey entry is replicated into all three. An index past the
  // stored bytes raises std::out_of_range; an unset array yields zeros.
  std::array<uint8_t, 3> getRgb(std::size_t i) const;
  // The bytes of entry i divided by 255.
  std::array<float, 3> getRgbFloat(std::size_t i) const;

  // 0 unset, 1 grey, 3 RGB.
  int getChannelCount() const { return channelCount; }
  const std::vector<uint8_t> &getBytes() const { return bytes; }

 private:
  void setChannels(int channels);

  int channelCount = 0;
  std::vector<uint8_t> bytes;
};

}  // namespace util
