/*
 * Smooths a triangle surface by moving vertices towards the mean of their neighbours in steps that
 * shrink from pass to pass. The adjacency comes from the triangle edges and is rebuilt on each
 * call before anything moves. A pass reads current_ and writes next_, then swaps them, so the
 * result does not depend on the order of the vertices, while extracted_ keeps the starting
 * positions as an anchor.
 */
#include "reconstruction/surface/mesh_smoother.hpp"

#include <algorithm>
#include <cmath>

#include "util/logging.hpp"

namespace reconstruction {

void MeshSmoother::buildVertexAdjacency(const isoSurfaceOctree::Surface &surface) {
  const uint64_t vertexCount = surface.vertices.size();
  edges_.clear();
  // Three edges per triangle, each stored in both directions.
  edges_.reserve(surface.triangles.size() * 6);
  for (const auto &t : surface.triangles) {
    for (int k = 0; k < 3; ++k) {
      QUORVEX_ASSERT(t[k] >= 0 && static_cast<uint64_t>(t[k]) < vertexCount);
    }
    for (int k = 0; k < 3; ++k) {
      const uint64_t x = static_cast<uint64_t>(t[k]);
      const uint64_t y = static_cast<uint64_t>(t[(k + 1) % 3]);
      edges_.emplace_back(x, y);
      edges_.emplace_back(y, x);
    }
  }
  // Sorted and unique: the walk below then gives each vertex one ascending
  // run of distinct neighbours.
  std::sort(edges_.begin(), edges_.end());
  edges_.erase(std::unique(edges_.begin(), edges_.end()), edges_.end());

  adjacencyRanges_.assign(vertexCount, Range{});
  adjacency_.clear();
  adjacency_.reserve(edges_.size());
  for (const auto &edge : edges_) {
    Range &range = adjacencyRanges_[edge.first];
    // A range still at 0, 0 marks the vertex's first edge, since its end is at least 1 afterwards.
    // Vertices in no triangle keep the empty range and are not moved.
    if (range.begin == 0 && range.end == 0) range.begin = adjacency_.size();
    adjacency_.push_back(edge.second);
    range.end = adjacency_.size();
  }
}

void MeshSmoother::smoothMesh(isoSurfaceOctree::Surface &surface, LocalSurface &estimate) {
  buildVertexAdjacency(surface);
  const std::size_t n = surface.vertices.size();
  extracted_.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const auto &v = surface.vertices[j];
    extracted_[j] = Eigen::Vector3f(v[0], v[1], v[2]);
  }
  current_ = extracted_;
  next_.resize(n);

  for (int i = 0; i < ITERATIONS; ++i) {
    // The steps are 0.5, 0.25, 0.167, 0.125 and 0.1 of the way to the mean.
    const float lambda = static_cast<float>(0.5 / (i + 1));
    // The last pass is a plain damped Laplacian step.
    const bool anchored = i < ITERATIONS - 1;
    for (std::size_t j = 0; j < n; ++j) {
      const Eigen::Vector3f &p = current_[j];
      const Range &range = adjacencyRanges_[j];
      if (range.begin == range.end) {
        next_[j] = p;
        continue;
      }
      const float count = static_cast<float>(range.end - range.begin);
      Eigen::Vector3f mean = Eigen::Vector3f::Zero();
      for (uint64_t a = range.begin; a < range.end; ++a) mean += current_[adjacency_[a]] / count;
      Eigen::Vector3f m = p + (mean - p) * lambda;
      if (anchored) {
        m = 0.05f * extracted_[j] + 0.95f * m;
        Eigen::Vector3f normal, point;
        // Taken at the position before the step; the pull is bounded by
        // twice the step so that a poor estimate cannot fling a vertex.
        if (estimate.localSurface(p, normal, point)) {
          const float b = (m - point).dot(normal);
          Eigen::Vector3f k = 0.5f * b * normal;
          const float limit2 = 4.0f * (m - p).squaredNorm();
          const float k2 = k.squaredNorm();
          // A step of 0.01 caps k at length 0.02, of which 0.015 is applied. The division is
          // defined because k2 exceeds a limit that is at least 0.
          if (k2 > limit2) k = k / std::sqrt(k2) * std::sqrt(limit2);
          m -= 0.75f * k;
        }
      }
      next_[j] = m;
    }
    std::swap(current_, next_);
  }

  for (std::size_t j = 0; j < n; ++j) {
    surface.vertices[j] = {current_[j].x(), current_[j].y(), current_[j].z()};
  }
}

}  // namespace reconstruction
