// The rotation matrix of a quaternion with its derivative with respect to the
// four coefficients, in the homogeneous quadratic form: no division by the
// norm, so a quaternion of norm n gives n² times the rotation of q/n.
//
// The 9 x 4 derivative has one row per entry of R in column-major order (R00,
// R10, R20, R01, R11, R21, R02, R12, R22); every entry is ±2 times one
// coefficient. Both functions exist for float and double, check nothing and
// cannot fail.
#pragma once

#include <Eigen/Core>

namespace util {

// q = (w, x, y, z); the derivative's columns are w, x, y, z.
template <typename T>
Eigen::Matrix<T, 3, 3> rotationMatrixQuaternionJacobianWxyz(const Eigen::Matrix<T, 4, 1> &wxyz,
                                                            Eigen::Matrix<T, 9, 4> &jacobian);

// q = (x, y, z, w); the derivative's columns are x, y, z, w.
template <typename T>
Eigen::Matrix<T, 3, 3> rotationMatrixQuaternionJacobian(const Eigen::Matrix<T, 4, 1> &q,
                                                        Eigen::Matrix<T, 9, 4> &jacobian);

}  // namespace util
