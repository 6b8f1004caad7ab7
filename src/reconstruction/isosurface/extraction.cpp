/*
 * Turns a classified octree into vertices and polygons, and splits polygons into triangles of
 * small total area. Extractor first places one vertex on each finest edge piece with a sign
 * change, then walks the leaves again and builds polygons from the keys of those pieces. Finest
 * leaves use their table loops directly; coarser ones gather segments from finer neighbours so
 * that both sides of a face share the same outline. PolygonTriangulator is separate from the tree
 * and works on the positions of a single polygon.
 */
#include "reconstruction/isosurface/extraction.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <deque>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "reconstruction/isosurface/case_tables.hpp"
#include "reconstruction/isosurface/cube_numbering.hpp"
#include "reconstruction/isosurface/oct_tree.hpp"

namespace reconstruction {
namespace isoSurfaceOctree {
namespace {

void report(const char *format, long long a) { std::fprintf(stderr, format, a); }

// A sign change located on one edge piece of the tree.
struct EdgeRoot {
  // Node, cell and edge describe the same place and must change together; the key identifies that
  // edge piece across all the leaves that share it.
  OctNode *node = nullptr;
  int edge = 0;
  int64_t key = 0;
  CellIndex cell;
};

class Extractor {
 public:
  Extractor(OctTree &tree, float isoValue, std::vector<Vec3> &vertices, PolygonList &polygons)
      : tree_(tree),
        iso_(isoValue),
        tables_(caseTables()),
        maxDepth_(tree.maxDepth()),
        vertices_(vertices),
        polygons_(polygons) {}

  void run() {
    // Case indices must be set before either pass, since the search for roots reads them on leaves
    // and interior nodes alike. All vertices exist before the first polygon is built, because a
    // leaf may refer to a root found from another leaf.
    tree_.clearNeighbourhoods(0);
    computeCaseIndices(tree_, iso_);
    forEachLeaf(tree_.root(), CellIndex{}, [&](OctNode &leaf, const CellIndex &cell) {
      for (int e = 0; e < 12; ++e) {
        if (!edgeHasRoot(leaf.caseIndex, e)) continue;
        EdgeRoot root;
        if (!findFinestRoot(&leaf, cell, e, root)) {
          std::fputs("IsoSurfaceOctree ERROR: Failed to get root index\n", stderr);
          continue;
        }
        // The index is taken before the push, so it is the position the new vertex will get. A key
        // met again from a neighbouring leaf adds nothing.
        if (vertexIndex_.try_emplace(root.key, static_cast<int>(vertices_.size())).second) {
          vertices_.push_back(rootPosition(root));
        }
      }
    });
    forEachLeaf(tree_.root(), CellIndex{},
                [&](OctNode &leaf, const CellIndex &cell) { leafPolygons(leaf, cell); });
  }

 private:
  using Segment = std::pair<EdgeRoot, EdgeRoot>;
  using KeyPair = std::pair<int64_t, int64_t>;
  // Times a key starts a segment minus times it ends one. In closed contours this is 0 for each
  // key.
  struct Balance {
    EdgeRoot root;
    int balance = 0;
  };

  // The root of edge e of node n on the finest edge piece that holds it.
  bool findFinestRoot(OctNode *n, CellIndex cell, int e, EdgeRoot &out) {
    if (!edgeHasRoot(n->caseIndex, e)) return false;
    if (cell.depth != maxDepth_) {
      if (n->isLeaf()) moveToFinerNeighbour(n, cell, e);
      if (!n->isLeaf()) {
        for (int end = 0; end < 2; ++end) {
          const int c = edgeCorner(e, end);
          if (findFinestRoot(&n->children[c], cell.child(c), e, out)) return true;
        }
        std::fputs("IsoSurfaceOctree ERROR: Failed to find root index\n", stderr);
        return false;
      }
    }
    out.node = n;
    out.edge = e;
    out.key = tree_.edgeKey(cell, e);
    out.cell = cell;
    return true;
  }

