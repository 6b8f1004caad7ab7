// Iso-surface extraction from a refined tree and the minimal-area
// triangulation of its polygons.
//
// Vertices sit on the finest edge piece holding each sign change and are shared
// through the edge key. A leaf at the finest depth takes its polygons straight
// from the case tables; a coarser leaf collects its face contours (from finer
// neighbours where they exist), joins open ends on coarse edges in pairs and
// chains the result into polygons, so that no cracks open between depths.
#pragma once

#include <array>
#include <vector>

#include "reconstruction/isosurface/iso_surface_octree.hpp"

namespace reconstruction {
namespace isoSurfaceOctree {

class OctTree;

using Triangle = std::array<int, 3>;

// Polygons of vertex indices, stored one after another.
struct PolygonList {
  std::vector<int> indices;
  // Polygon k holds indices[begin(k)] up to indices[ends[k]].
  std::vector<size_t> ends;

  size_t size() const { return ends.size(); }
  size_t begin(size_t k) const { return k == 0 ? 0 : ends[k - 1]; }
  // Closes the polygon made of the indices appended since the last one.
  void close() { ends.push_back(indices.size()); }
  std::vector<int> polygon(size_t k) const {
    return {indices.begin() + static_cast<std::ptrdiff_t>(begin(k)),
            indices.begin() + static_cast<std::ptrdiff_t>(ends[k])};
  }
};

// Appends the surface where the corner values cross `isoValue` to `vertices`
// (unit-cube positions, in vertex order) and `polygons`.
void extractSurface(OctTree &tree, float isoValue, std::vector<Vec3> &vertices,
                    PolygonList &polygons);

// Triangulates a polygon of positions by minimal total area; triangles hold
// polygon positions 0 to n - 1 and keep the polygon's orientation. Fewer than
// three positions, or any that is not finite, give no triangles.
class PolygonTriangulator {
 public:
  const std::vector<Triangle> &triangulate(const std::vector<Vec3> &positions);

 private:
  float cost(int i, int j);
  bool emit(int i, int j);

  const std::vector<Vec3> *positions_ = nullptr;
  int n_ = 0;
  std::vector<float> cost_;
  std::vector<int> split_;
  std::vector<Triangle> triangles_;
};

std::vector<Triangle> triangulatePolygon(const std::vector<Vec3> &positions);

}  // namespace isoSurfaceOctree
}  // namespace reconstruction
