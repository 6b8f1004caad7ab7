/*
 * Projects points by dividing by depth and applying focal lengths and principal point, and inverts
 * this in closed form. Projection writes its results for any depth and reports validity
 * separately, so callers have to look at the return value.
 */
#include "calibcore/camera/pinhole_camera.hpp"

#include <cmath>

#include "camera_common.hpp"

namespace calibcore {

using namespace camera_detail;

template <typename Scalar>
bool PinholeCamera<Scalar>::project(const Vec4 &p3d, Vec2 &proj) const {
  const Scalar fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  proj << fx * x / z + cx, fy * y / z + cy;
  return z >= Scalar(kEpsilon);
}

// The pixel and the validity flag come from the plain overload, so both agree. The derivatives are
// filled in even for an invalid point, where a zero z makes them non-finite.
template <typename Scalar>
bool PinholeCamera<Scalar>::project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d,
                                    Mat2N *d_proj_d_param) const {
  CALIBCORE_REQUIRE_JACOBIANS(d_proj_d_p3d, d_proj_d_param);
  const Scalar fx = param_[0], fy = param_[1];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  const bool valid = project(p3d, proj);
  d_proj_d_p3d->setZero();
  (*d_proj_d_p3d)(0, 0) = fx / z;
  (*d_proj_d_p3d)(0, 2) = -fx * x / (z * z);
  (*d_proj_d_p3d)(1, 1) = fy / z;
  (*d_proj_d_p3d)(1, 2) = -fy * y / (z * z);
  setIntrinsicColumns(*d_proj_d_param, x / z, y / z);
  return valid;
}

template <typename Scalar>
bool PinholeCamera<Scalar>::unproject(const Vec2 &proj, Vec3 &bearing) const {
  const Scalar mx = (proj[0] - param_[2]) / param_[0];
  const Scalar my = (proj[1] - param_[3]) / param_[1];
  // Scales the ray to unit length: mx = 0.75 and my = 0 give (0.6, 0, 0.8).
  bearing = Vec3(mx, my, Scalar(1)) / std::sqrt(mx * mx + my * my + Scalar(1));
  return true;
}

template <typename Scalar>
void PinholeCamera<Scalar>::initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy) {
  param_ << fx, fy, cx, cy;
}

template <typename Scalar>
void PinholeCamera<Scalar>::applyIncrement(const VecX &inc) {
  checkIncrementSize(inc.size(), N, "pinhole");
  param_ += inc;
}

template class PinholeCamera<double>;

}  // namespace calibcore