  // A coarse leaf's edge may be split in a same-depth neighbour sharing it.
  void moveToFinerNeighbour(OctNode *&n, CellIndex &cell, int &e) {
    const int o = edgeAxis(e), a1 = otherAxis1(o), a2 = otherAxis2(o);
    const int i = edgeI(e), j = edgeJ(e);
    OctNode *across = faceNeighbour(n, a1, i);
    if (across && !across->isLeaf()) {
      // Node, cell and edge number move as one. Edge 0 lies on the low y side of its cell, so in
      // the neighbour below in y it is edge 1.
      n = across;
      cell = cell.moved(a1, i ? 1 : -1);
      e = edgeAcrossFace(e, a1);
      return;
    }
    across = faceNeighbour(n, a2, j);
    if (across && !across->isLeaf()) {
      n = across;
      cell = cell.moved(a2, j ? 1 : -1);
      e = edgeAcrossFace(e, a2);
      return;
    }
    // The cell diagonally across is tried last; if it is not subdivided either, the arguments stay
    // as they were and the caller keeps the coarse edge.
    across = edgeNeighbour(n, o, i, j);
    if (across && !across->isLeaf()) {
      n = across;
      cell = cell.moved(a1, i ? 1 : -1).moved(a2, j ? 1 : -1);
      e = edgeAcrossDiagonal(e);
    }
  }

  // The root at the other end of a coarse edge whose ends have the same sign
  // while its halves do not.
  bool findPairedRoot(const EdgeRoot &root, EdgeRoot &out) {
    const int c1 = edgeCorner(root.edge, 0), c2 = edgeCorner(root.edge, 1);
    OctNode *n = root.node;
    CellIndex cell = root.cell;
    while (n->parent) {
      const int c = n->childIndex();
      // A child that does not touch the parent's edge of this number means the piece is not part
      // of that edge, so there is no pair.
      if (c != c1 && c != c2) return false;
      OctNode *parent = n->parent;
      if (!edgeHasRoot(parent->caseIndex, root.edge)) {
        const int sibling = c == c1 ? c2 : c1;
        const int o = edgeAxis(root.edge);
        // An even offset marks the low half and an odd one the high half: 6 moves to 7, and 7 back
        // to 6.
        const CellIndex siblingCell = cell.moved(o, ((cell.offset(o) & 1) ? -1 : 1));
        return findFinestRoot(&parent->children[sibling], siblingCell, root.edge, out);
      }
      n = parent;
      cell = cell.parent();
    }
    return false;
  }

  Vec3 rootPosition(const EdgeRoot &root) const {
    const int a = edgeCorner(root.edge, 0), b = edgeCorner(root.edge, 1);
    const float *pa = tree_.cornerValue(tree_.cornerKey(root.cell, a));
    const float *pb = tree_.cornerValue(tree_.cornerKey(root.cell, b));
    // The substitute 1 matches the one used for missing corners in computeCaseIndices, so both
    // steps see the same sign.
    const float va = pa ? *pa : 1.0f, vb = pb ? *pb : 1.0f;
    // Linear interpolation to the iso value. With va = -1, vb = 3 and iso 0, t is 0.25; at depth 3
    // and offset 5 the edge runs from 0.625 to 0.75 and the root lies at 0.65625. The divisor is
    // not zero when one end is below the iso value and the other is not.
    const float t = (va - iso_) / (va - vb);
    const double size = std::ldexp(1.0, -root.cell.depth);
    Vec3 position;
    for (int k = 0; k < 3; ++k) {
      const float low = static_cast<float>((root.cell.offset(k) + ((a >> k) & 1)) * size);
      const float high = static_cast<float>((root.cell.offset(k) + ((b >> k) & 1)) * size);
      position[k] = low + t * (high - low);
    }
    return position;
  }

  // Appends the vertex of `key` to the open polygon; a key without vertex is left out.
  void appendVertex(int64_t key) {
    auto it = vertexIndex_.find(key);
    if (it != vertexIndex_.end()) polygons_.indices.push_back(it->second);
  }

