// Rate of a stream of time stamps: the inverse of the median gap over a window.
#pragma once

#include <cstddef>
#include <memory>

namespace util {

class FpsEstimator {
 public:
  // windowSize 0 raises an internal error.
  static std::unique_ptr<FpsEstimator> create(double initialFps, std::size_t windowSize);
  virtual ~FpsEstimator();
  // Records one time stamp (seconds). A gap of zero or less is not recorded;
  // the next gap is measured from this stamp.
  virtual void addTime(double t) = 0;
  // Samples per second; the initial rate until two gaps are known. With an
  // even gap count the upper median is used.
  virtual double fps() = 0;
};

}  // namespace util
