// Standing-still test from the accelerometer alone. Each axis keeps a
// sliding window of readings and runs a Dickey-Fuller unit-root regression
// Δx(k) = a + b·x(k-1) over it: the device counts as stationary when every
// axis is clearly mean-reverting (t-statistic b / se(b) below
// stationarityThresholdA) and nearly constant (standard deviation below
// stationarityThresholdB, m/s²).
//
// The odometry session holds one by value and feeds it every IMU sample while
// useImuStationarityDetector is set. The parameters are borrowed and must
// outlive the detector. No locking.
#pragma once

#include <vector>

#include <Eigen/Core>

namespace odometry {

struct ParametersOdometry;

// One axis: the last `capacity` (level, difference) pairs of its readings.
class StationarityWindow {
 public:
  // A capacity of 0 or less keeps nothing and is never full.
  explicit StationarityWindow(int capacity);

  void addSample(double x);
  bool isFull() const { return capacity_ > 0 && count_ == capacity_; }
  // slope / slopeError of the last regression once full, else 0. Not finite
  // for a window of constant readings.
  double tStatistic() const;
  // Sample standard deviation of the levels once full, else 0.
  double deviation() const;

 private:
  void evaluate();

  int capacity_;
  double lastValue_ = 0;
  std::vector<double> levels_;
  std::vector<double> differences_;
  int count_ = 0;
  int position_ = -1;
  double slope_ = 0;
  double slopeError_ = 0;
  double levelDeviation_ = 0;
};

class StationarityDetector {
 public:
  // The window length is stationarityWindow truncated to an integer.
  explicit StationarityDetector(const ParametersOdometry &parameters);

  void addAccelerometer(const Eigen::Vector3d &acceleration);
  // All three windows full, every statistic below the t threshold and every
  // deviation below the deviation threshold (both strictly).
  bool isStationary() const;

 private:
  const ParametersOdometry &parameters_;
  StationarityWindow x_, y_, z_;
};

}  // namespace odometry
