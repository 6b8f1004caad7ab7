/*
 * Provides double-precision Schur optimisers, whose residuals and gradient stay double even when
 * useFloat selects a float matrix; a matrix passed in changes owner.
 */
#include "aft/solver/optimizer_schur_rcs_impl.hpp"

namespace aft {

template <>
std::unique_ptr<OptimizerBase<double>> createOptimizerSchurRCS<double>(bool useFloat) {
  return std::make_unique<OptimizerSchurRCS<double>>(createSchurMatrix(useFloat));
}

template <>
std::unique_ptr<OptimizerBase<double>> createOptimizerSchurRCS<double>(
    std::unique_ptr<SchurMatrix> matrix) {
  return std::make_unique<OptimizerSchurRCS<double>>(std::move(matrix));
}

}  // namespace aft
