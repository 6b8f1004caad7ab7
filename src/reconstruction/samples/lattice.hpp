// The reconstruction lattice: 2^20 steps per axis over one bounding cube.
//
// Cells of every depth (0, the whole cube, to 20) and lattice corners are
// named by 63-bit Morton codes of full-resolution coordinates (bit j of x, y,
// z at code bits 3j, 3j + 1, 3j + 2), so one code names the same lattice
// point at every depth and the samples of any cell form one run of the sorted
// point index. Parents, children, neighbours and the cells around a corner are
// computed from codes; nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <Eigen/Core>

namespace reconstruction {

constexpr int LATTICE_DEPTH = 20;

// A cell: the code of its low corner and its depth.
struct NodeKey {
  uint64_t code = 0;
  int32_t depth = 0;

  bool operator==(const NodeKey &o) const { return code == o.code && depth == o.depth; }
  bool operator!=(const NodeKey &o) const { return !(*this == o); }

  template <typename H>
  friend H AbslHashValue(H h, const NodeKey &key) {
    return H::combine(std::move(h), key.code, key.depth);
  }
};

// Centre and edge length of the bounding cube.
struct Cube {
  float cx = 0.0f, cy = 0.0f, cz = 0.0f;
  float width = 1.0f;
};

// A short list of keys kept in place.
template <std::size_t N>
struct KeyList {
  std::array<NodeKey, N> keys;
  std::size_t count = 0;

  void push(const NodeKey &key) { keys[count++] = key; }
  std::size_t size() const { return count; }
  const NodeKey &operator[](std::size_t i) const { return keys[i]; }
  const NodeKey *begin() const { return keys.data(); }
  const NodeKey *end() const { return keys.data() + count; }
};

// Coordinates use their low 21 bits (corners reach 2^20).
uint64_t mortonEncode(uint32_t x, uint32_t y, uint32_t z);
std::array<uint32_t, 3> mortonDecode(uint64_t code);

// Full-resolution coordinates of the depth-d cell holding p (rounding off) or
// of the nearest depth-d corner (rounding on). Points outside the cube, and
// coordinates that are not numbers, clamp to the boundary.
std::array<uint32_t, 3> cellCoordinates(const Cube &cube, const Eigen::Vector3f &p, int depth,
                                        bool rounding);
uint64_t cellKey(const Cube &cube, const Eigen::Vector3f &p, int depth);
uint64_t cornerKey(const Cube &cube, const Eigen::Vector3f &p, int depth);

// Low corner + width * ((index + offset) / 2^depth) per axis; offset 0.5 is
// the cell centre.
Eigen::Vector3f cellPoint(const Cube &cube, uint64_t code, int depth, float offset);
Eigen::Vector3f cornerPosition(const Cube &cube, uint64_t corner);

// Edge length of a depth-d cell.
float cellWidth(const Cube &cube, int depth);

// The 8 children in child order (bit 0 x, bit 1 y, bit 2 z); none at depth 20.
KeyList<8> childKeys(const NodeKey &key);
// The depth - 1 cell containing the cell; depth must be at least 1.
NodeKey parentKey(const NodeKey &key);
// Corner k of the cell adds bit 0 of k to x, bit 1 to y, bit 2 to z.
std::array<uint64_t, 8> cellCorners(const NodeKey &key);
// The depth-d cells sharing the corner (8 inside the cube, 4 on a face, 2 on
// an edge, 1 at a cube corner), in the order of j = 0..7 with bit a of j
// set taking the cell on the high side of axis a.
KeyList<8> cellsAroundCorner(uint64_t corner, int depth);
// The same-depth cells touching the cell, in the order x fastest, then y,
// then z; those outside the cube are left out.
KeyList<26> neighbourCells(const NodeKey &key);

}  // namespace reconstruction
