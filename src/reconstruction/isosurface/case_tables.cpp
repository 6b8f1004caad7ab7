/*
 * Generates the loops of cube edges that an iso-surface follows through a cell, and computes the
 * case index that selects them. One rule on a square gives directed segments for each pattern of
 * inside corners; these are mapped onto the six cube faces and chained into closed loops, once for
 * each way the ambiguous faces can be resolved. caseTables holds the finished result, while
 * computeCaseIndices classifies the leaves of a tree against the iso value and passes corner bits
 * up to interior nodes.
 */
#include "reconstruction/isosurface/case_tables.hpp"

#include <cstdio>

#include "reconstruction/isosurface/cube_numbering.hpp"
#include "reconstruction/isosurface/oct_tree.hpp"

namespace reconstruction {
namespace isoSurfaceOctree {
namespace {

// Square edge k runs from square corner SQUARE_EDGE_ENDS[k][0] to [k][1].
constexpr int SQUARE_EDGE_ENDS[4][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}};

// x faces see (y, z), y faces (x, 1 - z), z faces (x, y) as (u, v).
int squareCornerToCube(int face, int k) {
  // u and v do not depend on the side, so corner k of two opposite faces differs only along the
  // normal axis. Face 3 (high y) with k = 1 gives 1 + 2 + 4 = 7.
  const int s = faceSide(face), u = k & 1, v = k >> 1;
  switch (faceAxis(face)) {
    case 0:
      return s + 2 * u + 4 * v;
    case 1:
      return u + 2 * s + 4 * (1 - v);
    default:
      return u + 2 * v + 4 * s;
  }
}

// The corners must differ in exactly one bit, which names the axis. Corners 5 and 7 differ by 2,
// so the axis is 1 and both other positions are 1: edge 4 + 2 + 1 = 7.
int edgeJoining(int cornerA, int cornerB) {
  const int differ = cornerA ^ cornerB;
  const int o = differ == 1 ? 0 : differ == 2 ? 1 : 2;
  return makeEdge(o, (cornerA >> otherAxis1(o)) & 1, (cornerA >> otherAxis2(o)) & 1);
}

int squareCase(int face, int cornerBits) {
  int q = 0;
  for (int k = 0; k < 4; ++k) q |= ((cornerBits >> squareCornerToCube(face, k)) & 1) << k;
  return q;
}

// Walking round the square, each step into the inside starts a segment and each step out ends one;
// on a closed walk the two counts are equal. With q = 1 edge 3 enters and edge 0 leaves, giving
// {3, 0}. With q = 9 the result is {1, 0} and {3, 2}.
SegmentList makeSquareSegments(int q) {
  int firsts[2], seconds[2], nFirst = 0, nSecond = 0;
  for (int k = 0; k < 4; ++k) {
    const bool fromInside = (q >> SQUARE_EDGE_ENDS[k][0]) & 1;
    const bool toInside = (q >> SQUARE_EDGE_ENDS[k][1]) & 1;
    if (!fromInside && toInside) firsts[nFirst++] = k;
    if (fromInside && !toInside) seconds[nSecond++] = k;
  }
  SegmentList list;
  list.count = nFirst;
  for (int k = 0; k < nFirst; ++k) list.segments[k] = {firsts[k], seconds[k]};
  return list;
}

// Links segments of cube edges into loops; each edge lies on exactly two segments.
LoopSet chainLoops(std::vector<Segment> segments) {
  LoopSet loops;
  while (!segments.empty()) {
    const Segment start = segments.front();
    segments.front() = segments.back();
    segments.pop_back();
    Loop loop{start.first};
    int end = start.second;
    bool extended = true;
    while (extended) {
      extended = false;
      // The walk ends when no unused segment touches `end`, which by then is the starting edge
      // again, so that edge is not stored twice. Removal swaps in the last segment, so order is
      // not kept.
      for (size_t k = segments.size(); k-- > 0;) {
        const Segment s = segments[k];
        if (s.first != end && s.second != end) continue;
        loop.push_back(end);
        end = s.first == end ? s.second : s.first;
        segments[k] = segments.back();
        segments.pop_back();
        extended = true;
        break;
      }
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

CaseTables buildTables() {
  CaseTables tables;
  for (int q = 0; q < 16; ++q) tables.squareSegments[q] = makeSquareSegments(q);

  for (int q = 0; q < 16; ++q) {
    tables.faceSegments[q] = tables.faceSegments[q + 16] = tables.squareSegments[q];
    const SegmentList &list = tables.squareSegments[q];
    if (list.count != 2) continue;
    const Segment lg = list.segments[0], mo = list.segments[1];
    // The plain pairing cuts off the corner shared by l and g, which suits a
    // face centre on the other side; the centre on its side swaps the ends.
    const int *l = SQUARE_EDGE_ENDS[lg.first], *g = SQUARE_EDGE_ENDS[lg.second];
    // For q = 9 the segments {1, 0} and {3, 2} cut off corner 1, which is outside. That fits an
    // inside centre, so entry 25 keeps them and entry 9 gets {1, 2} and {3, 0}.
    const int shared = (l[0] == g[0] || l[0] == g[1]) ? l[0] : l[1];
    SegmentList joined;
    joined.count = 2;
    joined.segments = {Segment{lg.first, mo.second}, Segment{mo.first, lg.second}};
    if ((q >> shared) & 1) {
      tables.faceSegments[q + 16] = joined;
    } else {
      tables.faceSegments[q] = joined;
    }
  }

  tables.caseLoopIndex.assign(CASE_COUNT, -1);
  for (int corners = 0; corners < 256; ++corners) {
    int ambiguous[6], nAmbiguous = 0;
    for (int f = 0; f < 6; ++f) {
      if (tables.squareSegments[squareCase(f, corners)].count == 2) ambiguous[nAmbiguous++] = f;
    }
    // Each t is one choice of inside or outside for the ambiguous faces. Corners 0 and 3 inside
    // leave only face 4 ambiguous, hence two loop sets; the checkerboard of corners 0, 3, 5 and 6
    // has six such faces and 64 sets.
    for (int t = 0; t < (1 << nAmbiguous); ++t) {
      int centres = 0;
      for (int k = 0; k < nAmbiguous; ++k) centres |= ((t >> k) & 1) << ambiguous[k];
      std::vector<Segment> segments;
      for (int f = 0; f < 6; ++f) {
        const SegmentList &list =
            tables.faceSegments[squareCase(f, corners) + 16 * ((centres >> f) & 1)];
        for (int k = 0; k < list.count; ++k) {
          const int p = faceSquareEdge(f, list.segments[k].first);
          const int r = faceSquareEdge(f, list.segments[k].second);
          // The (u, v) frames turn the same way seen from the high end of the normal axis.
          // Reversing low faces makes all segments turn consistently as seen from outside the
          // cube.
          segments.push_back(faceSide(f) ? Segment{p, r} : Segment{r, p});
        }
      }
      const int position = static_cast<int>(tables.caseLoopSets.size());
      tables.caseLoopSets.push_back(chainLoops(std::move(segments)));
      int ambiguousMask = 0;
      for (int k = 0; k < nAmbiguous; ++k) ambiguousMask |= 1 << ambiguous[k];
      // Centre bits of unambiguous faces are ignored here, so every face pattern matches exactly
      // one t and no index keeps its -1.
      for (int faces = 0; faces < 64; ++faces) {
        if ((faces & ambiguousMask) == centres)
          tables.caseLoopIndex[faces * 256 + corners] = position;
      }
    }
  }
  return tables;
}

}  // namespace

int faceSquareCorner(int face, int k) { return squareCornerToCube(face, k); }

int faceSquareEdge(int face, int k) {
  return edgeJoining(squareCornerToCube(face, SQUARE_EDGE_ENDS[k][0]),
                     squareCornerToCube(face, SQUARE_EDGE_ENDS[k][1]));
}

const CaseTables &caseTables() {
  // A function-local static is initialised exactly once, also under concurrent builds.
  static const CaseTables tables = buildTables();
  return tables;
}

void computeCaseIndices(OctTree &tree, float isoValue) {
  struct Clear {
    static void run(OctNode &node) {
      node.caseIndex = 0;
      if (!node.isLeaf())
        for (int c = 0; c < 8; ++c) run(node.children[c]);
    }
  };
  // Interior nodes only have bits ORed into them below, so bits left from an earlier run must go
  // first.
  Clear::run(tree.root());

  forEachLeaf(tree.root(), CellIndex{}, [&](OctNode &leaf, const CellIndex &cell) {
    std::array<float, 8> values;
    if (const std::array<float, 8> *kept = tree.leafCornerValues(leaf)) {
      values = *kept;
    } else {
      for (int c = 0; c < 8; ++c) {
        const int64_t key = tree.cornerKey(cell, c);
        const float *value = tree.cornerValue(key);
        if (!value) {
          std::fprintf(
              stderr,
              "IsoSurfaceOctree WARNING: Could not find value %lld in corner value table!\n",
              static_cast<long long>(key));
        }
        values[c] = value ? *value : 1.0f;
      }
    }
    int caseIndex = 0;
    for (int c = 0; c < 8; ++c) {
      if (values[c] < isoValue) caseIndex |= 1 << c;
    }
    if (caseIndex == 0xFF) {
      caseIndex = ALL_INSIDE_CASE;
    } else if (caseIndex != 0) {
      for (int f = 0; f < 6; ++f) {
        float sum = 0.0f;
        // Compares the mean of the four corners with the iso value without dividing. Equal-sized
        // neighbours add the same values in the same order and so agree on the shared face.
        for (int k = 0; k < 4; ++k) sum += values[squareCornerToCube(f, k)];
        if (sum < 4.0f * isoValue) caseIndex |= 1 << (8 + f);
      }
    }
    leaf.caseIndex = caseIndex;

    // Corner n of a parent is corner n of its child n: hand the bit up that chain.
    const int n = leaf.childIndex();
    // A negative child index returns before leaf.parent is used. A leaf that is child 3 of a child
    // 3 sets bit 3 in both ancestors; interior nodes get no face bits.
    if (n < 0 || !((caseIndex >> n) & 1)) return;
    OctNode *node = leaf.parent;
    node->caseIndex |= 1 << n;
    while (node->parent && node->childIndex() == n) {
      node = node->parent;
      node->caseIndex |= 1 << n;
    }
  });
}

}  // namespace isoSurfaceOctree
}  // namespace reconstruction
