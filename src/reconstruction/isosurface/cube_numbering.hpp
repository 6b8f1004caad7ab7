// Numbering of a cube's corners, edges and faces, shared by the iso-surface
// octree, its case tables and the extraction.
//
// Corner and child c = x + 2y + 4z (0 is the low side of an axis). Edge
// e = 4o + 2j + i runs along axis o; i and j are its positions on the other two
// axes a1 < a2 (i on a1, j on a2). Face f = 2a + s has normal axis a and side s.
#pragma once

namespace reconstruction {
namespace isoSurfaceOctree {

constexpr int edgeAxis(int edge) { return edge >> 2; }
constexpr int edgeI(int edge) { return edge & 1; }
constexpr int edgeJ(int edge) { return (edge >> 1) & 1; }
// The lower and the higher of the two axes other than `axis`.
constexpr int otherAxis1(int axis) { return axis == 0 ? 1 : 0; }
constexpr int otherAxis2(int axis) { return axis == 2 ? 1 : 2; }

constexpr int makeEdge(int axis, int i, int j) { return 4 * axis + 2 * j + i; }

// Corner `end` (0 low, 1 high) of the edge; also the child holding that half of it.
constexpr int edgeCorner(int edge, int end) {
  const int o = edgeAxis(edge);
  return (edgeI(edge) << otherAxis1(o)) | (edgeJ(edge) << otherAxis2(o)) | (end << o);
}

// The two faces meeting at the edge, in order.
constexpr int edgeFirstFace(int edge) { return 2 * otherAxis1(edgeAxis(edge)) + edgeI(edge); }
constexpr int edgeSecondFace(int edge) { return 2 * otherAxis2(edgeAxis(edge)) + edgeJ(edge); }

// The same edge seen from the neighbour across a face of normal axis `axis`.
constexpr int edgeAcrossFace(int edge, int axis) {
  const int o = edgeAxis(edge);
  if (axis == otherAxis1(o)) return edge ^ 1;
  if (axis == otherAxis2(o)) return edge ^ 2;
  return edge;
}

// The same edge seen from the cell diagonally across it.
constexpr int edgeAcrossDiagonal(int edge) { return edge ^ 3; }

constexpr int faceAxis(int face) { return face >> 1; }
constexpr int faceSide(int face) { return face & 1; }

// True when the case index's bits of the edge's two corners differ.
constexpr bool edgeHasRoot(int caseIndex, int edge) {
  return ((caseIndex >> edgeCorner(edge, 0)) & 1) != ((caseIndex >> edgeCorner(edge, 1)) & 1);
}

}  // namespace isoSurfaceOctree
}  // namespace reconstruction
