/*
 * Checks PointIndex on seeded random clouds and a few hand-placed points: the cube it fits, the
 * order it sorts samples into, and the cell and neighbour queries on top. Tests build the index
 * from a sample vector, query it, and compare with cell keys, exhaustive searches or weights
 * worked out directly. Cell ranges are positions in the sorted order, which order() maps back to
 * the caller's vector, while candidates carry indices into that vector. A gather leaves its result
 * in the index, so candidates() has to be read before the next gather.
 */
#include "reconstruction/samples/point_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace {

using namespace reconstruction;
using Eigen::Vector3f;

// The z range is half that of x and y, so the horizontal spread decides the cube's width: at most
// 4 for the default extent of 2.
std::vector<PointSample> randomCloud(size_t n, uint32_t seed, float extent = 2.0f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> u(-extent, extent);
  std::vector<PointSample> samples(n);
  for (PointSample &s : samples) {
    s.position = Vector3f(u(random), u(random), 0.5f * u(random));
    s.normal = Vector3f(0, 0, 1);
    s.distance = 1.0f;
  }
  return samples;
}

TEST(PointIndexTest, BuildFitsTheCubeAndSortsByCellCode) {
  PointIndex index;
  std::vector<PointSample> none;
  // With no samples there is nothing to fit, so even a fitting build must keep the cube set here.
  index.setCube({1, 2, 3, 4});
  index.build(none, true);
  EXPECT_EQ(index.cube().width, 4.0f);
  EXPECT_EQ(index.cube().cx, 1.0f);
  EXPECT_EQ(index.sampleRange({0, 0}), (std::pair<size_t, size_t>{0, 0}));

  std::vector<PointSample> one(1);
  one[0].position = Vector3f(5, -6, 7);
  index.build(one, true);
  EXPECT_EQ(index.cube().cx, 5.0f);
  EXPECT_EQ(index.cube().cy, -6.0f);
  // A single point has no extent; the width stops at a small positive floor instead of zero.
  EXPECT_FLOAT_EQ(index.cube().width, 1e-6f);

  const std::vector<PointSample> cloud = randomCloud(500, 1);
  index.build(cloud, true);
  EXPECT_LE(index.cube().width, 4.0f + 1e-5f);
  EXPECT_GT(index.cube().width, 3.9f);
  EXPECT_NEAR(index.cube().cz, 0.0f, 0.01f);
  ASSERT_EQ(index.order().size(), 500u);
  EXPECT_TRUE(std::is_sorted(index.keys().begin(), index.keys().end()));
  for (size_t k = 0; k < 500; ++k) {
    // Keys run parallel to the order: entry k is the depth 20 code of the sample that order()[k]
    // names.
    EXPECT_EQ(index.keys()[k], cellKey(index.cube(), cloud[index.order()[k]].position, 20));
  }

  // Without fitting the cube stays; outside samples clamp into boundary cells.
  index.setCube({0, 0, 0, 1});
  // This cube reaches only 0.5 from the origin while the samples reach 2, yet the root range below
  // must still count all 500.
  index.build(cloud, false);
  EXPECT_EQ(index.cube().width, 1.0f);
  EXPECT_EQ(index.sampleRange({0, 0}), (std::pair<size_t, size_t>{0, 500}));
}

// Points without depth must not blow up the cube of all the others.
TEST(PointIndexTest, SamplesWithNonFiniteGeometryAreLeftOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<PointSample> cloud = randomCloud(100, 3);
  PointIndex reference;
  // Built before the samples are spoiled, to give the width of the full cloud. Dropping three
  // samples can only shrink the fitted cube, and only slightly.
  reference.build(cloud, true);
  cloud[10].position.x() = nan;
  cloud[20].position.z() = -inf;
  cloud[30].normal.y() = nan;
  PointIndex index;
  index.build(cloud, true);
  EXPECT_EQ(index.size(), 97u);
  // Indices still refer to the caller's vector; leaving samples out does not renumber the rest.
  for (uint64_t i : index.order()) EXPECT_TRUE(i != 10 && i != 20 && i != 30);
  EXPECT_TRUE(std::isfinite(index.cube().width));
  EXPECT_LE(index.cube().width, reference.cube().width);
  EXPECT_GT(index.cube().width, 0.9f * reference.cube().width);
  // A query point with a NaN coordinate finds nothing, even with a radius that covers the whole
  // cloud.
  index.gatherCandidates(cloud[10].position, 200, 100.0f, 0.1f);
  EXPECT_EQ(index.candidates().size(), 0u);
  index.gatherCandidates(Vector3f::Zero(), 200, 100.0f, 0.1f);
  EXPECT_EQ(index.candidates().size(), 97u);
}

