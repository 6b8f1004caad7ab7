/*
 * Holds the samplers that pick the data of each minimal sample and the costs that turn residuals
 * into a score and an inlier list. The loop calls a sampler's initialize once per estimate and
 * then sample once per iteration. Samplers and costs append to lists that the loop has cleared,
 * and samplers carry their position from one draw to the next.
 */
#include "tracker/geom/sample_consensus.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace geom {

namespace {

// Appends `count` distinct indices drawn from [0, upper], drawing again on repeats.
void appendDistinct(RandomNumberGenerator &rng, int count, std::int32_t upper,
                    std::vector<std::int32_t> *indices) {
  const std::size_t start = indices->size();
  while (static_cast<int>(indices->size() - start) < count) {
    const std::int32_t index = rng.randomInt(0, upper);
    // Only entries added by this call count as repeats. The range must hold at least `count`
    // values, or the loop would never end.
    if (std::find(indices->begin() + start, indices->end(), index) == indices->end()) {
      indices->push_back(index);
    }
  }
}

}  // namespace

Sampler::Sampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : rng_(std::move(rng)), sampleSize_(sampleSize) {}

bool RandomSampler::initialize(int numData) {
  if (numData < sampleSize_) return false;
  permutation_.resize(numData);
  // Starting from the identity keeps the shuffle of an earlier estimate out of this one.
  for (int i = 0; i < numData; ++i) permutation_[i] = i;
  return true;
}

bool RandomSampler::sample(std::vector<std::int32_t> *indices) {
  const std::int32_t last = static_cast<std::int32_t>(permutation_.size()) - 1;
  for (int i = 0; i < sampleSize_; ++i) {
    // The range starts at i, so slots already drawn cannot come up again. From 0 1 2 3, drawing j
    // = 2 twice yields 2 and then 0.
    const std::int32_t j = rng_->randomInt(i, last);
    std::swap(permutation_[i], permutation_[j]);
    indices->push_back(permutation_[i]);
  }
  return true;
}

bool ProsacSampler::initialize(int numData) {
  if (numData < sampleSize_) return false;
  numData_ = numData;
  growthLimit_ = 20000;
  sampleCount_ = 1;
  return true;
}

bool ProsacSampler::sample(std::vector<std::int32_t> *indices) {
  const int s = sampleSize_;
  const int bigN = numData_;
  // Expected number of samples drawn from the n best data, recomputed from the start.
  double t = growthLimit_;
  // For s = 5 and 100 data this starts at 20000 / 75287520, about 0.00027.
  for (int i = 0; i < s; ++i) t = t * (s - i) / (bigN - i);
  int n = s;
  double tPrime = 1.0;
  for (std::int32_t u = 1; u <= sampleCount_; ++u) {
    if (u > tPrime && n < bigN) {
      const double tNext = t * (n + 1) / (n + 1 - s);
      // Rounding up adds at least one, so tPrime keeps pace with u while n can still grow. With
      // the numbers above, sample 1 uses data 0 to 4, and sample 2 has n = 6: datum 5 and four of
      // the first five.
      tPrime += std::ceil(tNext - t);
      t = tNext;
      ++n;
    }
  }
  const std::size_t start = indices->size();
  // Holds only once n has reached numData_, and the draw is then uniform over all data. Before
  // that, each sample must contain the newest datum, n - 1.
  if (tPrime < sampleCount_) {
    appendDistinct(*rng_, s, n - 1, indices);
  } else {
    appendDistinct(*rng_, s - 1, n - 2, indices);
    indices->push_back(n - 1);
  }
  if (static_cast<int>(indices->size() - start) != s) return false;
  ++sampleCount_;
  return true;
}

bool ExhaustiveSampler::initialize(int numData) {
  if (sampleSize_ != 2 || numData < 2) return false;
  numData_ = numData;
  // The enumeration continues where the previous estimate stopped, unless the
  // data shrank below that position.
  if (j_ >= numData) {
    i_ = 0;
    j_ = 1;
  }
  return true;
}

bool ExhaustiveSampler::sample(std::vector<std::int32_t> *indices) {
  indices->push_back(i_);
  indices->push_back(j_);
  ++j_;
  // For three data the pairs run (0,1), (0,2), (1,2) and then (0,1) again.
  if (j_ >= numData_) {
    ++i_;
    if (i_ >= numData_ - 1) i_ = 0;
    j_ = i_ + 1;
  }
  return true;
}

double InlierSupport::computeCost(const std::vector<double> &residuals,
                                  std::vector<std::int32_t> *inliers) {
  inliers->reserve(residuals.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    // A NaN residual fails this test and counts as an outlier.
    if (residuals[i] < threshold_) {
      inliers->push_back(static_cast<std::int32_t>(i));
      ++count;
    }
  }
  // Must equal the sum of costTerm, which the loop uses to drop candidates early.
  return static_cast<double>(residuals.size() - count);
}

double MLEQualityMeasurement::computeCost(const std::vector<double> &residuals,
                                          std::vector<std::int32_t> *inliers) {
  inliers->reserve(residuals.size());
  double cost = 0.0;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    if (residuals[i] < threshold_) {
      inliers->push_back(static_cast<std::int32_t>(i));
      cost += residuals[i];
    } else {
      // Residuals 0.1, 0.5 and 2 with threshold 1 cost 0.1 + 0.5 + 1 = 1.6, where InlierSupport
      // gives 1.
      cost += threshold_;
    }
  }
  return cost;
}

}  // namespace geom
