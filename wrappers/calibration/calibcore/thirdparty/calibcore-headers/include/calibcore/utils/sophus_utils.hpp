// Jacobians of the SO(3) exponential (rotation vectors phi, Phi = hat(phi),
// theta = |phi|):
//   exp(phi + d) ~ exp(leftJacobian(phi) d) exp(phi) ~ exp(phi) exp(rightJacobian(phi) d),
// and their inverses. Below theta^2 = 1e-10 second-order series replace the
// trigonometric forms. The inverses accept theta up to pi (plus the scalar's
// epsilon); a larger angle is a programming error. Between pi - 1e-5 and pi
// their Phi^2 factor is the value at pi, 1/pi^2.
//
// A caller that needs the result in a block of a larger matrix assigns it.
//
// The decoupled pose helpers treat a pose as translation and rotation apart:
// decoupledPoseLog(T) = (t, log R); decoupledPoseJacobianInv(v) maps a body
// frame increment of the pose (translation first, right rotation increment)
// onto the change of that 6-vector at v: diag(R(exp(w)), rightJacobianInv(w))
// with w = v[3..5].
//
// Defined for float and double (explicit instantiations in sophus_utils.cpp).
#pragma once

#include <Eigen/Core>

#include "calibcore/lie/se3.hpp"

namespace calibcore {

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> leftJacobian(const Eigen::Matrix<Scalar, 3, 1> &phi);
template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> rightJacobian(const Eigen::Matrix<Scalar, 3, 1> &phi);
template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> leftJacobianInvSO3(const Eigen::Matrix<Scalar, 3, 1> &phi);
template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> rightJacobianInvSO3(const Eigen::Matrix<Scalar, 3, 1> &phi);

template <typename Scalar>
Eigen::Matrix<Scalar, 6, 1> decoupledPoseLog(const SE3<Scalar> &pose);
template <typename Scalar>
Eigen::Matrix<Scalar, 6, 6> decoupledPoseJacobianInv(const Eigen::Matrix<Scalar, 6, 1> &v);

}  // namespace calibcore
