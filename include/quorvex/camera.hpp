// A camera's intrinsic model as API users see it.
#pragma once

#include <memory>

#include "quorvex/types.hpp"

namespace quorvex {

class Camera {
 public:
  // The ray is written whatever the result; false when the pixel cannot be unprojected.
  virtual bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const = 0;
  // True does not mean the pixel lies inside the image.
  virtual bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const = 0;
  // Intrinsics of the undistorted image.
  virtual Matrix3d getIntrinsicMatrix() const = 0;
  // Row-major OpenGL projection; a column-major renderer transposes it.
  virtual Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const = 0;
  virtual ~Camera() = default;

  // A pinhole camera without distortion: fx = m[0][0], fy = m[1][1],
  // cx = m[0][2], cy = m[1][2].
  static std::unique_ptr<const Camera> buildPinhole(const Matrix3d &intrinsicMatrix, int width,
                                                    int height);
};

}  // namespace quorvex
