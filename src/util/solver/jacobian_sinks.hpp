// The one way a residual evaluator hands a Jacobian block to the solver's
// callback. A sink drops the blocks of fixed variables, re-expresses a block
// in the variable's tangent coordinates when the variable has a tangent basis
// (J·B, 4 x 3 for a quaternion) and passes it on with the variable's tangent
// offset. The robust variant also applies the loss correction of the
// reprojection kinds.
//
// Call a sink once per variable of the block, in the block's variable order,
// between the callback's beginBlock and endBlock. The block comes in as the
// R x A row-major Jacobian with respect to the A ambient values. The sinks
// keep nothing between calls and use no heap memory; the block handed on is
// valid only during addJacobianBlock.
#pragma once

#include <array>

#include "util/solver/optimization_problem.hpp"
#include "util/solver/robust_loss.hpp"
#include "util/solver/variable_record.hpp"

namespace aft {

// One residual-block evaluation with a callback: the residual as handed to
// beginBlock and the callback.
template <typename T>
struct ResidualBlockScope {
  ResidualView<T> residual;
  typename OptimizationProblem<T>::ResidualBlockCallback *callback = nullptr;
};

// The same for the robust kinds: the block's loss factors and its unscaled
// residual (R values).
template <typename T, int R>
struct RobustResidualBlockScope {
  typename OptimizationProblem<T>::ResidualBlockCallback *callback = nullptr;
  const RobustLossFactors<T> *factors = nullptr;
  std::array<T, R> residual{};
};

// Hands the R x A block to the callback, projected onto the tangent basis when
// the variable has one (in float the basis is rounded to float first); without
// a basis the caller's own storage is passed. Nothing happens for a fixed
// variable. A basis must have A rows (an internal error otherwise).
template <typename T, int R, int A>
void writeJacobianBlock(const ResidualBlockScope<T> &scope, const ResolvedVariable &variable,
                        const T *jacobian);

// As writeJacobianBlock, with the block corrected by correctJacobian (with the
// unscaled residual) after the projection. Without a tangent basis the
// caller's block is corrected in place.
template <typename T, int R, int A>
void writeRobustJacobianBlock(const RobustResidualBlockScope<T, R> &scope,
                              const ResolvedVariable &variable, T *jacobian);

}  // namespace aft
