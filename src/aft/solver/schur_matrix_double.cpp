/*
 * Instantiates the dense Schur matrix in double precision behind the SchurMatrix interface.
 */
#include "aft/solver/schur_matrix_impl.hpp"

namespace aft {

std::unique_ptr<SchurMatrix> createDoubleSchurMatrix() { return std::make_unique<DenseSchurMatrix<double>>(); }

}  // namespace aft
