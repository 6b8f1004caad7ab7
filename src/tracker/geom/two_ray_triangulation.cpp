#include "tracker/geom/two_ray_triangulation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace odometry {

bool triangulateTwoRays(const Eigen::Vector2d &first, const Eigen::Vector2d &second,
                        const Eigen::Matrix4d &secondToFirst, Eigen::Vector3d &point,
                        Eigen::Matrix3d *covariance, TwoRayJacobian *jacobian) {
  const Eigen::Matrix3d R = secondToFirst.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = secondToFirst.block<3, 1>(0, 3);
  if (t.squaredNorm() < 1e-6) return false;

  const Eigen::Vector3d h1(first.x(), first.y(), 1.0);
  const Eigen::Vector3d h2(second.x(), second.y(), 1.0);
  const double n1 = h1.norm();
  const double n2 = h2.norm();
  const Eigen::Vector3d u = h1 / n1;
  const Eigen::Vector3d v = h2 / n2;
  const Eigen::Vector3d d = R * v;

  const Eigen::Vector3d a = d.cross(u);
  const Eigen::Vector3d b = d.cross(t);
  const Eigen::Vector3d c = u.cross(t);
  const double A = a.norm();
  const double B = b.norm();
  const double C = c.norm();
  // A is the sine of the angle between two unit rays: below a few ulps the
  // rays are parallel up to rounding (fused multiply-add leaves ~1e-16 of
  // two equal rays), and the point would come from noise alone.
  if (A <= 8.0 * std::numeric_limits<double>::epsilon()) return false;

  // Sine rule: distances of the point from the first and the second centre.
  const double lambda1 = B / A;
  const double lambda2 = C / A;
  // Mean of the two ray points, each weighted by the inverse of its distance.
  const double w = B / (B + C);
  const Eigen::Vector3d s = u + d;
  const Eigen::Vector3d X = w * (t + lambda2 * s);

  // Of the four sign combinations of the ray distances, the one with both
  // points in front must bring the rays closest.
  const Eigen::Vector3d P = lambda2 * d;
  const Eigen::Vector3d Q = lambda1 * u;
  const double e0 = (t + P - Q).squaredNorm();
  const double e1 = (t + P + Q).squaredNorm();
  const double e2 = (t - P - Q).squaredNorm();
  const double e3 = (t - P + Q).squaredNorm();
  if (e0 > std::min({e1, e2, e3})) return false;

  point = Eigen::Vector3d(X.x() / X.z(), X.y() / X.z(), 1.0 / X.z());
  if (!covariance && !jacobian) return point.allFinite();

  Eigen::Matrix3d dXdu;
  Eigen::Matrix3d dXdv;
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector3d e = Eigen::Vector3d::Unit(i);
    const Eigen::Vector3d Re = R.col(i);
    const double dAdu = a.dot(d.cross(e)) / A;
    const double dAdv = a.dot(Re.cross(u)) / A;
    const double dBdv = b.dot(Re.cross(t)) / B;
    const double dCdu = c.dot(e.cross(t)) / C;
    const double dwdu = -(w / (B + C)) * dCdu;
    const double dwdv = dBdv / (B + C) - w * dBdv / (B + C);
    const double dl2du = dCdu / A - (lambda2 / A) * dAdu;
    const double dl2dv = -(lambda2 / A) * dAdv;
    dXdu.col(i) = dwdu * (t + lambda2 * s) + w * dl2du * s + w * lambda2 * e;
    dXdv.col(i) = dwdv * (t + lambda2 * s) + w * dl2dv * s + w * lambda2 * Re;
  }
  const Eigen::Matrix3d N1 = (Eigen::Matrix3d::Identity() - u * u.transpose()) / n1;
  const Eigen::Matrix3d N2 = (Eigen::Matrix3d::Identity() - v * v.transpose()) / n2;
  Eigen::Matrix3d D;
  D << 1.0 / X.z(), 0.0, -X.x() / (X.z() * X.z()),  //
      0.0, 1.0 / X.z(), -X.y() / (X.z() * X.z()),   //
      0.0, 0.0, -1.0 / (X.z() * X.z());
  TwoRayJacobian J;
  J.leftCols<2>() = D * dXdu * N1.leftCols<2>();
  J.rightCols<2>() = D * dXdv * N2.leftCols<2>();
  const Eigen::Matrix3d cov = J.leftCols<2>() * J.leftCols<2>().transpose() +
                              J.rightCols<2>() * J.rightCols<2>().transpose();
  if (jacobian) *jacobian = J;
  if (covariance) *covariance = cov;
  return point.allFinite() && J.allFinite() && cov.allFinite();
}

}  // namespace odometry
