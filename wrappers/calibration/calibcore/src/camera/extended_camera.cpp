/*
 * Implements the extended unified camera, which divides by a blend of the depth z and a distance
 * rho whose x and y part is weighted by beta. The parameters are ordered fx, fy, cx, cy, alpha,
 * beta. Both projections share the same formula, the second adding derivatives, and unproject
 * solves it backwards for a unit ray. applyIncrement keeps alpha and beta in the range that these
 * formulas need.
 */
#include "calibcore/camera/extended_camera.hpp"

#include <cmath>

#include "camera_common.hpp"

namespace calibcore {

using namespace camera_detail;

template <typename Scalar>
bool ExtendedUnifiedCamera<Scalar>::project(const Vec4 &p3d, Vec2 &proj) const {
  const Scalar fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const Scalar alpha = param_[4], beta = param_[5];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  // With beta = 1, rho is the plain distance to the point.
  const Scalar rho = std::sqrt(beta * (x * x + y * y) + z * z);
  // alpha = 0 leaves n = z, the pinhole projection; alpha = 1 divides by rho alone.
  const Scalar n = alpha * rho + (Scalar(1) - alpha) * z;
  proj << fx * x / n + cx, fy * y / n + cy;
  // For alpha = 0.75 the bound is 1/3, so points down to z = -rho / 3 (exclusive) are valid. The
  // pixel has been written in either case.
  return z > -unifiedBound(alpha) * rho;
}

template <typename Scalar>
bool ExtendedUnifiedCamera<Scalar>::project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d,
                                            Mat2N *d_proj_d_param) const {
  CALIBCORE_REQUIRE_JACOBIANS(d_proj_d_p3d, d_proj_d_param);
  const Scalar fx = param_[0], fy = param_[1];
  const Scalar alpha = param_[4], beta = param_[5];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  const bool valid = project(p3d, proj);
  const Scalar r2 = x * x + y * y;
  const Scalar rho = std::sqrt(beta * r2 + z * z);
  const Scalar n = alpha * rho + (Scalar(1) - alpha) * z;
  const Scalar n2 = n * n;
  // This is the gradient of n over x, y and z; both rows of the point Jacobian use it.
  const Vec3 dn(alpha * beta * x / rho, alpha * beta * y / rho,
                alpha * z / rho + Scalar(1) - alpha);

  d_proj_d_p3d->setZero();
  d_proj_d_p3d->template block<1, 3>(0, 0) = -fx * x / n2 * dn.transpose();
  d_proj_d_p3d->template block<1, 3>(1, 0) = -fy * y / n2 * dn.transpose();
  (*d_proj_d_p3d)(0, 0) += fx / n;
  (*d_proj_d_p3d)(1, 1) += fy / n;

  // This call clears the whole matrix before setting four columns, so it must come before the
  // alpha and beta columns are written.
  setIntrinsicColumns(*d_proj_d_param, x / n, y / n);
  (*d_proj_d_param)(0, 4) = -fx * x * (rho - z) / n2;
  (*d_proj_d_param)(1, 4) = -fy * y * (rho - z) / n2;
  (*d_proj_d_param)(0, 5) = -fx * x * alpha * r2 / (Scalar(2) * rho * n2);
  (*d_proj_d_param)(1, 5) = -fy * y * alpha * r2 / (Scalar(2) * rho * n2);
  return valid;
}

template <typename Scalar>
bool ExtendedUnifiedCamera<Scalar>::unproject(const Vec2 &proj, Vec3 &bearing) const {
  const Scalar alpha = param_[4], beta = param_[5];
  const Scalar mx = (proj[0] - param_[2]) / param_[0];
  const Scalar my = (proj[1] - param_[3]) / param_[1];
  const Scalar r2 = mx * mx + my * my;
  // The limit shrinks as beta grows: alpha = 0.75 and beta = 2 give 1 / (0.5 * 2) = 1, so r2 must
  // stay below 1.
  const bool valid = !(alpha > Scalar(0.5) &&
                       r2 >= Scalar(1) / ((Scalar(2) * alpha - Scalar(1)) * beta));
  // At the principal point r2 is 0 and mz becomes 1, which gives the forward ray (0, 0, 1).
  const Scalar mz =
      (Scalar(1) - beta * alpha * alpha * r2) /
      (alpha * std::sqrt(Scalar(1) - (Scalar(2) * alpha - Scalar(1)) * beta * r2) + Scalar(1) -
       alpha);
  bearing = Vec3(mx, my, mz) / std::sqrt(r2 + mz * mz);
  return valid;
}

template <typename Scalar>
void ExtendedUnifiedCamera<Scalar>::initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy) {
  // alpha = 0.5 and beta = 1 make n the mean of distance and depth, which equals z on the optical
  // axis.
  param_ << fx, fy, cx, cy, Scalar(0.5), Scalar(1);
}

template <typename Scalar>
void ExtendedUnifiedCamera<Scalar>::applyIncrement(const VecX &inc) {
  // The check must come before the addition, which would otherwise read past the end of a short
  // increment.
  checkIncrementSize(inc.size(), N, "eucm");
  param_ += inc;
  // alpha stays a blend weight between 0 and 1. The floor on beta below keeps it positive, since
  // project takes a root of its product and unproject divides by it.
  param_[4] = clamp(param_[4], Scalar(0), Scalar(1));
  // Not std::max: a NaN beta passes unchanged like the clamps.
  if (param_[5] < Scalar(1e-5)) param_[5] = Scalar(1e-5);
}

// Only the double version is instantiated, so using another scalar type needs a further line here.
template class ExtendedUnifiedCamera<double>;

}  // namespace calibcore
