/*
 * Exercises octree refinement, the integer keys of corners and edges, and neighbour lookup,
 * without extracting a surface. A recording traverser supplies field values and split decisions;
 * refine() drives it, and the tests then inspect either its log of calls or the resulting tree.
 * The expected results come from plain lattice arithmetic, so the tree is checked against geometry
 * and not against itself. Cells are numbered with x in bit 0, y in bit 1 and z in bit 2, and the
 * loops over children, corners and blocks rely on that order. Refinement has to run before the
 * neighbour tests walk the nodes.
 */
#include "reconstruction/isosurface/oct_tree.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "iso_surface_fields.hpp"
#include "reconstruction/isosurface/cube_numbering.hpp"
#include "support/test_support.hpp"

namespace iso_surface_octree_test {

namespace {

using namespace reconstruction::isoSurfaceOctree;
using iso_test::Context;
using iso_test::FieldTraverser;
using iso_test::NodeBox;

// Ignores the box and its values, giving either a lone root or a complete tree down to the
// context's maxDepth.
FieldTraverser::Split always(bool split) {
  return [split](const NodeBox &, const std::array<float, 8> &) { return split; };
}

// The default cube spans -1 to 1 on each axis, so its lattice points are exact in float and can be
// compared with ==.
Context makeContext(int maxDepth, Vec3 center = {0, 0, 0}, float width = 2.0f) {
  Context context;
  context.center = center;
  context.width = width;
  context.maxDepth = maxDepth;
  return context;
}

int countLeaves(OctNode &root) {
  int leaves = 0;
  // The cell index is needed only to start the walk at the root; the callback ignores it and
  // counts.
  forEachLeaf(root, CellIndex{}, [&](OctNode &, const CellIndex &) { ++leaves; });
  return leaves;
}

// A complete tree of depth D has (2^D + 1)^3 lattice points and 8^D leaves, and visitNode is asked
// about the (8^D - 1) / 7 cells above the last level. For D = 2 that is 125 points, 64 leaves and
// 1 + 8 = 9 visits. Cells at maxDepth are not offered for splitting, so depth 0 expects no visit
// even though the answer would be yes.
TEST(IsoSurfaceOctreeRefinement, CallCounts) {
  struct Row {
    int maxDepth;
    bool split;
    size_t findVertex, visitNode;
    int leaves;
  };
  const Row rows[] = {
      {3, false, 8, 1, 1},
      {0, true, 8, 0, 1},
      {1, true, 27, 1, 8},
      {2, true, 125, 9, 64},
      {4, true, 17 * 17 * 17, 1 + 8 + 64 + 512, 4096},
  };
  for (const Row &row : rows) {
    FieldTraverser traverser(
        makeContext(row.maxDepth), [](const Vec3 &) { return 1.0f; }, always(row.split));
    OctTree tree(row.maxDepth);
    tree.refine(traverser);
    EXPECT_EQ(traverser.positions.size(), row.findVertex) << row.maxDepth;
    // The tree's own store of corner values must agree with the number of questions asked, so a
    // value shared by several cells is held once.
    EXPECT_EQ(tree.cornerValueCount(), row.findVertex);
    EXPECT_EQ(traverser.boxes.size(), row.visitNode) << row.maxDepth;
    EXPECT_EQ(countLeaves(tree.root()), row.leaves);
    for (const NodeBox &box : traverser.boxes) EXPECT_LT(box.depth, row.maxDepth);
    // Every lattice point is asked for exactly once.
    std::set<std::array<float, 3>> distinct(traverser.positions.begin(), traverser.positions.end());
    EXPECT_EQ(distinct.size(), traverser.positions.size());
  }
}

TEST(IsoSurfaceOctreeRefinement, RootCornersAndBoxes) {
  FieldTraverser traverser(
      makeContext(3), [](const Vec3 &) { return 1.0f; },
      [](const NodeBox &box, const std::array<float, 8> &) { return box.depth == 0; });
  OctTree tree(3);
  tree.refine(traverser);
  ASSERT_GE(traverser.positions.size(), 8u);
  // The first eight questions must be the root's corners in corner order: bit 0 of c picks the x
  // side, bit 1 the y side and bit 2 the z side. Corner 5 is therefore (1, -1, 1).
  for (int c = 0; c < 8; ++c) {
    const Vec3 expected = {(c & 1) ? 1.0f : -1.0f, (c & 2) ? 1.0f : -1.0f, (c & 4) ? 1.0f : -1.0f};
    EXPECT_EQ(traverser.positions[c], expected) << c;
  }
  // The root is visited and splits, then its eight children are visited and refuse, which makes 1
  // + 8. The last entry is child 7.
  ASSERT_EQ(traverser.boxes.size(), 9u);
  const NodeBox &root = traverser.boxes[0];
  EXPECT_EQ(root.minCorner, (Vec3{-1, -1, -1}));
  EXPECT_EQ(root.size, 2.0f);
  EXPECT_EQ(root.depth, 0);
  const NodeBox &child7 = traverser.boxes[8];
  EXPECT_EQ(child7.depth, 1);
  EXPECT_EQ(std::make_tuple(child7.x, child7.y, child7.z), std::make_tuple(1, 1, 1));
  EXPECT_EQ(child7.minCorner, (Vec3{0, 0, 0}));
  EXPECT_EQ(child7.size, 1.0f);
  // The corner values handed to visitNode are those of the cell's corners.
  std::array<float, 8> seen{};
  // The weights 1, 10 and 100 give the eight corners different values, so a swapped axis or corner
  // order shows up. Corner 0 at (8, 18, 28) yields 2988 and corner 7 at (12, 22, 32) yields 3432.
  FieldTraverser probe(
      makeContext(1, {10, 20, 30}, 4.0f),
      [](const Vec3 &p) { return p[0] + 10 * p[1] + 100 * p[2]; },
      [&](const NodeBox &box, const std::array<float, 8> &values) {
        EXPECT_EQ(box.minCorner, (Vec3{8, 18, 28}));
        EXPECT_EQ(box.size, 4.0f);
        // Copied out of the callback so that the values can be compared once refinement has
        // finished.
        seen = values;
        return false;
      });
  OctTree small(1);
  small.refine(probe);
  for (int c = 0; c < 8; ++c) {
    const float x = (c & 1) ? 12 : 8, y = (c & 2) ? 22 : 18, z = (c & 4) ? 32 : 28;
    EXPECT_EQ(seen[c], x + 10 * y + 100 * z);
  }
}

TEST(IsoSurfaceOctreeRefinement, DepthOutsideTheKeyRangeIsRefused) {
  // Depth 13 is the deepest tree accepted; 14 is the first one refused, and a negative depth is
  // refused as well.
  EXPECT_NO_THROW(OctTree(13));
  for (int depth : {14, 20, -1}) {
    EXPECT_THAT(quorvex_test::errorOf([&] { OctTree tree(depth); }),
                testing::StartsWith("Quorvex error: x:"))
        << depth;
  }
  // Through the build: nothing is asked of the traverser and the surface stays.
  FieldTraverser traverser(
      makeContext(14), [](const Vec3 &) { return 1.0f; }, always(true));
  Surface surface;
  // The surface starts with contents, so clearing it before the depth check would be noticed
  // below.
  surface.vertices.push_back({1, 2, 3});
  surface.triangles.push_back({0, 0, 0});
  EXPECT_THAT(quorvex_test::errorOf([&] { Octree<float>::build(traverser, surface); }),
              testing::StartsWith("Quorvex error: x:"));
  EXPECT_TRUE(traverser.positions.empty());
  EXPECT_EQ(surface.vertices.size(), 1u);
  EXPECT_EQ(surface.triangles.size(), 1u);
}

// Keys identify lattice points and edge pieces: equal exactly when the
// geometry is equal, over every cell of every depth.
TEST(IsoSurfaceOctreeKeys, CornerAndEdgeKeysMatchTheGeometry) {
  for (int maxDepth : {0, 2, 3}) {
    OctTree tree(maxDepth);
    std::map<int64_t, std::array<int, 3>> corners;
    std::map<int64_t, std::array<int, 5>> edges;
    for (int d = 0; d <= maxDepth; ++d) {
      // Scale converts a cell's units at depth d to the finest lattice. With maxDepth 3 and d = 1
      // it is 4, so the upper x corner of cell 1 lies at (1 + 1) * 4 = 8.
      const int n = 1 << d, scale = 1 << (maxDepth - d);
      for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
          for (int z = 0; z < n; ++z) {
            const CellIndex cell{d, x, y, z};
            for (int c = 0; c < 8; ++c) {
              const std::array<int, 3> point = {(x + (c & 1)) * scale, (y + ((c >> 1) & 1)) * scale,
                                                (z + ((c >> 2) & 1)) * scale};
              // emplace leaves an existing entry alone, so the comparison below is against the
              // point first stored under this key. Two different points sharing a key would fail
              // there.
              auto inserted = corners.emplace(tree.cornerKey(cell, c), point);
              EXPECT_EQ(inserted.first->second, point);
            }
            for (int e = 0; e < 12; ++e) {
              const int o = edgeAxis(e);
              const int low = edgeCorner(e, 0);
              const std::array<int, 3> p = {(x + (low & 1)) * scale, (y + ((low >> 1) & 1)) * scale,
                                            (z + ((low >> 2) & 1)) * scale};
              // Line (axis, two fixed coordinates) and interval (start, length).
              const std::array<int, 5> piece = {o, p[otherAxis1(o)], p[otherAxis2(o)], p[o], scale};
              auto inserted = edges.emplace(tree.edgeKey(cell, e), piece);
              EXPECT_EQ(inserted.first->second, piece);
            }
          }
    }
    const int points = (1 << maxDepth) + 1;
    // This is the other direction: a lattice point with two keys would make the map larger than
    // the lattice. For maxDepth 3 the count is 9^3 = 729.
    EXPECT_EQ(corners.size(), static_cast<size_t>(points * points * points));
    std::set<std::array<int, 5>> pieces;
    // Dropping the keys and keeping the distinct pieces shows whether one piece was stored under
    // two keys, since the set would then be smaller than the map.
    for (const auto &entry : edges) pieces.insert(entry.second);
    EXPECT_EQ(pieces.size(), edges.size());
  }
  // At the deepest supported tree the far corner still has a key of its own.
  OctTree deep(13);
  // The last cell index on an axis at depth 13, 8191; its upper corner is lattice coordinate 8192,
  // the largest the keys must hold.
  const int last = (1 << 13) - 1;
  const CellIndex far{13, last, last, last};
  std::set<int64_t> keys;
  for (int c = 0; c < 8; ++c) keys.insert(deep.cornerKey(far, c));
  keys.insert(deep.cornerKey(CellIndex{}, 0));
  keys.insert(deep.cornerKey(CellIndex{}, 7));
  EXPECT_EQ(keys.size(), 9u);  // root corner 7 is the far cell's corner 7
  EXPECT_EQ(deep.cornerKey(CellIndex{}, 7), deep.cornerKey(far, 7));
  // A key that ran into the sign bit would come out negative.
  EXPECT_GT(deep.edgeKey(far, 11), 0);
}

TEST(IsoSurfaceOctreeNeighbours, OnlyRootChildZeroSplit) {
  FieldTraverser traverser(
      makeContext(3), [](const Vec3 &) { return 1.0f; },
      [](const NodeBox &box, const std::array<float, 8> &) {
        return box.depth == 0 || (box.depth == 1 && box.x + box.y + box.z == 0);
      });
  OctTree tree(3);
  tree.refine(traverser);
  OctNode &root = tree.root();
  ASSERT_FALSE(root.children[0].isLeaf());
  // This node is cell (1, 1, 1) at depth 2. It touches the centre of the root cube, so its upper
  // neighbours belong to root children that were not split.
  OctNode *node = &root.children[0].children[7];
  // Moving up on both y and z lands in root child 6, a leaf. The result is null and not that
  // coarser leaf, since lookups return nodes of the same depth only.
  EXPECT_EQ(edgeNeighbour(node, 0, 1, 1), nullptr);
  EXPECT_EQ(faceNeighbour(node, 1, 1), nullptr);
  EXPECT_EQ(faceNeighbour(node, 0, 0), &root.children[0].children[6]);
  EXPECT_EQ(faceNeighbour(&root.children[0], 0, 1), &root.children[1]);
  // A step out of the root cube also gives null, so the caller cannot tell the border from a
  // coarser neighbour by the result alone.
  EXPECT_EQ(faceNeighbour(&root.children[0], 0, 0), nullptr);
  EXPECT_EQ(faceNeighbour(&root, 2, 1), nullptr);
  EXPECT_EQ(edgeNeighbour(&root.children[0], 2, 1, 1), &root.children[3]);
  EXPECT_EQ(edgeNeighbour(&root, 0, 0, 0), nullptr);
  // The neighbourhood of child 0's child 7: same-depth nodes only where they exist.
  const OctTree::Block &block = tree.neighbourhood(node, CellIndex{2, 1, 1, 1});
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        OctNode *expected = nullptr;
        // The block is centred on the node, so offset i stands for cell x = 1 + i - 1 = i, and
        // likewise for y and z. Offsets 0 and 1 are siblings under child 0, while 2 falls into an
        // unsplit root child. The node itself is entry 1 + 3 + 9 = 13.
        if (i < 2 && j < 2 && k < 2) expected = &root.children[0].children[i + 2 * j + 4 * k];
        EXPECT_EQ(block[i + 3 * j + 9 * k], expected) << i << j << k;
      }
}

// On a complete tree every lookup has an answer known from the cell offsets.
TEST(IsoSurfaceOctreeNeighbours, CompleteTreeAgreesWithCellOffsets) {
  FieldTraverser traverser(
      makeContext(3), [](const Vec3 &) { return 1.0f; }, always(true));
  OctTree tree(3);
  tree.refine(traverser);
  std::map<std::tuple<int, int, int, int>, OctNode *> byCell;
  std::map<const OctNode *, CellIndex> cellOf;
  struct Walk {
    static void run(OctNode &node, const CellIndex &cell,
                    std::map<std::tuple<int, int, int, int>, OctNode *> &byCell,
                    std::map<const OctNode *, CellIndex> &cellOf) {
      // Both directions are filled in one walk: cell to node supplies the expected answer, and
      // node to cell tells where a node sits.
      byCell[std::make_tuple(cell.depth, cell.x, cell.y, cell.z)] = &node;
      cellOf[&node] = cell;
      if (!node.isLeaf())
        for (int c = 0; c < 8; ++c) run(node.children[c], cell.child(c), byCell, cellOf);
    }
  };
  Walk::run(tree.root(), CellIndex{}, byCell, cellOf);
  // Cells outside the root have no entry and yield null, the same answer the lookups must give at
  // the border.
  auto at = [&](int d, int x, int y, int z) -> OctNode * {
    auto it = byCell.find(std::make_tuple(d, x, y, z));
    return it == byCell.end() ? nullptr : it->second;
  };
  for (const auto &entry : cellOf) {
    // The map holds pointers to const nodes, whereas the lookups are called with mutable ones. The
    // nodes themselves are not changed here.
    OctNode *node = const_cast<OctNode *>(entry.first);
    const CellIndex cell = entry.second;
    for (int f = 0; f < 6; ++f) {
      const CellIndex n = cell.moved(faceAxis(f), faceSide(f) ? 1 : -1);
      EXPECT_EQ(faceNeighbour(node, faceAxis(f), faceSide(f)), at(n.depth, n.x, n.y, n.z));
    }
    for (int e = 0; e < 12; ++e) {
      const int o = edgeAxis(e);
      // An edge neighbour differs on the two axes across the edge and keeps its coordinate along
      // it, so it is reached by two single steps.
      const CellIndex n =
          cell.moved(otherAxis1(o), edgeI(e) ? 1 : -1).moved(otherAxis2(o), edgeJ(e) ? 1 : -1);
      EXPECT_EQ(edgeNeighbour(node, o, edgeI(e), edgeJ(e)), at(n.depth, n.x, n.y, n.z));
    }
    const OctTree::Block &block = tree.neighbourhood(node, cell);
    // All 27 entries are compared, including the centre, which must be the node itself, and those
    // beyond the border, which must be null.
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(block[i + 3 * j + 9 * k],
                    at(cell.depth, cell.x + i - 1, cell.y + j - 1, cell.z + k - 1));
  }
}

}  // namespace

}  // namespace iso_surface_octree_test
