/*
 * Estimates a sample rate from a ring of recent times and the spread of a set of values. TimeRing
 * overwrites its oldest time once full, and estimateFrequency works out from the count and the
 * write position where the newest and oldest times sit. The rate is meaningful only if times are
 * pushed in increasing order.
 */
#include "odometry/output/rate_statistics.hpp"

#include <algorithm>
#include <cmath>

namespace odometry {

// At least one slot, since push takes the position modulo the size.
TimeRing::TimeRing(size_t capacity) : times_(std::max<size_t>(capacity, 1), 0.0) {}

void TimeRing::push(double time) {
  times_[next_] = time;
  next_ = (next_ + 1) % times_.size();
  if (count_ < times_.size()) ++count_;
}

// Old times stay in the vector; the zero count keeps estimateFrequency from using them.
void TimeRing::clear() {
  next_ = 0;
  count_ = 0;
}

float estimateFrequency(const TimeRing &ring) {
  const size_t n = ring.capacity();
  const size_t c = ring.count();
  if (c <= 1) return 0;
  const size_t h = ring.nextPosition();
  // Capacity 4 after pushing 10 to 15 holds 14, 15, 12, 13 with h = 2: newest 15, oldest 12, so 3
  // intervals over 3 s give 1 Hz.
  const double newest = ring.at(h == 0 ? n - 1 : h - 1);
  // Until the ring is full the oldest time sits at position 0; afterwards at
  // the position about to be overwritten.
  const double oldest = c < n ? ring.at(0) : ring.at(h);
  const double span = newest - oldest;
  if (!(span > 0)) return 0;
  return static_cast<float>(static_cast<double>(c - 1) / span);
}

namespace {

double deviation(const double *values, size_t size, size_t n) {
  // Both tests are needed: a 0 x 5 matrix has n = 5 but no elements to average.
  if (n < 2 || size == 0) return 0;
  double mean = 0;
  for (size_t i = 0; i < size; ++i) mean += values[i];
  mean /= static_cast<double>(size);
  double sum = 0;
  for (size_t i = 0; i < size; ++i) sum += (values[i] - mean) * (values[i] - mean);
  return std::sqrt(sum / static_cast<double>(n - 1));
}

}  // namespace

double sampleStandardDeviation(const std::vector<double> &values) {
  return deviation(values.data(), values.size(), values.size());
}

double sampleStandardDeviation(const Eigen::Ref<const Eigen::MatrixXd> &values) {
  const Eigen::MatrixXd copy = values;  // contiguous
  // A 3 x 5 matrix sums 15 squared deviations and divides by 4.
  const size_t n = static_cast<size_t>(std::max(values.rows(), values.cols()));
  return deviation(copy.data(), static_cast<size_t>(copy.size()), n);
}

}  // namespace odometry
