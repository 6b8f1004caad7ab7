#include "aft/imu/imu_factor_conversion.hpp"

#include <Eigen/Core>
#include <Eigen/QR>

#include "util/plane_basis.hpp"
#include "util/quaternion_algebra.hpp"
#include "util/rotation_matrix_jacobian.hpp"

namespace aft {
namespace imu_factor_conversion {
namespace {

using Vector9 = Eigen::Matrix<double, 9, 1>;
using Matrix15x12 = Eigen::Matrix<double, 15, 12>;
using Matrix11x12 = Eigen::Matrix<double, 11, 12>;

Eigen::Vector4d coefficients(const std::array<double, 4> &q) {
  return Eigen::Map<const Eigen::Vector4d>(q.data());
}

// d(R(q)ᵀ·v)/dq with R in the homogeneous form: column j is (∂R/∂q_j)ᵀ·v.
Eigen::Matrix<double, 3, 4> transposedRotationDerivative(const Eigen::Vector4d &q,
                                                         const Eigen::Vector3d &v) {
  Eigen::Matrix<double, 9, 4> D;
  util::rotationMatrixQuaternionJacobian<double>(q, D);
  Eigen::Matrix<double, 3, 4> H;
  for (int j = 0; j < 4; ++j)
    H.col(j) = Eigen::Map<const Eigen::Matrix3d>(D.col(j).data()).transpose() * v;
  return H;
}

// The states a conversion works at.
struct States {
  Eigen::Vector3d p1, p2;
  Eigen::Vector4d q1, q2;
  Eigen::Map<const Vector9> vb1, vb2;
  double dt;
  // p2 − p1 − Δt·v1 and v2 − v1.
  Eigen::Vector3d u, w;

