#include "aft/solver/marginal_prior.hpp"

#include <cmath>

#include <Eigen/Cholesky>

#include "util/logging.hpp"

namespace aft {

namespace {

// Coefficients beyond this make the prior useless in single precision.
constexpr double kMaxCoefficient = 1e20;

bool hasNaN(const Eigen::Ref<const Eigen::MatrixXd> &values) {
  for (Eigen::Index j = 0; j < values.cols(); ++j)
    for (Eigen::Index i = 0; i < values.rows(); ++i)
      if (std::isnan(values(i, j))) return true;
  return false;
}

double largestMagnitude(const Eigen::Ref<const Eigen::MatrixXd> &values) {
  double largest = 0;
  for (Eigen::Index j = 0; j < values.cols(); ++j)
    for (Eigen::Index i = 0; i < values.rows(); ++i)
      largest = std::max(largest, std::abs(values(i, j)));
  return largest;
}

}  // namespace

bool computeMarginalPrior(slam::MapPrior &prior) {
  Eigen::MatrixXd &matrix = prior.matrix;
  Eigen::VectorXd &vector = prior.vector;
  QUORVEX_ASSERT(matrix.rows() == matrix.cols() && vector.size() == matrix.rows());
  // H = L L^T in place, from the lower triangle only.
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(matrix);
  // A matrix that is not positive definite leaves a partial factor that can
  // still look finite and small; it is not a prior.
  if (llt.info() != Eigen::Success) return false;
  matrix.triangularView<Eigen::Lower>().solveInPlace(vector);
  vector = -vector;
  matrix.transposeInPlace();
  matrix.triangularView<Eigen::StrictlyLower>().setZero();
  if (hasNaN(vector) || hasNaN(matrix)) return false;
  if (std::max(largestMagnitude(matrix), largestMagnitude(vector)) > kMaxCoefficient) return false;
  prior.form = slam::MapPrior::SQUARE_ROOT_FORM;
  return true;
}

}  // namespace aft
