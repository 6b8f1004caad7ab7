// Perspective-n-point by direct least squares: every camera pose that is a
// stationary point of the algebraic cost of n >= 4 correspondences, found from
// the Cayley-parametrised cost gradient through a Macaulay matrix and the
// eigenvectors of its 27 x 27 Schur complement.
#pragma once

#include <complex>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace geom {

// `imagePoints` are normalised image coordinates, `worldPoints[i]` the world
// point of imagePoints[i] (at least as many as image points). `linearForm`
// holds four random values, for instance from RandomNumberGenerator::randomVector4;
// they only need to separate the solutions.
//
// Appends each real solution with every point at depth >= 0 to `quaternions`
// (unit, stored x, y, z, w) and `translations`: a world point X has camera
// coordinates R(q) X + t. Up to 27 solutions, unsorted and not de-duplicated;
// nothing is reported when there are none. Rotations of a half turn have no
// finite Cayley parameters and are never found. Fewer than 4 correspondences
// are outside the method; they give screened garbage, never an error.
void solvePnp(const std::vector<Eigen::Vector2d> &imagePoints,
              const std::vector<Eigen::Vector3d> &worldPoints, const Eigen::Vector4d &linearForm,
              std::vector<Eigen::Quaterniond> &quaternions,
              std::vector<Eigen::Vector3d> &translations);

namespace pnp_detail {

// The Cayley parameters (v[9], v[3], v[1]) / v[0] of an eigenvector of the
// multiplication matrix; false unless every imaginary part is below 1e-6.
bool cayleyParameters(const Eigen::Matrix<std::complex<double>, 27, 1> &eigenvector,
                      Eigen::Vector3d &parameters);

// No point of the first n lies at negative depth under (R, t).
bool inFrontOfCamera(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation,
                     const std::vector<Eigen::Vector3d> &worldPoints, size_t n);

}  // namespace pnp_detail

}  // namespace geom
