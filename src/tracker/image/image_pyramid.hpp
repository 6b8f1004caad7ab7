// Image pyramids for pyramidal Lucas-Kanade optical flow: the levels of one
// grey image, and on request their derivatives. The flow computes the
// derivatives it needs around each point itself, so a build makes only the
// level images; the full derivative images are made at the first call of
// `levels()`. Pyramids come from a factory's pool and return to it when their
// last user lets go.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace odometry {
struct ParametersTracker;
}

namespace util {
class Bitmap;
}

namespace tracker {

class ImagePyramid {
 public:
  virtual ~ImagePyramid() = default;

  // The level images from 0 up to `pyramidLevels`, each with a
  // `flowWindowSize` border around it (a reflection of the level).
  virtual const std::vector<cv::Mat> &images() const = 0;

  // Level image followed by its Scharr derivative image (x, y interleaved,
  // 16-bit, zero border) for every level, as OpenCV's flow takes them. The
  // derivatives are computed at the first call; safe to call from several
  // threads.
  virtual const std::vector<cv::Mat> &levels() const = 0;

  class Factory {
   public:
    virtual ~Factory() = default;

    // Builds the pyramid of an 8-bit grey image with `flowWindowSize` and
    // `pyramidLevels`. Level 0 is a copy, except for a view into a larger image
    // with room for the border around it, which level 0 then shares (that
    // image must outlive the pyramid). More than 100 pyramids of one factory
    // alive at once is an error.
    virtual std::shared_ptr<ImagePyramid> buildFromMat(const cv::Mat &image) = 0;
    virtual std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) = 0;

    // The parameters must outlive the factory.
    static std::unique_ptr<Factory> create(const odometry::ParametersTracker &parameters);
  };
};

// Mean over the pixels of |x derivative| + |y derivative| of an 8-bit grey
// image: the same value as from its derivative image in `levels()`, without
// making one.
double meanAbsoluteScharrGradient(const cv::Mat &level);

}  // namespace tracker
