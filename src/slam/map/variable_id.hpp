// The id of an optimisation variable: which kind of map record (map point,
// key-frame pose, camera, or a kind of the factor-graph side) and its id.
// Plain value; the map keeps a list of them beside its prior.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace slam {

struct VariableId {
  // Kinds of the map records; the factor-graph side adds further kinds.
  static constexpr int32_t MAP_POINT = 0;
  static constexpr int32_t KEY_FRAME_POSE = 1;
  static constexpr int32_t CAMERA = 2;

  int32_t kind = 0;
  int32_t id = 0;

  VariableId() = default;
  VariableId(int32_t kind, int32_t id) : kind(kind), id(id) {}

  bool operator==(const VariableId &other) const { return kind == other.kind && id == other.id; }
  bool operator!=(const VariableId &other) const { return !(*this == other); }
};

// 64-bit FNV-1a over the four little-endian bytes of id + (kind << 25),
// computed in unsigned 32-bit arithmetic.
struct VariableIdHash {
  std::size_t operator()(const VariableId &variable) const;
};

}  // namespace slam

template <>
struct std::hash<slam::VariableId> {
  std::size_t operator()(const slam::VariableId &variable) const {
    return slam::VariableIdHash()(variable);
  }
};
