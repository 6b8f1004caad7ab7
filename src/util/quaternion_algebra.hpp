// Unit-quaternion algebra shared by the factor-graph solver, the SLAM residual
// blocks and the IMU factors: products as matrices, the exponential and
// logarithm maps with their derivatives, and the orientation update of an
// optimisation step.
//
// A quaternion is a 4-vector (x, y, z, w), w the scalar part, the coefficient
// order of Eigen::Quaternion. The product is Hamilton's and the conjugate is
// (-x, -y, -z, w). Nothing here normalises or validates its input; non-finite
// values propagate. Every function exists for float and double (the float
// versions compute in float throughout); the templates are defined and
// instantiated for both in the .cpp file only.
#pragma once

#include <Eigen/Core>

namespace util {

// p ⊗ q.
template <typename T>
Eigen::Matrix<T, 4, 1> quaternionProduct(const Eigen::Matrix<T, 4, 1> &p,
                                         const Eigen::Matrix<T, 4, 1> &q);

// (-x, -y, -z, w).
template <typename T>
Eigen::Matrix<T, 4, 1> quaternionConjugate(const Eigen::Matrix<T, 4, 1> &q);

// The vector part of q ⊗ (v, 0) ⊗ q*, computed as v + w·c + u × c with
// c = 2·(u × v): the rotation of v for a unit q, not normalised otherwise.
template <typename T>
Eigen::Matrix<T, 3, 1> quaternionRotateVector(const Eigen::Matrix<T, 4, 1> &q,
                                              const Eigen::Matrix<T, 3, 1> &v);

// L(q) with L(q)·p = q ⊗ p.
template <typename T>
Eigen::Matrix<T, 4, 4> quaternionLeftMultiplicationMatrix(const Eigen::Matrix<T, 4, 1> &q);

// R(q) with R(q)·p = p ⊗ q.
template <typename T>
Eigen::Matrix<T, 4, 4> quaternionRightMultiplicationMatrix(const Eigen::Matrix<T, 4, 1> &q);

// d(q ⊗ (u, 1))/du: the first three columns of L(q). It is the tangent basis of
// an orientation updated by quaternionPlus.
template <typename T>
Eigen::Matrix<T, 4, 3> quaternionProductVectorJacobian(const Eigen::Matrix<T, 4, 1> &q);

// The unit quaternion of the rotation vector v (angle |v| about v/|v|) and,
// when jacobian is given, its derivative with respect to v. Below
// |v|² = 1e-10 a second-order series replaces sin and cos.
template <typename T>
Eigen::Matrix<T, 4, 1> quaternionExp(const Eigen::Matrix<T, 3, 1> &v,
                                     Eigen::Matrix<T, 4, 3> *jacobian = nullptr);

// q ⊗ quaternionExp(2·delta): the orientation update of an optimisation step
// of tangent coordinates delta (half angles). delta = 0 returns q exactly.
template <typename T>
Eigen::Matrix<T, 4, 1> quaternionPlus(const Eigen::Matrix<T, 3, 1> &delta,
                                      const Eigen::Matrix<T, 4, 1> &q);

// The rotation vector of q along the shortest arc (q and -q give the same
// result, |v| <= π for a unit q) and, when jacobian is given, its derivative
// with respect to (x, y, z, w) treated as independent. For |w| >= 0.99999 (or
// a NaN w) the result is 2·sign(w)·(x, y, z) with no series correction.
template <typename T>
Eigen::Matrix<T, 3, 1> quaternionLog(const Eigen::Matrix<T, 4, 1> &q,
                                     Eigen::Matrix<T, 3, 4> *jacobian = nullptr);

// ½·quaternionLog(b* ⊗ a): the orientation error of a relative to the
// reference b, in half angles (a = b ⊗ (δ, 1) gives about δ). The jacobian,
// when given, is the derivative with respect to a only.
template <typename T>
Eigen::Matrix<T, 3, 1> quaternionDifferenceLog(const Eigen::Matrix<T, 4, 1> &a,
                                               const Eigen::Matrix<T, 4, 1> &b,
                                               Eigen::Matrix<T, 3, 4> *jacobian = nullptr);

}  // namespace util
