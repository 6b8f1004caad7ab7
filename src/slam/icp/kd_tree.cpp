/*
 * Copies points into a flat float array and answers nearest-neighbour queries on it through a
 * nanoflann index. Building replaces both the array and the tree, and a query made before a build,
 * or after building from an empty matrix, finds nothing.
 */
#include "slam/icp/kd_tree.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <nanoflann.hpp>

namespace slam {
namespace icp {
namespace {

// The data source interface nanoflann expects, with coordinates packed as x, y, z: the y of point
// 2 is at 3 * 2 + 1 = 7.
struct PointStore {
  std::vector<float> xyz;

  std::size_t kdtree_get_point_count() const { return xyz.size() / 3; }
  float kdtree_get_pt(std::size_t i, std::size_t dim) const { return xyz[3 * i + dim]; }
  template <class Box>
  bool kdtree_get_bbox(Box &) const {
    // False tells nanoflann to compute the bounding box itself.
    return false;
  }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointStore>,
                                                 PointStore, 3, uint32_t>;

}  // namespace

// The tree refers to the store, so it is declared after it and destroyed before it.
struct KdTree::Index {
  PointStore store;
  std::unique_ptr<Tree> tree;
  std::vector<uint32_t> indexScratch;
};

KdTree::KdTree() : index_(std::make_unique<Index>()) {}
KdTree::~KdTree() = default;

void KdTree::build(const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic> &points) {
  const Eigen::Index n = points.cols();
  // The old tree goes first because it refers to the array about to be overwritten; this also
  // leaves no stale tree when the new set is empty.
  index_->tree.reset();
  index_->store.xyz.resize(static_cast<std::size_t>(3 * n));
  for (Eigen::Index i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d)
      index_->store.xyz[static_cast<std::size_t>(3 * i + d)] = points(d, i);
  if (n == 0) return;
  index_->tree =
      std::make_unique<Tree>(3, index_->store, nanoflann::KDTreeSingleIndexAdaptorParams(10));
}

std::size_t KdTree::size() const { return index_->store.kdtree_get_point_count(); }

// Entries past the returned count are not results. With k = 3, a limit of 4 and squared distances
// 1, 2.25 and 9, it returns 2 and the third distance slot still holds the limit.
int KdTree::nearest(const float *query, int k, float maxDistanceSquared, int *indices,
                    float *squaredDistances, float epsilon) const {
  if (!index_->tree || k <= 0) return 0;
  std::vector<uint32_t> &found = index_->indexScratch;
  found.resize(static_cast<std::size_t>(k));
  nanoflann::KNNResultSet<float, uint32_t, std::size_t> result(static_cast<std::size_t>(k));
  // init writes the largest float into the last slot, so the limit must be stored after this call.
  result.init(found.data(), squaredDistances);
  // The last slot is the pruning radius until the set is full: starting it at
  // the distance limit keeps the search from visiting anything farther.
  squaredDistances[k - 1] = maxDistanceSquared;
  // nanoflann ignores the first search argument; epsilon is the one that matters.
  index_->tree->findNeighbors(result, query, nanoflann::SearchParams(32, epsilon));
  const int count = static_cast<int>(result.size());
  for (int i = 0; i < count; ++i) indices[i] = static_cast<int>(found[static_cast<std::size_t>(i)]);
  return count;
}

}  // namespace icp
}  // namespace slam
