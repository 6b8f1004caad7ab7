// Rectification of a calibrated camera pair: two new cameras whose image rows
// are aligned, so that a stereo matcher can search along rows, and the matrix
// that turns a pixel of the first rectified view and its disparity into a 3-D
// point. Lens distortion is left to the undistorters built around the
// rectified cameras; only the four intrinsics of each camera enter here.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/camera/camera.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class StereoRectifier {
 public:
  virtual ~StereoRectifier();

  // First camera first. Each is a pinhole (or cylindrical) camera whose
  // rotation turns rectified directions into the original camera's frame, so
  // their rays and points are in the original cameras' coordinates.
  virtual std::array<std::shared_ptr<const Camera>, 2> rectifiedCameras() const = 0;

  // Q: for a pixel (x, y) of the first rectified view with disparity d,
  // Q * (x, y, d, 1) divided by its fourth entry is the point in the first
  // camera's own, unrectified frame.
  virtual Eigen::Matrix4d disparityToDepth() const = 0;

  // width x height is the input image size; the first two IMU-to-camera
  // matrices are used (fewer raise std::out_of_range). Coincident cameras
  // raise "Stereo rectifier requires non-zero translation between cameras.".
  static std::unique_ptr<StereoRectifier> create(int width, int height,
                                                 const Camera::Definition &first,
                                                 const Camera::Definition &second,
                                                 const std::vector<Eigen::Matrix4d> &imuToCameras,
                                                 const odometry::Parameters &parameters);
};

}  // namespace tracker
