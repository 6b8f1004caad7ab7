/*
 * Grows the octree depth first and answers which same-depth nodes surround a node. Refinement
 * gathers a cell's eight corner values through a map shared by all cells, then either stores them
 * with the leaf or splits the node and descends. Neighbours are found either by climbing parent
 * links or, for a whole 3 x 3 x 3 block, from the parent's cached block. Those blocks mirror the
 * tree at the time they were built, so nodes added later stay out of them until they are cleared.
 */
#include "reconstruction/isosurface/oct_tree.hpp"

#include <cmath>

#include "reconstruction/isosurface/cube_numbering.hpp"
#include "util/logging.hpp"

namespace reconstruction {
namespace isoSurfaceOctree {

// The corner slot goes because it is meant for leaves only. Any old subtree is freed here, so
// pointers into it dangle afterwards.
void OctNode::initChildren() {
  cornerSlot = -1;
  children.reset();
  children = std::make_unique<OctNode[]>(8);
  for (int c = 0; c < 8; ++c) children[c].parent = this;
}

// Flipping the axis bit names the sibling across that axis. If it lies on the wanted side it is
// the answer; otherwise the parent's neighbour is sought and its child with the flipped bit taken.
// For child 0 on axis 0, side 1 gives sibling 1, while side 0 gives child 1 of the parent's low
// neighbour.
OctNode *faceNeighbour(const OctNode *node, int axis, int side) {
  if (!node->parent) return nullptr;
  const int flipped = node->childIndex() ^ (1 << axis);
  if (((flipped >> axis) & 1) == side) return &node->parent->children[flipped];
  const OctNode *across = faceNeighbour(node->parent, axis, side);
  if (!across || across->isLeaf()) return nullptr;
  return &across->children[flipped];
}

OctNode *edgeNeighbour(const OctNode *node, int edgeAxis, int i, int j) {
  if (!node->parent) return nullptr;
  const int a1 = otherAxis1(edgeAxis), a2 = otherAxis2(edgeAxis);
  const int c = node->childIndex();
  const int flipped = c ^ (1 << a1) ^ (1 << a2);
  // True when the node already lies on that side of its parent, so that a step that way leaves the
  // parent. Leaving on both axes needs the parent's edge neighbour, leaving on one its face
  // neighbour, and leaving on neither a sibling.
  const bool onI = ((c >> a1) & 1) == i;
  const bool onJ = ((c >> a2) & 1) == j;
  const OctNode *across;
  if (!onI && !onJ) return &node->parent->children[flipped];
  if (onI && onJ) {
    across = edgeNeighbour(node->parent, edgeAxis, i, j);
  } else if (onJ) {
    across = faceNeighbour(node->parent, a2, j);
  } else {
    across = faceNeighbour(node->parent, a1, i);
  }
  if (!across || across->isLeaf()) return nullptr;
  return &across->children[flipped];
}

OctTree::OctTree(int maxDepth) : maxDepth_(maxDepth) {
  QUORVEX_ASSERT(maxDepth >= 0 && maxDepth <= MAX_DEPTH);
  cache_.resize(static_cast<size_t>(maxDepth) + 1);
}

int64_t OctTree::cornerKey(const CellIndex &cell, int corner) const {
  // Scales offsets to one lattice, so cells of different depths agree on a shared point. With
  // maxDepth 3, offset 1 at depth 1 gives 1 << 3 = 8, and offset 4 at depth 3 gives 4 << 1 = 8. At
  // maxDepth 13 the largest coordinate is 2^14, which fits the 15 bits per axis.
  const int shift = maxDepth_ - cell.depth + 1;
  const int64_t x = static_cast<int64_t>(cell.x + (corner & 1)) << shift;
  const int64_t y = static_cast<int64_t>(cell.y + ((corner >> 1) & 1)) << shift;
  const int64_t z = static_cast<int64_t>(cell.z + ((corner >> 2) & 1)) << shift;
  return x + (y << 15) + (z << 30);
}

int64_t OctTree::edgeKey(const CellIndex &cell, int edge) const {
  const int shift = maxDepth_ - cell.depth + 1;
  const int o = edgeAxis(edge);
  const int64_t g = static_cast<int64_t>(cell.offset(otherAxis1(o)) + edgeI(edge)) << shift;
  const int64_t h = static_cast<int64_t>(cell.offset(otherAxis2(o)) + edgeJ(edge)) << shift;
  // Numbers the intervals of all depths without overlap: depth 0 gets 0, depth 1 gets 1 and 2,
  // depth 2 gets 3 to 6. A coarse edge and the finer pieces on it therefore have different keys.
  const int64_t t = (int64_t{1} << cell.depth) + cell.offset(o) - 1;
  return o + (g << 5) + (h << 25) + (t << 45);
}

void OctTree::refine(Octree<float>::Traverser &traverser) {
  refineNode(root_, CellIndex{}, traverser);
}

void OctTree::refineNode(OctNode &node, const CellIndex &cell,
                         Octree<float>::Traverser &traverser) {
  const Octree<float>::Context &context = traverser.context();
  const double cellSize = std::ldexp(1.0, -cell.depth);
  std::array<float, 8> values;
  for (int c = 0; c < 8; ++c) {
    const int64_t key = cornerKey(cell, c);
    auto inserted = cornerValues_.try_emplace(key, 0.0f);
    if (inserted.second) {
      Vec3 position;
      for (int a = 0; a < 3; ++a) {
        const double bit = (c >> a) & 1;
        // Amounts to (offset + bit) * cellSize - 0.5, measured from the cube's centre. At depth 1,
        // offset 1 with bit 1 gives 0.75 + 0.25 - 0.5 = 0.5, the cube's high face.
        const double unit = (cell.offset(a) + 0.5) * cellSize + (bit - 0.5) * cellSize - 0.5;
        position[a] = static_cast<float>(unit * context.width + context.center[a]);
      }
      try {
        inserted.first->second = traverser.findVertex(position);
      } catch (...) {
        // Without this the placeholder 0 would stay in the map and pass for a sampled value.
        cornerValues_.erase(inserted.first);
        throw;
      }
    }
    // Copied out, since inserts made deeper in the recursion may rehash the map and move its
    // entries.
    values[c] = inserted.first->second;
  }
  if (cell.depth == maxDepth_) {
    keepLeafValues(node, values);
    return;
  }

  Octree<float>::NodeBox box;
  box.x = cell.x;
  box.y = cell.y;
  box.z = cell.z;
  box.depth = cell.depth;
  for (int a = 0; a < 3; ++a) {
    box.minCorner[a] =
        static_cast<float>((cell.offset(a) * cellSize - 0.5) * context.width + context.center[a]);
  }
  box.size = static_cast<float>(context.width * cellSize);
  if (!traverser.visitNode(box, values)) {
    keepLeafValues(node, values);
    return;
  }

  if (node.isLeaf()) node.initChildren();
  for (int c = 0; c < 8; ++c) refineNode(node.children[c], cell.child(c), traverser);
}

void OctTree::keepLeafValues(OctNode &node, const std::array<float, 8> &values) {
  if (!node.isLeaf()) return;
  // A new chunk starts when the last one is full: leaf 4096 becomes entry 0 of chunk 1. Filled
  // chunks stay where they are, so pointers to their values remain valid.
  if (leafCount_ % LEAF_CHUNK == 0) {
    leafValues_.push_back(std::make_unique<std::array<float, 8>[]>(LEAF_CHUNK));
  }
  leafValues_[leafCount_ / LEAF_CHUNK][leafCount_ % LEAF_CHUNK] = values;
  node.cornerSlot = static_cast<int>(leafCount_++);
}

// Recurses towards the root until a cached block fits, then fills the blocks on the way back.
// There is one entry per depth, so the returned reference changes content when another centre is
// asked for at that depth.
const OctTree::Block &OctTree::neighbourhood(OctNode *node, const CellIndex &cell) {
  CacheEntry &entry = cache_[cell.depth];
  if (entry.centre == node && entry.cell == cell) return entry.block;
  if (cell.depth == 0) {
    entry.block.fill(nullptr);
    entry.block[13] = node;
  } else {
    const Block &parentBlock = neighbourhood(node->parent, cell.parent());
    // Offsets relative to the parent cell's first child, -1 to 2 on each axis.
    const int bx = cell.x & 1, by = cell.y & 1, bz = cell.z & 1;
    // Maps -1 to the parent block's low slot, 0 and 1 to its middle, 2 to its high slot. The
    // lowest bit then picks the child: -1 is the high child of the low neighbour, 2 the low child
    // of the high one.
    auto parentSlot = [](int t) { return t < 0 ? 0 : t < 2 ? 1 : 2; };
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
          const int tx = bx + i - 1, ty = by + j - 1, tz = bz + k - 1;
          const OctNode *coarse =
              parentBlock[parentSlot(tx) + 3 * parentSlot(ty) + 9 * parentSlot(tz)];
          OctNode *&slot = entry.block[i + 3 * j + 9 * k];
          slot = nullptr;
          // Outside the cube, or where the tree is coarser than this depth, the slot stays null.
          if (coarse && !coarse->isLeaf()) {
            slot = &coarse->children[(tx & 1) + 2 * (ty & 1) + 4 * (tz & 1)];
          }
        }
      }
    }
  }
  entry.centre = node;
  entry.cell = cell;
  return entry.block;
}

void OctTree::clearNeighbourhoods(int fromDepth) {
  for (size_t d = static_cast<size_t>(fromDepth); d < cache_.size(); ++d) cache_[d] = CacheEntry{};
}

}  // namespace isoSurfaceOctree
}  // namespace reconstruction
