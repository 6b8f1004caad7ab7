/*
 * Packs kind and id into one 32-bit word before hashing, so kind 1 with id 0 hashes like kind 0
 * with id 33554432.
 */
#include "slam/map/variable_id.hpp"

namespace slam {

std::size_t VariableIdHash::operator()(const VariableId &variable) const {
  const uint32_t value =
      static_cast<uint32_t>(variable.id) + (static_cast<uint32_t>(variable.kind) << 25);
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (int byte = 0; byte < 4; ++byte) {
    hash ^= (value >> (8 * byte)) & 0xffu;
    hash *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(hash);
}

}  // namespace slam
