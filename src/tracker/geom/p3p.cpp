// Three-point pose in the parametrisation by the angle between the plane of
// the camera centre and the first two world points and the plane of the three
// world points: an intermediate camera frame from the rays, an intermediate
// world frame from the points, a quartic in the cosine of that angle and a
// closed-form back-substitution for each of its roots.
#include "tracker/geom/p3p.hpp"

#include <cmath>
#include <utility>

#include "tracker/geom/polynomial_roots.hpp"
#include "util/thread_state.hpp"

namespace geom {

namespace {

Eigen::Vector3d normalizedOrSelf(const Eigen::Vector3d &v) {
  const double norm = v.norm();
  return norm > 0.0 ? Eigen::Vector3d(v / norm) : v;
}

// Rows tx, ty, tz of the intermediate camera frame of the first two rays.
Eigen::Matrix3d cameraFrame(const Eigen::Vector3d &f0, const Eigen::Vector3d &f1) {
  const Eigen::Vector3d tx = f0;
  const Eigen::Vector3d tz = normalizedOrSelf(f0.cross(f1));
  const Eigen::Vector3d ty = tz.cross(tx);
  Eigen::Matrix3d t;
  t.row(0) = tx;
  t.row(1) = ty;
  t.row(2) = tz;
  return t;
}

Eigen::VectorXd &coefficientScratch() {
  thread_local Eigen::VectorXd coefficients(5);
  return coefficients;
}

}  // namespace

bool solveP3p(const std::array<Eigen::Vector2d, 3> &imagePoints,
              const std::array<Eigen::Vector3d, 3> &worldPoints,
              std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations) {
  Eigen::Vector3d f0 = imagePoints[0].homogeneous().normalized();
  Eigen::Vector3d f1 = imagePoints[1].homogeneous().normalized();
  const Eigen::Vector3d f2 = imagePoints[2].homogeneous().normalized();
  Eigen::Vector3d x0 = worldPoints[0];
  Eigen::Vector3d x1 = worldPoints[1];
  const Eigen::Vector3d x2 = worldPoints[2];

  if ((x1 - x0).cross(x2 - x0).squaredNorm() < 1e-6) return false;

  Eigen::Matrix3d t = cameraFrame(f0, f1);
  Eigen::Vector3d v = t * f2;
  // The third ray must lie on the negative-z side of the camera frame.
  if (v.z() > 0.0) {
    std::swap(f0, f1);
    std::swap(x0, x1);
    t = cameraFrame(f0, f1);
    v = t * f2;
  }

  const Eigen::Vector3d nx = normalizedOrSelf(x1 - x0);
  const Eigen::Vector3d nz = normalizedOrSelf(nx.cross(x2 - x0));
  const Eigen::Vector3d ny = nz.cross(nx);
  Eigen::Matrix3d nMatrix;
  nMatrix.row(0) = nx;
  nMatrix.row(1) = ny;
  nMatrix.row(2) = nz;
  const Eigen::Vector3d p3 = nMatrix * (x2 - x0);
  const double p1 = p3.x();
  const double p2 = p3.y();
  const double d12 = (x1 - x0).norm();

  const double phi1 = v.x() / v.z();
  const double phi2 = v.y() / v.z();
  const double cosBeta = f0.dot(f1);
  double b = std::sqrt(1.0 / (1.0 - cosBeta * cosBeta) - 1.0);
  if (cosBeta < 0.0) b = -b;

  const double phi1_2 = phi1 * phi1;
  const double phi2_2 = phi2 * phi2;
  const double p1_2 = p1 * p1;
  const double p1_3 = p1_2 * p1;
  const double p1_4 = p1_3 * p1;
  const double p2_2 = p2 * p2;
  const double p2_3 = p2_2 * p2;
  const double p2_4 = p2_3 * p2;
  const double d12_2 = d12 * d12;
  const double b_2 = b * b;

  Eigen::VectorXd &a = coefficientScratch();
  a[0] = -phi2_2 * p2_4 - phi1_2 * p2_4 - p2_4;
  a[1] = 2.0 * p2_3 * d12 * b + 2.0 * phi2_2 * p2_3 * d12 * b - 2.0 * phi1 * phi2 * p2_3 * d12;
  a[2] = -phi2_2 * p1_2 * p2_2 - phi2_2 * p2_2 * d12_2 * b_2 - phi2_2 * p2_2 * d12_2 +
         phi2_2 * p2_4 + phi1_2 * p2_4 + 2.0 * p1 * p2_2 * d12 +
         2.0 * phi1 * phi2 * p1 * p2_2 * d12 * b - phi1_2 * p1_2 * p2_2 +
         2.0 * phi2_2 * p1 * p2_2 * d12 - p2_2 * d12_2 * b_2 - 2.0 * p1_2 * p2_2;
  a[3] = 2.0 * p1_2 * p2 * d12 * b + 2.0 * phi1 * phi2 * p2_3 * d12 -
         2.0 * phi2_2 * p2_3 * d12 * b - 2.0 * p1 * p2 * d12_2 * b;
  a[4] = -2.0 * phi1 * phi2 * p1 * p2_2 * d12 * b + phi2_2 * p2_2 * d12_2 + 2.0 * p1_3 * d12 -
         p1_2 * d12_2 + phi2_2 * p1_2 * p2_2 - p1_4 - 2.0 * phi2_2 * p1 * p2_2 * d12 +
         phi1_2 * p1_2 * p2_2 + phi2_2 * p2_2 * d12_2 * b_2;

  // A constant polynomial leaves the roots untouched, so start from an empty list.
  std::vector<double> &roots = util::threadPolynomialRoots();
  roots.clear();
  if (!FindPolynomialRoots(a, &roots, nullptr)) roots.clear();

  const std::size_t count = roots.size();
  rotations->resize(count);
  translations->resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double cosTheta = roots[k];
    const double cotAlpha =
        (-phi1 * p1 / phi2 - cosTheta * p2 + d12 * b) / (-phi1 * cosTheta * p2 / phi2 + p1 - d12);
    const double sinTheta = std::sqrt(1.0 - cosTheta * cosTheta);
    const double sinAlpha = std::sqrt(1.0 / (cotAlpha * cotAlpha + 1.0));
    double cosAlpha = std::sqrt(1.0 - sinAlpha * sinAlpha);
    if (cotAlpha < 0.0) cosAlpha = -cosAlpha;

    const double kFactor = sinAlpha * b + cosAlpha;
    const Eigen::Vector3d centre(d12 * cosAlpha * kFactor, cosTheta * d12 * sinAlpha * kFactor,
                                 sinTheta * d12 * sinAlpha * kFactor);
    const Eigen::Vector3d centreWorld = x0 + nMatrix.transpose() * centre;
    Eigen::Matrix3d q;
    q << -cosAlpha, -sinAlpha * cosTheta, -sinAlpha * sinTheta,  //
        sinAlpha, -cosAlpha * cosTheta, -cosAlpha * sinTheta,    //
        0.0, -sinTheta, cosTheta;
    const Eigen::Matrix3d rotation = t.transpose() * q * nMatrix;
    (*rotations)[k] = rotation;
    (*translations)[k] = -rotation * centreWorld;
  }
  return count > 0;
}

}  // namespace geom
