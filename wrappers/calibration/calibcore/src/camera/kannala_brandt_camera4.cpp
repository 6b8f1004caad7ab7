/*
 * Projects points with a fisheye model in which the image radius is an odd polynomial of the angle
 * theta from the optical axis. Projection takes theta from atan2, and the Jacobians differentiate
 * that path by hand. Unprojection inverts the polynomial with thetaFromRadius and rebuilds the
 * bearing from sine and cosine. Close to the axis the methods switch to pinhole formulas, because
 * the general ones divide by the radius.
 */
#include "calibcore/camera/kannala_brandt_camera4.hpp"

#include <cmath>

#include "camera_common.hpp"

namespace calibcore {

using namespace camera_detail;

namespace {

// d(theta) = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8).
template <typename Scalar, typename Param>
Scalar distortedRadius(const Param &p, Scalar theta) {
  const Scalar t2 = theta * theta;
  return theta * (Scalar(1) + t2 * (p[4] + t2 * (p[5] + t2 * (p[6] + t2 * p[7]))));
}

// d'(theta) = 1 + 3 k1 theta^2 + 5 k2 theta^4 + 7 k3 theta^6 + 9 k4 theta^8.
template <typename Scalar, typename Param>
Scalar distortedRadiusDerivative(const Param &p, Scalar theta) {
  const Scalar t2 = theta * theta;
  return Scalar(1) +
         t2 * (Scalar(3) * p[4] +
               t2 * (Scalar(5) * p[5] + t2 * (Scalar(7) * p[6] + t2 * Scalar(9) * p[7])));
}

}  // namespace

template <typename Scalar>
bool KannalaBrandtCamera4<Scalar>::project(const Vec4 &p3d, Vec2 &proj) const {
  const Scalar fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  const Scalar r = std::sqrt(x * x + y * y);
  // Off the axis a point is accepted whatever the sign of z, since atan2 covers angles up to pi.
  // With all k zero, the point (1, 0, 1) has theta = 0.785 and lands at 0.785 fx + cx, where a
  // pinhole would give fx + cx.
  if (r > Scalar(kEpsilon)) {
    const Scalar theta = std::atan2(r, z);
    const Scalar f = distortedRadius(param_, theta) / r;
    proj << fx * x * f + cx, fy * y * f + cy;
    return true;
  }
  proj << fx * x / z + cx, fy * y / z + cy;
  return !(z < Scalar(kEpsilon));
}

template <typename Scalar>
bool KannalaBrandtCamera4<Scalar>::project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d,
                                           Mat2N *d_proj_d_param) const {
  CALIBCORE_REQUIRE_JACOBIANS(d_proj_d_p3d, d_proj_d_param);
  const Scalar fx = param_[0], fy = param_[1];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  const bool valid = project(p3d, proj);
  const Scalar r = std::sqrt(x * x + y * y);
  d_proj_d_p3d->setZero();

  if (r > Scalar(kEpsilon)) {
    const Scalar theta = std::atan2(r, z);
    const Scalar d = distortedRadius(param_, theta);
    const Scalar dd = distortedRadiusDerivative(param_, theta);
    const Scalar s = x * x + y * y + z * z;
    // Gradient of atan2(r, z). For (3, 4, 5), r is 5 and s is 50, which gives (0.06, 0.08, -0.1).
    const Vec3 dtheta(x * z / (r * s), y * z / (r * s), -r / s);
    // mx = x f, my = y f with f = d(theta) / r.
    const Scalar f = d / r;
    const Scalar r3 = r * r * r;
    const Vec3 df = dd / r * dtheta - Vec3(d * x / r3, d * y / r3, Scalar(0));
    // Product rule: these blocks hold x and y times the gradient of f, and the two diagonal
    // additions below supply the remaining f term.
    d_proj_d_p3d->template block<1, 3>(0, 0) = fx * x * df.transpose();
    d_proj_d_p3d->template block<1, 3>(1, 0) = fy * y * df.transpose();
    (*d_proj_d_p3d)(0, 0) += fx * f;
    (*d_proj_d_p3d)(1, 1) += fy * f;

    setIntrinsicColumns(*d_proj_d_param, x * f, y * f);
    const Scalar t2 = theta * theta;
    // Parameter 4 multiplies theta^3, and each later one two powers more, up to theta^9 for
    // parameter 7.
    Scalar power = theta * t2;
    for (int i = 4; i < 8; ++i) {
      (*d_proj_d_param)(0, i) = fx * x / r * power;
      (*d_proj_d_param)(1, i) = fy * y / r * power;
      power *= t2;
    }
  } else {
    (*d_proj_d_p3d)(0, 0) = fx / z;
    (*d_proj_d_p3d)(0, 2) = -fx * x / (z * z);
    (*d_proj_d_p3d)(1, 1) = fy / z;
    (*d_proj_d_p3d)(1, 2) = -fy * y / (z * z);
    setIntrinsicColumns(*d_proj_d_param, x / z, y / z);
  }
  return valid;
}

// Inverts distortedRadius with exactly three Newton steps and no convergence test. With all k zero
// the start value is already the answer. With k1 = 0.1 alone and r = 0.5, the first step subtracts
// 0.0125 / 1.075 and gives about 0.4884.
template <typename Scalar>
Scalar KannalaBrandtCamera4<Scalar>::thetaFromRadius(Scalar r) const {
  Scalar theta = r;
  for (int i = 0; i < 3; ++i) {
    theta += (r - distortedRadius(param_, theta)) / distortedRadiusDerivative(param_, theta);
  }
  return theta;
}

template <typename Scalar>
bool KannalaBrandtCamera4<Scalar>::unproject(const Vec2 &proj, Vec3 &bearing) const {
  const Scalar mx = (proj[0] - param_[2]) / param_[0];
  const Scalar my = (proj[1] - param_[3]) / param_[1];
  const Scalar r = std::sqrt(mx * mx + my * my);
  if (r > Scalar(kEpsilon)) {
    const Scalar theta = thetaFromRadius(r);
    const Scalar s = std::sin(theta);
    bearing << s * mx / r, s * my / r, std::cos(theta);
  } else {
    // Here r is too small to divide by, and the vector differs from unit length only to second
    // order in r.
    bearing << mx, my, Scalar(1);
  }
  return true;
}

template <typename Scalar>
void KannalaBrandtCamera4<Scalar>::initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy) {
  param_.setZero();
  param_.template head<4>() << fx, fy, cx, cy;
}

template <typename Scalar>
void KannalaBrandtCamera4<Scalar>::applyIncrement(const VecX &inc) {
  checkIncrementSize(inc.size(), N, "kb4");
  param_ += inc;
}

template class KannalaBrandtCamera4<double>;

}  // namespace calibcore