TEST(PointIndexTest, SampleRangesHoldExactlyTheCellsSamples) {
  const std::vector<PointSample> cloud = randomCloud(2000, 2);
  PointIndex index;
  index.build(cloud, true);
  EXPECT_EQ(index.sampleRange({0, 0}), (std::pair<size_t, size_t>{0, 2000}));

  for (int depth : {1, 3, 6, 20}) {
    size_t total = 0;
    for (int probe = 0; probe < 40; ++probe) {
      // The cell is taken from an existing sample, so its range is never empty. The largest index
      // used is 39 * 37 = 1443, within the 2000 samples.
      const NodeKey key{cellKey(index.cube(), cloud[probe * 37].position, depth), depth};
      const auto range = index.sampleRange(key);
      const size_t expected = std::count_if(cloud.begin(), cloud.end(), [&](const PointSample &s) {
        return cellKey(index.cube(), s.position, depth) == key.code;
      });
      EXPECT_EQ(range.second - range.first, expected) << depth;
      for (size_t o = range.first; o < range.second; ++o) {
        EXPECT_EQ(cellKey(index.cube(), cloud[index.order()[o]].position, depth), key.code);
      }
      total += expected;
    }
    EXPECT_GT(total, 0u);
  }
  // An empty cell gives an empty range.
  PointIndex sparse;
  std::vector<PointSample> corners(2);
  corners[1].position = Vector3f(1, 1, 1);
  sparse.build(corners, true);
  // Codes keep 20 bits per axis at every depth, so 1 << 19 is the upper half in x. The two samples
  // sit in opposite corners of the cube, which leaves this octant empty.
  const auto empty = sparse.sampleRange({mortonEncode(1u << 19, 0, 0), 1});
  EXPECT_EQ(empty.first, empty.second);
}

// Reference answer by measuring every sample: those within maxRadius, bound included, cut to the k
// nearest in ascending order. Fewer than k come back when the radius holds fewer.
std::vector<PointIndex::Candidate> bruteForce(const std::vector<PointSample> &cloud,
                                              const Vector3f &p, size_t k, float maxRadius) {
  std::vector<PointIndex::Candidate> all;
  for (size_t i = 0; i < cloud.size(); ++i) {
    const float d = (cloud[i].position - p).squaredNorm();
    if (d <= maxRadius * maxRadius) all.push_back({i, d});
  }
  const size_t kept = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + kept, all.end(),
                    [](const auto &a, const auto &b) { return a.squaredDistance < b.squaredDistance; });
  all.resize(kept);
  return all;
}

// Sorted distances are compared rather than candidates, so neither the order of gathering nor a
// tie between samples matters.
std::vector<float> distancesOf(std::vector<PointIndex::Candidate> c) {
  std::vector<float> d;
  for (const auto &x : c) d.push_back(x.squaredDistance);
  std::sort(d.begin(), d.end());
  return d;
}

