/*
 * Weights the offset of a key-frame pose from a given pose, expressed in the given pose's own
 * axes. One template serves the double and float entry points. Both error parts are linear in the
 * stored position and quaternion, so the Jacobians depend on the record alone and not on the
 * current estimate.
 */
#include "slam/residuals/pose_prior.hpp"

#include "slam/residuals/residual_math.hpp"

namespace slam {
namespace {

using namespace residual_math;
using PosePriorRecord = ProblemAdapter::ResidualBlock::PosePrior;

template <typename T>
void evaluatePosePrior(const PosePriorRecord &record, const double *const *values, T *residual,
                       T *const *jacobians) {
  // Taken in double, so the float instance rounds the offset and not the two world coordinates.
  const Vector3<T> d = (Eigen::Map<const Eigen::Vector3d>(values[0]) - record.position).cast<T>();
  const Vector4<T> q = Eigen::Map<const Eigen::Vector4d>(values[1]).cast<T>();
  const Vector4<T> priorConjugate = conjugate<T>(record.orientation.coeffs().cast<T>());
  const Eigen::Matrix<T, 6, 6> W = record.sqrtInformation.cast<T>();

  Eigen::Matrix<T, 6, 1> e;
  // For unit quaternions an error angle θ gives a rotation part of length 2·|sin(θ/2)|: 1 at 60°
  // and at most 2, at 180°.
  e << rotate(priorConjugate, d), T(2) * product(priorConjugate, q).template head<3>();
  Eigen::Map<Eigen::Matrix<T, 6, 1>>{residual} = W * e;
  if (!jacobians) return;
  if (jacobians[0]) {
    Eigen::Map<Eigen::Matrix<T, 6, 3, Eigen::RowMajor>>{jacobians[0]} =
        W.template leftCols<3>() * rotationMatrix(priorConjugate);
  }
  if (jacobians[1]) {
    Eigen::Map<Eigen::Matrix<T, 6, 4, Eigen::RowMajor>>{jacobians[1]} =
        W.template rightCols<3>() * (T(2) * leftProductVectorRows(priorConjugate));
  }
}

}  // namespace

bool PosePriorRecord::evaluate(const PosePriorRecord &record, const double *const *values,
                               double *residual, double *const *jacobians) {
  evaluatePosePrior<double>(record, values, residual, jacobians);
  return true;
}

bool PosePriorRecord::evaluateFloat(const PosePriorRecord &record, const double *const *values,
                                    float *residual, float *const *jacobians) {
  evaluatePosePrior<float>(record, values, residual, jacobians);
  return true;
}

}  // namespace slam
