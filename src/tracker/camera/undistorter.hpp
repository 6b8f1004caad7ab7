// Resampling of one camera stream into an ideal output camera (a pinhole
// without distortion, or a cylindrical camera), so that tracking works on
// undistorted or rectified images. The camera mathematics runs once, into a
// lookup table; every image after that is one table-driven bilinear pass into
// a pooled bitmap.
#pragma once

#include <memory>

#include "tracker/camera/camera.hpp"

namespace odometry {
struct ParametersTracker;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Undistorter {
 public:
  struct Result {
    // The camera that describes `image`; callers use it for everything they
    // do with the undistorted image.
    std::shared_ptr<const Camera> camera;
    // Pooled: it returns to the undistorter's pool when released.
    std::shared_ptr<util::Bitmap> image;
  };

  virtual ~Undistorter();

  virtual std::shared_ptr<const Camera> outputCamera() const = 0;

  // The first call fixes the input camera, the image size and the channel
  // count; later images of another size or channel count are refused. Only
  // 8-bit images of 1 to 4 channels can be resampled. One thread at a time.
  virtual Result undistort(const util::Bitmap &image,
                           const std::shared_ptr<const Camera> &inputCamera) = 0;

  // An undistorter onto a pinhole (or cylindrical) camera centred in the
  // output image, for input images of width x height whose camera has the
  // given mean focal length; none when `undistortImages` is off. With
  // allowSkip false, `skipTrackerUndistortion` is an internal error.
  static std::unique_ptr<Undistorter> create(int width, int height, float focalLength,
                                             const odometry::ParametersTracker &parameters,
                                             bool allowSkip);

  // An undistorter onto the given camera (for example a rectified view); none
  // when `undistortImages` is off or `skipTrackerUndistortion` is on. The
  // width and height are not used: the output camera's size holds.
  static std::unique_ptr<Undistorter> createForCamera(
      int width, int height, std::shared_ptr<const Camera> outputCamera,
      const odometry::ParametersTracker &parameters);
};

}  // namespace tracker
