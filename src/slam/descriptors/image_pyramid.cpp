/*
 * Keeps one 8-bit image per scale, sized at construction so that a build can reuse the buffers.
 * build fills level 0 and then derives each level from the one before, so the levels must be
 * filled in order, and references handed out by level show the latest build.
 */
#include "slam/descriptors/image_pyramid.hpp"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"

namespace slam {

ImagePyramid::~ImagePyramid() = default;

namespace {

class ImagePyramidImpl : public ImagePyramid {
 public:
  ImagePyramidImpl(int width, int height, const odometry::ParametersSlam &parameters) {
    double s = 1.0;
    for (uint32_t l = 0; l < parameters.orbPyramidLevels; ++l) {
      // Sizes come from the original size, so rounding does not add up: 480 rows at a factor of
      // 1.2 give 480, 400, 333.
      const int rows = static_cast<int>(height * s + 0.5);
      const int cols = static_cast<int>(width * s + 0.5);
      levels_.emplace_back(rows, cols, CV_8UC1);
      s /= static_cast<double>(parameters.orbScaleFactor);
    }
  }

  void build(const cv::Mat &image) override {
    image.copyTo(levels_.at(0));
    for (size_t l = 1; l < levels_.size(); ++l) {
      cv::resize(levels_[l - 1], levels_[l], levels_[l].size(), 0, 0, cv::INTER_LINEAR);
    }
  }

  size_t levelCount() const override { return levels_.size(); }
  const cv::Mat &level(size_t index) const override { return levels_.at(index); }

  cv::Mat debugImage() const override {
    cv::Mat out = levels_.at(0).clone();
    for (size_t l = 1; l < levels_.size(); ++l) {
      const cv::Mat &level = levels_[l];
      // A factor below 1 makes levels larger than level 0, and cutting such a rectangle out would
      // throw.
      if (level.cols > out.cols || level.rows > out.rows) continue;
      level.copyTo(out(cv::Rect(0, 0, level.cols, level.rows)));
    }
    return out;
  }

 private:
  std::vector<cv::Mat> levels_;
};

}  // namespace

std::unique_ptr<ImagePyramid> createImagePyramid(int width, int height,
                                                 const odometry::ParametersSlam &parameters) {
  return std::make_unique<ImagePyramidImpl>(width, height, parameters);
}

}  // namespace slam
