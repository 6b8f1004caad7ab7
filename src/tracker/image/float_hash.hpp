// Hash of a pixel position (two floats) for maps keyed by exact positions.
// Fixed arithmetic (64-bit FNV-1a per float, then a combining step), so that
// the hash does not depend on the standard library. -0.0 hashes as +0.0,
// matching float equality; a NaN compares unequal to everything, so a key
// holding one is never found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tracker {

struct FloatHash {
  static std::uint64_t hashFloat(float value) {
    if (value == 0.0f) value = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (int byte = 0; byte < 4; ++byte) {
      hash ^= (bits >> (8 * byte)) & 0xffU;
      hash *= 0x100000001b3ULL;
    }
    return hash;
  }

  std::size_t operator()(const std::pair<float, float> &key) const {
    const std::uint64_t hx = hashFloat(key.first);
    const std::uint64_t hy = hashFloat(key.second);
    return static_cast<std::size_t>(hx ^ (hy + 0x9e3779b9ULL + (hx << 6) + (hx >> 2)));
  }
};

// Both coordinates compare equal as floats.
struct FloatPairEqual {
  bool operator()(const std::pair<float, float> &a, const std::pair<float, float> &b) const {
    return a.first == b.first && a.second == b.second;
  }
};

}  // namespace tracker
