// Small rate and spread estimates over recent samples.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace odometry {

// The last `capacity` times in a ring: push writes at the next position and
// advances it modulo the capacity; the count grows up to the capacity.
class TimeRing {
 public:
  // A capacity of 0 is raised to 1.
  explicit TimeRing(size_t capacity);
  void push(double time);
  void clear();
  size_t capacity() const { return times_.size(); }
  // Stored times, at most capacity().
  size_t count() const { return count_; }
  // Position of the next write.
  size_t nextPosition() const { return next_; }
  // The time at ring position i (not in age order).
  double at(size_t i) const { return times_.at(i); }

 private:
  std::vector<double> times_;
  size_t next_ = 0;
  size_t count_ = 0;
};

// (count - 1) / (newest - oldest) in samples per second; 0 with fewer than two
// times or a span that is not positive.
float estimateFrequency(const TimeRing &ring);

// sqrt(sum (x_i - mean)^2 / (n - 1)); 0 for fewer than two values. For a
// matrix the mean runs over every element and n is its larger dimension.
double sampleStandardDeviation(const std::vector<double> &values);
double sampleStandardDeviation(const Eigen::Ref<const Eigen::MatrixXd> &values);

}  // namespace odometry
