/*
 * Implements the double sphere camera, which projects a point through two unit spheres set xi
 * apart and then through a pinhole shifted by alpha. The parameters are ordered fx, fy, cx, cy,
 * xi, alpha. The Jacobian overload calls the plain projection for the pixel and the validity, then
 * rebuilds the intermediate values for its derivatives. unproject inverts the projection in closed
 * form.
 */
#include "calibcore/camera/double_sphere_camera.hpp"

#include <cmath>

#include "camera_common.hpp"

namespace calibcore {

using namespace camera_detail;

template <typename Scalar>
bool DoubleSphereCamera<Scalar>::project(const Vec4 &p3d, Vec2 &proj) const {
  const Scalar fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const Scalar xi = param_[4], alpha = param_[5];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  const Scalar d1 = std::sqrt(x * x + y * y + z * z);
  const Scalar k = xi * d1 + z;
  const Scalar d2 = std::sqrt(x * x + y * y + k * k);
  const Scalar n = alpha * d2 + (Scalar(1) - alpha) * k;
  // The pixel is written even for a point that is then reported invalid, so callers must check the
  // result.
  proj << fx * x / n + cx, fy * y / n + cy;
  const Scalar w1 = unifiedBound(alpha);
  // With xi = 0 and alpha = 0.5, w1 and w2 are both 1, so only the origin and points straight
  // behind the camera are rejected.
  const Scalar w2 = (w1 + xi) / std::sqrt(Scalar(2) * w1 * xi + xi * xi + Scalar(1));
  return z > -w2 * d1;
}

template <typename Scalar>
bool DoubleSphereCamera<Scalar>::project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d,
                                         Mat2N *d_proj_d_param) const {
  CALIBCORE_REQUIRE_JACOBIANS(d_proj_d_p3d, d_proj_d_param);
  const Scalar fx = param_[0], fy = param_[1];
  const Scalar xi = param_[4], alpha = param_[5];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  const bool valid = project(p3d, proj);
  const Scalar d1 = std::sqrt(x * x + y * y + z * z);
  const Scalar k = xi * d1 + z;
  const Scalar d2 = std::sqrt(x * x + y * y + k * k);
  const Scalar n = alpha * d2 + (Scalar(1) - alpha) * k;
  const Scalar n2 = n * n;

  const Vec3 p(x, y, z);
  // The chain rule runs in steps: the gradient of k feeds that of d2, and both feed that of n.
  const Vec3 dk = xi / d1 * p + Vec3(0, 0, 1);
  const Vec3 dd2 = (Vec3(x, y, 0) + k * dk) / d2;
  const Vec3 dn = alpha * dd2 + (Scalar(1) - alpha) * dk;

  d_proj_d_p3d->setZero();
  // The quotient rule has two parts: this term from the change of n, and focal / n added to the
  // diagonal below. The fourth column stays zero because p3d[3] is not used.
  d_proj_d_p3d->template block<1, 3>(0, 0) = -fx * x / n2 * dn.transpose();
  d_proj_d_p3d->template block<1, 3>(1, 0) = -fy * y / n2 * dn.transpose();
  (*d_proj_d_p3d)(0, 0) += fx / n;
  (*d_proj_d_p3d)(1, 1) += fy / n;

  setIntrinsicColumns(*d_proj_d_param, x / n, y / n);
  // This is minus the derivative of n with respect to xi, divided by n squared.
  const Scalar dxi = (alpha - Scalar(1) - alpha * k / d2) * d1 / n2;
  (*d_proj_d_param)(0, 4) = fx * x * dxi;
  (*d_proj_d_param)(1, 4) = fy * y * dxi;
  (*d_proj_d_param)(0, 5) = fx * x * (k - d2) / n2;
  (*d_proj_d_param)(1, 5) = fy * y * (k - d2) / n2;
  return valid;
}

template <typename Scalar>
bool DoubleSphereCamera<Scalar>::unproject(const Vec2 &proj, Vec3 &bearing) const {
  const Scalar xi = param_[4], alpha = param_[5];
  const Scalar mx = (proj[0] - param_[2]) / param_[0];
  const Scalar my = (proj[1] - param_[3]) / param_[1];
  const Scalar r2 = mx * mx + my * my;
  // Above alpha 0.5 the image has a finite radius: alpha = 0.75 accepts only r2 below 2. Beyond
  // that the root below has a negative argument.
  const bool valid = !(alpha > Scalar(0.5) && r2 >= Scalar(1) / (Scalar(2) * alpha - Scalar(1)));
  const Scalar mz = (Scalar(1) - alpha * alpha * r2) /
                    (alpha * std::sqrt(Scalar(1) - (Scalar(2) * alpha - Scalar(1)) * r2) +
                     Scalar(1) - alpha);
  const Scalar mz2 = mz * mz;
  // k scales the ray so that, after the shift by xi, it ends on the first unit sphere; the bearing
  // thus has unit length. At the principal point mz is 1, k is 1 + xi and the bearing is (0, 0,
  // 1).
  const Scalar k = (mz * xi + std::sqrt(mz2 + (Scalar(1) - xi * xi) * r2)) / (mz2 + r2);
  bearing << k * mx, k * my, k * mz - xi;
  return valid;
}

template <typename Scalar>
void DoubleSphereCamera<Scalar>::initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy) {
  // With these values n equals z on the optical axis, so the camera acts like the given pinhole
  // near the image centre.
  param_ << fx, fy, cx, cy, Scalar(0), Scalar(0.5);
}

template <typename Scalar>
void DoubleSphereCamera<Scalar>::applyIncrement(const VecX &inc) {
  checkIncrementSize(inc.size(), N, "ds");
  param_ += inc;
  // The limits apply after the whole step: alpha 0.98 plus 0.05 ends at 1. Focal lengths and
  // principal point are not limited.
  param_[4] = clamp(param_[4], Scalar(-1), Scalar(1));
  param_[5] = clamp(param_[5], Scalar(0), Scalar(1));
}

// The template bodies are in this source file, so other sources can link only to the double
// version made here.
template class DoubleSphereCamera<double>;

}  // namespace calibcore
