// The sorted point index of one reconstruction.
//
// Samples are ordered by the Morton code of their depth-20 cell, so the
// samples of any cell at any depth are one run found by two binary searches;
// the octree keeps such runs instead of sample lists. The index also answers
// bounded k-nearest-sample searches from a 2x2x2 block of cells.
//
// The index borrows the sample vector given to `build`; it must stay alive and
// unchanged until the next `build`. All buffers are members reused across
// builds and searches. Not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/samples/lattice.hpp"
#include "reconstruction/samples/point_sample.hpp"

namespace reconstruction {

class PointIndex {
 public:
  struct Candidate {
    uint64_t index = 0;
    float squaredDistance = 0.0f;
  };

  // Gaussian-weighted sums over the candidates of one search.
  struct GaussianSums {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    std::size_t count = 0;
    float weight = 0.0f;
  };

  // Margin added to the fitted cube's width so that no sample lies on its far faces.
  static constexpr float CUBE_MARGIN = 1e-6f;

  // Sorts the samples with finite geometry (hasFiniteGeometry) by cell code; the others are
  // left out. With `fit` and at least one such sample the cube becomes
  // their bounding cube (centre of the extents, the largest extent plus
  // CUBE_MARGIN); otherwise it is kept.
  void build(const std::vector<PointSample> &samples, bool fit);

  // Positions (lower, upper) in `order()` of the cell's samples.
  std::pair<std::size_t, std::size_t> sampleRange(const NodeKey &key) const;

  // Up to k samples within `maxRadius` of p in `candidates()` (in no
  // particular order), searched from a block of cells at least `startRadius`
  // wide and widened, one depth at a time while the radius stays within
  // `maxRadius`, until it holds k samples.
  void gatherCandidates(const Eigen::Vector3f &p, std::size_t k, float maxRadius,
                        float startRadius);

  // gatherCandidates, then the sums weighted by exp(-|p - s|^2 / (2 variance)).
  GaussianSums gaussianSums(const Eigen::Vector3f &p, std::size_t k, float maxRadius,
                            float startRadius, float variance);

  const Cube &cube() const { return cube_; }
  void setCube(const Cube &cube) { cube_ = cube; }
  // Indices of the indexed samples in code order, and their depth-20 cell codes.
  const std::vector<uint64_t> &order() const { return order_; }
  const std::vector<uint64_t> &keys() const { return keys_; }
  const std::vector<Candidate> &candidates() const { return candidates_; }
  std::size_t size() const { return order_.size(); }
  // Sample i of the vector given to the last build.
  const PointSample &sample(uint64_t i) const { return (*samples_)[i]; }

 private:
  Cube cube_;
  std::vector<uint64_t> order_;
  std::vector<uint64_t> keys_;
  std::vector<uint64_t> scratch_;
  std::vector<Candidate> candidates_;
  const std::vector<PointSample> *samples_ = nullptr;
};

}  // namespace reconstruction