TEST(PointIndexTest, CandidatesAreTheNearestSamplesAroundThePoint) {
  // Dense enough for the exact case to occur often: 20000 samples in a volume of 0.5 put about 21
  // within 0.05 of a point, and k goes up to 20.
  const std::vector<PointSample> cloud = randomCloud(20000, 4, 0.5f);
  PointIndex index;
  index.build(cloud, true);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> u(-0.4f, 0.4f);
  const float startRadius = 0.1f;
  int exactChecks = 0;
  for (int trial = 0; trial < 100; ++trial) {
    const Vector3f p(u(random), u(random), 0.5f * u(random));
    const size_t k = 1 + trial % 20;
    index.gatherCandidates(p, k, 0.8f, startRadius);
    const auto &found = index.candidates();
    ASSERT_EQ(found.size(), k);
    for (const auto &c : found) {
      EXPECT_FLOAT_EQ(c.squaredDistance, (cloud[c.index].position - p).squaredNorm());
    }
    // The first block reaches at least half the start radius around p, so
    // when the k nearest samples lie that close the answer is exact.
    const auto exact = bruteForce(cloud, p, k, 0.8f);
    // Compares squares: half of 0.1 is 0.05, so the limit is 0.0025.
    if (exact.back().squaredDistance <= 0.25f * startRadius * startRadius) {
      EXPECT_EQ(distancesOf(found), distancesOf(exact)) << trial;
      ++exactChecks;
    } else {
      // Farther out the search may miss a nearer sample, but its k-th distance can never beat the
      // true one.
      EXPECT_GE(distancesOf(found).back(), exact.back().squaredDistance);
    }
  }
  // Keeps the test from passing with the exact comparison hardly ever reached.
  EXPECT_GT(exactChecks, 50);
}

TEST(PointIndexTest, FewerSamplesThanKGivesAllWithinTheRadius) {
  const std::vector<PointSample> cloud = randomCloud(30, 6, 1.0f);
  PointIndex index;
  index.build(cloud, true);
  const Vector3f p(0.1f, -0.2f, 0.0f);
  // The start radius is far below the maximum, so the search has to widen until the maximum radius
  // stops it, as k exceeds the cloud.
  index.gatherCandidates(p, 50, 0.9f, 0.01f);
  EXPECT_EQ(distancesOf(index.candidates()), distancesOf(bruteForce(cloud, p, 50, 0.9f)));
  index.gatherCandidates(p, 50, 100.0f, 0.01f);
  EXPECT_EQ(index.candidates().size(), 30u);
  index.gatherCandidates(p, 0, 100.0f, 0.01f);
  EXPECT_TRUE(index.candidates().empty());
  // Samples beyond the maximum radius are never kept.
  index.gatherCandidates(Vector3f(10, 10, 10), 5, 1.0f, 0.01f);
  EXPECT_TRUE(index.candidates().empty());
}

TEST(PointIndexTest, GaussianSumsWeighTheCandidates) {
  std::vector<PointSample> cloud(3);
  cloud[0].position = Vector3f(0, 0, 0);
  cloud[1].position = Vector3f(0.1f, 0, 0);
  cloud[2].position = Vector3f(0, 0.2f, 0);
  for (auto &s : cloud) s.normal = Vector3f(0, 0, 1);
  cloud[2].normal = Vector3f(1, 0, 0);
  PointIndex index;
  index.build(cloud, true);
  const auto sums = index.gaussianSums(Vector3f(0, 0, 0), 10, 1.0f, 0.1f, 0.01f);
  // Squared distances 0.01 and 0.04 give weights exp(-0.5), about 0.607, and exp(-2), about 0.135;
  // the sample at the query point weighs 1.
  const float w1 = std::exp(-0.5f * 0.01f / 0.01f), w2 = std::exp(-0.5f * 0.04f / 0.01f);
  EXPECT_EQ(sums.count, 3u);
  EXPECT_NEAR(sums.weight, 1 + w1 + w2, 1e-5);
  // The sums are not divided by the total weight: x is 0.1 * 0.607, about 0.061.
  EXPECT_NEAR(sums.position.x(), 0.1f * w1, 1e-6);
  EXPECT_NEAR(sums.position.y(), 0.2f * w2, 1e-6);
  EXPECT_NEAR(sums.normal.x(), w2, 1e-6);
  EXPECT_NEAR(sums.normal.z(), 1 + w1, 1e-6);
}

}  // namespace
