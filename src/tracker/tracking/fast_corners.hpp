// FAST corners (nine contiguous pixels of the 16-pixel circle all brighter or
// all darker than the centre by more than the threshold) with non-maximum
// suppression over the 3 x 3 neighbourhood. Finds what OpenCV's FAST with
// non-maximum suppression followed by a pixel-mask filter finds (positions,
// scores, row-by-row order), but skips the pixels the mask rules out and
// allocates nothing once its row buffers exist.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tracker {

class FastCorners {
 public:
  // Replaces `corners` with the corners of the 8-bit grey `image`; with a
  // `mask` (8-bit, the image's size) only where it is non-zero. Each corner's
  // response is its score: the largest threshold at which it stays a corner.
  void detect(const cv::Mat &image, const cv::Mat *mask, int threshold,
              std::vector<cv::KeyPoint> &corners);

 private:
  std::vector<std::uint8_t> scores_;
  std::vector<int> positions_;
  // Per mask row and block of columns: whether the block allows any pixel.
  std::vector<std::uint8_t> blockAny_;
};

}  // namespace tracker
