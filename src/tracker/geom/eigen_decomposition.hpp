// Eigenvalues and eigenvectors of a general real square matrix.
#pragma once

#include <Eigen/Core>

namespace geom {

// Decomposes a square matrix into its complex eigenvalues and (unit)
// eigenvectors, column k of the vectors belonging to value k. Returns false
// when the solver does not converge; the outputs are then unspecified. The
// solver's storage is kept per thread and outputs of the right size are
// overwritten in place, so repeated calls of one size do not allocate. The
// solver is compiled here once: each size-specific instantiation of it used to
// cost its caller close to a minute of compile time.
bool eigenDecomposition(const Eigen::Ref<const Eigen::MatrixXd> &matrix, Eigen::VectorXcd &values,
                        Eigen::MatrixXcd &vectors);

}  // namespace geom
