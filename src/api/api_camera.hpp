// The API camera: quorvex::Camera over an engine camera model.
#pragma once

#include <memory>

#include "api/internal_api.hpp"
#include "quorvex/camera.hpp"
#include "tracker/camera/camera.hpp"

namespace api {

// The intrinsic and projection matrices describe the undistorted image: they
// use the model's focal lengths and principal point only. Immutable; shared by
// every output and camera pose that refers to it.
class InternalAPI::CameraImpl : public quorvex::Camera {
 public:
  // Holds no model: projections fail and the matrices are zero.
  CameraImpl() = default;
  explicit CameraImpl(std::shared_ptr<const tracker::Camera> model);

  bool pixelToRay(const quorvex::PixelCoordinates &pixel, quorvex::Vector3d &ray) const override;
  bool rayToPixel(const quorvex::Vector3d &ray, quorvex::PixelCoordinates &pixel) const override;
  quorvex::Matrix3d getIntrinsicMatrix() const override;
  quorvex::Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const override;

  const std::shared_ptr<const tracker::Camera> &model() const { return model_; }

 protected:
  // P · [K 0; 0 1] for an image of width x height.
  static quorvex::Matrix4d projectionOpenGL(const quorvex::Matrix3d &k, int width, int height,
                                            double nearClip, double farClip);

  std::shared_ptr<const tracker::Camera> model_;
};

// Pixels of this camera are the model's pixels scaled by width / model width
// and height / model height.
class InternalAPI::ScaledCamera : public InternalAPI::CameraImpl {
 public:
  ScaledCamera(std::shared_ptr<const tracker::Camera> model, int width, int height);

  bool pixelToRay(const quorvex::PixelCoordinates &pixel, quorvex::Vector3d &ray) const override;
  // Leaves the pixel untouched when the model cannot project the ray.
  bool rayToPixel(const quorvex::Vector3d &ray, quorvex::PixelCoordinates &pixel) const override;
  quorvex::Matrix3d getIntrinsicMatrix() const override;
  quorvex::Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const override;

  double scaleX() const { return scaleX_; }
  double scaleY() const { return scaleY_; }

 private:
  int width_ = 0;
  int height_ = 0;
  double scaleX_ = 1.0;
  double scaleY_ = 1.0;
};

}  // namespace api
