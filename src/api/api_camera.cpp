/*
 * Adapts tracker camera models to the public camera interface: pixel and ray conversion,
 * intrinsics and an OpenGL projection matrix. CameraImpl works at the model's own image size,
 * while ScaledCamera serves another size through per-axis factors fixed at construction. Both
 * reach the projection through one shared function, so its clip distance check covers either.
 * Camera::buildPinhole checks the caller's numbers before it creates a model and wraps it in a
 * CameraImpl.
 */
#include "api/api_camera.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <Eigen/Core>

#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace api {

namespace {

// Focal length and principal point of an axis scale together: with scaleX 0.5, a focal length of
// 600 and a principal point of 320 become 300 and 160.
quorvex::Matrix3d intrinsicOf(const tracker::Camera &model, double scaleX, double scaleY) {
  const tracker::Camera::Definition d = model.definition();
  return {{{scaleX * d.focalLengthX, 0, scaleX * d.principalPointX},
           {0, scaleY * d.focalLengthY, scaleY * d.principalPointY},
           {0, 0, 1}}};
}

// Equal clip distances divide by zero; non-finite ones fill the matrix with NaN.
void checkClipDistances(double nearClip, double farClip) {
  if (!std::isfinite(nearClip) || !std::isfinite(farClip) || nearClip == farClip) {
    throw std::invalid_argument(
        "Quorvex error: getProjectionMatrixOpenGL: the clip distances (near, far) must be two "
        "different finite numbers, not " +
        util::numberText(nearClip) + " and " + util::numberText(farClip));
  }
}

// A pinhole camera whose size or intrinsics are no numbers of pixels would
// answer every later call with NaN or infinity.
void checkPinhole(const quorvex::Matrix3d &intrinsicMatrix, int width, int height) {
  if (width < 1 || height < 1) {
    throw std::invalid_argument(util::formatString(
        "Quorvex error: a pinhole camera's image size must be at least 1 x 1 pixels, not %d x %d",
        width, height));
  }
  // All nine entries must be finite, though buildPinhole reads just four of them.
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      const double value = intrinsicMatrix[row][column];
      if (!std::isfinite(value)) {
        throw std::invalid_argument(util::formatString(
            "Quorvex error: a pinhole camera's intrinsic matrix must hold finite numbers, not %s "
            "at row %d, column %d",
            util::numberText(value).c_str(), row, column));
      }
    }
  }
  // Written as negated comparisons so that a NaN would fail them too, whatever the order of the
  // checks.
  if (!(intrinsicMatrix[0][0] > 0) || !(intrinsicMatrix[1][1] > 0)) {
    throw std::invalid_argument(
        "Quorvex error: a pinhole camera's focal lengths ([0][0] and [1][1] of the intrinsic "
        "matrix) must be above 0 pixels, not " +
        util::numberText(intrinsicMatrix[0][0]) + " and " +
        util::numberText(intrinsicMatrix[1][1]));
  }
}

}  // namespace

InternalAPI::CameraImpl::CameraImpl(std::shared_ptr<const tracker::Camera> model)
    : model_(std::move(model)) {}

bool InternalAPI::CameraImpl::pixelToRay(const quorvex::PixelCoordinates &pixel,
                                         quorvex::Vector3d &ray) const {
  if (!model_) return false;
  // Not every model writes the ray when it fails.
  Eigen::Vector3d r = Eigen::Vector3d::Zero();
  const bool ok = model_->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), r);
  // Written on failure too: the ray is then zero unless the model stored something.
  ray = {r.x(), r.y(), r.z()};
  return ok;
}

bool InternalAPI::CameraImpl::rayToPixel(const quorvex::Vector3d &ray,
                                         quorvex::PixelCoordinates &pixel) const {
  if (!model_) return false;
  // Seeded with the caller's pixel, so a model that fails without writing leaves that value in
  // place.
  Eigen::Vector2d p(pixel.x, pixel.y);
  const bool ok = model_->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), p);
  pixel = {static_cast<float>(p.x()), static_cast<float>(p.y())};
  return ok;
}

quorvex::Matrix3d InternalAPI::CameraImpl::getIntrinsicMatrix() const {
  if (!model_) return {};
  return intrinsicOf(*model_, 1.0, 1.0);
}

quorvex::Matrix4d InternalAPI::CameraImpl::getProjectionMatrixOpenGL(double nearClip,
                                                                     double farClip) const {
  if (!model_) return {};
  int width = 0, height = 0;
  model_->imageSize(width, height);
  return projectionOpenGL(getIntrinsicMatrix(), width, height, nearClip, farClip);
}

