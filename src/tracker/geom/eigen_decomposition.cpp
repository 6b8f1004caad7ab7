/*
 * Runs Eigen's general real eigenvalue solver with eigenvectors requested, and copies its results
 * out only after it reports success.
 */
#include "tracker/geom/eigen_decomposition.hpp"

#include <Eigen/Eigenvalues>

namespace geom {

bool eigenDecomposition(const Eigen::Ref<const Eigen::MatrixXd> &matrix,
                        Eigen::VectorXcd &values, Eigen::MatrixXcd &vectors) {
  thread_local Eigen::EigenSolver<Eigen::MatrixXd> solver;
  solver.compute(matrix, true);
  if (solver.info() != Eigen::Success) return false;
  values = solver.eigenvalues();
  vectors = solver.eigenvectors();
  return true;
}

}  // namespace geom
