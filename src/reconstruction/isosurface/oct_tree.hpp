// The refined tree of one iso-surface build: pointer nodes without positions
// (traversals carry each cell's index), the corner values cached by lattice
// key, the neighbour lookups and the per-depth neighbourhood cache of the
// extraction. Owned by one build call and used by its thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "reconstruction/isosurface/iso_surface_octree.hpp"

namespace reconstruction {
namespace isoSurfaceOctree {

// Cell position: the root is (0, 0, 0, 0); offsets run 0 to 2^depth - 1.
struct CellIndex {
  int depth = 0;
  int x = 0, y = 0, z = 0;

  CellIndex child(int c) const {
    return {depth + 1, 2 * x + (c & 1), 2 * y + ((c >> 1) & 1), 2 * z + ((c >> 2) & 1)};
  }
  CellIndex parent() const { return {depth - 1, x >> 1, y >> 1, z >> 1}; }
  int offset(int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
  CellIndex moved(int axis, int step) const {
    CellIndex cell = *this;
    (axis == 0 ? cell.x : axis == 1 ? cell.y : cell.z) += step;
    return cell;
  }
  bool operator==(const CellIndex &o) const {
    return depth == o.depth && x == o.x && y == o.y && z == o.z;
  }
};

struct OctNode {
  OctNode *parent = nullptr;
  // None (a leaf) or eight children in child order, owned.
  std::unique_ptr<OctNode[]> children;
  int caseIndex = 0;
  // A leaf's corner values in the tree's per-leaf copy (OctTree::leafCornerValues), or -1.
  int cornerSlot = -1;

  bool isLeaf() const { return !children; }
  // Position in the parent's children; the root has none (-1).
  int childIndex() const { return parent ? static_cast<int>(this - parent->children.get()) : -1; }
  // Replaces any previous children with eight fresh leaves.
  void initChildren();
};

// The same-depth node touching the node's face (axis, side), or null when the
// tree has none there. Never creates nodes.
OctNode *faceNeighbour(const OctNode *node, int axis, int side);
// The same-depth node diagonally across the node's edge (edgeAxis, i, j), or null.
OctNode *edgeNeighbour(const OctNode *node, int edgeAxis, int i, int j);

template <class Visit>
void forEachLeaf(OctNode &node, const CellIndex &cell, Visit &&visit) {
  if (node.isLeaf()) {
    visit(node, cell);
    return;
  }
  for (int c = 0; c < 8; ++c) forEachLeaf(node.children[c], cell.child(c), visit);
}

class OctTree {
 public:
  static constexpr int MAX_DEPTH = Octree<float>::MAX_DEPTH;
  // 3 x 3 x 3 same-depth nodes around a centre node, entry (i, j, k) at
  // i + 3j + 9k for the cell offsets (x + i - 1, y + j - 1, z + k - 1).
  using Block = std::array<OctNode *, 27>;

  // A lone root; maxDepth outside 0..13 is an internal-check error (beyond 13
  // corner keys collide).
  explicit OctTree(int maxDepth);

  int maxDepth() const { return maxDepth_; }
  OctNode &root() { return root_; }

  // Refines from the root through the traverser; corner values are asked once per lattice point.
  void refine(Octree<float>::Traverser &traverser);

  // Key of a lattice point, the same from every cell touching it.
  int64_t cornerKey(const CellIndex &cell, int corner) const;
  // Key of one edge piece: a lattice line and a dyadic interval on it.
  int64_t edgeKey(const CellIndex &cell, int edge) const;
  // The cached value of the lattice point, or null.
  const float *cornerValue(int64_t key) const {
    auto it = cornerValues_.find(key);
    return it == cornerValues_.end() ? nullptr : &it->second;
  }
  size_t cornerValueCount() const { return cornerValues_.size(); }
  // The corner values a leaf had when it was refined, in corner order; null for
  // nodes the refinement did not leave as leaves. Spares the extraction eight
  // hash look-ups per leaf.
  const std::array<float, 8> *leafCornerValues(const OctNode &node) const {
    if (node.cornerSlot < 0) return nullptr;
    const auto slot = static_cast<size_t>(node.cornerSlot);
    return &leafValues_[slot / LEAF_CHUNK][slot % LEAF_CHUNK];
  }

  // The block around `node` at cell `cell`, built from its parent's block.
  const Block &neighbourhood(OctNode *node, const CellIndex &cell);
  // True when the cached block at this depth is centred on `node`.
  bool neighbourhoodCentredOn(const OctNode *node, int depth) const {
    return cache_[depth].centre == node;
  }
  // Forgets the cached blocks of `fromDepth` and deeper.
  void clearNeighbourhoods(int fromDepth);

 private:
  struct CacheEntry {
    const OctNode *centre = nullptr;
    CellIndex cell;
    Block block{};
  };

  void refineNode(OctNode &node, const CellIndex &cell, Octree<float>::Traverser &traverser);
  void keepLeafValues(OctNode &node, const std::array<float, 8> &values);

  int maxDepth_;
  OctNode root_;
  absl::flat_hash_map<int64_t, float> cornerValues_;
  // In chunks, so that growing never copies.
  static constexpr size_t LEAF_CHUNK = 4096;
  std::vector<std::unique_ptr<std::array<float, 8>[]>> leafValues_;
  size_t leafCount_ = 0;
  std::vector<CacheEntry> cache_;
};

}  // namespace isoSurfaceOctree
}  // namespace reconstruction