quorvex::Matrix4d InternalAPI::CameraImpl::projectionOpenGL(const quorvex::Matrix3d &k, int width,
                                                            int height, double nearClip,
                                                            double farClip) {
  checkClipDistances(nearClip, farClip);
  const double w = width, h = height, n = nearClip, f = farClip;
  // Takes (u z, v z, z, 1) to clip space with w = z, for a camera looking along +z with image y
  // pointing down. After the division x is 2u/w - 1 and y is 1 - 2v/h: at width 640, u = 0, 320
  // and 640 give -1, 0 and 1. Depth runs from -1 at near to 1 at far: for 1 and 3 the third row
  // holds 2 and -3, so z = 3 gives 3 / 3 = 1.
  const quorvex::Matrix4d p = {{{2 / w, 0, -1, 0},
                                {0, -2 / h, 1, 0},
                                {0, 0, (n + f) / (f - n), -2 * f * n / (f - n)},
                                {0, 0, 1, 0}}};
  // The intrinsics widened to 4 x 4; the 1 in the corner carries the homogeneous coordinate
  // through, which the constant depth term needs.
  quorvex::Matrix4d bordered{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) bordered[i][j] = k[i][j];
  bordered[3][3] = 1;
  quorvex::Matrix4d result{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int m = 0; m < 4; ++m) result[i][j] += p[i][m] * bordered[m][j];
  return result;
}

// Requires a model, since the overrides below use it without the null test that CameraImpl makes.
InternalAPI::ScaledCamera::ScaledCamera(std::shared_ptr<const tracker::Camera> model, int width,
                                        int height)
    : CameraImpl(std::move(model)), width_(width), height_(height) {
  QUORVEX_ASSERT(model_);
  int modelWidth = 0, modelHeight = 0;
  model_->imageSize(modelWidth, modelHeight);
  // The cast keeps the fraction: 640 over a model width of 1280 is 0.5, where integer division
  // would give 0.
  scaleX_ = static_cast<double>(width) / modelWidth;
  scaleY_ = static_cast<double>(height) / modelHeight;
}

bool InternalAPI::ScaledCamera::pixelToRay(const quorvex::PixelCoordinates &pixel,
                                           quorvex::Vector3d &ray) const {
  Eigen::Vector3d r = Eigen::Vector3d::Zero();
  // Dividing leads back to the model's pixels: at scale 0.5, x = 100 here is x = 200 there.
  const bool ok = model_->pixelToRay(Eigen::Vector2d(pixel.x / scaleX_, pixel.y / scaleY_), r);
  ray = {r.x(), r.y(), r.z()};
  return ok;
}

bool InternalAPI::ScaledCamera::rayToPixel(const quorvex::Vector3d &ray,
                                           quorvex::PixelCoordinates &pixel) const {
  // Has no initial value, so it is read only after success; on failure the caller's pixel stays
  // untouched, whatever the model wrote.
  Eigen::Vector2d p;
  if (!model_->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), p)) return false;
  pixel = {static_cast<float>(p.x() * scaleX_), static_cast<float>(p.y() * scaleY_)};
  return true;
}

quorvex::Matrix3d InternalAPI::ScaledCamera::getIntrinsicMatrix() const {
  return intrinsicOf(*model_, scaleX_, scaleY_);
}

quorvex::Matrix4d InternalAPI::ScaledCamera::getProjectionMatrixOpenGL(double nearClip,
                                                                       double farClip) const {
  // The size must be the scaled one, matching the scaled intrinsics. The factors then cancel, so
  // apart from rounding the matrix equals the one for the model's own size.
  return projectionOpenGL(getIntrinsicMatrix(), width_, height_, nearClip, farClip);
}

}  // namespace api

namespace quorvex {

// Takes over the two focal lengths and the principal point; the skew entry and the bottom row have
// no effect on the camera.
std::unique_ptr<const Camera> Camera::buildPinhole(const Matrix3d &intrinsicMatrix, int width,
                                                   int height) {
  api::checkPinhole(intrinsicMatrix, width, height);
  tracker::Camera::Definition definition;
  definition.focalLengthX = intrinsicMatrix[0][0];
  definition.focalLengthY = intrinsicMatrix[1][1];
  definition.principalPointX = intrinsicMatrix[0][2];
  definition.principalPointY = intrinsicMatrix[1][2];
  definition.model = tracker::CameraModel::PINHOLE;
  std::shared_ptr<const tracker::Camera> model = tracker::Camera::create(definition, width, height);
  return std::make_unique<const api::InternalAPI::CameraImpl>(std::move(model));
}

}  // namespace quorvex
