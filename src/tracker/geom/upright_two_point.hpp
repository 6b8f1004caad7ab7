// Pose from two point-to-ray correspondences when the rotation is known to be
// about a given axis, and the numerically stable quadratic solver behind it.
#pragma once

#include <complex>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace geom {

// Poses (R about the unit axis `axis`, T) with d_i b_i = R p_i + T and positive
// depths d_i, for points p1, p2 of the first frame and unit bearings b1, b2 of
// the second. Stores up to two solutions packed from index 0 of `quaternions`
// and `translations` (room for two each) and returns their number. Bearings both
// perpendicular to the axis, and depths that are not finite (identical
// bearings), give no solution.
int solveUprightTwoPoint(const Eigen::Vector3d &axis, const Eigen::Vector3d &p1,
                         const Eigen::Vector3d &p2, const Eigen::Vector3d &b1,
                         const Eigen::Vector3d &b2, Eigen::Quaterniond quaternions[2],
                         Eigen::Vector3d translations[2]);

// Roots of a x^2 + b x + c = 0; returns 1 (a == 0, root -c / b) or 2. Real roots
// are formed without subtracting nearly equal numbers.
int quadraticRoots(double a, double b, double c, std::complex<double> roots[2]);

// The real parts of quadraticRoots, in its order; returns their number.
int quadraticRootRealParts(double a, double b, double c, double values[2]);

}  // namespace geom
