// The multi-scale image pyramid of the own ORB detector: level 0 is the image,
// each further level the previous one shrunk by `orbScaleFactor` (bilinear).
// Level images are allocated once at construction and refilled by build.
#pragma once

#include <cstddef>
#include <memory>

#include <opencv2/core/mat.hpp>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class ImagePyramid {
 public:
  virtual ~ImagePyramid();
  // Copies the image (of the constructed size) into level 0 and resizes down.
  virtual void build(const cv::Mat &image) = 0;
  virtual std::size_t levelCount() const = 0;
  // std::out_of_range for an index at or beyond levelCount.
  virtual const cv::Mat &level(std::size_t index) const = 0;
  // Level 0 with the coarser levels pasted into its top-left corner.
  virtual cv::Mat debugImage() const = 0;
};

// Levels of trunc(height × s + 0.5) × trunc(width × s + 0.5), s = 1, 1/f, ...
std::unique_ptr<ImagePyramid> createImagePyramid(int width, int height,
                                                 const odometry::ParametersSlam &parameters);

}  // namespace slam
