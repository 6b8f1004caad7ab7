/*
 * Checks the integer lattice behind an octree: Morton codes, the parent, child and neighbour
 * relations of cells, and the mapping between points in a cube and cells or corners. Codes are
 * held in units of the finest depth, 20, whatever the depth of the cell, so a cell index at depth
 * d is shifted left by 20 - d. The helpers cell() and indices() convert between small readable
 * indices and such keys, and most expectations are written through them. A slow bit-by-bit encoder
 * serves as the independent reference for the codes.
 */
#include "reconstruction/samples/lattice.hpp"

#include <random>

#include <gtest/gtest.h>

namespace {

using namespace reconstruction;
using Eigen::Vector3f;

// Bit j of x, y and z goes to code bits 3j, 3j + 1 and 3j + 2, so (1, 0, 1) gives 5. Twenty-one
// bits per axis are needed, not twenty, because a corner on the far face has the coordinate 2^20.
uint64_t naiveEncode(uint32_t x, uint32_t y, uint32_t z) {
  uint64_t code = 0;
  for (int j = 0; j <= 20; ++j) {
    code |= static_cast<uint64_t>((x >> j) & 1) << (3 * j);
    code |= static_cast<uint64_t>((y >> j) & 1) << (3 * j + 1);
    code |= static_cast<uint64_t>((z >> j) & 1) << (3 * j + 2);
  }
  return code;
}

std::array<uint32_t, 3> indices(const NodeKey &key) {
  auto c = mortonDecode(key.code);
  // Drops the bits below the cell's depth. At depth 3 the shift is 17, so 5 << 17 becomes 5 again.
  for (auto &v : c) v >>= (20 - key.depth);
  return c;
}

// The inverse of indices(). Indices should stay below 2^depth to name a cell inside the cube.
NodeKey cell(uint32_t x, uint32_t y, uint32_t z, int depth) {
  const int s = 20 - depth;
  return {mortonEncode(x << s, y << s, z << s), depth};
}

TEST(LatticeTest, MortonCodesRoundTripAndInterleaveBits) {
  std::mt19937 random(3);
  std::uniform_int_distribution<uint32_t> coordinate(0, (1u << 21) - 1);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t x = coordinate(random), y = coordinate(random), z = coordinate(random);
    const uint64_t code = mortonEncode(x, y, z);
    ASSERT_EQ(code, naiveEncode(x, y, z));
    ASSERT_EQ(mortonDecode(code), (std::array<uint32_t, 3>{x, y, z}));
    // Three times 21 bits fill bits 0 to 62, so the top bit stays clear.
    ASSERT_EQ(code >> 63, 0u);
  }
  // The far corner of the cube sets bit 20 of each axis, which lands on code bits 60, 61 and 62.
  EXPECT_EQ(mortonEncode(1u << 20, 1u << 20, 1u << 20), uint64_t{7} << 60);
}

TEST(LatticeTest, ChildrenParentsAndCornersFollowTheCode) {
  const NodeKey key = cell(5, 2, 7, 3);
  const KeyList<8> children = childKeys(key);
  ASSERT_EQ(children.size(), 8u);
  for (uint32_t c = 0; c < 8; ++c) {
    EXPECT_EQ(children[c].depth, 4);
    // A child doubles the parent's indices and adds one bit per axis: x from bit 0 of c, y from
    // bit 1, z from bit 2. Child 5 of (5, 2, 7) is (11, 4, 15).
    EXPECT_EQ(indices(children[c]),
              (std::array<uint32_t, 3>{10 + (c & 1), 4 + ((c >> 1) & 1), 14 + (c >> 2)}));
    // The new index bit at depth 4 is coordinate bit 16, so the child number sits at code bit 48,
    // which is 57 - 3 * 3 for a parent of depth 3.
    EXPECT_EQ(children[c].code, key.code | uint64_t{c} << (57 - 3 * 3));
    EXPECT_EQ(parentKey(children[c]), key);
  }
  // Depth 20 is the finest, so its cells have no children. The next line covers the other end,
  // where a cell of depth 1 has the root as its parent.
  EXPECT_EQ(childKeys(cell(0, 0, 0, 20)).size(), 0u);
  EXPECT_EQ(parentKey(cell(1, 1, 1, 1)), (NodeKey{0, 0}));

  const auto corners = cellCorners(key);
  // The width of a depth 3 cell in finest units, 2^(20 - 3).
  const uint32_t step = 1u << 17;
  for (uint32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(mortonDecode(corners[k]),
              (std::array<uint32_t, 3>{(5 + (k & 1)) * step, (2 + ((k >> 1) & 1)) * step,
                                       (7 + (k >> 2)) * step}));
  }
}

