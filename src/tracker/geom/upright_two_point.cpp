/*
 * Finds the poses that put two points on their bearing rays when only the angle about a known axis
 * is free. solveUprightTwoPoint picks which pair leads, solveOrdered reduces the two depths to one
 * quadratic, and poseForDepths turns each accepted depth pair into a pose. The quadratic helpers
 * can return non-finite values, which solveOrdered drops before a pose is built.
 */
#include "tracker/geom/upright_two_point.hpp"

#include <cmath>

namespace geom {

namespace {

Eigen::Vector3d normalizedOrSelf(const Eigen::Vector3d &v) {
  const double squared = v.squaredNorm();
  return squared > 0.0 ? Eigen::Vector3d(v / std::sqrt(squared)) : v;
}

// Rotation about the axis that takes p1 - p2 onto d1 b1 - d2 b2, and the
// translation that then puts p1 on its ray at depth d1.
void poseForDepths(const Eigen::Vector3d &axis, const Eigen::Vector3d &p1,
                   const Eigen::Vector3d &p2, const Eigen::Vector3d &b1, const Eigen::Vector3d &b2,
                   double d1, double d2, Eigen::Quaterniond *quaternion,
                   Eigen::Vector3d *translation) {
  const Eigen::Vector3d v = p1 - p2;
  const Eigen::Vector3d q = d1 * b1 - d2 * b2;
  const Eigen::Vector3d w1 = normalizedOrSelf(axis.cross(v));
  const Eigen::Vector3d w2 = normalizedOrSelf(w1.cross(axis));
  // w2 is the direction of v's part perpendicular to the axis and w1 is w2 turned by 90 degrees,
  // so the angle of q in this basis is the rotation angle. With axis z and v = (1, 0, 0), q = (0,
  // 1, 0) gives 90 degrees. If axis x v is zero, both stay zero and so does the angle.
  const double theta = std::atan2(q.dot(w1), q.dot(w2));
  const double s = std::sin(theta / 2.0);
  *quaternion = Eigen::Quaterniond(std::cos(theta / 2.0), axis.x() * s, axis.y() * s, axis.z() * s);
  const Eigen::Vector3d qv = quaternion->vec();
  const Eigen::Vector3d cross = qv.cross(p1);
  const Eigen::Vector3d rotated = p1 + 2.0 * quaternion->w() * cross + qv.cross(2.0 * cross);
  *translation = d1 * b1 - rotated;
}

int solveOrdered(const Eigen::Vector3d &axis, const Eigen::Vector3d &p1, const Eigen::Vector3d &p2,
                 const Eigen::Vector3d &b1, const Eigen::Vector3d &b2,
                 Eigen::Quaterniond quaternions[2], Eigen::Vector3d translations[2]) {
  // The rotation keeps the axial component, so d1 = t d2 + c, and lengths, so
  // |d1 b1 - d2 b2|^2 = |p1 - p2|^2: a quadratic in d2.
  const double r = axis.dot(b1);
  const double t = axis.dot(b2) / r;
  const double c = axis.dot(p1 - p2) / r;
  const double m = b1.dot(b2);
  const double h = (p1 - p2).squaredNorm();
  double depths[2];
  // With axis = b1 = (0, 0, 1), b2 = (0, 0.6, 0.8), p1 = (0, 0, 2) and p2 = (0, 3, 4): t = m =
  // 0.8, c = -2, h = 13, so 0.36 d2^2 - 9 = 0 and d2 is 5 or -5. Only 5 passes, with d1 = 2.
  const int count =
      quadraticRootRealParts((t - 2.0 * m) * t + 1.0, (t - m) * 2.0 * c, c * c - h, depths);
  int stored = 0;
  for (int i = 0; i < count; ++i) {
    const double d2 = depths[i];
    const double d1 = t * d2 + c;
    // The negated test also rejects NaN. A complex root pair yields its shared real part twice,
    // hence two equal poses.
    if (!(d2 > 0.0 && d1 > 0.0) || !std::isfinite(d1) || !std::isfinite(d2)) continue;
    poseForDepths(axis, p1, p2, b1, b2, d1, d2, &quaternions[stored], &translations[stored]);
    ++stored;
  }
  return stored;
}

}  // namespace

int solveUprightTwoPoint(const Eigen::Vector3d &axis, const Eigen::Vector3d &p1,
                         const Eigen::Vector3d &p2, const Eigen::Vector3d &b1,
                         const Eigen::Vector3d &b2, Eigen::Quaterniond quaternions[2],
                         Eigen::Vector3d translations[2]) {
  if (std::abs(axis.dot(b1)) < 1e-9) {
    if (std::abs(axis.dot(b2)) > 1e-9) {
      // Swapping the pairs makes the usable axial component the divisor in solveOrdered. The pose
      // maps both points, so nothing is swapped back.
      return solveOrdered(axis, p2, p1, b2, b1, quaternions, translations);
    }
    return 0;
  }
  return solveOrdered(axis, p1, p2, b1, b2, quaternions, translations);
}

int quadraticRoots(double a, double b, double c, std::complex<double> roots[2]) {
  if (a == 0.0) {
    roots[0] = std::complex<double>(-c / b, 0.0);
    return 1;
  }
  const double discriminant = b * b - 4.0 * a * c;
  const double s = std::sqrt(std::abs(discriminant));
  if (discriminant >= 0.0) {
    // The sign of b selects the form in which b and s add in magnitude. For x^2 - 5x + 6, s - b =
    // 6 gives 12 / 6 = 2 and 6 / 2 = 3.
    if (b >= 0.0) {
      roots[0] = std::complex<double>((-b - s) / (2.0 * a), 0.0);
      roots[1] = std::complex<double>(2.0 * c / (-b - s), 0.0);
    } else {
      roots[0] = std::complex<double>(2.0 * c / (s - b), 0.0);
      roots[1] = std::complex<double>((s - b) / (2.0 * a), 0.0);
    }
  } else {
    roots[0] = std::complex<double>(-b / (2.0 * a), s / (2.0 * a));
    roots[1] = std::complex<double>(-b / (2.0 * a), -s / (2.0 * a));
  }
  return 2;
}

int quadraticRootRealParts(double a, double b, double c, double values[2]) {
  std::complex<double> roots[2];
  const int count = quadraticRoots(a, b, c, roots);
  for (int i = 0; i < count; ++i) values[i] = roots[i].real();
  return count;
}

}  // namespace geom
