// A real frame moved by a known sub-pixel amount, for flow tests.
#pragma once

#include <opencv2/imgproc.hpp>

namespace tracker_test {

// The image content moved by (dx, dy): a point at p appears at p + (dx, dy).
inline cv::Mat shifted(const cv::Mat &image, double dx, double dy) {
  const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::Mat out;
  cv::warpAffine(image, out, move, image.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
  return out;
}

}  // namespace tracker_test
