/*
 * Evaluates Gaussian priors whose residual is a matrix times the difference between a parameter
 * block and a target. One template does the work for block sizes 3, 4 and 9 in double or float,
 * and the entry points only supply A, b and the first parameter block. The 3- and 4-value priors
 * take A and b from their record, whereas the velocity-and-bias prior uses a zero target and picks
 * A from the shared weights.
 */
#include "slam/residuals/linear_prior.hpp"

#include "slam/residuals/residual_weights.hpp"

namespace slam {
namespace {

using LinearPriorBlocks = ProblemAdapter::ResidualBlock;

// r = A·(x − b), J = A; the difference in double, rounded once for float.
template <typename T, int N>
void evaluateLinearPrior(const Eigen::Matrix<float, N, N> &A, const Eigen::Matrix<double, N, 1> &b,
                         const double *x, T *residual, T *const *jacobians) {
  const Eigen::Matrix<T, N, 1> d = (Eigen::Map<const Eigen::Matrix<double, N, 1>>(x) - b).template cast<T>();
  const Eigen::Matrix<T, N, N> At = A.template cast<T>();
  Eigen::Map<Eigen::Matrix<T, N, 1>>{residual} = At * d;
  // A is stored column by column and the output row by row. The mapped assignment reorders the
  // entries, whereas a raw copy would hand over Aᵀ, which differs unless A is symmetric.
  if (jacobians && jacobians[0])
    Eigen::Map<Eigen::Matrix<T, N, N, Eigen::RowMajor>>{jacobians[0]} = At;
}

}  // namespace

bool LinearPriorBlocks::LinearPrior3::evaluate(const LinearPrior3 &record, const double *const *values,
                                    double *residual, double *const *jacobians) {
  evaluateLinearPrior<double, 3>(record.matrix, record.value, values[0], residual, jacobians);
  return true;
}

bool LinearPriorBlocks::LinearPrior3::evaluateFloat(const LinearPrior3 &record, const double *const *values,
                                         float *residual, float *const *jacobians) {
  evaluateLinearPrior<float, 3>(record.matrix, record.value, values[0], residual, jacobians);
  return true;
}

// The subtraction goes coefficient by coefficient with no sign choice: for b = (0, 0, 0, 1) and A
// the identity, x = (0, 0, 0, −1) gives (0, 0, 0, −2) although both stand for the same rotation.
bool LinearPriorBlocks::LinearPrior4::evaluate(const LinearPrior4 &record, const double *const *values,
                                    double *residual, double *const *jacobians) {
  evaluateLinearPrior<double, 4>(record.matrix, record.value, values[0], residual, jacobians);
  return true;
}

bool LinearPriorBlocks::LinearPrior4::evaluateFloat(const LinearPrior4 &record, const double *const *values,
                                         float *residual, float *const *jacobians) {
  evaluateLinearPrior<float, 4>(record.matrix, record.value, values[0], residual, jacobians);
  return true;
}

// Any non-zero flag selects the velocity-only matrix. Both choices are 9 x 9, so the residual
// keeps nine rows whichever applies.
Eigen::Matrix<float, 9, 9> LinearPriorBlocks::VelocityBiasPrior::matrix(const VelocityBiasPrior &record,
                                                             const ResidualWeights &weights) {
  return record.velocityOnly == 0 ? weights.velocityBiasInformation()
                                  : weights.velocityInformation();
}

bool LinearPriorBlocks::VelocityBiasPrior::evaluate(const VelocityBiasPrior &record,
                                         const ResidualWeights &weights,
                                         const double *const *values, double *residual,
                                         double *const *jacobians) {
  // Spelling out T and N lets the Zero() expression convert to the vector parameter; template
  // deduction would not match it.
  evaluateLinearPrior<double, 9>(matrix(record, weights), Eigen::Matrix<double, 9, 1>::Zero(),
                                 values[0], residual, jacobians);
  return true;
}

bool LinearPriorBlocks::VelocityBiasPrior::evaluateFloat(const VelocityBiasPrior &record,
                                              const ResidualWeights &weights,
                                              const double *const *values, float *residual,
                                              float *const *jacobians) {
  evaluateLinearPrior<float, 9>(matrix(record, weights), Eigen::Matrix<double, 9, 1>::Zero(),
                                values[0], residual, jacobians);
  return true;
}

}  // namespace slam
