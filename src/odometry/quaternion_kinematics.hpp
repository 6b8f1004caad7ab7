// Rotation matrices of orientation quaternions and the quaternion transition
// of a constant angular rate, with their derivatives.
//
// Quaternions are (w, x, y, z), Hamilton product. For the EKF orientation the
// rotation matrix takes world-frame vectors into the IMU frame.
#pragma once

#include <array>

#include <Eigen/Core>

namespace odometry {

// dR/dw, dR/dx, dR/dy, dR/dz.
template <typename T>
using RotationDerivatives = std::array<Eigen::Matrix<T, 3, 3>, 4>;
// dA/d(omega_x), dA/d(omega_y), dA/d(omega_z).
using TransitionDerivatives = std::array<Eigen::Matrix4d, 3>;

// R(q) in homogeneous form: no division by the norm, so a quaternion of norm s
// gives s^2 times the rotation.
Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Vector4d &q);
Eigen::Matrix3f quaternionToRotationMatrix(const Eigen::Vector4f &q);

// R(q), with its four partial derivatives written into `derivatives`.
Eigen::Matrix3d rotationMatrixWithDerivatives(const Eigen::Vector4d &q,
                                              RotationDerivatives<double> &derivatives);
Eigen::Matrix3f rotationMatrixWithDerivatives(const Eigen::Vector4f &q,
                                              RotationDerivatives<float> &derivatives);

// A = exp(M) with M = (dt / 2) [0 a b c; -a 0 c -b; -b -c 0 a; -c b -a 0] for
// omega = (a, b, c): A q = exp(-(dt/2) (0, omega)) * q. A is orthogonal. When
// `derivatives` is given, dA/d(omega_i) from the series of the derivative of
// the exponential, cut after its third term.
void quaternionTransitionMatrix(const Eigen::Vector3d &omega, double dt, Eigen::Matrix4d &A,
                                TransitionDerivatives *derivatives = nullptr);

}  // namespace odometry