  template <typename Factor>
  explicit States(const ImuFactorConversionInput<Factor> &input)
      : p1(input.pose1->translation),
        p2(input.pose2->translation),
        q1(input.pose1->rotation.coeffs()),
        q2(input.pose2->rotation.coeffs()),
        vb1(input.velocityBias1),
        vb2(input.velocityBias2),
        dt(static_cast<double>(input.deltaTime)),
        u(p2 - p1 - dt * vb1.head<3>()),
        w(vb2.head<3>() - vb1.head<3>()) {}
};

}  // namespace
}  // namespace imu_factor_conversion

void toWorldFrameImuFactor(const ImuFactorConversionInput<LinearImuFactor> &input,
                           WorldFrameImuFactor &out) {
  using namespace imu_factor_conversion;
  const LinearImuFactor &source = *input.factor;
  const States x(input);
  const Eigen::Map<const Eigen::Matrix<double, 15, 30>> S(source.jacobian.data());
  Eigen::Map<Eigen::Matrix<double, 15, 24>> A(out.jacobian.data());
  out.linearizationRotation1 = source.linearizationRotation1;
  out.linearizationRotation2 = source.linearizationRotation2;
  out.deltaTime = input.deltaTime;
  A.middleCols<3>(0) = S.middleCols<3>(3);
  A.middleCols<6>(3) = S.middleCols<6>(9);
  A.middleCols<3>(9) = S.middleCols<3>(18);
  A.middleCols<6>(12) = S.middleCols<6>(24);
  // Per axis, the source's (p1, v1, p2, v2) columns times the pseudo-inverse of
  // B = [[−1, −Δt, 1, 0], [0, −1, 0, 1]], the map to (u, w): exact whenever the
  // source sees positions and velocities only through u and w.
  const double dt = x.dt, d = 4.0 + dt * dt;
  for (int k = 0; k < 3; ++k) {
    const auto p1 = S.col(k), v1 = S.col(6 + k), p2 = S.col(15 + k), v2 = S.col(21 + k);
    A.col(18 + k) = (-2.0 * p1 - dt * v1 + 2.0 * p2 - dt * v2) / d;
    A.col(21 + k) = (dt * p1 - 2.0 * v1 - dt * p2 + (2.0 + dt * dt) * v2) / d;
  }
  Eigen::Matrix<double, 24, 1> y;
  y << Eigen::Vector3d::Zero(), x.vb1.tail<6>(), Eigen::Vector3d::Zero(), x.vb2.tail<6>(), x.u, x.w;
  Eigen::Map<Eigen::Matrix<double, 15, 1>>(out.offset.data()) =
      Eigen::Map<const Eigen::Matrix<double, 15, 1>>(input.residual) - A * y;
}

void toRecoveredImuFactor(const ImuFactorConversionInput<WorldFrameImuFactor> &input,
                          NonLinearRecoveredImuFactor &out) {
  using namespace imu_factor_conversion;
  const WorldFrameImuFactor &source = *input.factor;
  const States x(input);
  const Eigen::Vector4d q1c = util::quaternionConjugate(x.q1);
  const Eigen::Vector4d delta = util::quaternionProduct(q1c, x.q2);
  const Eigen::Vector3d down(0, 0, -1);
  const Eigen::Vector3d n = util::quaternionRotateVector(q1c, down);
  const Eigen::Matrix<double, 3, 2> basis = util::orthonormalBasisOfPlane(n);
  Eigen::Map<Eigen::Vector4d>(out.deltaRotation.data()) = delta;
  Eigen::Map<Eigen::Matrix<double, 3, 2>>(out.gravityBasis.data()) = basis;
  out.deltaTime = input.deltaTime;

  // Features at the input states: tilt, relative orientation (zero here),
  // the kinematic differences in the first key frame's axes, the biases.
  Eigen::Matrix<double, 23, 1> psi;
  psi << basis.transpose() * n, Eigen::Vector3d::Zero(), util::quaternionRotateVector(q1c, x.u),
      util::quaternionRotateVector(q1c, x.w), x.vb1.tail<6>(), x.vb2.tail<6>();

  // K: first-order map from (orientation error 1, orientation error 2, u, w)
  // to (tilt, relative orientation, ū, w̄), orientation errors entering as
  // q → q + E(l)·δ about the source's linearisation rotations.
  const Eigen::Matrix<double, 4, 3> E1 =
      util::quaternionProductVectorJacobian(coefficients(source.linearizationRotation1));
  const Eigen::Matrix<double, 4, 3> E2 =
      util::quaternionProductVectorJacobian(coefficients(source.linearizationRotation2));
  const Eigen::Vector4d deltaConjugate = util::quaternionConjugate(delta);
  const Eigen::Matrix4d conjugation = Eigen::Vector4d(-1, -1, -1, 1).asDiagonal();
  Eigen::Matrix<double, 9, 4> D;
  const Eigen::Matrix3d R1t = util::rotationMatrixQuaternionJacobian<double>(x.q1, D).transpose();
  Matrix11x12 K = Matrix11x12::Zero();
  K.block<2, 3>(0, 0) = basis.transpose() * transposedRotationDerivative(x.q1, down) * E1;
  K.block<3, 3>(2, 0) = (util::quaternionLeftMultiplicationMatrix(deltaConjugate) *
                         util::quaternionRightMultiplicationMatrix(x.q2) * conjugation * E1)
                            .topRows<3>();
  K.block<3, 3>(2, 3) =
      (util::quaternionLeftMultiplicationMatrix(util::quaternionProduct(deltaConjugate, q1c)) * E2)
          .topRows<3>();
  K.block<3, 3>(5, 0) = transposedRotationDerivative(x.q1, x.u) * E1;
  K.block<3, 3>(5, 6) = R1t;
  K.block<3, 3>(8, 0) = transposedRotationDerivative(x.q1, x.w) * E1;
  K.block<3, 3>(8, 9) = R1t;

  // featureMatrix = J·K⁺ as the least-squares solution of Kᵀ·X = Jᵀ: the
  // first key frame's yaw, which K does not see, drops out.
  const Eigen::Map<const Eigen::Matrix<double, 15, 24>> S(source.jacobian.data());
  Matrix15x12 J;
  J << S.middleCols<3>(0), S.middleCols<3>(9), S.middleCols<3>(18), S.middleCols<3>(21);
  const Eigen::HouseholderQR<Eigen::Matrix<double, 12, 11>> qr(K.transpose());
  const Eigen::Matrix<double, 11, 15> X = qr.solve(J.transpose());
  Eigen::Map<Eigen::Matrix<double, 15, 23>> M(out.featureMatrix.data());
  M.leftCols<11>() = X.transpose();
  M.middleCols<6>(11) = S.middleCols<6>(3);
  M.middleCols<6>(17) = S.middleCols<6>(12);
  Eigen::Map<Eigen::Matrix<double, 15, 1>>(out.featureOffset.data()) =
      Eigen::Map<const Eigen::Matrix<double, 15, 1>>(input.residual) - M * psi;
}

void recoverImuFactor(const ImuFactorConversionInput<LinearImuFactor> &input,
                      NonLinearRecoveredImuFactor &out) {
  WorldFrameImuFactor worldFrame;
  toWorldFrameImuFactor(input, worldFrame);
  toRecoveredImuFactor(input.withFactor(&worldFrame), out);
}

}  // namespace aft
