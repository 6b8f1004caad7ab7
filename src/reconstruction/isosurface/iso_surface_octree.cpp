/*
 * Runs one build from end to end: the tree is refined, the zero level set becomes polygons in
 * unit-cube coordinates, and these are cut into triangles and scaled to world space. Tree and
 * polygons are local, so `surface` is first touched once extraction has returned.
 */
#include "reconstruction/isosurface/iso_surface_octree.hpp"

#include "reconstruction/isosurface/case_tables.hpp"
#include "reconstruction/isosurface/extraction.hpp"
#include "reconstruction/isosurface/oct_tree.hpp"

namespace reconstruction {
namespace isoSurfaceOctree {

void Octree<float>::build(Traverser &traverser, Surface &surface) {
  caseTables();
  const Context context = traverser.context();
  OctTree tree(context.maxDepth);
  tree.refine(traverser);

  std::vector<Vec3> vertices;
  PolygonList polygons;
  extractSurface(tree, 0.0f, vertices, polygons);

  surface.triangles.clear();
  PolygonTriangulator triangulator;
  std::vector<Vec3> positions;
  for (size_t k = 0; k < polygons.size(); ++k) {
    // Triangle corners count from 0 within each polygon and are mapped back here: in polygon 7, 9,
    // 4, 5 the triangle (0, 2, 3) becomes (7, 4, 5).
    const int *polygon = polygons.indices.data() + polygons.begin(k);
    positions.clear();
    for (size_t v = polygons.begin(k); v < polygons.ends[k]; ++v)
      positions.push_back(vertices[polygons.indices[v]]);
    for (const Triangle &t : triangulator.triangulate(positions)) {
      surface.triangles.push_back({polygon[t[0]], polygon[t[1]], polygon[t[2]]});
    }
  }

  surface.vertices.resize(vertices.size());
  for (size_t v = 0; v < vertices.size(); ++v) {
    for (int a = 0; a < 3; ++a) {
      // With width 4 and centre 10, unit coordinate 0.75 becomes (0.75 - 0.5) * 4 + 10 = 11.
      surface.vertices[v][a] = static_cast<float>(
          (static_cast<double>(vertices[v][a]) - 0.5) * context.width + context.center[a]);
    }
  }
}

}  // namespace isoSurfaceOctree
}  // namespace reconstruction