TEST(LatticeTest, PointsMapToCellsAndCornersWithClamping) {
  const Cube cube{1.0f, 2.0f, 3.0f, 4.0f};  // spans [-1, 3] x [0, 4] x [1, 5]
  // Interior point: cell floor, corner rounded.
  const Vector3f p(-1.0f + 4.0f * 0.3f, 0.0f + 4.0f * 0.55f, 1.0f + 4.0f * 0.99f);
  // Four cells span an axis at depth 2, so the fractions 0.3, 0.55 and 0.99 become 1.2, 2.2 and
  // 3.96. Flooring gives 1, 2, 3; rounding to corners gives 1, 2, 4.
  EXPECT_EQ(cellCoordinates(cube, p, 2, false), (std::array<uint32_t, 3>{1u << 18, 2u << 18, 3u << 18}));
  EXPECT_EQ(cellCoordinates(cube, p, 2, true), (std::array<uint32_t, 3>{1u << 18, 2u << 18, 4u << 18}));
  // The far face belongs to the last cell, its corner may be 2^d.
  const Vector3f far(3.0f, 4.0f, 5.0f);
  EXPECT_EQ(indices({cellKey(cube, far, 3), 3}), (std::array<uint32_t, 3>{7, 7, 7}));
  EXPECT_EQ(mortonDecode(cornerKey(cube, far, 3)), (std::array<uint32_t, 3>{1u << 20, 1u << 20, 1u << 20}));
  // Outside points and values that are not numbers clamp to the boundary.
  const Vector3f outside(-50.0f, 50.0f, std::nanf(""));
  // Below the cube gives the first cell, above it the last, and NaN the first.
  EXPECT_EQ(indices({cellKey(cube, outside, 20), 20}), (std::array<uint32_t, 3>{0, (1u << 20) - 1, 0}));

  // Cell points: centre and low corner.
  const NodeKey key = cell(1, 2, 3, 2);
  // Cells are 1 wide at depth 2, so cell (1, 2, 3) starts at (-1 + 1, 0 + 2, 1 + 3) = (0, 2, 4),
  // and its centre is half a unit further on each axis.
  EXPECT_TRUE(cellPoint(cube, key.code, 2, 0.5f).isApprox(Vector3f(0.5f, 2.5f, 4.5f)));
  EXPECT_TRUE(cellPoint(cube, key.code, 2, 0.0f).isApprox(Vector3f(0.0f, 2.0f, 4.0f)));
  EXPECT_TRUE(cornerPosition(cube, cornerKey(cube, far, 3)).isApprox(far));
  EXPECT_FLOAT_EQ(cellWidth(cube, 3), 0.5f);
}

TEST(LatticeTest, CellsAroundACornerAreClippedToTheCube) {
  // Corner coordinates run from 0 to 4 at depth 2. Each axis on which the corner lies at 0 or 4
  // halves the eight cells, so (0, 4, 2) keeps two.
  struct Case {
    std::array<uint32_t, 3> corner;  // at depth 2
    size_t count;
  };
  const std::vector<Case> cases = {
      {{2, 1, 3}, 8}, {{0, 1, 3}, 4}, {{4, 2, 2}, 4}, {{0, 4, 2}, 2}, {{0, 0, 4}, 1}, {{4, 4, 4}, 1},
  };
  for (const Case &c : cases) {
    const uint64_t corner = mortonEncode(c.corner[0] << 18, c.corner[1] << 18, c.corner[2] << 18);
    const KeyList<8> cells = cellsAroundCorner(corner, 2);
    EXPECT_EQ(cells.size(), c.count);
    for (const NodeKey &k : cells) {
      // Every cell has the corner among its own corners.
      const auto corners = cellCorners(k);
      EXPECT_NE(std::find(corners.begin(), corners.end(), corner), corners.end());
    }
  }
  // Order: bit a of j set takes the high side of axis a.
  const KeyList<8> cells = cellsAroundCorner(mortonEncode(2u << 18, 1u << 18, 3u << 18), 2);
  // The low side of corner (2, 1, 3) is one less on each axis. Cell 1 then takes the high side in
  // x, cell 2 in y, and cell 7 in all three.
  EXPECT_EQ(indices(cells[0]), (std::array<uint32_t, 3>{1, 0, 2}));
  EXPECT_EQ(indices(cells[1]), (std::array<uint32_t, 3>{2, 0, 2}));
  EXPECT_EQ(indices(cells[2]), (std::array<uint32_t, 3>{1, 1, 2}));
  EXPECT_EQ(indices(cells[7]), (std::array<uint32_t, 3>{2, 1, 3}));
  // The whole cube at depth 0.
  EXPECT_EQ(cellsAroundCorner(mortonEncode(1u << 20, 0, 1u << 20), 0).size(), 1u);
}

TEST(LatticeTest, NeighbourCellsComeInOffsetOrderInsideTheCube) {
  const KeyList<26> inner = neighbourCells(cell(1, 1, 1, 2));
  ASSERT_EQ(inner.size(), 26u);
  EXPECT_EQ(indices(inner[0]), (std::array<uint32_t, 3>{0, 0, 0}));
  EXPECT_EQ(indices(inner[1]), (std::array<uint32_t, 3>{1, 0, 0}));
  EXPECT_EQ(indices(inner[3]), (std::array<uint32_t, 3>{0, 1, 0}));
  EXPECT_EQ(indices(inner[12]), (std::array<uint32_t, 3>{0, 1, 1}));
  // Offsets run from -1 to 1 with x fastest, and the cell itself is skipped. It would have been
  // entry 13, so that place goes to the next one, (2, 1, 1).
  EXPECT_EQ(indices(inner[13]), (std::array<uint32_t, 3>{2, 1, 1}));
  EXPECT_EQ(indices(inner[25]), (std::array<uint32_t, 3>{2, 2, 2}));
  for (const NodeKey &k : inner) EXPECT_EQ(k.depth, 2);

  // The count is the product of the choices per axis, less the cell itself: 2 * 2 * 2 - 1 = 7
  // here, and 2 * 3 * 2 - 1 = 11 for (3, 1, 0).
  EXPECT_EQ(neighbourCells(cell(0, 0, 0, 2)).size(), 7u);
  EXPECT_EQ(neighbourCells(cell(3, 1, 0, 2)).size(), 11u);
  EXPECT_EQ(neighbourCells(cell(0, 0, 0, 0)).size(), 0u);
  const KeyList<26> deepest = neighbourCells(cell((1u << 20) - 1, 5, 5, 20));
  EXPECT_EQ(deepest.size(), 17u);
}

}  // namespace
