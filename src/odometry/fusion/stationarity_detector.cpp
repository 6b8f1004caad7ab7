/*
 * Decides from accelerometer readings whether the device stands still. The detector feeds each
 * axis to its own window, a ring of level and difference pairs that refits a regression on each
 * sample once it is full. isStationary() only compares the stored results, so it costs little and
 * reflects the latest sample.
 */
#include "odometry/fusion/stationarity_detector.hpp"

#include <cmath>

#include "parameters/parameters.hpp"

namespace odometry {

StationarityWindow::StationarityWindow(int capacity) : capacity_(capacity) {
  if (capacity_ > 0) {
    levels_.assign(static_cast<size_t>(capacity_), 0.0);
    differences_.assign(static_cast<size_t>(capacity_), 0.0);
  }
}

// The first reading has no predecessor and is only remembered, so a window fills after capacity +
// 1 readings. With capacity 3, the readings 1, 2, 4, 3 store the pairs (1, 1), (2, 2) and (4, -1)
// and trigger the first fit.
void StationarityWindow::addSample(double x) {
  if (position_ < 0) {
    lastValue_ = x;
    position_ = 0;
    return;
  }
  // Without buffers there is nothing to keep.
  if (capacity_ <= 0) return;
  if (count_ < capacity_) ++count_;
  levels_[static_cast<size_t>(position_)] = lastValue_;
  differences_[static_cast<size_t>(position_)] = x - lastValue_;
  position_ = (position_ + 1) % capacity_;
  lastValue_ = x;
  if (count_ == capacity_) evaluate();
}

// The sums do not depend on the order of the pairs, so the ring is read from index 0 wherever the
// oldest entry lies.
void StationarityWindow::evaluate() {
  const double n = capacity_;
  double meanX = 0, meanY = 0;
  for (int i = 0; i < capacity_; ++i) {
    meanX += levels_[static_cast<size_t>(i)];
    meanY += differences_[static_cast<size_t>(i)];
  }
  meanX /= n;
  meanY /= n;
  double sxx = 0, sxy = 0;
  for (int i = 0; i < capacity_; ++i) {
    const double dx = levels_[static_cast<size_t>(i)] - meanX;
    sxx += dx * dx;
    sxy += (differences_[static_cast<size_t>(i)] - meanY) * dx;
  }
  const double b = sxy / sxx;
  const double a = meanY - meanX * b;
  double residuals = 0;
  for (int i = 0; i < capacity_; ++i) {
    const double r =
        differences_[static_cast<size_t>(i)] - (b * levels_[static_cast<size_t>(i)] + a);
    residuals += r * r;
  }
  // Degenerate windows (constant readings, n <= 2) give non-finite values,
  // which never pass the strict comparisons of isStationary.
  const double s2 = residuals / (n - 2);
  slope_ = b;
  slopeError_ = std::sqrt(s2 / sxx);
  levelDeviation_ = std::sqrt(sxx / (n - 1));
}

double StationarityWindow::tStatistic() const { return isFull() ? slope_ / slopeError_ : 0.0; }

double StationarityWindow::deviation() const { return isFull() ? levelDeviation_ : 0.0; }

StationarityDetector::StationarityDetector(const ParametersOdometry &parameters)
    : parameters_(parameters),
      x_(static_cast<int>(parameters.stationarityWindow)),
      y_(static_cast<int>(parameters.stationarityWindow)),
      z_(static_cast<int>(parameters.stationarityWindow)) {}

void StationarityDetector::addAccelerometer(const Eigen::Vector3d &acceleration) {
  x_.addSample(acceleration.x());
  y_.addSample(acceleration.y());
  z_.addSample(acceleration.z());
}

bool StationarityDetector::isStationary() const {
  const StationarityWindow *windows[] = {&x_, &y_, &z_};
  // Must come first: a window that is not full reports a deviation of 0, which could pass as
  // perfectly still.
  for (const StationarityWindow *w : windows) {
    if (!w->isFull()) return false;
  }
  for (const StationarityWindow *w : windows) {
    // Written as a negated less-than so that NaN is rejected; a test with >= would let it through.
    if (!(w->tStatistic() < parameters_.stationarityThresholdA)) return false;
  }
  for (const StationarityWindow *w : windows) {
    if (!(w->deviation() < parameters_.stationarityThresholdB)) return false;
  }
  return true;
}

}  // namespace odometry
