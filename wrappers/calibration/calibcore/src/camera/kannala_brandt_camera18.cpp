/*
 * Projects points with a fisheye model whose radial curve in the angle theta is extended by radial
 * and tangential terms that vary with the direction phi around the axis. One generic routine
 * evaluates the formula: on plain numbers it gives the pixel, on dual numbers the Jacobians. The
 * inverse is found by Newton steps on distort, which repeats the formula with hand-written
 * derivatives. A change to the formula therefore has to be made in both places.
 */
#include "calibcore/camera/kannala_brandt_camera18.hpp"

#include <cmath>

#include <ceres/jet.h>

#include "camera_common.hpp"

namespace calibcore {

using namespace camera_detail;

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// Parameter offsets.
enum : int { K1 = 4, L1 = 8, M1 = 11, I1 = 14, J1 = 18 };

// Gives a1 theta + a2 theta^3 + a3 theta^5, so the term vanishes on the optical axis.
template <typename T>
T polynomialTerm(const T &a1, const T &a2, const T &a3, const T &theta) {
  const T t2 = theta * theta;
  return theta * (a1 + t2 * (a2 + t2 * a3));
}

// The b3 and b4 factors are cos(2 phi) and sin(2 phi), which holds only while c^2 + s^2 = 1. For c
// = 0.6 and s = 0.8 they are -0.28 and 0.96.
template <typename T>
T angularTerm(const T &b1, const T &b2, const T &b3, const T &b4, const T &c, const T &s) {
  return b1 * c + b2 * s + b3 * (T(1.0) - T(2.0) * s * s) + b4 * (T(2.0) * c * s);
}

// theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8).
template <typename T>
T radialTerm(const T *k, const T &theta) {
  const T t2 = theta * theta;
  return theta * (T(1.0) + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
}

// The projection of (x, y, z) with the 22 parameters p, on plain or dual
// numbers; false (and nothing written) outside its domain.
template <typename T>
bool projectGeneric(const T &x, const T &y, const T &z, const T *p, T &u, T &v) {
  using std::acos;
  using std::sqrt;
  const T s = x * x + y * y + z * z;
  // Rejecting the zero vector keeps the division by the norm defined. The sign of z must be tested
  // here, because the steps below use only xn and yn and could not tell front from back.
  if (s <= T(0.0) || z <= T(0.0)) return false;
  const T inverseNorm = T(1.0) / sqrt(s);
  const T xn = x * inverseNorm;
  const T yn = y * inverseNorm;
  const T sin2 = xn * xn + yn * yn;
  if (sin2 > T(1.0)) return false;
  const T c = sqrt(T(1.0) - sin2);
  const T theta = acos(c);
  if (theta > T(kHalfPi) || c <= T(0.0)) return false;

  const T sinTheta = sqrt(sin2);
  T mx, my;
  // On the axis phi is undefined, and the dual sqrt at zero and acos at one have no finite
  // derivatives. This branch therefore uses only xn and yn, and the distortion parameters get zero
  // derivatives in it.
  if (sinTheta < T(1e-6)) {
    mx = xn;
    my = yn;
  } else {
    const T cosPhi = xn / sinTheta;
    const T sinPhi = yn / sinTheta;
    const T radial =
        radialTerm(p + K1, theta) +
        polynomialTerm(p[L1], p[L1 + 1], p[L1 + 2], theta) *
            angularTerm(p[I1], p[I1 + 1], p[I1 + 2], p[I1 + 3], cosPhi, sinPhi);
    const T tangential = polynomialTerm(p[M1], p[M1 + 1], p[M1 + 2], theta) *
                         angularTerm(p[J1], p[J1 + 1], p[J1 + 2], p[J1 + 3], cosPhi, sinPhi);
    // The radial part acts along (cosPhi, sinPhi) and the tangential part along the perpendicular
    // (-sinPhi, cosPhi).
    mx = cosPhi * radial - sinPhi * tangential;
    my = sinPhi * radial + cosPhi * tangential;
  }
  u = p[0] * mx + p[2];
  v = p[1] * my + p[3];
  return true;
}

}  // namespace

// One polynomial in theta times one function of phi. The optional derivatives are by theta,
// cos_phi and sin_phi in that order, with the cosine and sine treated as independent variables;
// the caller must add their dependence on the point. They have to match the way angularTerm is
// written: its b3 term uses the sine alone, so b3 appears only in the third entry.
template <typename Scalar>
Scalar KannalaBrandtCamera18<Scalar>::asymmetricTerm(Scalar a1, Scalar a2, Scalar a3, Scalar b1,
                                                     Scalar b2, Scalar b3, Scalar b4, Scalar theta,
                                                     Scalar cos_phi, Scalar sin_phi,
                                                     Vec3 *derivatives) {
  const Scalar polynomial = polynomialTerm(a1, a2, a3, theta);
  const Scalar angular = angularTerm(b1, b2, b3, b4, cos_phi, sin_phi);
  if (derivatives) {
    const Scalar t2 = theta * theta;
    (*derivatives)[0] = (a1 + t2 * (Scalar(3) * a2 + t2 * Scalar(5) * a3)) * angular;
    (*derivatives)[1] = (b1 + Scalar(2) * b4 * sin_phi) * polynomial;
    (*derivatives)[2] =
        (b2 - Scalar(4) * b3 * sin_phi + Scalar(2) * b4 * cos_phi) * polynomial;
  }
  return polynomial * angular;
}

template <typename Scalar>
bool KannalaBrandtCamera18<Scalar>::project(const Vec4 &p3d, Vec2 &proj) const {
  Scalar u, v;
  if (!projectGeneric(p3d[0], p3d[1], p3d[2], param_.data(), u, v)) return false;
  proj << u, v;
  // A depth above zero but below kEpsilon still writes proj and returns false, whereas a point
  // outside the domain leaves proj untouched.
  return p3d[2] >= Scalar(kEpsilon);
}

template <typename Scalar>
bool KannalaBrandtCamera18<Scalar>::project(const Vec4 &p3d, Vec2 &proj, Mat24 *d_proj_d_p3d,
                                            Mat2N *d_proj_d_param) const {
  CALIBCORE_REQUIRE_JACOBIANS(d_proj_d_p3d, d_proj_d_param);
  // The image point comes from the plain evaluation, so that it equals the
  // projection without Jacobians to the last bit (dual division rounds
  // differently).
  Scalar u, v;
  if (!projectGeneric(p3d[0], p3d[1], p3d[2], param_.data(), u, v)) return false;

  // Point derivatives: x, y, z carry three components, the parameters none.
  using PointJet = ceres::Jet<Scalar, 3>;
  PointJet pointParam[N];
  for (int i = 0; i < N; ++i) pointParam[i] = PointJet(param_[i]);
  PointJet pu, pv;
  if (!projectGeneric(PointJet(p3d[0], 0), PointJet(p3d[1], 1), PointJet(p3d[2], 2), pointParam,
                      pu, pv)) {
    return false;
  }

  // Parameter derivatives: parameter j carries unit component j.
  using ParamJet = ceres::Jet<Scalar, N>;
  ParamJet param[N];
  for (int i = 0; i < N; ++i) param[i] = ParamJet(param_[i], i);
  ParamJet qu, qv;
  // The domain tests run again on the dual evaluation, and the outputs are written only after all
  // three evaluations have passed.
  if (!projectGeneric(ParamJet(p3d[0]), ParamJet(p3d[1]), ParamJet(p3d[2]), param, qu, qv)) {
    return false;
  }

  proj << u, v;
  // The point is homogeneous but its fourth component is not used, so the last column stays zero.
  d_proj_d_p3d->setZero();
  d_proj_d_p3d->template block<1, 3>(0, 0) = pu.v.transpose();
  d_proj_d_p3d->template block<1, 3>(1, 0) = pv.v.transpose();
  d_proj_d_param->row(0) = qu.v.transpose();
  d_proj_d_param->row(1) = qv.v.transpose();
  return p3d[2] >= Scalar(kEpsilon);
}

// Maps the x and y of a unit bearing to normalised image coordinates. The input must lie strictly
// inside the unit disc, since z is rebuilt as sqrt(1 - x^2 - y^2) and must be positive.
template <typename Scalar>
bool KannalaBrandtCamera18<Scalar>::distort(const Vec2 &xy, Vec2 &distorted,
                                            Mat22 &d_distorted_d_xy) const {
  const Scalar x = xy[0], y = xy[1];
  const Scalar s2 = x * x + y * y;
  if (s2 > Scalar(1)) return false;
  const Scalar z = std::sqrt(Scalar(1) - s2);
  const Scalar theta = std::acos(z);
  if (theta > Scalar(kHalfPi) || z <= Scalar(0)) return false;

  const Scalar s = std::sqrt(s2);
  if (s < Scalar(1e-6)) {
    distorted = xy;
    d_distorted_d_xy.setIdentity();
    return true;
  }
  const Scalar c = x / s;
  const Scalar n = y / s;
  const Scalar *p = param_.data();

  Vec3 dRadialTerm, dTangential;
  const Scalar radialAsymmetry = asymmetricTerm(p[L1], p[L1 + 1], p[L1 + 2], p[I1], p[I1 + 1],
                                                p[I1 + 2], p[I1 + 3], theta, c, n, &dRadialTerm);
  const Scalar tangential = asymmetricTerm(p[M1], p[M1 + 1], p[M1 + 2], p[J1], p[J1 + 1],
                                           p[J1 + 2], p[J1 + 3], theta, c, n, &dTangential);
  const Scalar t2 = theta * theta;
  const Scalar radial = radialTerm(p + K1, theta) + radialAsymmetry;
  const Scalar dRadialDTheta =
      Scalar(1) +
      t2 * (Scalar(3) * p[K1] +
            t2 * (Scalar(5) * p[K1 + 1] + t2 * (Scalar(7) * p[K1 + 2] + t2 * Scalar(9) * p[K1 + 3]))) +
      dRadialTerm[0];

  distorted << c * radial - n * tangential, n * radial + c * tangential;

  // Chain rule through theta, cos(phi) = c and sin(phi) = n.
  const Scalar dTheta[2] = {x / (s * z), y / (s * z)};
  // These are the derivatives of x / s and y / s. For xy = (0.3, 0.4), s is 0.5, c is 0.6 and n is
  // 0.8, so dC is (1.28, -0.96).
  const Scalar dC[2] = {(Scalar(1) - c * c) / s, -c * n / s};
  const Scalar dN[2] = {-c * n / s, (Scalar(1) - n * n) / s};
  for (int k = 0; k < 2; ++k) {
    const Scalar dRadial = dRadialDTheta * dTheta[k] + dRadialTerm[1] * dC[k] + dRadialTerm[2] * dN[k];
    const Scalar dTan = dTangential[0] * dTheta[k] + dTangential[1] * dC[k] + dTangential[2] * dN[k];
    d_distorted_d_xy(0, k) = dC[k] * radial + c * dRadial - dN[k] * tangential - n * dTan;
    d_distorted_d_xy(1, k) = dN[k] * radial + n * dRadial + dC[k] * tangential + c * dTan;
  }
  return true;
}

// Solves distort(p) = m by Newton's method, starting from m itself as if there were no distortion.
// A pixel whose normalised radius exceeds 1 therefore fails at the first step, as does a later
// step that leaves the unit disc.
template <typename Scalar>
bool KannalaBrandtCamera18<Scalar>::unproject(const Vec2 &proj, Vec3 &bearing) const {
  const Vec2 m((proj[0] - param_[2]) / param_[0], (proj[1] - param_[3]) / param_[1]);
  Vec2 p = m;
  for (int step = 0; step < 100; ++step) {
    Vec2 d;
    Mat22 j;
    if (!distort(p, d, j)) return false;
    const Scalar det = j(0, 0) * j(1, 1) - j(0, 1) * j(1, 0);
    // A nearly singular Jacobian would throw the next step far away, so the search gives up before
    // inverting it.
    if (std::abs(det) < Scalar(1e-5)) return false;
    const Vec2 e = m - d;
    p += j.inverse() * e;
    if (e.squaredNorm() <= Scalar(1e-10)) break;
  }
  const Scalar r2 = p.squaredNorm();
  if (r2 > Scalar(1)) return false;
  // Choosing z this way makes the bearing unit length without a division.
  bearing << p[0], p[1], std::sqrt(Scalar(1) - r2);
  return true;
}

template <typename Scalar>
void KannalaBrandtCamera18<Scalar>::initFromPinhole(Scalar fx, Scalar fy, Scalar cx, Scalar cy) {
  // The constant fills all parameters first and the pinhole values then replace the first four. If
  // both factors of an asymmetric product were zero, the derivatives by either factor would vanish
  // too.
  param_.setConstant(Scalar(0.01));
  param_.template head<4>() << fx, fy, cx, cy;
}

template <typename Scalar>
void KannalaBrandtCamera18<Scalar>::applyIncrement(const VecX &inc) {
  checkIncrementSize(inc.size(), N, "kb18");
  param_ += inc;
}

template class KannalaBrandtCamera18<double>;

}  // namespace calibcore
