/*
 * Hashes each field of a corner key separately with FNV-1a and then mixes the two results into one
 * table hash.
 */
#include "calibcore/calibration/corner_key.hpp"

#include <cstring>

namespace calibcore {
namespace {

constexpr uint64_t GOLDEN_RATIO = 0x9e3779b97f4a7c15ULL;

// 64-bit FNV-1a over the value's bytes in memory order.
template <typename T>
uint64_t fnv1a(const T &value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

size_t CornerKeyHash::operator()(const CornerKey &key) const {
  const uint64_t seed = fnv1a(key.frame_time_ns) + GOLDEN_RATIO;
  // The shifted seed makes the result depend on the order of the fields, where a plain XOR would
  // cancel equal hashes to zero.
  return static_cast<size_t>(seed ^
                             (fnv1a(key.camera_index) + GOLDEN_RATIO + (seed << 12) + (seed >> 4)));
}

}  // namespace calibcore
