// Undistorted (and, for a stereo pair, rectified) copies of the camera frames
// of a frame set, appended to the same set as preferred tracking frames, so
// that the trackers work on pinhole-like images while the camera frames stay
// untouched. Colour frames are tracked as grey copies; the colour version
// stays on the appended frame as its rectifiedBitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

class FrameSet;

class FrameRectifier {
 public:
  virtual ~FrameRectifier();

  // Appends the rectified frames; every set must have the first set's frame
  // layout. Positions from the first set's frame count on are overwritten.
  virtual void rectify(FrameSet &frameSet) = 0;

  // A pooled one-channel 8-bit grey copy of an 8-bit bitmap of 1, 3 or 4
  // channels; the pool is sized by the first bitmap, and a bitmap of another
  // size is refused.
  virtual std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &bitmap) = 0;

  // Built from the first frame set: its first two frames with a bitmap and no
  // depth form a stereo pair (a single one a mono camera). cameraList maps a
  // frame position to a calibration camera, which indexes imuToCameraList.
  // Every frame to rectify needs a camera.
  static std::unique_ptr<FrameRectifier> create(const FrameSet &frameSet,
                                                const std::vector<std::uint64_t> &cameraList,
                                                const std::vector<Eigen::Matrix4d> &imuToCameraList,
                                                const odometry::Parameters &parameters);
};

}  // namespace tracker
