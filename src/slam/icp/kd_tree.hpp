// A 3-D kd-tree over a copy of a set of points, for the nearest-neighbour
// queries of the ICP layer (matching, normal estimation, structure
// filtering). The search structure itself is hidden in the source file.
//
// Queries reuse a scratch buffer of the tree: one thread at a time.
#pragma once

#include <cstddef>
#include <memory>

#include <Eigen/Core>

namespace slam {
namespace icp {

class KdTree {
 public:
  KdTree();
  ~KdTree();
  KdTree(const KdTree &) = delete;
  KdTree &operator=(const KdTree &) = delete;

  // Indexes the first three rows of `points` (one column per point); the
  // values are copied, the matrix may change afterwards.
  void build(const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic> &points);
  std::size_t size() const;

  // The up to k nearest points whose squared distance is below
  // maxDistanceSquared, nearest first: writes their indices and squared
  // distances and answers their count. epsilon > 0 allows approximate answers
  // within a factor (1 + epsilon) of the true distance.
  int nearest(const float *query, int k, float maxDistanceSquared, int *indices,
              float *squaredDistances, float epsilon = 0.0f) const;

 private:
  struct Index;
  std::unique_ptr<Index> index_;
};

}  // namespace icp
}  // namespace slam