  void leafPolygons(OctNode &leaf, const CellIndex &cell) {
    // No cell is deeper than this, so the table loops need no help from neighbours.
    if (cell.depth == maxDepth_) {
      for (const Loop &loop : tables_.loops(leaf.caseIndex)) {
        for (int e : loop) {
          EdgeRoot root;
          if (!findFinestRoot(&leaf, cell, e, root)) {
            report("IsoSurfaceOctree ERROR: Bad Edge 1: %lld\n\n",
                   static_cast<long long>(tree_.edgeKey(cell, e)));
            continue;
          }
          appendVertex(root.key);
        }
        polygons_.close();
      }
      return;
    }
    const int depth = cell.depth;
    if (!tree_.neighbourhoodCentredOn(&leaf, depth)) tree_.clearNeighbourhoods(depth);
    const OctTree::Block &block = tree_.neighbourhood(&leaf, cell);

    segments_.clear();
    for (int k = 0; k < 3; ++k) {
      for (int side = 0; side < 2; ++side) {
        int slot[3] = {1, 1, 1};
        // The block is indexed x + 3y + 9z with the leaf in the middle at 13. For k = 1 and side 1
        // the slot is 1 + 6 + 9 = 16.
        slot[k] = side ? 2 : 0;
        OctNode *across = block[slot[0] + 3 * slot[1] + 9 * slot[2]];
        if (across && !across->isLeaf()) {
          // The neighbour touches this leaf with its opposite face, so face 1 here is face 0
          // there. Its segments are oriented for its own outside and must be reversed to fit this
          // leaf's contour.
          collectFaceSegments(across, cell.moved(k, side ? 1 : -1), 2 * k + 1 - side, true);
        } else {
          collectFaceSegments(&leaf, cell, 2 * k + side, false);
        }
      }
    }

    edges_.clear();
    balance_.clear();
    for (const Segment &s : segments_) {
      edges_.emplace_back(s.first.key, s.second.key);
      balance_.try_emplace(s.first.key, Balance{s.first, 0}).first->second.balance += 1;
      balance_.try_emplace(s.second.key, Balance{s.second, 0}).first->second.balance -= 1;
    }
    // Must run before the chaining, which drops the last key of each chain on the assumption that
    // it repeats the first.
    closeOpenEnds();
    chainPolygons();
  }

  // Consecutive edges of the leaf's loops that lie on face f become segments,
  // reversed with `flip`; an interior node hands over to its children on f.
  void collectFaceSegments(OctNode *n, const CellIndex &cell, int f, bool flip) {
    if (!n->isLeaf()) {
      for (int c = 0; c < 8; ++c) {
        if (((c >> faceAxis(f)) & 1) == faceSide(f))
          collectFaceSegments(&n->children[c], cell.child(c), f, flip);
      }
      return;
    }
    for (const Loop &loop : tables_.loops(n->caseIndex)) {
      for (size_t k = 0; k < loop.size(); ++k) {
        // The modulo pairs the last edge of the loop with the first one.
        const int e1 = loop[k], e2 = loop[(k + 1) % loop.size()];
        const int f1 = edgeFirstFace(e1), f2 = edgeSecondFace(e1);
        const bool on1 = f1 == edgeFirstFace(e2) || f1 == edgeSecondFace(e2);
        const bool on2 = f2 == edgeFirstFace(e2) || f2 == edgeSecondFace(e2);
        // Two different cube edges share at most one face, so `common` is unambiguous. Edge 0 lies
        // on faces 2 and 4 and edge 4 on faces 0 and 4, which gives 4.
        const int common = on1 ? f1 : on2 ? f2 : -1;
        if (common != f) continue;
        EdgeRoot r1, r2;
        // These keys serve the error message when the search fails; a successful search replaces
        // them with the finest key.
        r1.key = tree_.edgeKey(cell, e1);
        r2.key = tree_.edgeKey(cell, e2);
        const bool found1 = findFinestRoot(n, cell, e1, r1);
        const bool found2 = findFinestRoot(n, cell, e2, r2);
        if (!found1 || !found2) {
          std::fprintf(stderr, "IsoSurfaceOctree ERROR: Bad Edge 1: %lld %lld\n\n",
                       static_cast<long long>(r1.key), static_cast<long long>(r2.key));
          continue;
        }
        if (flip) {
          segments_.emplace_back(r2, r1);
        } else {
          segments_.emplace_back(r1, r2);
        }
      }
    }
  }

