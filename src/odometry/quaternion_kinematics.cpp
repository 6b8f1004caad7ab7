/*
 * Builds rotation matrices from quaternions and the matrix that advances a quaternion over a time
 * step at constant angular rate, each with optional derivatives. The float and double overloads
 * share templates. Nothing here normalises q, so callers must keep it at unit length to get a pure
 * rotation.
 */
#include "odometry/quaternion_kinematics.hpp"

#include <unsupported/Eigen/MatrixFunctions>

#include "util/rotation_matrix_jacobian.hpp"

namespace odometry {
namespace {

// The diagonal uses all four squares instead of 1 - 2(...), which is what makes the result scale
// with the squared norm: q = (2, 0, 0, 0) gives 4 times the identity.
template <typename T>
Eigen::Matrix<T, 3, 3> rotation(const Eigen::Matrix<T, 4, 1> &q) {
  const T w = q(0), x = q(1), y = q(2), z = q(3);
  Eigen::Matrix<T, 3, 3> R;
  R << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (w * y + x * z),  //
      2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
  return R;
}

// R and its derivatives come from one helper call, so both belong to the same q.
template <typename T>
Eigen::Matrix<T, 3, 3> rotationWithDerivatives(const Eigen::Matrix<T, 4, 1> &q,
                                               RotationDerivatives<T> &d) {
  Eigen::Matrix<T, 9, 4> jacobian;
  const Eigen::Matrix<T, 3, 3> R = util::rotationMatrixQuaternionJacobianWxyz(q, jacobian);
  // Column k of the 9 x 4 derivative is dR/dq_k stored column-major.
  for (int k = 0; k < 4; ++k)
    d[k] = Eigen::Map<const Eigen::Matrix<T, 3, 3>>(jacobian.col(k).data());
  return R;
}

// [0 a b c; -a 0 c -b; -b -c 0 a; -c b -a 0] for omega = (a, b, c); linear in omega.
Eigen::Matrix4d rateMatrix(const Eigen::Vector3d &omega) {
  const double a = omega(0), b = omega(1), c = omega(2);
  Eigen::Matrix4d M;
  M << 0, a, b, c,   //
      -a, 0, c, -b,  //
      -b, -c, 0, a,  //
      -c, b, -a, 0;
  return M;
}

}  // namespace

Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Vector4d &q) { return rotation(q); }
Eigen::Matrix3f quaternionToRotationMatrix(const Eigen::Vector4f &q) { return rotation(q); }

Eigen::Matrix3d rotationMatrixWithDerivatives(const Eigen::Vector4d &q,
                                              RotationDerivatives<double> &derivatives) {
  return rotationWithDerivatives(q, derivatives);
}

Eigen::Matrix3f rotationMatrixWithDerivatives(const Eigen::Vector4f &q,
                                              RotationDerivatives<float> &derivatives) {
  return rotationWithDerivatives(q, derivatives);
}

void quaternionTransitionMatrix(const Eigen::Vector3d &omega, double dt, Eigen::Matrix4d &A,
                                TransitionDerivatives *derivatives) {
  // For omega = (0, 0, 2) and dt = 0.01 the non-zero entries are +-0.01, half the 0.02 rad turned
  // in the step. M is skew-symmetric, so its exponential preserves the norm of q.
  const Eigen::Matrix4d M = (dt / 2) * rateMatrix(omega);
  A = M.exp();
  if (!derivatives) return;
  for (int i = 0; i < 3; ++i) {
    // rateMatrix is linear in omega, so the derivative of M by one component is the same matrix
    // built from that unit axis.
    const Eigen::Matrix4d D = (dt / 2) * rateMatrix(Eigen::Vector3d::Unit(i));
    // M and D do not commute in general, so A * D alone is not the derivative. The commutators
    // correct for that; they vanish when omega lies along axis i, where A * D is exact. The
    // dropped terms grow with the angle turned per step, so accuracy relies on a small omega * dt.
    const Eigen::Matrix4d commutator = M * D - D * M;
    const Eigen::Matrix4d second = M * commutator - commutator * M;
    (*derivatives)[i] = A * (D - 0.5 * commutator + second / 6.0);
  }
}

}  // namespace odometry
