// The iso-surface case tables and a leaf's case index.
//
// A case index holds, in bit c (0..7), whether corner c is inside (value below
// the iso value) and, in bit 8 + f, whether the centre of face f is inside;
// face bits resolve ambiguous faces. The tables map every case index to closed,
// oriented loops of cube edges. They are generated from a rule once per
// process and shared read-only by all builds.
#pragma once

#include <array>
#include <vector>

namespace reconstruction {
namespace isoSurfaceOctree {

class OctTree;

constexpr int ALL_INSIDE_CASE = 0x3FFF;
constexpr int CASE_COUNT = 1 << 14;

// One face seen as a unit square: corner k = u + 2v; edge 0 runs from corner 0
// to 1, edge 1 from 1 to 3, edge 2 from 3 to 2, edge 3 from 2 to 0.
struct Segment {
  int first = 0, second = 0;
  bool operator==(const Segment &o) const { return first == o.first && second == o.second; }
};
struct SegmentList {
  int count = 0;
  std::array<Segment, 2> segments{};
};

using Loop = std::vector<int>;  // cube edge indices
using LoopSet = std::vector<Loop>;

struct CaseTables {
  // By square case (bit k: square corner k inside).
  std::array<SegmentList, 16> squareSegments;
  // By square case + 16 x face-centre bit.
  std::array<SegmentList, 32> faceSegments;
  // One loop set per resolution of the ambiguous faces of every corner case.
  std::vector<LoopSet> caseLoopSets;
  // Position in caseLoopSets of every case index.
  std::vector<int> caseLoopIndex;

  const LoopSet &loops(int caseIndex) const { return caseLoopSets[caseLoopIndex[caseIndex]]; }
};

// Built on first use, thread-safely.
const CaseTables &caseTables();

// Cube corner of square corner k and cube edge of square edge k on face f.
int faceSquareCorner(int face, int k);
int faceSquareEdge(int face, int k);

// Clears every node's case index, then sets those of the leaves from their
// corner values and collects the corner bits of interior nodes from their
// descendants. A corner missing from the value cache is reported and counts as 1.
void computeCaseIndices(OctTree &tree, float isoValue);

}  // namespace isoSurfaceOctree
}  // namespace reconstruction
