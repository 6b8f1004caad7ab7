/*
 * Converts between positions in the bounding cube, integer lattice coordinates and Morton codes,
 * and walks between cells by arithmetic on those codes. Positions are first quantised at the
 * wanted depth and then shifted up to full resolution, so the low coordinate bits of a cell or
 * corner are zero; the functions that take a key rely on that. The functions keep no state, and
 * the cube and depth passed in must be those the code was made with.
 */
#include "reconstruction/samples/lattice.hpp"

namespace reconstruction {
namespace {

constexpr uint32_t FULL = uint32_t{1} << LATTICE_DEPTH;

// Moves bit j of the value to bit 3j, leaving two free bits for the other axes. Each step splits
// the groups of bits in halves and moves the upper halves apart: 5 (binary 101) becomes 65 (binary
// 1000001).
uint64_t spread(uint32_t value) {
  uint64_t x = value & 0x1FFFFFu;
  x = (x | x << 32) & 0x001F00000000FFFFull;
  x = (x | x << 16) & 0x001F0000FF0000FFull;
  x = (x | x << 8) & 0x100F00F00F00F00Full;
  x = (x | x << 4) & 0x10C30C30C30C30C3ull;
  x = (x | x << 2) & 0x1249249249249249ull;
  return x;
}

// Undoes spread, running its steps backwards; the first mask drops the bits of the other two axes,
// so 65 gives 5 again.
uint32_t compact(uint64_t code) {
  uint64_t x = code & 0x1249249249249249ull;
  x = (x | x >> 2) & 0x10C30C30C30C30C3ull;
  x = (x | x >> 4) & 0x100F00F00F00F00Full;
  x = (x | x >> 8) & 0x001F0000FF0000FFull;
  x = (x | x >> 16) & 0x001F00000000FFFFull;
  x = (x | x >> 32) & 0x1FFFFFull;
  return static_cast<uint32_t>(x);
}

// Number of low coordinate bits below a depth's resolution: at depth 18 it is 2, as one cell spans
// 4 full-resolution steps.
int shiftOf(int depth) { return LATTICE_DEPTH - depth; }

}  // namespace

// For example (1, 2, 3) gives 1 | 16 | 36 = 53.
uint64_t mortonEncode(uint32_t x, uint32_t y, uint32_t z) {
  return spread(x) | spread(y) << 1 | spread(z) << 2;
}

std::array<uint32_t, 3> mortonDecode(uint64_t code) {
  return {compact(code), compact(code >> 1), compact(code >> 2)};
}

std::array<uint32_t, 3> cellCoordinates(const Cube &cube, const Eigen::Vector3f &p, int depth,
                                        bool rounding) {
  const float centre[3] = {cube.cx, cube.cy, cube.cz};
  const uint32_t cells = uint32_t{1} << depth;
  std::array<uint32_t, 3> result;
  for (int a = 0; a < 3; ++a) {
    float u = (p[a] - (centre[a] - cube.width * 0.5f)) / cube.width;
    if (u > 1.0f) u = 1.0f;
    // Also turns a value that is not a number into 0.
    if (!(u > 0.0f)) u = 0.0f;
    // The half is added in double: in float, the largest value below 0.5 plus 0.5 would round up
    // to 1 and pick the wrong corner.
    const double t = static_cast<double>(static_cast<float>(cells) * u) + (rounding ? 0.5 : 0.0);
    uint32_t i = static_cast<uint32_t>(t);
    // A point on the far face has u = 1 and would get index 2^depth, one past the last cell. As a
    // corner that index is valid, so rounding keeps it.
    if (!rounding && i > cells - 1) i = cells - 1;
    result[a] = i << shiftOf(depth);
  }
  return result;
}

uint64_t cellKey(const Cube &cube, const Eigen::Vector3f &p, int depth) {
  const auto c = cellCoordinates(cube, p, depth, false);
  return mortonEncode(c[0], c[1], c[2]);
}

uint64_t cornerKey(const Cube &cube, const Eigen::Vector3f &p, int depth) {
  const auto c = cellCoordinates(cube, p, depth, true);
  return mortonEncode(c[0], c[1], c[2]);
}

Eigen::Vector3f cellPoint(const Cube &cube, uint64_t code, int depth, float offset) {
  const auto c = mortonDecode(code);
  const float low[3] = {cube.cx - cube.width * 0.5f, cube.cy - cube.width * 0.5f,
                        cube.cz - cube.width * 0.5f};
  const float cells = static_cast<float>(uint32_t{1} << depth);
  Eigen::Vector3f p;
  for (int a = 0; a < 3; ++a) {
    const float index = static_cast<float>(c[a] >> shiftOf(depth));
    p[a] = low[a] + cube.width * ((index + offset) / cells);
  }
  return p;
}

Eigen::Vector3f cornerPosition(const Cube &cube, uint64_t corner) {
  return cellPoint(cube, corner, LATTICE_DEPTH, 0.0f);
}

float cellWidth(const Cube &cube, int depth) {
  return cube.width / static_cast<float>(uint32_t{1} << depth);
}

KeyList<8> childKeys(const NodeKey &key) {
  KeyList<8> children;
  if (key.depth >= LATTICE_DEPTH) return children;
  // The child number fills the three code bits just below the parent's: bits 57 to 59 at depth 0,
  // bits 0 to 2 at depth 19.
  const int shift = 57 - 3 * key.depth;
  for (uint64_t c = 0; c < 8; ++c) children.push({key.code | c << shift, key.depth + 1});
  return children;
}

NodeKey parentKey(const NodeKey &key) {
  // Clears the cell's own three bits and all below them: 3 bits at depth 20, 60 at depth 1, which
  // leaves code 0.
  const int cleared = 3 * (LATTICE_DEPTH + 1 - key.depth);
  return {key.code & ~((uint64_t{1} << cleared) - 1), key.depth - 1};
}

std::array<uint64_t, 8> cellCorners(const NodeKey &key) {
  const auto c = mortonDecode(key.code);
  const uint32_t step = uint32_t{1} << shiftOf(key.depth);
  std::array<uint64_t, 8> corners;
  for (uint32_t k = 0; k < 8; ++k) {
    corners[k] = mortonEncode(c[0] + (k & 1) * step, c[1] + ((k >> 1) & 1) * step,
                              c[2] + ((k >> 2) & 1) * step);
  }
  return corners;
}

KeyList<8> cellsAroundCorner(uint64_t corner, int depth) {
  const auto c = mortonDecode(corner);
  const int shift = shiftOf(depth);
  const uint32_t cells = uint32_t{1} << depth;
  // Corner indices run from 0 to 2^depth, one more than cells. The high-side cell has the corner's
  // index and is missing at the far face; the low-side cell is one less and is missing at 0.
  const uint32_t l[3] = {c[0] >> shift, c[1] >> shift, c[2] >> shift};
  KeyList<8> result;
  for (int j = 0; j < 8; ++j) {
    uint32_t index[3];
    bool inside = true;
    for (int a = 0; a < 3 && inside; ++a) {
      if ((j >> a) & 1) {
        inside = l[a] != cells;
        index[a] = l[a];
      } else {
        inside = l[a] != 0;
        index[a] = l[a] - 1;
      }
    }
    if (!inside) continue;
    result.push({mortonEncode(index[0] << shift, index[1] << shift, index[2] << shift), depth});
  }
  return result;
}

KeyList<26> neighbourCells(const NodeKey &key) {
  const auto c = mortonDecode(key.code);
  const int shift = shiftOf(key.depth);
  // Signed arithmetic lets a neighbour below index 0 show up as -1 instead of wrapping round.
  const int64_t cells = int64_t{1} << key.depth;
  const int64_t l[3] = {c[0] >> shift, c[1] >> shift, c[2] >> shift};
  KeyList<26> result;
  for (int j = 0; j < 27; ++j) {
    // Number 13 has offset (0, 0, 0), the cell itself.
    if (j == 13) continue;
    const int64_t offset[3] = {j % 3 - 1, j / 3 % 3 - 1, j / 9 - 1};
    int64_t index[3];
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
      index[a] = l[a] + offset[a];
      inside = inside && index[a] >= 0 && index[a] < cells;
    }
    if (!inside) continue;
    result.push({mortonEncode(static_cast<uint32_t>(index[0]) << shift,
                              static_cast<uint32_t>(index[1]) << shift,
                              static_cast<uint32_t>(index[2]) << shift),
                 key.depth});
  }
  return result;
}

}  // namespace reconstruction
