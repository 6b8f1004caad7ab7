// The Schur-complement optimiser: the linearisation engine between the
// Levenberg-Marquardt solver and an optimisation problem. It receives every
// residual block of an evaluation through the problem's callback, accumulates
// the normal equations (the lower block triangle of JᵀJ into its Schur
// matrix, −Jᵀr into its right-hand side), and solves the damped system by
// eliminating the trailing variables of the problem's layout (the nested
// group and the points) and solving the reduced system on the kept part.
//
// The optimiser owns its Schur matrix; the bound problem is not owned. One
// evaluation at a time.
#pragma once

#include <memory>

#include "aft/solver/optimizer_base.hpp"
#include "aft/solver/schur_matrix.hpp"

namespace aft {

// getType of the Schur-complement optimiser.
constexpr int32_t kSchurOptimizerType = 1;

// With a dense Schur matrix in single (useFloat) or double precision.
template <typename T>
std::unique_ptr<OptimizerBase<T>> createOptimizerSchurRCS(bool useFloat);

// With the given Schur matrix (for inspection of what reaches it).
template <typename T>
std::unique_ptr<OptimizerBase<T>> createOptimizerSchurRCS(std::unique_ptr<SchurMatrix> matrix);

// Defined per precision.
template <>
std::unique_ptr<OptimizerBase<float>> createOptimizerSchurRCS<float>(bool);
template <>
std::unique_ptr<OptimizerBase<double>> createOptimizerSchurRCS<double>(bool);
template <>
std::unique_ptr<OptimizerBase<float>> createOptimizerSchurRCS<float>(std::unique_ptr<SchurMatrix>);
template <>
std::unique_ptr<OptimizerBase<double>> createOptimizerSchurRCS<double>(
    std::unique_ptr<SchurMatrix>);

}  // namespace aft
