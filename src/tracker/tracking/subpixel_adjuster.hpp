// Refines freshly detected corners to sub-pixel positions. A corner that the
// refinement would move out of the image keeps its detector position.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

namespace cv {
class Mat;
}

namespace odometry {
struct ParametersTracker;
}

namespace tracker {

class SubPixelAdjuster {
 public:
  virtual ~SubPixelAdjuster() = default;

  // Refines `corners` of the grey `image` in place. The window, iteration limit
  // and epsilon are read from the parameters at every call. Not for concurrent
  // use: an instance keeps a scratch copy of the corners.
  virtual void adjust(const cv::Mat &image, std::vector<cv::Point2f> &corners) = 0;

  // The parameters must outlive the adjuster. Callers create one only when
  // `subPixelIterations` is at least 1.
  static std::unique_ptr<SubPixelAdjuster> create(const odometry::ParametersTracker &parameters);
};

}  // namespace tracker
