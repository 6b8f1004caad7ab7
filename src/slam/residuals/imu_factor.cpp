/*
 * Computes the 15 weighted rows that compare two key-frame states with one IMU sample and, on
 * request, their derivatives by the six state blocks. One template serves the double and float
 * entry points, so both follow the same formulas. The residual is written first; the Jacobian part
 * then reuses its weights and intermediate values, so a change to a row must be carried into the
 * matching blocks.
 */
#include "slam/residuals/imu_factor.hpp"

#include "slam/residuals/residual_math.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "util/quaternion_algebra.hpp"
#include "util/reciprocal_scaled_sqrt.hpp"
#include "util/rotation_matrix_jacobian.hpp"

namespace slam {
namespace imu_factor {
namespace {

using namespace residual_math;
using Record = ProblemAdapter::ResidualBlock::ImuFactor;

template <typename T>
using Jacobian15 = Eigen::Map<Eigen::Matrix<T, 15, Eigen::Dynamic, Eigen::RowMajor>>;

template <typename T>
void evaluateImuFactor(const Record &record, const ResidualWeights &weights,
                       const double *const *values, T *residual, T *const *jacobians) {
  using V9 = Eigen::Matrix<T, 9, 1>;
  // Subtracted in double before the cast: near 10000, neighbouring floats lie about 0.001 apart,
  // which would swamp a small step.
  const Vector3<T> dp =
      (Eigen::Map<const Eigen::Vector3d>(values[3]) - Eigen::Map<const Eigen::Vector3d>(values[0]))
          .cast<T>();
  const Vector4<T> q1 = Eigen::Map<const Eigen::Vector4d>(values[1]).cast<T>();
  const Vector4<T> q2 = Eigen::Map<const Eigen::Vector4d>(values[4]).cast<T>();
  const V9 vb1 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(values[2]).cast<T>();
  const V9 vb2 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(values[5]).cast<T>();
  const Vector3<T> v1 = vb1.template head<3>(), v2 = vb2.template head<3>();
  const Vector3<T> bg1 = vb1.template segment<3>(3), ba1 = vb1.template segment<3>(6);
  const Vector3<T> bg2 = vb2.template segment<3>(3), ba2 = vb2.template segment<3>(6);

  const T dt = static_cast<T>(record.dt);
  // With combinedNoiseWeight 2 and dt 0.1, wp is 20; moving 0.05 at speed 0.4 misses by 0.05 −
  // 0.04 = 0.01, a residual of 0.2.
  const T wp = static_cast<T>(weights.combinedNoiseWeight) / dt;
  const T wv = static_cast<T>(weights.noiseWeightA);
  const T wTheta = static_cast<T>(weights.noiseWeightB) / dt;
  const T ia = util::reciprocalScaledSqrt(static_cast<T>(weights.scaledC), T(1));
  const T ig = util::reciprocalScaledSqrt(static_cast<T>(weights.scaledD), T(1));
  const Vector3<T> G(T(0), T(0), -static_cast<T>(weights.gravity));

  const Vector3<T> theta = (record.gyro.cast<T>() - bg1) * dt;
  const Vector3<T> ac = record.acc.cast<T>() - ba1;
  // With gravity 9.81, a level body at rest measuring (0, 0, 9.81) gets f = 0, so no velocity
  // change is expected.
  const Vector3<T> f = rotate(q2, ac) + G;
  const Vector4<T> dq = product(conjugate(q1), q2);
  Eigen::Matrix<T, 3, 4> JL;
  // JL, the derivative of the logarithm by the components of dq, is requested only along with
  // Jacobians; the early return below keeps it from being read otherwise.
  const Vector3<T> l = util::quaternionLog<T>(dq, jacobians ? &JL : nullptr);

  Eigen::Map<Eigen::Matrix<T, 15, 1>> r(residual);
  r.template segment<3>(0) = wp * (dp - dt * v1);
  r.template segment<3>(3) = wv * ((v2 - v1) / dt - f);
  r.template segment<3>(6) = wTheta * (l - theta);
  // The accelerometer bias comes first here, the reverse of its place in vb, which is why the
  // Jacobian blocks sit at (9, 6) and (12, 3).
  r.template segment<3>(9) = (ba2 - ba1) * ia;
  r.template segment<3>(12) = (bg2 - bg1) * ig;
  if (!jacobians) return;

  const Matrix3<T> I = Matrix3<T>::Identity();
  // A null entry means that block's derivative is not wanted. Requested blocks are zeroed first
  // because only their non-zero parts are written.
  if (jacobians[0]) {
    Jacobian15<T> J(jacobians[0], 15, 3);
    J.setZero();
    J.template block<3, 3>(0, 0) = -wp * I;
  }
  if (jacobians[1]) {
    Jacobian15<T> J(jacobians[1], 15, 4);
    J.setZero();
    const Eigen::Matrix<T, 4, 1> flip(T(-1), T(-1), T(-1), T(1));
    // Chain rule: dq is linear in the conjugate of q1, and flip negates the three vector
    // components to form that conjugate.
    J.template block<3, 4>(6, 0) =
        wTheta * JL * util::quaternionRightMultiplicationMatrix<T>(q2) * flip.asDiagonal();
  }
  if (jacobians[2]) {
    Jacobian15<T> J(jacobians[2], 15, 9);
    J.setZero();
    J.template block<3, 3>(0, 0) = -(dt * wp) * I;
    J.template block<3, 3>(3, 0) = -(wv / dt) * I;
    J.template block<3, 3>(3, 6) = wv * rotationMatrix(q2);
    // A unit of gyroscope bias lowers theta by dt, which cancels the division in wTheta and leaves
    // noiseWeightB.
    J.template block<3, 3>(6, 3) = static_cast<T>(weights.noiseWeightB) * I;
    J.template block<3, 3>(9, 6) = -ia * I;
    J.template block<3, 3>(12, 3) = -ig * I;
  }
  if (jacobians[3]) {
    Jacobian15<T> J(jacobians[3], 15, 3);
    J.setZero();
    J.template block<3, 3>(0, 0) = wp * I;
  }
  if (jacobians[4]) {
    Jacobian15<T> J(jacobians[4], 15, 4);
    J.setZero();
    Eigen::Matrix<T, 9, 4> D;
    util::rotationMatrixQuaternionJacobian<T>(q2, D);
    // The velocity rows depend on q2 through the rotated accelerometer reading, one column per
    // quaternion component; q1 does not enter them.
    for (int k = 0; k < 4; ++k) J.template block<3, 1>(3, k) = -wv * (rotationDerivative(D, k) * ac);
    J.template block<3, 4>(6, 0) =
        wTheta * JL * util::quaternionLeftMultiplicationMatrix<T>(conjugate(q1));
  }
  if (jacobians[5]) {
    Jacobian15<T> J(jacobians[5], 15, 9);
    J.setZero();
    J.template block<3, 3>(3, 0) = (wv / dt) * I;
    J.template block<3, 3>(9, 6) = ia * I;
    J.template block<3, 3>(12, 3) = ig * I;
  }
}

}  // namespace
}  // namespace imu_factor

bool ProblemAdapter::ResidualBlock::ImuFactor::evaluate(const ImuFactor &record,
                                                        const ResidualWeights &weights,
                                                        const double *const *values,
                                                        double *residual, double *const *jacobians) {
  imu_factor::evaluateImuFactor<double>(record, weights, values, residual, jacobians);
  return true;
}

// The state still arrives in double; apart from the position difference, the arithmetic runs in
// float.
bool ProblemAdapter::ResidualBlock::ImuFactor::evaluateFloat(const ImuFactor &record,
                                                             const ResidualWeights &weights,
                                                             const double *const *values,
                                                             float *residual,
                                                             float *const *jacobians) {
  imu_factor::evaluateImuFactor<float>(record, weights, values, residual, jacobians);
  return true;
}

}  // namespace slam
