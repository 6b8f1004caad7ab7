/*
 * Computes the camera models' projections, inverses, Jacobians and noise scales, and joins them to
 * image pixels. A pixel becomes a normalised point through pixelToModel and then unproject; the
 * way back is project and then modelToPixel. The parameterised projections go through select, so a
 * caller can evaluate trial values without storing them, while unproject reads only the stored
 * ones. The maths classes stay independent of the pixel step, which the templates add: an identity
 * for plain models, a tracker camera for wrapped ones.
 */
#include "slam/camera/camera_models.hpp"

#include <cmath>

#include "tracker/camera/camera.hpp"
#include "util/logging.hpp"

namespace slam {

// The plain form has no image behind it, so it refuses to convert; WrappedModel<NormalizedModel>
// overrides this pair with a real conversion.
bool NormalizedModel::modelToPixel(const Eigen::Vector2f &, Eigen::Vector2f &) const {
  util::throwError("not implemented");
}

bool NormalizedModel::pixelToModel(const Eigen::Vector2f &, Eigen::Vector2f &) const {
  util::throwError("not implemented");
}

// With no parameters the parameter Jacobian has zero columns, so that pointer is left unwritten
// even when given, and a supplied parameter array is ignored.
bool NormalizedModel::project(const Eigen::Vector2d &point, Eigen::Vector2d &modelPoint,
                              const double *, double *pointJacobian, double *) const {
  modelPoint = point;
  if (pointJacobian) {
    pointJacobian[0] = 1.0;
    pointJacobian[1] = 0.0;
    pointJacobian[2] = 0.0;
    pointJacobian[3] = 1.0;
  }
  return true;
}

bool NormalizedModel::unproject(const Eigen::Vector2f &modelPoint, Eigen::Vector2d &point) const {
  point = modelPoint.cast<double>();
  return true;
}

Eigen::Matrix2f NormalizedModel::pixelScale(const Eigen::Vector2f &) const {
  return Eigen::Matrix2f::Identity();
}

bool NormalizedPinholeModel::project(const Eigen::Vector2d &point, Eigen::Vector2d &modelPoint,
                                     const double *parameters, double *pointJacobian,
                                     double *parameterJacobian) const {
  const double *p = select(parameters);
  const double fx = p[0], fy = p[1], cx = p[2], cy = p[3];
  const double x = point.x(), y = point.y();
  modelPoint = Eigen::Vector2d(fx * x + cx, fy * y + cy);
  // Column-major: the two entries of d/dx come first, then those of d/dy. The cross terms are zero
  // because each axis has its own focal length and no skew.
  if (pointJacobian) {
    pointJacobian[0] = fx;
    pointJacobian[1] = 0.0;
    pointJacobian[2] = 0.0;
    pointJacobian[3] = fy;
  }
  if (parameterJacobian) {
    // Columns d/dfx, d/dfy, d/dcx, d/dcy.
    const double columns[8] = {x, 0.0, 0.0, y, 1.0, 0.0, 0.0, 1.0};
    for (int i = 0; i < 8; ++i) parameterJacobian[i] = columns[i];
  }
  return true;
}

bool NormalizedPinholeModel::unproject(const Eigen::Vector2f &modelPoint,
                                       Eigen::Vector2d &point) const {
  const double fx = values_[0], fy = values_[1], cx = values_[2], cy = values_[3];
  // Tests the magnitude, so a negative focal length still inverts; only values near zero, which
  // would blow up the division, are refused. On refusal `point` is left as it was.
  if (std::min(std::abs(fx), std::abs(fy)) < 1e-6) return false;
  point = Eigen::Vector2d((modelPoint.x() - cx) / fx, (modelPoint.y() - cy) / fy);
  return true;
}

Eigen::Matrix2f NormalizedPinholeModel::pixelScale(const Eigen::Vector2f &) const {
  return Eigen::Matrix2f::Identity();
}

bool NormalizedBALModel::project(const Eigen::Vector2d &point, Eigen::Vector2d &modelPoint,
                                 const double *parameters, double *pointJacobian,
                                 double *parameterJacobian) const {
  const double *p = select(parameters);
  const double f = p[0], k1 = p[1], k2 = p[2];
  const double x = point.x(), y = point.y();
  const double r2 = x * x + y * y;
  const double r4 = r2 * r2;
  // The radial factor is 1 at the centre and scales both axes alike. With f = 500, k1 = 0.1, k2 =
  // 0 and the point (0.3, 0.4), r2 = 0.25 and d = 1.025, giving (153.75, 205).
  const double d = 1.0 + k1 * r2 + k2 * r4;
  modelPoint = Eigen::Vector2d(f * d * x, f * d * y);
  if (pointJacobian) {
    // f (d I + (x, y)^T g) with g = grad d = (2 k1 + 4 k2 r^2) (x, y).
    const double s = 2.0 * k1 + 4.0 * k2 * r2;
    const double gx = s * x, gy = s * y;
    pointJacobian[0] = f * (x * gx + d);
    pointJacobian[1] = f * y * gx;
    pointJacobian[2] = f * x * gy;
    pointJacobian[3] = f * (y * gy + d);
  }
  // Columns are d/df, d/dk1, d/dk2, in the order of the parameter array. The model is linear in
  // each of them, so each column is the factor that multiplies that parameter.
  if (parameterJacobian) {
    parameterJacobian[0] = d * x;
    parameterJacobian[1] = d * y;
    parameterJacobian[2] = f * r2 * x;
    parameterJacobian[3] = f * r2 * y;
    parameterJacobian[4] = f * r4 * x;
    parameterJacobian[5] = f * r4 * y;
  }
  return true;
}

bool NormalizedBALModel::unproject(const Eigen::Vector2f &modelPoint,
                                   Eigen::Vector2d &point) const {
  const double f = values_[0], k1 = values_[1], k2 = values_[2];
  if (std::abs(f) < 1e-6) return false;
  const Eigen::Vector2d p(modelPoint.x() / f, modelPoint.y() / f);
  // Distortion only scales the point along its direction, so the two-dimensional inverse reduces
  // to finding one radius e with e (1 + k1 e^2 + k2 e^4) = rho. The search starts from the
  // undistorted guess e = rho.
  const double rho = std::hypot(p.x(), p.y());
  double e = rho;
  bool converged = false;
  for (int step = 0; step < 20 && !converged; ++step) {
    const double e2 = e * e;
    // h is the derivative of that radius polynomial. Near zero the Newton step would explode,
    // which can happen with negative coefficients where the distorted radius stops growing.
    const double h = 1.0 + 3.0 * k1 * e2 + 5.0 * k2 * e2 * e2;
    if (std::abs(h) < 1e-6) return false;
    const double s = e * (1.0 + k1 * e2 + k2 * e2 * e2) - rho;
    e -= s / h;
    // The residual tested is the one from before this step, so the accepted e has had one more
    // correction. With k1 = 0.1, k2 = 0 and rho = 0.5, the first residual 0.0125 moves e to about
    // 0.48837; the second, about 0.00002, ends the loop.
    converged = std::abs(s) < 1e-4;
  }
  if (!converged) return false;
  // At the principal point rho is 0 and the rescaling would be 0 / 0, so the zero vector is
  // returned directly.
  point = rho == 0.0 ? p : Eigen::Vector2d(e * p / rho);
  return true;
}

Eigen::Matrix2f NormalizedBALModel::pixelScale(const Eigen::Vector2f &) const {
  return Eigen::Matrix2f::Identity();
}

template <typename Base>
Eigen::Matrix2f StoreInitialFocalLengthHack<Base>::pixelScale(
    const Eigen::Vector2f &keyPoint) const {
  // The capture happens inside a const method through mutable members. Freezing the value keeps
  // residual weights steady while an optimiser moves the parameters: captured at 500, the scale
  // stays 500 after the focal length becomes 510.
  if (!captured_) {
    focalLength_ = static_cast<float>(this->parameters()[0]);
    captured_ = true;
  }
  return scaleForFocalLength(keyPoint, focalLength_);
}

template <typename Base>
bool PixelCoordinateModel<Base>::modelToPixel(const Eigen::Vector2f &modelPoint,
                                              Eigen::Vector2f &pixel) const {
  pixel = modelPoint;
  return true;
}

template <typename Base>
bool PixelCoordinateModel<Base>::pixelToModel(const Eigen::Vector2f &pixel,
                                              Eigen::Vector2f &modelPoint) const {
  modelPoint = pixel;
  return true;
}

template <typename Base>
Eigen::Matrix2f PixelCoordinateModel<Base>::scaleForFocalLength(const Eigen::Vector2f &,
                                                                float focalLength) const {
  return Eigen::Matrix2f(Eigen::Vector2f(focalLength, focalLength).asDiagonal());
}

template <typename Base>
WrappedModel<Base>::WrappedModel(std::shared_ptr<const tracker::Camera> camera)
    : camera_(std::move(camera)) {
  QUORVEX_ASSERT(camera_ != nullptr);
}

template <typename Base>
bool WrappedModel<Base>::modelToPixel(const Eigen::Vector2f &modelPoint,
                                      Eigen::Vector2f &pixel) const {
  // The tracker camera takes a ray, so the model point is read as lying on the plane z = 1. The
  // result goes through a local, leaving `pixel` unchanged on failure.
  const Eigen::Vector3d ray = Eigen::Vector3d(modelPoint.x(), modelPoint.y(), 1.0).normalized();
  Eigen::Vector2d out;
  if (!camera_->rayToPixel(ray, out)) return false;
  pixel = out.cast<float>();
  return true;
}

template <typename Base>
bool WrappedModel<Base>::pixelToModel(const Eigen::Vector2f &pixel,
                                      Eigen::Vector2f &modelPoint) const {
  Eigen::Vector2d normalized;
  if (!camera_->pixelToNormalized(pixel.cast<double>(), normalized)) return false;
  modelPoint = normalized.cast<float>();
  return true;
}

// The template bodies live in this file and the header declares these instantiations extern, so a
// new base needs an entry both here and there, or users of it fail to link.
template class StoreInitialFocalLengthHack<NormalizedPinholeModel>;
template class StoreInitialFocalLengthHack<NormalizedBALModel>;
template class PixelCoordinateModel<NormalizedPinholeModel>;
template class PixelCoordinateModel<NormalizedBALModel>;
template class WrappedModel<NormalizedModel>;
template class WrappedModel<NormalizedPinholeModel>;
template class WrappedModel<NormalizedBALModel>;

}  // namespace slam