  // Joins ends left open on coarse edges to the root at the edge's other half.
  void closeOpenEnds() {
    // Every join evens out two ends; consistent contours need at most one per
    // entry. The bound keeps inconsistent input from growing the list forever.
    const size_t limit = 2 * edges_.size() + 8;
    // Joins are appended to the list being walked and are visited in turn. With 4 segments the
    // limit is 16.
    for (size_t p = 0; p < edges_.size(); ++p) {
      if (edges_.size() > limit) {
        std::fputs("IsoSurfaceOctree ERROR: Could not close contours\n", stderr);
        return;
      }
      // A copy is needed because emplace_back below may move the list. The iterators into balance_
      // stay valid, as nothing is inserted there.
      const KeyPair entry = edges_[p];
      auto u = balance_.find(entry.first);
      if (u == balance_.end()) {
        report("IsoSurfaceOctree WARNING: Could not find vertex: %lld\n", entry.first);
      } else if (u->second.balance != 0) {
        EdgeRoot pair;
        if (!findPairedRoot(u->second.root, pair)) {
          std::fprintf(stderr, "IsoSurfaceOctree WARNING: Failed to get root pair 1: %lld %d\n",
                       static_cast<long long>(entry.first), u->second.balance);
        } else {
          auto other = balance_.find(pair.key);
          if (other == balance_.end()) {
            std::fputs("IsoSurfaceOctree ERROR: Vertex pair not in list\n", stderr);
          } else {
            // An end with balance 1 starts one segment more than it finishes, so the new one runs
            // into it from its pair: 1 drops to 0, and a pair at -1 rises to 0.
            edges_.emplace_back(pair.key, entry.first);
            other->second.balance += 1;
            u->second.balance -= 1;
          }
        }
      }
      auto w = balance_.find(entry.second);
      if (w == balance_.end()) {
        report("IsoSurfaceOctree WARNING: Could not find vertex: %lld\n", entry.second);
      } else if (w->second.balance != 0) {
        EdgeRoot pair;
        if (!findPairedRoot(w->second.root, pair)) {
          std::fprintf(stderr, "IsoSurfaceOctree ERROR: Failed to get root pair 2: %lld %d\n\n",
                       static_cast<long long>(entry.second), w->second.balance);
        } else {
          auto other = balance_.find(pair.key);
          if (other == balance_.end()) {
            std::fputs("IsoSurfaceOctree WARNING: Vertex pair not in list\n", stderr);
          } else {
            // The mirrored case: a key at -1 lacks a segment that starts from it, so the new one
            // runs from it to its pair.
            edges_.emplace_back(entry.second, pair.key);
            w->second.balance += 1;
            other->second.balance -= 1;
          }
        }
      }
    }
  }

  // Links the directed key pairs into polygons; an open chain loses its last key.
  void chainPolygons() {
    while (!edges_.empty()) {
      int64_t head = edges_.front().first, tail = edges_.front().second;
      edges_.front() = edges_.back();
      edges_.pop_back();
      chain_.assign({head, tail});
      bool extended = true;
      while (extended) {
        extended = false;
        for (size_t k = edges_.size(); k-- > 0;) {
          const KeyPair entry = edges_[k];
          // Either end of an entry may match, so a chain still grows where directions disagree.
          // The tail is tried before the head, and each used entry is replaced by the last one, so
          // the scan restarts after each hit.
          if (entry.first == tail || entry.second == tail) {
            tail = entry.first == tail ? entry.second : entry.first;
            chain_.push_back(tail);
          } else if (entry.first == head || entry.second == head) {
            head = entry.first == head ? entry.second : entry.first;
            chain_.push_front(head);
          } else {
            continue;
          }
          edges_[k] = edges_.back();
          edges_.pop_back();
          extended = true;
          break;
        }
      }
      // Entries (1, 2), (2, 3) and (3, 1) give the chain 1, 2, 3, 1; dropping the last key leaves
      // each corner once.
      chain_.pop_back();
      for (int64_t key : chain_) appendVertex(key);
      polygons_.close();
    }
  }

  OctTree &tree_;
  const float iso_;
  const CaseTables &tables_;
  const int maxDepth_;
  std::vector<Vec3> &vertices_;
  PolygonList &polygons_;
  // Maps the key of a finest edge piece to its position in vertices_; filled by the first pass and
  // only read by the second.
  absl::flat_hash_map<int64_t, int> vertexIndex_;

