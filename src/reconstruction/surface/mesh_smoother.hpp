// Smoothing of an extracted surface.
//
// The iso-surface of the adaptive octree has the stair steps of its grid. A
// few damped Laplacian passes remove them; the first passes are pulled back
// towards the extracted positions and towards a local surface estimate so
// that smoothing does not shrink the surface away from the data.
//
// The smoother keeps the vertex adjacency as one flat neighbour list plus a
// range per vertex; it and the position buffers are members reused by every
// call. The local surface estimate is borrowed for one call. Not synchronised.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/isosurface/iso_surface_octree.hpp"

namespace reconstruction {

// Where the observed surface lies near a point.
class LocalSurface {
 public:
  virtual ~LocalSurface() = default;
  // The outward unit normal (towards the observing cameras; zero when the
  // data give no direction) and a point of the surface near p. False, with
  // both outputs zero, when there is no estimate.
  virtual bool localSurface(const Eigen::Vector3f &p, Eigen::Vector3f &normal,
                            Eigen::Vector3f &point) = 0;
};

class MeshSmoother {
 public:
  // Vertex v's neighbours are adjacency()[begin] .. adjacency()[end - 1].
  struct Range {
    uint64_t begin = 0;
    uint64_t end = 0;
  };

  static constexpr int ITERATIONS = 5;

  // The distinct neighbours of every vertex, ascending, from the triangle
  // edges. A triangle index outside the vertex list is an internal error.
  void buildVertexAdjacency(const isoSurfaceOctree::Surface &surface);

  // Moves the surface's vertices in place (rebuilds the adjacency first).
  void smoothMesh(isoSurfaceOctree::Surface &surface, LocalSurface &estimate);

  const std::vector<uint64_t> &adjacency() const { return adjacency_; }
  const std::vector<Range> &adjacencyRanges() const { return adjacencyRanges_; }

 private:
  std::vector<uint64_t> adjacency_;
  std::vector<Range> adjacencyRanges_;
  std::vector<std::pair<uint64_t, uint64_t>> edges_;
  std::vector<Eigen::Vector3f> extracted_;
  std::vector<Eigen::Vector3f> current_;
  std::vector<Eigen::Vector3f> next_;
};

}  // namespace reconstruction
