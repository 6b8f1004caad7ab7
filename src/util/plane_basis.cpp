/*
 * Spans the plane across n by crossing n with the coordinate axis it is least aligned with, which
 * keeps that product well away from zero, and then crossing n with the result.
 */
#include "util/plane_basis.hpp"

#include <cmath>

#include <Eigen/Geometry>

namespace util {

Eigen::Matrix<double, 3, 2> orthonormalBasisOfPlane(const Eigen::Vector3d &n) {
  const double ax = std::abs(n.x()), ay = std::abs(n.y()), az = std::abs(n.z());
  int axis = 2;
  // For n = (0, 0, 1) x and y tie and x is taken, giving b1 = (0, 1, 0) and b2 = (-1, 0, 0).
  if (ax <= ay && ax <= az) {
    axis = 0;
  } else if (ay <= ax && ay <= az) {
    axis = 1;
  }
  Eigen::Vector3d b1 = n.cross(Eigen::Vector3d::Unit(axis));
  const double norm2 = b1.squaredNorm();
  if (norm2 > 0) b1 /= std::sqrt(norm2);
  Eigen::Matrix<double, 3, 2> basis;
  basis.col(0) = b1;
  basis.col(1) = n.cross(b1);
  return basis;
}

}  // namespace util
