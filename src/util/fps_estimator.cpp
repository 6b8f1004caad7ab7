/*
 * Keeps the positive gaps between successive time stamps in a ring and answers rate queries from
 * their median. addTime marks the cached rate stale, and fps recomputes it only then, so repeated
 * queries between stamps do no sorting.
 */
#include "util/fps_estimator.hpp"

#include <algorithm>
#include <vector>

#include "util/logging.hpp"

namespace util {
namespace {

class FpsEstimatorImpl final : public FpsEstimator {
 public:
  FpsEstimatorImpl(double initialFps, size_t windowSize)
      : gaps(windowSize, 0.0), initialRate(initialFps) {}

  void addTime(double t) final {
    cacheValid = false;
    if (hasPrevious) {
      const double gap = t - previous;
      if (gap > 0.0) {
        gaps[next] = gap;
        next = (next + 1) % gaps.size();
        if (count < gaps.size()) ++count;
      }
    }
    hasPrevious = true;
    previous = t;
  }

  double fps() final {
    if (count < 2) return initialRate;
    if (cacheValid) return cachedRate;
    // While the ring is filling, the first count slots are exactly the filled ones.
    scratch.assign(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(count));
    // Sorts a copy, since the ring's own order decides which gap is overwritten next.
    std::sort(scratch.begin(), scratch.end());
    // Gaps 0.1, 0.2, 0.5 and 1.0 pick index 2, so the rate is 1 / 0.5 = 2.
    cachedRate = 1.0 / scratch[count / 2];
    cacheValid = true;
    return cachedRate;
  }

 private:
  std::vector<double> gaps;
  size_t next = 0;
  size_t count = 0;
  double initialRate;
  bool hasPrevious = false;
  double previous = 0.0;
  bool cacheValid = false;
  double cachedRate = 0.0;
  std::vector<double> scratch;
};

}  // namespace

FpsEstimator::~FpsEstimator() = default;

std::unique_ptr<FpsEstimator> FpsEstimator::create(double initialFps, size_t windowSize) {
  QUORVEX_ASSERT(windowSize > 0);
  return std::make_unique<FpsEstimatorImpl>(initialFps, windowSize);
}

}  // namespace util
