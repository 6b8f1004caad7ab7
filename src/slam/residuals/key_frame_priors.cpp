/*
 * Computes weighted residuals, and Jacobians on request, for three constraints on one key frame: a
 * body point's world position, a direction's tilt and a heading. The double and float entry points
 * of a record share one template, which reads the parameter values as double and works mostly in
 * T. The residual is written on every call, a Jacobian block only if both the pointer array and
 * its own entry are non-null. Blocks are row-major, with quaternion columns in the stored order x,
 * y, z, w.
 */
#include "slam/residuals/key_frame_priors.hpp"

#include "slam/residuals/residual_math.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "util/rotation_matrix_jacobian.hpp"

namespace slam {
namespace key_frame_priors {
namespace {

using namespace residual_math;
using Blocks = ProblemAdapter::ResidualBlock;

// The residual is linear in p with unit slope before weighting, so the position Jacobian is M
// itself. For q the chain rule goes through the rotation matrix: column k is M times dR/dq_k
// applied to the offset.
template <typename T>
void evaluateAbsolutePosition(const Blocks::AbsolutePositionPrior &record,
                              const double *const *values, T *residual, T *const *jacobians) {
  const Vector4<T> q = Eigen::Map<const Eigen::Vector4d>(values[1]).cast<T>();
  const Vector3<T> o = record.offset.cast<T>();
  const Vector3<T> rotated = rotate(q, o);
  Vector3<T> e;
  // Near 1,000,000 m neighbouring floats lie 0.0625 m apart, so a sum in float would bury a
  // centimetre error; here only the small remainder is rounded to T.
  for (int i = 0; i < 3; ++i)
    e(i) = static_cast<T>(static_cast<double>(rotated(i)) + values[0][i] - record.position(i));
  const Matrix3<T> M = record.weight.cast<T>();
  Eigen::Map<Vector3<T>>{residual} = M * e;
  if (!jacobians) return;
  if (jacobians[0]) Eigen::Map<Eigen::Matrix<T, 3, 3, Eigen::RowMajor>>{jacobians[0]} = M;
  if (jacobians[1]) {
    Eigen::Matrix<T, 9, 4> D;
    util::rotationMatrixQuaternionJacobian<T>(q, D);
    Eigen::Matrix<T, 3, 4> d;
    for (int k = 0; k < 4; ++k) d.col(k) = rotationDerivative(D, k) * o;
    Eigen::Map<Eigen::Matrix<T, 3, 4, Eigen::RowMajor>>{jacobians[1]} = M * d;
  }
}

// Turns the world direction v into the body frame and measures it along the two body directions.
// With these along x and y and W the identity, v seen as (0, 0, 1) gives (0, 0), and so does (0,
// 0, −1): the sign of v is not constrained, nor is a turn of the body about v.
template <typename T>
void evaluateGravity(const Blocks::GravityPrior &record, const double *const *values, T *residual,
                     T *const *jacobians) {
  const Vector4<T> q = Eigen::Map<const Eigen::Vector4d>(values[0]).cast<T>();
  const Vector3<T> v = record.reference.cast<T>();
  const Eigen::Matrix<T, 2, 3> B =
      Eigen::Map<const Eigen::Matrix<float, 2, 3, Eigen::RowMajor>>(record.directions.data())
          .cast<T>();
  const Eigen::Matrix<T, 2, 2> W = record.weight.cast<T>();
  const Vector3<T> d = rotate(conjugate(q), v);
  Eigen::Map<Eigen::Matrix<T, 2, 1>>{residual} = W * (B * d);
  if (!jacobians || !jacobians[0]) return;
  Eigen::Matrix<T, 9, 4> D;
  util::rotationMatrixQuaternionJacobian<T>(q, D);
  Eigen::Matrix<T, 3, 4> c;
  // The residual uses R(q)ᵀ, so the derivative of R is transposed before it is applied to v.
  for (int k = 0; k < 4; ++k) c.col(k) = rotationDerivative(D, k).transpose() * v;
  Eigen::Map<Eigen::Matrix<T, 2, 4, Eigen::RowMajor>>{jacobians[0]} = W * B * c;
}

// The z component of q ⊗ g* written out. It is linear in q, so the Jacobian holds only ρ and g and
// does not change with the estimate. With g the identity, a 90° yaw gives q = (0, 0, 0.707, 0.707)
// and a residual of 0.707·ρ, while −q gives the opposite sign.
template <typename T>
void evaluateGaugeFix(const Blocks::GaugeFixConstraint &record, const ResidualWeights &weights,
                      const double *const *values, T *residual, T *const *jacobians) {
  const Vector4<T> q = Eigen::Map<const Eigen::Vector4d>(values[0]).cast<T>();
  const Vector4<T> g = record.reference.cast<T>();
  // Read on every evaluation, so a changed gaugeFixWeight takes effect without touching the
  // record.
  const T rho = static_cast<T>(weights.gaugeFixWeight);
  residual[0] = rho * (g(0) * q(1) - g(1) * q(0) - g(2) * q(3) + g(3) * q(2));
  if (!jacobians || !jacobians[0]) return;
  jacobians[0][0] = -rho * g(1);
  jacobians[0][1] = rho * g(0);
  jacobians[0][2] = rho * g(3);
  jacobians[0][3] = -rho * g(2);
}

}  // namespace
}  // namespace key_frame_priors

using KeyFramePriorBlocks = ProblemAdapter::ResidualBlock;

bool KeyFramePriorBlocks::AbsolutePositionPrior::evaluate(const AbsolutePositionPrior &record,
                                             const double *const *values, double *residual,
                                             double *const *jacobians) {
  key_frame_priors::evaluateAbsolutePosition<double>(record, values, residual, jacobians);
  return true;
}

bool KeyFramePriorBlocks::AbsolutePositionPrior::evaluateFloat(const AbsolutePositionPrior &record,
                                                  const double *const *values, float *residual,
                                                  float *const *jacobians) {
  key_frame_priors::evaluateAbsolutePosition<float>(record, values, residual, jacobians);
  return true;
}

bool KeyFramePriorBlocks::GravityPrior::evaluate(const GravityPrior &record, const double *const *values,
                                    double *residual, double *const *jacobians) {
  key_frame_priors::evaluateGravity<double>(record, values, residual, jacobians);
  return true;
}

bool KeyFramePriorBlocks::GravityPrior::evaluateFloat(const GravityPrior &record, const double *const *values,
                                         float *residual, float *const *jacobians) {
  key_frame_priors::evaluateGravity<float>(record, values, residual, jacobians);
  return true;
}

bool KeyFramePriorBlocks::GaugeFixConstraint::evaluate(const GaugeFixConstraint &record,
                                          const ResidualWeights &weights,
                                          const double *const *values, double *residual,
                                          double *const *jacobians) {
  key_frame_priors::evaluateGaugeFix<double>(record, weights, values, residual, jacobians);
  return true;
}

bool KeyFramePriorBlocks::GaugeFixConstraint::evaluateFloat(const GaugeFixConstraint &record,
                                               const ResidualWeights &weights,
                                               const double *const *values, float *residual,
                                               float *const *jacobians) {
  key_frame_priors::evaluateGaugeFix<float>(record, weights, values, residual, jacobians);
  return true;
}

}  // namespace slam