  // Scratch of one coarse leaf.
  std::vector<Segment> segments_;
  std::vector<KeyPair> edges_;
  absl::flat_hash_map<int64_t, Balance> balance_;
  std::deque<int64_t> chain_;
};

// Twice the triangle's area.
float triangleCost(const Vec3 &a, const Vec3 &b, const Vec3 &c) {
  const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const float x = u[1] * v[2] - u[2] * v[1];
  const float y = u[2] * v[0] - u[0] * v[2];
  const float z = u[0] * v[1] - u[1] * v[0];
  return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

void extractSurface(OctTree &tree, float isoValue, std::vector<Vec3> &vertices,
                    PolygonList &polygons) {
  Extractor(tree, isoValue, vertices, polygons).run();
}

// The result refers to a member that the next call overwrites, so callers must copy what they want
// to keep. Fewer than three points, or a coordinate that is not finite, give an empty list.
const std::vector<Triangle> &PolygonTriangulator::triangulate(const std::vector<Vec3> &positions) {
  triangles_.clear();
  const int n = static_cast<int>(positions.size());
  if (n < 3) return triangles_;
  for (const Vec3 &p : positions) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return triangles_;
  }
  if (n == 3) {
    triangles_.push_back({0, 1, 2});
    return triangles_;
  }
  const auto &p = positions;
  if (n == 4) {
    // Compares the two diagonals, 0-2 and 1-3; a tie takes 0-2. For (0,0), (4,0), (1,1), (0,4) the
    // sums are 8 and 24, so the diagonal through the inward corner wins and the triangles do not
    // overlap.
    const float first = triangleCost(p[0], p[1], p[2]) + triangleCost(p[2], p[3], p[0]);
    const float second = triangleCost(p[0], p[1], p[3]) + triangleCost(p[3], p[1], p[2]);
    if (second < first) {
      triangles_.push_back({0, 1, 3});
      triangles_.push_back({3, 1, 2});
    } else {
      triangles_.push_back({0, 1, 2});
      triangles_.push_back({2, 3, 0});
    }
    return triangles_;
  }

  positions_ = &positions;
  n_ = n;
  // One entry for each ordered pair (i, j). Costs cannot be negative, so -1 marks an entry not yet
  // computed.
  cost_.assign(static_cast<size_t>(n) * n, -1.0f);
  split_.assign(static_cast<size_t>(n) * n, -1);
  // The chain from 1 round to 0 is the whole polygon, closed by its own side 0-1; the split at
  // index 1 is therefore the third corner of the first triangle.
  cost(0, 1);
  const int m = split_[1];
  // No split is found when the costs overflow; such a polygon gives no triangles.
  if (m < 0) return triangles_;
  triangles_.push_back({0, 1, m});
  if (!emit(0, m) || !emit(m, 1)) triangles_.clear();
  return triangles_;
}

// Cheapest triangulation of the chain j, j + 1, ..., i (mod n) closed by the chord (i, j).
float PolygonTriangulator::cost(int i, int j) {
  const int n = n_;
  float &stored = cost_[static_cast<size_t>(i) * n + j];
  // Unrolls the wrap-around so that r can count upwards: with n = 5, cost(0, 1) has top 5 and
  // tries 2, 3 and 4.
  const int top = i < j ? i + n : i;
  // Neighbouring corners enclose nothing, which ends the recursion.
  if (j + 1 >= top) return stored = 0.0f;
  if (stored >= 0.0f) return stored;
  const auto &p = *positions_;
  float best = FLT_MAX;
  int bestSplit = -1;
  for (int r = j + 1; r < top; ++r) {
    const int m = r % n;
    float candidate = triangleCost(p[i], p[m], p[j]);
    // Partial sums only grow, so a candidate already above the best can be dropped before the
    // costlier recursion. Overflow to infinity exceeds FLT_MAX and is dropped here too, leaving
    // the split at -1.
    if (candidate > best) continue;
    candidate += cost(i, m);
    if (candidate > best) continue;
    candidate += cost(m, j);
    if (candidate < best) {
      best = candidate;
      bestSplit = m;
    }
  }
  cost_[static_cast<size_t>(i) * n + j] = best;
  split_[static_cast<size_t>(i) * n + j] = bestSplit;
  return best;
}

// Replays the stored splits from the chord downwards, adding one triangle for each; a pentagon
// ends with three. A missing split returns false, and triangulate then discards the partial list.
bool PolygonTriangulator::emit(int i, int j) {
  const int top = i < j ? i + n_ : i;
  if (j + 1 >= top) return true;
  const int m = split_[static_cast<size_t>(i) * n_ + j];
  if (m < 0) return false;
  triangles_.push_back({i, j, m});
  return emit(i, m) && emit(m, j);
}

std::vector<Triangle> triangulatePolygon(const std::vector<Vec3> &positions) {
  PolygonTriangulator triangulator;
  // Returned by value, so the triangles are copied before the local triangulator is destroyed.
  return triangulator.triangulate(positions);
}

}  // namespace isoSurfaceOctree
}  // namespace reconstruction
