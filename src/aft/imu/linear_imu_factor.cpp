/*
 * Evaluates r = A·y + b for the two fixed-matrix inertial constraints. Both evaluations turn the
 * quaternions into three-value errors against the factor's stored rotations, stack y in the column
 * order of A, and build each block's derivative from the columns of A that its features occupy.
 * Where a feature depends on a block indirectly, the chain rule supplies the extra matrix or sign.
 * Nothing is kept between calls.
 */
#include "aft/imu/linear_imu_factor.hpp"

#include <Eigen/Core>

#include "util/quaternion_algebra.hpp"

namespace aft {
namespace linear_imu_factor {
namespace {

using Matrix15x9 = Eigen::Matrix<double, 15, 9>;

// A is stored column by column while the caller's buffers are row-major, so assigning through this
// view also reorders the entries.
template <int N>
using Out = Eigen::Map<Eigen::Matrix<double, 15, N, Eigen::RowMajor>>;

Eigen::Vector4d quaternion(const double *q) { return Eigen::Map<const Eigen::Vector4d>(q); }
Eigen::Vector4d quaternion(const std::array<double, 4> &q) { return quaternion(q.data()); }

// δ = ½·Log(q_lin* ⊗ q) and its derivative with respect to q.
struct OrientationError {
  Eigen::Vector3d delta;
  // Requested only when withJacobian is set; otherwise it holds no usable value and must not be
  // read.
  Eigen::Matrix<double, 3, 4> jacobian;
  OrientationError(const double *q, const std::array<double, 4> &linearization, bool withJacobian)
      : delta(util::quaternionDifferenceLog<double>(quaternion(q), quaternion(linearization),
                                                     withJacobian ? &jacobian : nullptr)) {}
};

}  // namespace
}  // namespace linear_imu_factor

bool LinearImuFactor::evaluate(const LinearImuFactor &factor, const double *const *parameters,
                               double *residuals, double *const *jacobians) {
  using namespace linear_imu_factor;
  const bool wanted = jacobians != nullptr;
  const OrientationError e1(parameters[1], factor.linearizationRotation1, wanted);
  const OrientationError e2(parameters[4], factor.linearizationRotation2, wanted);
  Eigen::Matrix<double, FEATURES, 1> y;
  // This order fixes the column offsets used below: p1 at 0, e1 at 3, vb1 at 6, p2 at 15, e2 at
  // 18, vb2 at 21.
  y << Eigen::Map<const Eigen::Vector3d>(parameters[0]), e1.delta,
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[2]),
      Eigen::Map<const Eigen::Vector3d>(parameters[3]), e2.delta,
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[5]);
  const Eigen::Map<const Eigen::Matrix<double, RESIDUALS, FEATURES>> A(factor.jacobian.data());
  Eigen::Map<Eigen::Matrix<double, RESIDUALS, 1>>{residuals} =
      A * y + Eigen::Map<const Eigen::Matrix<double, RESIDUALS, 1>>(factor.offset.data());
  if (!jacobians) return true;
  if (jacobians[0]) Out<3>{jacobians[0]} = A.middleCols<3>(0);
  // Chain rule: 15 x 3 columns for the error times its 3 x 4 derivative give the 15 x 4 block for
  // the raw quaternion.
  if (jacobians[1]) Out<4>{jacobians[1]} = A.middleCols<3>(3) * e1.jacobian;
  if (jacobians[2]) Out<9>{jacobians[2]} = A.middleCols<9>(6);
  if (jacobians[3]) Out<3>{jacobians[3]} = A.middleCols<3>(15);
  if (jacobians[4]) Out<4>{jacobians[4]} = A.middleCols<3>(18) * e2.jacobian;
  if (jacobians[5]) Out<9>{jacobians[5]} = A.middleCols<9>(21);
  return true;
}

bool WorldFrameImuFactor::evaluate(const WorldFrameImuFactor &factor,
                                   const double *const *parameters, double *residuals,
                                   double *const *jacobians) {
  using namespace linear_imu_factor;
  const bool wanted = jacobians != nullptr;
  const OrientationError e1(parameters[1], factor.linearizationRotation1, wanted);
  const OrientationError e2(parameters[4], factor.linearizationRotation2, wanted);
  const Eigen::Map<const Eigen::Matrix<double, 9, 1>> vb1(parameters[2]), vb2(parameters[5]);
  const double dt = factor.deltaTime;
  Eigen::Matrix<double, FEATURES, 1> y;
  // Columns: e1 at 0, biases 1 at 3, e2 at 9, biases 2 at 12, position step at 18, velocity step
  // at 21. With p1 = 0, v1 = 2, dt = 0.5 and p2 = 1 along one axis, the position step is 1 − 0 − 1
  // = 0.
  y << e1.delta, vb1.tail<6>(), e2.delta, vb2.tail<6>(),
      Eigen::Map<const Eigen::Vector3d>(parameters[3]) -
          Eigen::Map<const Eigen::Vector3d>(parameters[0]) - dt * vb1.head<3>(),
      vb2.head<3>() - vb1.head<3>();
  const Eigen::Map<const Eigen::Matrix<double, RESIDUALS, FEATURES>> A(factor.jacobian.data());
  Eigen::Map<Eigen::Matrix<double, RESIDUALS, 1>>{residuals} =
      A * y + Eigen::Map<const Eigen::Matrix<double, RESIDUALS, 1>>(factor.offset.data());
  if (!jacobians) return true;
  if (jacobians[0]) Out<3>{jacobians[0]} = -A.middleCols<3>(18);
  if (jacobians[1]) Out<4>{jacobians[1]} = A.middleCols<3>(0) * e1.jacobian;
  if (jacobians[2]) {
    Matrix15x9 J;
    // v1 enters both differences, as −dt·v1 and as −v1, so its three columns combine two parts of
    // A; the biases are features themselves and take their columns unchanged.
    J << -dt * A.middleCols<3>(18) - A.middleCols<3>(21), A.middleCols<6>(3);
    Out<9>{jacobians[2]} = J;
  }
  if (jacobians[3]) Out<3>{jacobians[3]} = A.middleCols<3>(18);
  if (jacobians[4]) Out<4>{jacobians[4]} = A.middleCols<3>(9) * e2.jacobian;
  if (jacobians[5]) {
    Matrix15x9 J;
    J << A.middleCols<3>(21), A.middleCols<6>(12);
    Out<9>{jacobians[5]} = J;
  }
  return true;
}

}  // namespace aft
