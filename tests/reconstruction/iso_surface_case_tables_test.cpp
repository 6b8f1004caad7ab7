/*
 * Checks the lookup tables that turn the inside and outside corners of a cube into loops of cut
 * edges, and the case indices that select them. The first tests fix the numbering of corners,
 * edges and faces, then the segments on one face, and then the loops joined from them. The
 * case-index tests refine small trees from a field and call computeCaseIndices afterwards, because
 * it works on the corner values gathered by refine. A case index holds eight corner bits below six
 * face-centre bits.
 */
#include "reconstruction/isosurface/case_tables.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "iso_surface_fields.hpp"
#include "reconstruction/isosurface/cube_numbering.hpp"
#include "reconstruction/isosurface/oct_tree.hpp"

namespace {

using namespace reconstruction::isoSurfaceOctree;
using iso_test::Context;
using iso_test::FieldTraverser;
using iso_test::NodeBox;

// Only the first count entries of the fixed storage are meaningful. The order of the segments and
// of their two ends is kept, so the comparisons below also check direction.
std::vector<std::pair<int, int>> pairs(const SegmentList &list) {
  std::vector<std::pair<int, int>> out;
  for (int k = 0; k < list.count; ++k)
    out.emplace_back(list.segments[k].first, list.segments[k].second);
  return out;
}

TEST(IsoSurfaceCaseTables, FaceSquaresFollowTheCubeNumbering) {
  // Bit 0 of a corner number is x, bit 1 is y and bit 2 is z. Faces 0 and 1 are low and high x, 2
  // and 3 are y, 4 and 5 are z; face 3, for example, holds the corners with bit 1 set: 6, 7, 2, 3.
  const int corners[6][4] = {{0, 2, 4, 6}, {1, 3, 5, 7}, {4, 5, 0, 1},
                             {6, 7, 2, 3}, {0, 1, 2, 3}, {4, 5, 6, 7}};
  // Going round a face, square edge 0 joins its corners 0 and 1, edge 1 joins 1 and 3, edge 2
  // joins 3 and 2, and edge 3 joins 2 and 0. On face 4 this gives cube edges 0, 5, 1, 4.
  const int edges[6][4] = {{4, 10, 6, 8},  {5, 11, 7, 9}, {2, 9, 0, 8},
                           {3, 11, 1, 10}, {0, 5, 1, 4},  {2, 7, 3, 6}};
  for (int f = 0; f < 6; ++f) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(faceSquareCorner(f, k), corners[f][k]) << f << " " << k;
      EXPECT_EQ(faceSquareEdge(f, k), edges[f][k]) << f << " " << k;
    }
  }
  // Edge corners and the two faces of an edge.
  const int ends[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                           {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
  for (int e = 0; e < 12; ++e) {
    EXPECT_EQ(edgeCorner(e, 0), ends[e][0]);
    EXPECT_EQ(edgeCorner(e, 1), ends[e][1]);
    for (int end = 0; end < 2; ++end) {
      // Both ends of an edge must lie on both of its faces, so the corner's bit along the face's
      // axis has to equal the face's side. Edge 0 joins corners 0 and 1, whose y and z bits are
      // both 0.
      const int c = edgeCorner(e, end);
      for (int face : {edgeFirstFace(e), edgeSecondFace(e)})
        EXPECT_EQ((c >> faceAxis(face)) & 1, faceSide(face)) << e;
    }
  }
}

TEST(IsoSurfaceCaseTables, SquareAndFaceSegments) {
  const CaseTables &tables = caseTables();
  // The index has one bit per inside corner of the square. Swapping inside and outside reverses
  // the segment: entry 1 runs from edge 3 to edge 0, and entry 14 from 0 to 3.
  const std::vector<std::vector<std::pair<int, int>>> expected = {
      {},       {{3, 0}}, {{0, 1}},         {{3, 1}}, {{2, 3}}, {{2, 0}}, {{0, 1}, {2, 3}},
      {{2, 1}}, {{1, 2}}, {{1, 0}, {3, 2}}, {{0, 2}}, {{3, 2}}, {{1, 3}}, {{1, 0}},
      {{0, 3}}, {}};
  for (int q = 0; q < 16; ++q) {
    EXPECT_EQ(pairs(tables.squareSegments[q]), expected[q]) << q;
    // In 6 and 9 two diagonal corners are inside, so the corners alone do not say whether these
    // are connected. For the other patterns both halves of the face table must agree.
    if (q != 6 && q != 9) {
      EXPECT_EQ(pairs(tables.faceSegments[q]), expected[q]) << q;
      EXPECT_EQ(pairs(tables.faceSegments[q + 16]), expected[q]) << q;
    }
  }
  using P = std::vector<std::pair<int, int>>;
  // In the lower half the inside corners are cut off separately: for 6, edges 0 and 1 enclose
  // corner 1, and edges 2 and 3 enclose corner 2. Adding 16 joins them, and the segments then
  // enclose the outside corners 0 and 3.
  EXPECT_EQ(pairs(tables.faceSegments[6]), (P{{0, 1}, {2, 3}}));
  EXPECT_EQ(pairs(tables.faceSegments[22]), (P{{0, 3}, {2, 1}}));
  EXPECT_EQ(pairs(tables.faceSegments[9]), (P{{1, 2}, {3, 0}}));
  EXPECT_EQ(pairs(tables.faceSegments[25]), (P{{1, 0}, {3, 2}}));
}

TEST(IsoSurfaceCaseTables, LoopSetsCoverEveryCaseAndRootEdgeOnce) {
  const CaseTables &tables = caseTables();
  ASSERT_EQ(tables.caseLoopSets.size(), 656u);
  ASSERT_EQ(tables.caseLoopIndex.size(), static_cast<size_t>(CASE_COUNT));
  std::map<int, int> casesByAmbiguity;
  for (int corners = 0; corners < 256; ++corners) {
    // Collects the distinct loop sets that the 64 face-centre combinations give for one corner
    // pattern.
    std::set<int> sets;
    for (int faces = 0; faces < 64; ++faces) {
      const int index = tables.caseLoopIndex[faces * 256 + corners];
      ASSERT_GE(index, 0);
      ASSERT_LT(index, 656);
      sets.insert(index);
      // A multiset, so that an edge used by two loops, or twice by one, is counted as 2 and fails
      // the check below.
      std::multiset<int> edges;
      for (const Loop &loop : tables.caseLoopSets[index]) {
        EXPECT_GE(loop.size(), 3u);
        edges.insert(loop.begin(), loop.end());
      }
      for (int e = 0; e < 12; ++e)
        EXPECT_EQ(edges.count(e), edgeHasRoot(corners, e) ? 1u : 0u) << corners << " " << e;
    }
    // Finds the exponent of the smallest power of two that is not below the number of sets; the
    // assertion then demands equality. Five sets would give 3, and 8 is not 5.
    int ambiguous = 0;
    while ((1 << ambiguous) < static_cast<int>(sets.size())) ++ambiguous;
    ASSERT_EQ(1u << ambiguous, sets.size());
    ++casesByAmbiguity[ambiguous];
  }
  // An exponent of n stands for n faces whose centre matters. The totals fit the table size: 136 +
  // 72 * 2 + 30 * 4 + 16 * 8 + 2 * 64 = 656.
  EXPECT_EQ(casesByAmbiguity, (std::map<int, int>{{0, 136}, {1, 72}, {2, 30}, {3, 16}, {6, 2}}));
}

TEST(IsoSurfaceCaseTables, WorkedCases) {
  struct Case {
    int caseIndex;
    LoopSet loops;
  };
  // Bits 8 to 13, one for the centre of each of the six faces.
  const int allCentres = 0x3F00;
  // Case 1 ignores the centre bits because none of its faces is ambiguous. Case 105 has corners 0,
  // 3, 5 and 6 inside and cuts each off with a triangle; 16233 is 105 with every centre inside, so
  // the triangles surround the outside corners 1, 2, 4 and 7 instead.
  const Case cases[] = {
      {1, {{4, 8, 0}}},
      {1 | allCentres, {{4, 8, 0}}},
      {1 | (5 << 8), {{4, 8, 0}}},
      {3, {{4, 8, 9, 5}}},
      {129, {{4, 8, 0}, {7, 3, 11}}},
      {105, {{6, 10, 3}, {0, 4, 8}, {1, 5, 11}, {7, 9, 2}}},
      {16233, {{4, 10, 1}, {3, 7, 11}, {0, 5, 9}, {2, 6, 8}}},
      {60, {{10, 4, 5, 11}, {6, 7, 9, 8}}},
      {60 | allCentres, {{8, 4, 5, 9}, {6, 7, 11, 10}}},
      {0, {}},
      {0x3FFF, {}},
  };
  const CaseTables &tables = caseTables();
  for (const Case &c : cases) EXPECT_EQ(tables.loops(c.caseIndex), c.loops) << c.caseIndex;
}

// Corner values per lattice point of a small tree, by world position.
TEST(IsoSurfaceCaseIndex, CornerAndFaceBitsAtTheIsoValue) {
  struct Row {
    std::array<float, 8> values;
    int expected;
  };
  // In the fourth row corners 0 and 3 give 1 + 8 = 9. Lowering corner 0 to -1.5 makes the sum on
  // face 4 equal -0.5, which sets bit 8 + 4 = 12. In the last row corner 7 is outside, but the
  // sums are still negative on all six faces.
  const Row rows[] = {
      {{1, 1, 1, 1, 1, 1, 1, 1}, 0},
      {{-1, -1, -1, -1, -1, -1, -1, -1}, 0x3FFF},
      // A value exactly at the iso value is outside.
      {{0, 1, 1, 1, 1, 1, 1, 1}, 0},
      // Face 4 (z low) holds corners 0..3 summing to 0: its centre bit stays clear.
      {{-1, 1, 1, -1, 1, 1, 1, 1}, 9},
      {{-1.5f, 1, 1, -1, 1, 1, 1, 1}, 9 | (1 << 12)},
      {{-1, -1, -1, -1, -1, -1, -1, 0}, 0x3F7F},
  };
  for (const Row &row : rows) {
    Context context;
    context.width = 1.0f;
    context.center = {0.5f, 0.5f, 0.5f};
    FieldTraverser traverser(
        context,
        [&](const Vec3 &p) {
          // Builds the corner number from the position; the cube spans 0 to 1, so comparing with
          // 0.5 separates its two sides on each axis.
          const int c = (p[0] > 0.5f) + 2 * (p[1] > 0.5f) + 4 * (p[2] > 0.5f);
          return row.values[c];
        },
        [](const NodeBox &, const std::array<float, 8> &) { return false; });
    OctTree tree(0);
    tree.refine(traverser);
    computeCaseIndices(tree, 0.0f);
    EXPECT_EQ(tree.root().caseIndex, row.expected);
  }
}

TEST(IsoSurfaceCaseIndex, InteriorNodesCollectCornerBitsFromTheirLeaves) {
  // Unit-cube field below zero only near the root corners 0 and 7.
  Context context;
  context.width = 1.0f;
  context.center = {0.5f, 0.5f, 0.5f};
  context.maxDepth = 3;
  FieldTraverser traverser(
      context,
      [](const Vec3 &p) {
        // The finest cells are 1/8 wide, so the lattice point closest to corner 0 already has a
        // sum of 0.125 and is outside. The same holds at the opposite end, which leaves exactly
        // two lattice points inside.
        const float s = p[0] + p[1] + p[2];
        return (s < 0.1f || s > 2.9f) ? -1.0f : 1.0f;
      },
      // Split along the diagonal from corner 0 to 7 only.
      [](const NodeBox &box, const std::array<float, 8> &) {
        return box.x == box.y && box.y == box.z;
      });
  OctTree tree(3);
  tree.refine(traverser);
  computeCaseIndices(tree, 0.0f);
  OctNode &root = tree.root();
  EXPECT_EQ(root.caseIndex, 0x81);
  EXPECT_EQ(root.children[0].caseIndex, 0x01);
  EXPECT_EQ(root.children[7].caseIndex, 0x80);
  EXPECT_EQ(root.children[0].children[0].children[0].caseIndex, 0x01);
  EXPECT_EQ(root.children[7].children[7].children[7].caseIndex, 0x80);
  // Child 1 lies off the diagonal and is not split; the smallest coordinate sum among its corners
  // is 0.5, so none of them is inside.
  EXPECT_EQ(root.children[1].caseIndex, 0);
}

TEST(IsoSurfaceCaseIndex, MissingCornerValueWarnsAndCountsAsOutside) {
  Context context;
  FieldTraverser traverser(
      context, [](const Vec3 &) { return -1.0f; },
      [](const NodeBox &, const std::array<float, 8> &) { return false; });
  OctTree tree(2);
  tree.refine(traverser);
  // Children made by hand have no corner values of their own.
  tree.root().initChildren();
  testing::internal::CaptureStderr();
  computeCaseIndices(tree, 0.0f);
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the fixed parts of the warning are checked, as the text between them depends on the
  // corner that was looked up.
  EXPECT_NE(err.find("IsoSurfaceOctree WARNING: Could not find value "), std::string::npos);
  EXPECT_NE(err.find(" in corner value table!\n"), std::string::npos);
  // Child c shares only corner c with the root (inside); its other corners count as 1.
  for (int c = 0; c < 8; ++c) EXPECT_EQ(tree.root().children[c].caseIndex, 1 << c);
  // The root takes one corner bit from each child. It is 0xFF and not 0x3FFF, even though all its
  // corners are inside, so a node with children gets no face-centre bits.
  EXPECT_EQ(tree.root().caseIndex, 0xFF);
}

}  // namespace
