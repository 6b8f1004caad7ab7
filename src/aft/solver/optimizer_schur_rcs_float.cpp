/*
 * Provides single-precision Schur optimisers: the gradient is summed in float even when useFloat
 * is false and the matrix is double.
 */
#include "aft/solver/optimizer_schur_rcs_impl.hpp"

namespace aft {

template <>
std::unique_ptr<OptimizerBase<float>> createOptimizerSchurRCS<float>(bool useFloat) {
  return std::make_unique<OptimizerSchurRCS<float>>(createSchurMatrix(useFloat));
}

template <>
std::unique_ptr<OptimizerBase<float>> createOptimizerSchurRCS<float>(
    std::unique_ptr<SchurMatrix> matrix) {
  return std::make_unique<OptimizerSchurRCS<float>>(std::move(matrix));
}

}  // namespace aft
