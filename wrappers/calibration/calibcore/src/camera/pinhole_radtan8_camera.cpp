/*
 * Projects points through a pinhole with rational radial and tangential distortion, and inverts
 * the distortion by Newton steps. The distortion need not stay invertible far from the centre, so
 * the object also keeps rpmax_, the largest accepted undistorted radius at unit depth, where zero
 * means no limit. The bound is derived from the parameters by climbing the distorted radius, so it
 * has to be refreshed whenever they change.
 */
#include "calibcore/camera/pinhole_radtan8_camera.hpp"

#include <algorithm>
#include <cmath>

#include "camera_common.hpp"

namespace calibcore {

using namespace camera_detail;

namespace {

// Parameter offsets.
enum : int {
  RT_K1 = 4,
  RT_K2 = 5,
  RT_P1 = 6,
  RT_P2 = 7,
  // The tangential pair sits between the second and third radial coefficients, so the radial ones
  // are not contiguous and loops over them need an index table.
  RT_K3 = 8,
  RT_K4 = 9,
  RT_K5 = 10,
  RT_K6 = 11
};

// The distortion of an undistorted normalised point and, when wanted, its
// 2 x 2 Jacobian.
template <typename Scalar, typename Param>
Eigen::Matrix<Scalar, 2, 1> distortPoint(const Param &p, Scalar xp, Scalar yp,
                                         Eigen::Matrix<Scalar, 2, 2> *jacobian) {
  const Scalar k1 = p[RT_K1], k2 = p[RT_K2], p1 = p[RT_P1], p2 = p[RT_P2];
  const Scalar k3 = p[RT_K3], k4 = p[RT_K4], k5 = p[RT_K5], k6 = p[RT_K6];
  const Scalar r2 = xp * xp + yp * yp;
  const Scalar numerator = Scalar(1) + r2 * (k1 + r2 * (k2 + r2 * k3));
  const Scalar denominator = Scalar(1) + r2 * (k4 + r2 * (k5 + r2 * k6));
  const Scalar c = numerator / denominator;
  const Eigen::Matrix<Scalar, 2, 1> result(
      xp * c + Scalar(2) * p1 * xp * yp + p2 * (r2 + Scalar(2) * xp * xp),
      yp * c + Scalar(2) * p2 * xp * yp + p1 * (r2 + Scalar(2) * yp * yp));
  if (jacobian) {
    // Both derivatives are taken by r^2, not by r, which is why their factors are 1, 2 and 3.
    const Scalar dNumerator = k1 + r2 * (Scalar(2) * k2 + r2 * Scalar(3) * k3);
    const Scalar dDenominator = k4 + r2 * (Scalar(2) * k5 + r2 * Scalar(3) * k6);
    // dc/d(r^2), and d(r^2)/dxp = 2 xp.
    const Scalar dc =
        (dNumerator * denominator - numerator * dDenominator) / (denominator * denominator);
    (*jacobian)(0, 0) = c + Scalar(2) * xp * xp * dc + Scalar(2) * p1 * yp + Scalar(6) * p2 * xp;
    (*jacobian)(0, 1) = Scalar(2) * xp * yp * dc + Scalar(2) * p1 * xp + Scalar(2) * p2 * yp;
    (*jacobian)(1, 0) = Scalar(2) * xp * yp * dc + Scalar(2) * p2 * yp + Scalar(2) * p1 * xp;
    (*jacobian)(1, 1) = c + Scalar(2) * yp * yp * dc + Scalar(2) * p2 * xp + Scalar(6) * p1 * yp;
  }
  return result;
}

}  // namespace

// Passing -1 requests a computed bound; other values are stored as given. The computation reads
// param_, so it runs in the body after the members are set.
template <typename Scalar>
PinholeRadtan8Camera<Scalar>::PinholeRadtan8Camera(const VecN &param, Scalar rpmax)
    : param_(param), rpmax_(rpmax) {
  if (rpmax == Scalar(-1)) rpmax_ = computeRpmax();
}

template <typename Scalar>
bool PinholeRadtan8Camera<Scalar>::project(const Vec4 &p3d, Vec2 &proj) const {
  const Scalar fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  const Scalar xp = x / z, yp = y / z;
  const Vec2 m = distortPoint<Scalar>(param_, xp, yp, nullptr);
  proj << fx * m[0] + cx, fy * m[1] + cy;
  const Scalar r2 = xp * xp + yp * yp;
  // The limit applies to the undistorted radius: a bound of 0.85 accepts r2 up to 0.7225. The
  // pixel is written in either case.
  return z >= Scalar(kEpsilon) && (rpmax_ == Scalar(0) || r2 <= rpmax_ * rpmax_);
}

template <typename Scalar>
bool PinholeRadtan8Camera<Scalar>::project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d,
                                           Mat2N *d_proj_d_param) const {
  CALIBCORE_REQUIRE_JACOBIANS(d_proj_d_p3d, d_proj_d_param);
  const Scalar fx = param_[0], fy = param_[1];
  const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
  const bool valid = project(p3d, proj);
  const Scalar xp = x / z, yp = y / z;
  Mat22 dm;
  // The distortion is evaluated again because the Jacobian needs the inner 2 x 2 derivative and
  // the distorted point, which the plain overload does not hand out.
  const Vec2 m = distortPoint<Scalar>(param_, xp, yp, &dm);

  // d(xp, yp)/d(x, y, z).
  Eigen::Matrix<Scalar, 2, 3> dxp;
  dxp << Scalar(1) / z, Scalar(0), -x / (z * z),  //
      Scalar(0), Scalar(1) / z, -y / (z * z);
  const Eigen::Matrix<Scalar, 2, 3> dmdp = dm * dxp;
  d_proj_d_p3d->setZero();
  d_proj_d_p3d->template block<1, 3>(0, 0) = fx * dmdp.row(0);
  d_proj_d_p3d->template block<1, 3>(1, 0) = fy * dmdp.row(1);

  setIntrinsicColumns(*d_proj_d_param, m[0], m[1]);
  const Scalar r2 = xp * xp + yp * yp;
  const Scalar r4 = r2 * r2, r6 = r4 * r2;
  const Scalar numerator = Scalar(1) + r2 * param_[RT_K1] + r4 * param_[RT_K2] + r6 * param_[RT_K3];
  const Scalar denominator =
      Scalar(1) + r2 * param_[RT_K4] + r4 * param_[RT_K5] + r6 * param_[RT_K6];
  // The radial factor's derivatives, applied to (xp, yp).
  const Scalar numeratorScale = Scalar(1) / denominator;
  // The denominator coefficients act through -numerator / denominator^2, so their derivatives have
  // the opposite sign to those of the numerator whenever numerator and denominator are both
  // positive.
  const Scalar denominatorScale = -numerator / (denominator * denominator);
  const int radialIndex[6] = {RT_K1, RT_K2, RT_K3, RT_K4, RT_K5, RT_K6};
  const Scalar radialFactor[6] = {r2 * numeratorScale,   r4 * numeratorScale,
                                  r6 * numeratorScale,   r2 * denominatorScale,
                                  r4 * denominatorScale, r6 * denominatorScale};
  for (int i = 0; i < 6; ++i) {
    (*d_proj_d_param)(0, radialIndex[i]) = fx * xp * radialFactor[i];
    (*d_proj_d_param)(1, radialIndex[i]) = fy * yp * radialFactor[i];
  }
  (*d_proj_d_param)(0, RT_P1) = fx * Scalar(2) * xp * yp;
  (*d_proj_d_param)(1, RT_P1) = fy * (r2 + Scalar(2) * yp * yp);
  (*d_proj_d_param)(0, RT_P2) = fx * (r2 + Scalar(2) * xp * xp);
  (*d_proj_d_param)(1, RT_P2) = fy * Scalar(2) * xp * yp;
  return valid;
}

