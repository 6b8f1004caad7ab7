// Hash and equality of a pixel position (two floats) for maps keyed by exact
// positions. Fixed arithmetic (64-bit FNV-1a per float, then a combining
// step), so that the hash does not depend on the standard library. Both work
// on the bit patterns after mapping -0.0 to +0.0, so they always agree (hash
// maps check that in debug builds): -0.0 is +0.0, and a NaN key equals the
// same NaN. Callers refuse non-finite positions where they enter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tracker {

// The bit pattern of the value, with -0.0 as +0.0.
inline std::uint32_t canonicalFloatBits(float value) {
  if (value == 0.0f) value = 0.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

struct FloatHash {
  static std::uint64_t hashFloat(float value) {
    const std::uint32_t bits = canonicalFloatBits(value);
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

// Both coordinates have the same canonical bit pattern.
struct FloatPairEqual {
  bool operator()(const std::pair<float, float> &a, const std::pair<float, float> &b) const {
    return canonicalFloatBits(a.first) == canonicalFloatBits(b.first) &&
           canonicalFloatBits(a.second) == canonicalFloatBits(b.second);
  }
};

}  // namespace tracker
