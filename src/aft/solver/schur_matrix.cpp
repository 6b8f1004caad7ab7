/*
 * Picks the precision of a new Schur matrix and, separately, decides whether a solution vector is
 * usable, with one template for both precisions.
 */
#include "aft/solver/schur_matrix.hpp"

#include <algorithm>
#include <cmath>

namespace aft {

// In the units that instantiate the dense Schur matrix, one per precision.
std::unique_ptr<SchurMatrix> createFloatSchurMatrix();
std::unique_ptr<SchurMatrix> createDoubleSchurMatrix();

std::unique_ptr<SchurMatrix> createSchurMatrix(bool useFloat) {
  if (useFloat) return createFloatSchurMatrix();
  return createDoubleSchurMatrix();
}

namespace {

template <typename Scalar>
bool isValidSolutionAny(const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> &v) {
  // NaN needs its own pass: std::max(largest, NaN) keeps largest and would hide it.
  for (Eigen::Index i = 0; i < v.size(); ++i)
    if (std::isnan(v(i))) return false;
  Scalar largest = 0;
  for (Eigen::Index i = 0; i < v.size(); ++i) largest = std::max(largest, std::abs(v(i)));
  // In float only infinity can exceed this limit.
  return !(static_cast<double>(largest) > 1e100);
}

}  // namespace

bool isValidSolution(const Eigen::VectorXf &v) { return isValidSolutionAny(v); }
bool isValidSolution(const Eigen::VectorXd &v) { return isValidSolutionAny(v); }

}  // namespace aft