template <typename Scalar>
void PinholeRadtan8Camera<Scalar>::distort(const Vec2 &undistorted, Vec2 &distorted,
                                           Mat22 *d_distorted_d_undistorted) const {
  CALIBCORE_ASSERT(d_distorted_d_undistorted);
  distorted =
      distortPoint<Scalar>(param_, undistorted[0], undistorted[1], d_distorted_d_undistorted);
}

template <typename Scalar>
bool PinholeRadtan8Camera<Scalar>::unproject(const Vec2 &proj, Vec3 &bearing) const {
  return unproject(proj, bearing, rpmax_);
}

// Takes the bound as an argument so that computeRpmax can unproject while rpmax_ is not yet valid.
// At most five Newton steps run from the distorted point, and the bearing is written even when the
// radius exceeds the bound.
template <typename Scalar>
bool PinholeRadtan8Camera<Scalar>::unproject(const Vec2 &proj, Vec3 &bearing, Scalar rpmax) const {
  const Vec2 target((proj[0] - param_[2]) / param_[0], (proj[1] - param_[3]) / param_[1]);
  Vec2 p = target;
  for (int step = 0; step < 5; ++step) {
    Vec2 d;
    Mat22 j;
    distort(p, d, &j);
    const Vec2 e = d - target;
    p -= j.inverse() * e;
    // The error was measured before the update above, so the returned point is one step better
    // than the one tested.
    if (e.norm() < Scalar(1e-5)) break;
  }
  bearing = Vec3(p[0], p[1], Scalar(1)) / std::sqrt(p.squaredNorm() + Scalar(1));
  return rpmax == Scalar(0) || p.squaredNorm() <= rpmax * rpmax;
}

