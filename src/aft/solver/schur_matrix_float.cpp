/*
 * Instantiates the dense Schur matrix in single precision behind the SchurMatrix interface.
 */
#include "aft/solver/schur_matrix_impl.hpp"

namespace aft {

std::unique_ptr<SchurMatrix> createFloatSchurMatrix() { return std::make_unique<DenseSchurMatrix<float>>(); }

}  // namespace aft
