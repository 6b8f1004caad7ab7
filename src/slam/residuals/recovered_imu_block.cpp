/*
 * Evaluates a recovered IMU factor between two key frames as a linear map of nonlinear features:
 * residual = M·u + offset, with M and the offset taken from the factor. The states are reduced to
 * a feature vector u of tilt, relative rotation, position and velocity change, and both bias sets.
 * A Jacobian block is M·du, where du holds the derivatives of u by one parameter block and is zero
 * except in the rows that block influences. Parameters come as position, quaternion, then velocity
 * and biases, for the first key frame and then the second.
 */
#include "slam/residuals/recovered_imu_block.hpp"

#include "slam/residuals/residual_math.hpp"
#include "util/quaternion_algebra.hpp"
#include "util/rotation_matrix_jacobian.hpp"

namespace slam {
namespace optimization {

namespace recovered_imu_block {
namespace {

using namespace residual_math;
using Factor = aft::NonLinearRecoveredImuFactor;
constexpr int kRows = Factor::RESIDUALS;
// The segments of u below run from index 0 to 22 without gaps, so this count has to be 23 for them
// to fill it exactly.
constexpr int kFeatures = Factor::FEATURES;

template <typename T, int N>
void writeBlock(T *out, const Eigen::Matrix<T, kRows, kFeatures> &M,
                const Eigen::Matrix<T, kFeatures, N> &du) {
  Eigen::Map<Eigen::Matrix<T, kRows, N, Eigen::RowMajor>>{out} = M * du;
}

}  // namespace
}  // namespace recovered_imu_block

template <typename T>
void evaluateRecoveredImuFactor(const aft::NonLinearRecoveredImuFactor &factor,
                                const double *const *values, T *residual, T *const *jacobians) {
  using namespace residual_math;
  using recovered_imu_block::kFeatures;
  using recovered_imu_block::kRows;
  using recovered_imu_block::writeBlock;
  using V9 = Eigen::Matrix<T, 9, 1>;

  const Vector3<T> p21 =
      (Eigen::Map<const Eigen::Vector3d>(values[3]) - Eigen::Map<const Eigen::Vector3d>(values[0]))
          .cast<T>();
  const Vector4<T> q1 = Eigen::Map<const Eigen::Vector4d>(values[1]).cast<T>();
  const Vector4<T> q2 = Eigen::Map<const Eigen::Vector4d>(values[4]).cast<T>();
  const V9 vb1 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(values[2]).cast<T>();
  const V9 vb2 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(values[5]).cast<T>();
  const T dt = static_cast<T>(factor.deltaTime);
  const Vector3<T> v1 = vb1.template head<3>();
  // The displacement beyond constant velocity: with dt = 0.5, v1 = 2 and a move of 1.2 along an
  // axis, 0.2 remains. Gravity is not removed from dp or dv.
  const Vector3<T> dp = p21 - dt * v1;
  const Vector3<T> dv = vb2.template head<3>() - v1;
  const Vector4<T> q0 = Eigen::Map<const Eigen::Vector4d>(factor.deltaRotation.data()).cast<T>();
  // b1, b2 as rows.
  const Eigen::Matrix<T, 2, 3> B =
      Eigen::Map<const Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(factor.gravityBasis.data())
          .cast<T>();
  // Mapped column by column, unlike the gravity basis above, which is row by row.
  const Eigen::Matrix<T, kRows, kFeatures> M =
      Eigen::Map<const Eigen::Matrix<double, kRows, kFeatures>>(factor.featureMatrix.data())
          .cast<T>();

  const Vector4<T> q1c = conjugate(q1);
  const Matrix3<T> R1t = rotationMatrix(q1).transpose();
  const Vector3<T> down(T(0), T(0), T(-1));
  Eigen::Matrix<T, 3, 4> Jdl;
  Eigen::Matrix<T, kFeatures, 1> u;
  // World down seen from the body depends on the tilt and not on the yaw, so heading cannot enter
  // these two features.
  u.template segment<2>(0) = B * (R1t * down);
  // Jdl receives the derivative of this log by the relative quaternion. It stays unset when no
  // Jacobians are wanted, so the early return below has to come before its first use.
  u.template segment<3>(2) =
      util::quaternionDifferenceLog<T>(product(q1c, q2), q0, jacobians ? &Jdl : nullptr);
  u.template segment<3>(5) = R1t * dp;
  u.template segment<3>(8) = R1t * dv;
  u.template segment<6>(11) = vb1.template tail<6>();
  u.template segment<6>(17) = vb2.template tail<6>();
  Eigen::Map<Eigen::Matrix<T, kRows, 1>>{residual} =
      M * u + Eigen::Map<const Eigen::Matrix<double, kRows, 1>>(factor.featureOffset.data())
                  .cast<T>();
  if (!jacobians) return;

  if (jacobians[0]) {
    Eigen::Matrix<T, kFeatures, 3> du = Eigen::Matrix<T, kFeatures, 3>::Zero();
    du.template block<3, 3>(5, 0) = -R1t;
    writeBlock<T, 3>(jacobians[0], M, du);
  }
  // q1 reaches the tilt, rotation, position and velocity features but not the biases, whose rows
  // keep their zeros.
  if (jacobians[1]) {
    Eigen::Matrix<T, 9, 4> D;
    util::rotationMatrixQuaternionJacobian<T>(q1, D);
    Eigen::Matrix<T, kFeatures, 4> du = Eigen::Matrix<T, kFeatures, 4>::Zero();
    for (int k = 0; k < 4; ++k) {
      const Matrix3<T> Gk = rotationDerivative(D, k).transpose();
      du.template block<2, 1>(0, k) = B * (Gk * down);
      du.template block<3, 1>(5, k) = Gk * dp;
      du.template block<3, 1>(8, k) = Gk * dv;
    }
    // q1* equals this diagonal times q1, so q1* ⊗ q2 is the right-multiplication matrix of q2
    // times the diagonal times q1. Without it the three vector columns would have the wrong sign.
    const Eigen::Matrix<T, 4, 1> flip(T(-1), T(-1), T(-1), T(1));
    du.template block<3, 4>(2, 0) =
        Jdl * util::quaternionRightMultiplicationMatrix<T>(q2) * flip.asDiagonal();
    writeBlock<T, 4>(jacobians[1], M, du);
  }
  // v1 lowers dp, scaled by dt, and dv, hence the two negative blocks. Columns 3-8 are the biases
  // and pass straight into features 11-16.
  if (jacobians[2]) {
    Eigen::Matrix<T, kFeatures, 9> du = Eigen::Matrix<T, kFeatures, 9>::Zero();
    du.template block<3, 3>(5, 0) = -dt * R1t;
    du.template block<3, 3>(8, 0) = -R1t;
    du.template block<6, 6>(11, 3).setIdentity();
    writeBlock<T, 9>(jacobians[2], M, du);
  }
  if (jacobians[3]) {
    Eigen::Matrix<T, kFeatures, 3> du = Eigen::Matrix<T, kFeatures, 3>::Zero();
    du.template block<3, 3>(5, 0) = R1t;
    writeBlock<T, 3>(jacobians[3], M, du);
  }
  // q2 acts only through the relative rotation, and linearly before the log, so no rotation matrix
  // derivative is needed.
  if (jacobians[4]) {
    Eigen::Matrix<T, kFeatures, 4> du = Eigen::Matrix<T, kFeatures, 4>::Zero();
    du.template block<3, 4>(2, 0) = Jdl * util::quaternionLeftMultiplicationMatrix<T>(q1c);
    writeBlock<T, 4>(jacobians[4], M, du);
  }
  // v2 enters dv but not dp, so the position rows stay zero; the second key frame's biases go to
  // features 17-22.
  if (jacobians[5]) {
    Eigen::Matrix<T, kFeatures, 9> du = Eigen::Matrix<T, kFeatures, 9>::Zero();
    du.template block<3, 3>(8, 0) = R1t;
    du.template block<6, 6>(17, 3).setIdentity();
    writeBlock<T, 9>(jacobians[5], M, du);
  }
}

// The template body is defined in this source file, so other translation units link against these
// two instantiations.
template void evaluateRecoveredImuFactor<float>(const aft::NonLinearRecoveredImuFactor &,
                                                const double *const *, float *, float *const *);
template void evaluateRecoveredImuFactor<double>(const aft::NonLinearRecoveredImuFactor &,
                                                 const double *const *, double *, double *const *);

bool ImuBlock<aft::NonLinearRecoveredImuFactor>::evaluate(const ImuBlock &record,
                                                          const double *const *values,
                                                          double *residual,
                                                          double *const *jacobians) {
  evaluateRecoveredImuFactor<double>(record.factor, values, residual, jacobians);
  return true;
}

bool ImuBlock<aft::NonLinearRecoveredImuFactor>::evaluateFloat(const ImuBlock &record,
                                                               const double *const *values,
                                                               float *residual,
                                                               float *const *jacobians) {
  evaluateRecoveredImuFactor<float>(record.factor, values, residual, jacobians);
  return true;
}

}  // namespace optimization
}  // namespace slam