// Gradient ascent on the squared distorted radius, looking for the place where it stops growing.
// Reaching a flat spot gives a bound; leaving the searched area first gives zero, meaning
// unlimited. With zero distortion each step scales m by 1.2, so the search always leaves the area.
template <typename Scalar>
Scalar PinholeRadtan8Camera<Scalar>::computeRpmax() const {
  const Scalar fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  // Unprojections below ignore the stored bound, as if it were cleared.
  const Scalar noBound = Scalar(0);

  Vec3 bearing;
  const bool unproject_success =
      unproject(Vec2(cx + Scalar(0.1) * fx, cy + Scalar(0.1) * fy), bearing, noBound);
  // This holds because a bound of zero makes unproject return true, which is also why the results
  // for the corners are not checked.
  CALIBCORE_ASSERT(unproject_success);
  Vec2 m = bearing.template head<2>() / bearing[2];

  Scalar largest = Scalar(0);
  // No image size is stored, so it is taken as twice the principal point: cx = 320 and cy = 240
  // stand for a 640 x 480 image.
  for (const Vec2 &corner : {Vec2(0, 0), Vec2(2 * cx, 0), Vec2(0, 2 * cy), Vec2(2 * cx, 2 * cy)}) {
    unproject(corner, bearing, noBound);
    largest = std::max(largest, (bearing.template head<2>() / bearing[2]).squaredNorm());
  }
  // This is a squared radius, so the factor 1.5 lets the search go about 1.22 times as far out as
  // the furthest corner.
  const Scalar bound = Scalar(1.5) * largest;

  const auto g = [this](const Vec2 &q) {
    return distortPoint<Scalar>(param_, q[0], q[1], nullptr).squaredNorm();
  };
  Scalar f0 = g(m);
  for (int iteration = 1; iteration <= 999; ++iteration) {
    Vec2 h;
    for (int i = 0; i < 2; ++i) {
      const Scalar sign = m[i] < Scalar(0) ? Scalar(-1) : Scalar(1);
      h[i] = sign * Scalar(1e-5) * std::max(m[i], Scalar(1));
    }
    const Vec2 gradient((g(m + Vec2(h[0], 0)) - g(m)) / h[0], (g(m + Vec2(0, h[1])) - g(m)) / h[1]);
    m += Scalar(0.1) * gradient;
    if (m.squaredNorm() > bound) return Scalar(0);
    const Scalar f1 = g(m);
    // The change is relative to the previous value, so the test does not depend on the scale of
    // the radius.
    if (std::abs(f1 - f0) < Scalar(1e-4) * f0) break;
    f0 = f1;
  }
  // Keeps the bound 15 percent inside the point where the search stopped.
  return Scalar(0.85) * m.norm();
}

template <typename Scalar>
void PinholeRadtan8Camera<Scalar>::initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy) {
  param_.setZero();
  param_.template head<4>() << fx, fy, cx, cy;
  // Without distortion there is nothing to bound, and a bound from earlier parameters would no
  // longer apply.
  rpmax_ = Scalar(0);
}

template <typename Scalar>
void PinholeRadtan8Camera<Scalar>::applyIncrement(const VecX &inc) {
  checkIncrementSize(inc.size(), N, "pinhole-radtan8");
  param_ += inc;
  // The old bound belongs to the old parameters. Each increment therefore repeats the whole
  // search, up to 999 iterations.
  rpmax_ = computeRpmax();
}

template class PinholeRadtan8Camera<double>;

}  // namespace calibcore
