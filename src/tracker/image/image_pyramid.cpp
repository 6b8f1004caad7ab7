#include "tracker/image/image_pyramid.hpp"

#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

class CpuImagePyramid : public ImagePyramid {
 public:
  const std::vector<cv::Mat> &levels() const override { return levels_; }

  void build(const cv::Mat &image, const odometry::ParametersTracker &parameters) {
    if (image.empty() || image.type() != CV_8UC1) {
      util::throwError("Image pyramid needs a non-empty 8-bit grey image, got %dx%d of type %d.",
                       image.cols, image.rows, image.type());
    }
    // When the previous build took its input as level 0 (an image view with
    // room for the border around it), that level still views the previous
    // caller's pixels: building over it would write into them.
    if (borrowedLevel0_) levels_[0].release();
    const int window = parameters.flowWindowSize;
    cv::buildOpticalFlowPyramid(image, levels_, cv::Size(window, window), parameters.pyramidLevels,
                                true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    borrowedLevel0_ = !levels_.empty() && levels_[0].datastart == image.datastart;
  }

 private:
  std::vector<cv::Mat> levels_;
  bool borrowedLevel0_ = false;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
 public:
  explicit CpuImagePyramidFactory(const odometry::ParametersTracker &parameters)
      : parameters_(parameters),
        pool_([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

  std::shared_ptr<ImagePyramid> buildFromMat(const cv::Mat &image) override {
    std::shared_ptr<CpuImagePyramid> pyramid = pool_.next();
    pyramid->build(image, parameters_);
    return pyramid;
  }

  std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) override {
    return buildFromMat(bitmap.asOpenCvMat());
  }

 private:
  const odometry::ParametersTracker &parameters_;
  util::Allocator<CpuImagePyramid> pool_;
};

}  // namespace

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::create(
    const odometry::ParametersTracker &parameters) {
  return std::make_unique<CpuImagePyramidFactory>(parameters);
}

}  // namespace tracker
