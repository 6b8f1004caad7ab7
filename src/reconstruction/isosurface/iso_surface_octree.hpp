// The iso-surface octree: the dense reconstruction's surface extractor.
//
// A caller-supplied traverser decides how far a sparse octree over one cube of
// world space is refined and gives the scalar value at every cell corner the
// tree touches. `build` refines the tree, extracts the zero level set as a
// crack-free polygon mesh (vertices on the finest edge piece holding the sign
// change, coarse leaves taking their face contours from finer neighbours) and
// triangulates it by minimal area. The tree lives only within one `build`
// call; the traverser is borrowed for that call.
//
// Problems found during extraction are reported as "IsoSurfaceOctree ERROR: "
// and "IsoSurfaceOctree WARNING: " lines on standard error and never throw.
// Builds may run on several threads at once: the shared case tables are made
// once, thread-safely.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace reconstruction {
namespace isoSurfaceOctree {

using Vec3 = std::array<float, 3>;

struct Surface {
  // Indices into `vertices`.
  std::vector<std::array<int64_t, 3>> triangles;
  // World positions.
  std::vector<Vec3> vertices;
};

template <class Real>
class Octree;

// Only float values are supported.
template <>
class Octree<float> {
 public:
  // Deepest supported maxDepth: corner keys give each axis 15 bits.
  static constexpr int MAX_DEPTH = 13;

  struct Context {
    // World position of the centre of the root cube.
    Vec3 center{{0.0f, 0.0f, 0.0f}};
    // World edge length of the root cube.
    float width = 1.0f;
    // Depth of the finest cells, 0 to 13 (the root is depth 0).
    int maxDepth = 0;
  };

  // A cell offered to the traverser.
  struct NodeBox {
    // Cell offsets at the node's depth, each 0 to 2^depth - 1.
    int64_t x = 0, y = 0, z = 0;
    int depth = 0;
    // World position of the cell's low corner.
    Vec3 minCorner{{0.0f, 0.0f, 0.0f}};
    // World edge length of the cell.
    float size = 0.0f;
  };

  class Traverser {
   public:
    virtual ~Traverser() = default;
    // Read at the start of every refinement step; must stay unchanged during a build.
    virtual const Context &context() = 0;
    // True when the cell shall be subdivided. Corner values in corner order
    // (corner c = x + 2y + 4z, 0 on the low side of each axis). Never called
    // for a cell at maxDepth.
    virtual bool visitNode(const NodeBox &box, const std::array<float, 8> &cornerValues) = 0;
    // The scalar value at a lattice point; asked at most once per point per build.
    virtual float findVertex(const Vec3 &position) = 0;
  };

  // Refines a tree through the traverser, extracts the surface where the
  // values cross 0 (negative is inside) and replaces both sequences of
  // `surface`. The surface keeps its previous contents when the build throws
  // before triangulation; a maxDepth outside 0..13 is refused with the
  // internal-check error before anything is refined.
  static void build(Traverser &traverser, Surface &surface);
};

}  // namespace isoSurfaceOctree
}  // namespace reconstruction
