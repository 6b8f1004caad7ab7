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
  // `flowWindowSize` border around it (a reflection of the level), except a
  // level 0 that shares a bitmap's pixels: that one has nothing around it in
  // memory, and `reflectedBorder()` is how wide a reflection its readers
  // assume.
  virtual const std::vector<cv::Mat> &images() const = 0;

  // 0 when every level has its border in memory; else the width of the
  // reflect-101 border that readers of a level without one make up.
  virtual int reflectedBorder() const { return 0; }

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

    // As buildFromBitmap, but a grey bitmap whose pixel buffer no one else
    // holds becomes level 0 itself, without a copy or a border in memory; the
    // pyramid keeps the bitmap (and so its pool slot) until it is rebuilt.
    // Whoever holds the bitmap must not write its pixels meanwhile.
    virtual std::shared_ptr<ImagePyramid> buildSharing(
        const std::shared_ptr<const util::Bitmap> &bitmap) = 0;

    // The parameters must outlive the factory.
    static std::unique_ptr<Factory> create(const odometry::ParametersTracker &parameters);
  };
};

// Mean over the pixels of |x derivative| + |y derivative| of an 8-bit grey
// image: the same value as from its derivative image in `levels()`, without
// making one.
double meanAbsoluteScharrGradient(const cv::Mat &level);

}  // namespace tracker
