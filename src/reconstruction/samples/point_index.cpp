/*
 * Sorts samples by the Morton code of their finest lattice cell and answers nearest-sample queries
 * from that order. A build fills order_ (sample indices) and keys_ (their codes) in step, so a
 * cell of any depth is one run found by binary search. A query collects the runs around a point
 * into candidates_, from which the Gaussian sums are taken. Since candidates_ is shared by all
 * queries, one index serves one query at a time.
 */
#include "reconstruction/samples/point_index.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace reconstruction {
namespace {

// Compares by smaller distance, which makes the standard heap functions keep the farthest
// candidate at the front.
bool fartherThan(const PointIndex::Candidate &a, const PointIndex::Candidate &b) {
  return a.squaredDistance < b.squaredDistance;
}

// floor(log2(integer part of width / radius)), 0 for less than 1, at most 20.
int startDepth(float width, float radius) {
  const float ratio = width / radius;
  if (!(ratio >= 1.0f)) return 0;
  // Must come before the cast: a radius of 0 gives an infinite ratio, which does not fit an
  // integer.
  if (ratio >= static_cast<float>(uint32_t{1} << LATTICE_DEPTH)) return LATTICE_DEPTH;
  const uint32_t q = static_cast<uint32_t>(ratio);
  int depth = 0;
  while ((q >> (depth + 1)) != 0) ++depth;
  return depth;
}

}  // namespace

void PointIndex::build(const std::vector<PointSample> &samples, bool fit) {
  // Only the address is kept, so the vector must outlive the queries and stay unchanged until the
  // next build.
  samples_ = &samples;
  order_.clear();
  keys_.clear();
  scratch_.clear();
  const size_t n = samples.size();

  order_.reserve(n);
  scratch_.resize(n);
  Eigen::Vector3f low = Eigen::Vector3f::Constant(std::numeric_limits<float>::infinity());
  Eigen::Vector3f high = -low;
  for (size_t i = 0; i < n; ++i) {
    if (!hasFiniteGeometry(samples[i])) continue;
    order_.push_back(i);
    low = low.cwiseMin(samples[i].position);
    high = high.cwiseMax(samples[i].position);
  }
  if (fit && !order_.empty()) {
    const Eigen::Vector3f centre = (low + high) * 0.5f;
    // Without the margin a single sample would give a width of 0, by which cellCoordinates
    // divides. When nothing is fitted the earlier cube stays, and samples outside it fall into its
    // boundary cells.
    cube_ = {centre.x(), centre.y(), centre.z(), (high - low).maxCoeff() + CUBE_MARGIN};
  }

  // scratch_ is addressed by sample index, keys_ by sorted position.
  for (uint64_t i : order_) scratch_[i] = cellKey(cube_, samples[i].position, LATTICE_DEPTH);
  std::sort(order_.begin(), order_.end(),
            [this](uint64_t a, uint64_t b) { return scratch_[a] < scratch_[b]; });
  keys_.resize(order_.size());
  for (size_t k = 0; k < order_.size(); ++k) keys_[k] = scratch_[order_[k]];
}

std::pair<size_t, size_t> PointIndex::sampleRange(const NodeKey &key) const {
  // Masking off the bits below the cell's depth keeps the sorted order, so both searches are
  // valid. At depth 19 three bits go, and codes 8 to 15 all match cell 8; an empty cell gives two
  // equal positions.
  const uint64_t mask = ~uint64_t{0} << (60 - 3 * key.depth);
  const uint64_t cell = key.code & mask;
  const auto lower = std::partition_point(keys_.begin(), keys_.end(),
                                          [&](uint64_t k) { return (k & mask) < cell; });
  const auto upper = std::partition_point(lower, keys_.end(),
                                          [&](uint64_t k) { return (k & mask) <= cell; });
  return {static_cast<size_t>(lower - keys_.begin()), static_cast<size_t>(upper - keys_.begin())};
}

void PointIndex::gatherCandidates(const Eigen::Vector3f &p, size_t k, float maxRadius,
                                  float startRadius) {
  candidates_.clear();
  if (samples_ == nullptr || order_.empty() || k == 0) return;

  int depth = startDepth(cube_.width, startRadius);
  float radius = startRadius;
  std::array<std::pair<size_t, size_t>, 8> ranges;
  size_t blockCount = 0;
  while (true) {
    // The nearest corner is at most half a cell away per axis, so inside the cube the block
    // reaches at least half a cell beyond p on every side.
    const KeyList<8> cells = cellsAroundCorner(cornerKey(cube_, p, depth), depth);
    blockCount = cells.size();
    size_t total = 0;
    for (size_t c = 0; c < cells.size(); ++c) {
      ranges[c] = sampleRange(cells[c]);
      total += ranges[c].second - ranges[c].first;
    }
    if (total >= k || total == order_.size()) break;
    // With a start radius of 1 and a maximum of 3, the block is coarsened once (2), then 4 ends
    // the search with the last block, even if it holds fewer than k samples.
    radius *= 2.0f;
    // The depth-0 block is the whole cube, so the search ends there at the latest.
    if (depth > 0 && radius <= maxRadius) {
      --depth;
    } else {
      break;
    }
  }

  const float maxSquared = maxRadius * maxRadius;
  const std::vector<PointSample> &samples = *samples_;
  for (size_t c = 0; c < blockCount; ++c) {
    for (size_t o = ranges[c].first; o < ranges[c].second; ++o) {
      const uint64_t index = order_[o];
      const float squared = (samples[index].position - p).squaredNorm();
      // Also drops every sample for a query point that is not finite.
      if (!(squared <= maxSquared)) continue;
      if (candidates_.size() < k) {
        candidates_.push_back({index, squared});
        // The heap is built only once k candidates are in; with fewer, the list stays in the order
        // of the scan.
        if (candidates_.size() == k) {
          std::make_heap(candidates_.begin(), candidates_.end(), fartherThan);
        }
      } else if (squared <= candidates_.front().squaredDistance) {
        // Moves the farthest candidate to the back, where the nearer one overwrites it.
        std::pop_heap(candidates_.begin(), candidates_.end(), fartherThan);
        candidates_.back() = {index, squared};
        std::push_heap(candidates_.begin(), candidates_.end(), fartherThan);
      }
    }
  }
}

PointIndex::GaussianSums PointIndex::gaussianSums(const Eigen::Vector3f &p, size_t k,
                                                  float maxRadius, float startRadius,
                                                  float variance) {
  gatherCandidates(p, k, maxRadius, startRadius);
  GaussianSums sums;
  for (const Candidate &c : candidates_) {
    const PointSample &s = (*samples_)[c.index];
    // A squared distance equal to the variance weighs exp(-0.5), about 0.61. The sums are not
    // normalised: a mean needs a division by weight, to which nothing is added when no candidate
    // is found.
    const float w = static_cast<float>(
        std::exp(-0.5 * static_cast<double>(c.squaredDistance) / static_cast<double>(variance)));
    sums.position += w * s.position;
    sums.normal += w * s.normal;
    sums.count += 1;
    sums.weight += w;
  }
  return sums;
}

}  // namespace reconstruction
