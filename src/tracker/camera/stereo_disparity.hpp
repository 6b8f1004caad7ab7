// Dense disparity of a rectified image pair by block matching, and the 3-D
// point and distance at a pixel of such a disparity image through the
// rectifier's disparity-to-depth matrix.
//
// A disparity image holds one signed 16-bit value per pixel: the disparity in
// pixels times 16. Disparities below one pixel count as no disparity.
#pragma once

#include <memory>

#include <Eigen/Core>

namespace util {
class Bitmap;
}

namespace tracker {

class StereoDisparity {
 public:
  virtual ~StereoDisparity();

  // A new, uninitialised width x height bitmap of four 8-bit channels for the
  // visualisations.
  virtual std::unique_ptr<util::Bitmap> createVisualization() const = 0;

  // Disparity of the first camera's rectified image (left) against the
  // second's (right); both must be 8-bit, one channel, width x height. The
  // result comes from a pool and returns to it when released.
  virtual std::shared_ptr<util::Bitmap> compute(const util::Bitmap &left,
                                                const util::Bitmap &right) = 0;

  // Distance from the first camera's centre to the point at the pixel, -1
  // when the pixel has no usable disparity.
  virtual float distanceAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const = 0;

  // The point at the pixel (coordinates truncated towards zero) in the first
  // camera's own frame; returns its squared length, or -1 outside the image
  // or without a disparity of at least one pixel (the point is then not
  // written). Never throws.
  virtual float pointAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel,
                        Eigen::Vector3f &point) const = 0;

  // Colour pictures of a disparity image and of its depth, into a bitmap of
  // createVisualization's layout: grey without disparity, blue (in the third
  // byte) below one pixel, else brightening with the value.
  virtual void visualizeDisparity(const util::Bitmap &disparity, util::Bitmap &output) const = 0;
  virtual void visualizeDepth(const util::Bitmap &disparity, util::Bitmap &output) const = 0;

  // Disparity search range of a matcher for images of the given width: 32
  // times the number of 32-pixel blocks that cover a tenth of the width.
  static int disparityCount(int width);

  // For disparity images of width x height; Q is the rectifier's
  // disparity-to-depth matrix.
  static std::unique_ptr<StereoDisparity> create(int width, int height, const Eigen::Matrix4d &q);
};

}  // namespace tracker
