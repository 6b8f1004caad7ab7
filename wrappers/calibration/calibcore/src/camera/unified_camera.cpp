/*
 * Projects points by dividing by a blend of distance and depth, weighted by the fifth parameter
 * alpha, and inverts this in closed form. With alpha at zero the divisor is the depth and the
 * model is a pinhole; larger values admit wider angles. Both directions write their result even
 * when they return false, so the flag decides whether it may be used.
 */
#include "calibcore/camera/unified_camera.hpp"

#include <cmath>

#include "camera_common.hpp"

namespace calibcore {

using namespace camera_detail;

template <typename Scalar>
bool UnifiedCamera<Scalar>::project(const Vec4 &p3d, Vec2 &proj) const {
  const Scalar fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const Scalar alpha = param_[4];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  const Scalar rho = std::sqrt(x * x + y * y + z * z);
  const Scalar n = alpha * rho + (Scalar(1) - alpha) * z;
  proj << fx * x / n + cx, fy * y / n + cy;
  // Scaling the limit by rho makes the test depend only on the direction of the point, not on its
  // distance.
  return z > -unifiedBound(alpha) * rho;
}

template <typename Scalar>
bool UnifiedCamera<Scalar>::project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d,
                                    Mat2N *d_proj_d_param) const {
  CALIBCORE_REQUIRE_JACOBIANS(d_proj_d_p3d, d_proj_d_param);
  const Scalar fx = param_[0], fy = param_[1];
  const Scalar alpha = param_[4];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  const bool valid = project(p3d, proj);
  const Scalar rho = std::sqrt(x * x + y * y + z * z);
  const Scalar n = alpha * rho + (Scalar(1) - alpha) * z;
  const Scalar n2 = n * n;
  // Gradient of n; its last entry also carries the direct 1 - alpha share of z.
  const Vec3 dn(alpha * x / rho, alpha * y / rho, alpha * z / rho + Scalar(1) - alpha);

  d_proj_d_p3d->setZero();
  d_proj_d_p3d->template block<1, 3>(0, 0) = -fx * x / n2 * dn.transpose();
  d_proj_d_p3d->template block<1, 3>(1, 0) = -fy * y / n2 * dn.transpose();
  (*d_proj_d_p3d)(0, 0) += fx / n;
  (*d_proj_d_p3d)(1, 1) += fy / n;

  // The derivative of n by alpha is rho - z, which gives the fifth column set below.
  setIntrinsicColumns(*d_proj_d_param, x / n, y / n);
  (*d_proj_d_param)(0, 4) = -fx * x * (rho - z) / n2;
  (*d_proj_d_param)(1, 4) = -fy * y * (rho - z) / n2;
  return valid;
}

template <typename Scalar>
bool UnifiedCamera<Scalar>::unproject(const Vec2 &proj, Vec3 &bearing) const {
  const Scalar alpha = param_[4];
  const Scalar mx = (proj[0] - param_[2]) / param_[0];
  const Scalar my = (proj[1] - param_[3]) / param_[1];
  // The image circle bounds the normalised radius itself: r^2 < 1/(2 alpha - 1)
  // (the square root below turns negative beyond it).
  const bool valid =
      !(alpha > Scalar(0.5) && mx * mx + my * my >= Scalar(1) / (Scalar(2) * alpha - Scalar(1)));

  const Scalar sx = (Scalar(1) - alpha) * mx;
  const Scalar sy = (Scalar(1) - alpha) * my;
  const Scalar r2 = sx * sx + sy * sy;
  const Scalar xi = alpha / (Scalar(1) - alpha);
  // Here k is the root that makes the bearing unit length. With alpha = 0.5 and m = (1, 0), xi is
  // 1, r2 is 0.25 and k is 1.6, giving (0.8, 0, 0.6).
  const Scalar k = (std::sqrt(Scalar(1) + (Scalar(1) - xi * xi) * r2) + xi) / (r2 + Scalar(1));
  bearing << k * sx, k * sy, k - xi;
  return valid;
}

template <typename Scalar>
void UnifiedCamera<Scalar>::initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy) {
  param_ << fx, fy, cx, cy, Scalar(0.5);
}

template <typename Scalar>
void UnifiedCamera<Scalar>::applyIncrement(const VecX &inc) {
  checkIncrementSize(inc.size(), N, "ucm");
  param_ += inc;
  // An increment can push alpha out of range; clamping keeps n a weighted mean of rho and z.
  param_[4] = clamp(param_[4], Scalar(0), Scalar(1));
}

template class UnifiedCamera<double>;

}  // namespace calibcore
