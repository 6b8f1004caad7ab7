// The SLAM camera model kinds behind Camera::Model, in their plain and
// wrapped forms (see camera.hpp). Callers normally hold them through the
// interface, made by Camera::Model::create / createWrapped; the concrete
// types are public so that tests and the map-side creators can tell them
// apart.
//
//   ModelBase<N, T>                 N parameters, type code T
//   NormalizedModel                 type 0, also the plain form of type 0
//   NormalizedPinholeModel          type 1 maths on normalised coordinates
//   NormalizedBALModel              type 2 maths on normalised coordinates
//   StoreInitialFocalLengthHack<B>  pixelScale from the focal length captured
//                                   on the first call
//   PixelCoordinateModel<B>         model coordinates are image pixels
//   PinholeModel, BALModel          the plain forms of types 1 and 2
//   WrappedModel<B>                 pixel conversion through a shared
//                                   tracker camera, released with the model
#pragma once

#include <array>
#include <memory>

#include "slam/camera/camera.hpp"

namespace slam {

template <int N, int T>
class ModelBase : public Camera::Model {
 public:
  using Camera::Model::parameters;

  int modelType() const override { return T; }
  int parameterCount() const override { return N; }
  double *parameters() override { return N > 0 ? values_.data() : nullptr; }

 protected:
  // The caller's parameters when given, else the model's own.
  const double *select(const double *given) const { return given ? given : values_.data(); }

  std::array<double, N> values_{};
};

class NormalizedModel : public ModelBase<0, 0> {
 public:
  // Both raise "not implemented": the plain form has no pixels.
  bool modelToPixel(const Eigen::Vector2f &modelPoint, Eigen::Vector2f &pixel) const override;
  bool pixelToModel(const Eigen::Vector2f &pixel, Eigen::Vector2f &modelPoint) const override;
  bool project(const Eigen::Vector2d &point, Eigen::Vector2d &modelPoint, const double *parameters,
               double *pointJacobian, double *parameterJacobian) const override;
  bool unproject(const Eigen::Vector2f &modelPoint, Eigen::Vector2d &point) const override;
  Eigen::Matrix2f pixelScale(const Eigen::Vector2f &keyPoint) const override;
};

// (fx x + cx, fy y + cy).
class NormalizedPinholeModel : public ModelBase<4, 1> {
 public:
  bool project(const Eigen::Vector2d &point, Eigen::Vector2d &modelPoint, const double *parameters,
               double *pointJacobian, double *parameterJacobian) const override;
  // False when min(|fx|, |fy|) < 1e-6.
  bool unproject(const Eigen::Vector2f &modelPoint, Eigen::Vector2d &point) const override;
  Eigen::Matrix2f pixelScale(const Eigen::Vector2f &keyPoint) const override;
};

// f (1 + k1 r^2 + k2 r^4) (x, y).
class NormalizedBALModel : public ModelBase<3, 2> {
 public:
  bool project(const Eigen::Vector2d &point, Eigen::Vector2d &modelPoint, const double *parameters,
               double *pointJacobian, double *parameterJacobian) const override;
  // Newton's method on the radius, at most 20 steps, converged when the
  // radius residual is below 1e-4. False when |f| < 1e-6, when the derivative
  // vanishes or when it does not converge.
  bool unproject(const Eigen::Vector2f &modelPoint, Eigen::Vector2d &point) const override;
  Eigen::Matrix2f pixelScale(const Eigen::Vector2f &keyPoint) const override;
};

template <typename Base>
class StoreInitialFocalLengthHack : public Base {
 public:
  // The first call captures the first parameter (fx or f); later parameter
  // changes do not reach the result.
  Eigen::Matrix2f pixelScale(const Eigen::Vector2f &keyPoint) const override;
  virtual Eigen::Matrix2f scaleForFocalLength(const Eigen::Vector2f &keyPoint,
                                              float focalLength) const = 0;

 private:
  mutable float focalLength_ = 0.0f;
  mutable bool captured_ = false;
};

template <typename Base>
class PixelCoordinateModel : public StoreInitialFocalLengthHack<Base> {
 public:
  // Identity conversions.
  bool modelToPixel(const Eigen::Vector2f &modelPoint, Eigen::Vector2f &pixel) const override;
  bool pixelToModel(const Eigen::Vector2f &pixel, Eigen::Vector2f &modelPoint) const override;
  // diag(f, f).
  Eigen::Matrix2f scaleForFocalLength(const Eigen::Vector2f &keyPoint,
                                      float focalLength) const override;
};

using PinholeModel = PixelCoordinateModel<NormalizedPinholeModel>;
using BALModel = PixelCoordinateModel<NormalizedBALModel>;

template <typename Base>
class WrappedModel : public Base {
 public:
  explicit WrappedModel(std::shared_ptr<const tracker::Camera> camera);

  // The unit ray of (x, y, 1) through the tracker camera's projection.
  bool modelToPixel(const Eigen::Vector2f &modelPoint, Eigen::Vector2f &pixel) const override;
  // The tracker camera's normalised coordinates of the pixel; false when it
  // cannot unproject the pixel or the ray does not point forward.
  bool pixelToModel(const Eigen::Vector2f &pixel, Eigen::Vector2f &modelPoint) const override;

  const std::shared_ptr<const tracker::Camera> &trackerCamera() const { return camera_; }

 private:
  std::shared_ptr<const tracker::Camera> camera_;
};

extern template class StoreInitialFocalLengthHack<NormalizedPinholeModel>;
extern template class StoreInitialFocalLengthHack<NormalizedBALModel>;
extern template class PixelCoordinateModel<NormalizedPinholeModel>;
extern template class PixelCoordinateModel<NormalizedBALModel>;
extern template class WrappedModel<NormalizedModel>;
extern template class WrappedModel<NormalizedPinholeModel>;
extern template class WrappedModel<NormalizedBALModel>;

}  // namespace slam
