// Essential matrices from five (or more) correspondences of calibrated views.
#pragma once

#include <array>
#include <vector>

#include <Eigen/Core>

namespace geom {

// Appends every essential matrix E with p2^T E p1 = 0 for p1 = (points1[k], 1),
// p2 = (points2[k], 1): at most ten, one for each real eigenvalue of the action
// matrix in the order the eigenvalue iteration deflates them, each with the
// scale of its unit eigenvector (sign: positive last entry), not projected
// onto the essential manifold. A decomposition that does not converge gives
// no matrix. More than five
// correspondences give the least-squares variant. Returns true when it appended
// any; five correspondences whose constraints do not have rank 5, and a second
// list shorter than the first, give false.
bool solveFivePoint(const std::vector<Eigen::Vector2d> &points1,
                    const std::vector<Eigen::Vector2d> &points2,
                    std::vector<Eigen::Matrix3d> *essentialMatrices);

// The first steps of the solver: the null-space basis B (columns B0..B3, E = x B0
// + y B1 + z B2 + B3 column-major) and the action matrix M of multiplication by
// x, with M w = -x w for w = (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1) at every
// solution. False, with the outputs unspecified, where solveFivePoint gives
// false for the rank.
using FivePointBasis = Eigen::Matrix<double, 9, 4>;
using FivePointActionMatrix = Eigen::Matrix<double, 10, 10>;
bool fivePointActionMatrix(const std::vector<Eigen::Vector2d> &points1,
                           const std::vector<Eigen::Vector2d> &points2, FivePointBasis *basis,
                           FivePointActionMatrix *action);

// Polynomials in x, y, z. Linear: (x, y, z, 1). Quadratic: (x^2, xy, y^2, xz, yz,
// z^2, x, y, z, 1). Cubic: (x^3, x^2y, xy^2, y^3, x^2z, xyz, y^2z, xz^2, yz^2, z^3)
// followed by the quadratic order.
using LinearPolynomial = Eigen::Matrix<double, 4, 1>;
using QuadraticPolynomial = Eigen::Matrix<double, 10, 1>;
using CubicPolynomial = Eigen::Matrix<double, 20, 1>;
// Entry [i][j] of E = x B0 + y B1 + z B2 + B3 as a linear polynomial.
using EssentialCoefficientGrid = std::array<std::array<LinearPolynomial, 3>, 3>;

QuadraticPolynomial multiplyLinearLinear(const LinearPolynomial &a, const LinearPolynomial &b);
CubicPolynomial multiplyQuadraticLinear(const QuadraticPolynomial &q, const LinearPolynomial &l);
// det(E).
CubicPolynomial determinantConstraintRow(const EssentialCoefficientGrid &g);
// Entries (i, j) of 2 E E^T E - trace(E E^T) E, at index 3 i + j.
Eigen::Matrix<double, 9, 20> traceConstraintRows(const EssentialCoefficientGrid &g);
// The nine trace rows followed by the determinant row.
Eigen::Matrix<double, 10, 20> fivePointConstraintMatrix(const EssentialCoefficientGrid &g);

}  // namespace geom
