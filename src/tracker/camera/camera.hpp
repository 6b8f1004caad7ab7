// The camera-model interface: pixels to viewing rays and 3-D points to pixels.
//
// A camera is built once by Camera::create, is immutable afterwards and is
// shared as a pointer to const by every thread. Projection and unprojection
// report failure through their results, never by exception.
#pragma once

#include <memory>

#include <Eigen/Core>

#include "util/camera_definition.hpp"

namespace tracker {

class Camera {
 public:
  // The record every camera is built from and reports back.
  using Definition = CameraDefinition;

  // d pixel / d point, 2x3, column-major.
  using Jacobian = Eigen::Matrix<double, 2, 3>;

  virtual ~Camera();

  // Writes a unit-length ray. False when the pixel cannot be unprojected; some
  // models still write a ray then, but it is meaningful only on true. With a
  // rectifying rotation R the ray is R * (the model's own ray).
  virtual bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const = 0;

  // Pixel centres are at integer coordinates; (0, 0) is the top-left pixel.
  virtual bool isValidPixel(const Eigen::Vector2d &pixel) const = 0;

  // Any point in front of the camera, not necessarily of unit length. False
  // when the model cannot project it (then the outputs are not to be used); a
  // true result does not mean the pixel lies inside the image. With a
  // rectifying rotation R the point is first mapped to R^T * point, and the
  // Jacobian includes that factor.
  virtual bool rayToPixel(const Eigen::Vector3d &point, Eigen::Vector2d &pixel,
                          Jacobian *jacobian = nullptr) const = 0;

  // (fx + fy) / 2.
  virtual double meanFocalLength() const = 0;
  virtual void imageSize(int &width, int &height) const = 0;
  // Intrinsics, model and coefficients as stored; fieldOfView is always 180.
  virtual Definition definition() const = 0;
  // The rectifying rotation, or the identity for cameras without one.
  virtual Eigen::Matrix3d rotation() const = 0;

  // Normalised image coordinates (x/z, y/z) of the pixel's ray; false when the
  // pixel cannot be unprojected or its ray does not point forward (z <= 0).
  bool pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const;

  // Builds the camera of a definition for an image of width x height pixels.
  // The rotation, when given, is the rectifying rotation of a pinhole or
  // cylindrical view; the other models refuse one. Bad definitions raise
  // "Quorvex error: ..." runtime errors.
  static std::unique_ptr<const Camera> create(const Definition &definition, int width, int height,
                                              const Eigen::Matrix3d *rotation = nullptr);
};

}  // namespace tracker
