// The standard evaluation steps shared by the residual kinds without a loss or
// noise parameters (see factor_block_evaluation.hpp). Included only by the
// .cpp files that instantiate it for their kinds.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "slam/residuals/residual_weights.hpp"
#include "util/logging.hpp"
#include "util/solver/jacobian_sinks.hpp"
#include "util/solver/variable_record.hpp"

namespace aft {
namespace detail {

// Counts the Jacobian values of all blocks together, fixed ones included: 6 residuals with blocks
// of 7 and 3 values give 6·(7 + 3) = 60. It is constexpr because the result sizes a stack array in
// evaluateStandardBlock.
template <typename Kind, size_t... I>
constexpr int jacobianValueCount(std::index_sequence<I...>) {
  return Kind::kResidualCount * (0 + ... + Kind::kBlockSizes[I]);
}

// writeJacobianBlock takes the row and column counts as template arguments, so a pack expansion
// stands in for a loop. The comma fold runs left to right, which keeps the blocks in the record's
// order.
template <typename T, typename Kind, size_t... I>
void writeJacobianBlocks(const ResidualBlockScope<T> &scope,
                         const ResolvedVariable (&variables)[Kind::kBlockCount],
                         T *const (&jacobians)[Kind::kBlockCount], std::index_sequence<I...>) {
  (writeJacobianBlock<T, Kind::kResidualCount, Kind::kBlockSizes[I]>(scope, variables[I],
                                                                     jacobians[I]),
   ...);
}

// A free variable's values are its slice of the state, a fixed one's its own
// storage.
template <typename Kind>
void resolveBlockVariables(const Kind &record, const double *state,
                           ResolvedVariable (&variables)[Kind::kBlockCount],
                           const double *(&values)[Kind::kBlockCount]) {
  for (int i = 0; i < Kind::kBlockCount; ++i) {
    const VariableRecord *variable = record.blocks[i].variable;
    // The adapter stores only registered variables.
    QUORVEX_ASSERT(variable != nullptr);
    variables[i].record = variable;
    variables[i].fixed = variable->fixedValue != nullptr;
    // This takes a pointer, not a copy, so the state must stay alive and unchanged while the body
    // runs. The offset counts doubles (14 gives state + 14) and is not read for a fixed variable.
    variables[i].value = variables[i].fixed ? variable->fixedValue : state + variable->stateOffset;
    values[i] = variables[i].value;
  }
}

// One Jacobian output per free variable, carved out of storage in block order.
template <typename Kind, typename T>
void assignJacobianStorage(const ResolvedVariable (&variables)[Kind::kBlockCount], T *storage,
                           T *(&jacobians)[Kind::kBlockCount]) {
  int offset = 0;
  for (int i = 0; i < Kind::kBlockCount; ++i) {
    jacobians[i] = variables[i].fixed ? nullptr : storage + offset;
    // The offset moves past fixed blocks too, so a block's place depends on the kind alone: with 3
    // residuals and blocks of 4 and 3 values, the second starts at 12 even when the first is
    // fixed.
    offset += Kind::kResidualCount * Kind::kBlockSizes[i];
  }
}

// body(values, residual, jacobians) evaluates the kind in T.
template <typename T, typename Kind, typename Body>
T evaluateStandardBlock(const Kind &record, int32_t firstRow, const double *state,
                        typename OptimizationProblem<T>::ResidualBlockCallback *callback,
                        const Body &body) {
  constexpr int kRows = Kind::kResidualCount;
  constexpr int kBlocks = Kind::kBlockCount;
  using Blocks = std::make_index_sequence<kBlocks>;

  ResolvedVariable variables[kBlocks];
  const double *values[kBlocks];
  resolveBlockVariables(record, state, variables, values);

  T residual[kRows];
  T storage[jacobianValueCount<Kind>(Blocks{})];
  T *jacobians[kBlocks];
  assignJacobianStorage<Kind>(variables, storage, jacobians);
  // Without a callback the body gets a null array pointer and only the residuals are needed. With
  // one, single entries can still be null, namely those of fixed variables, so a body must check
  // both levels.
  body(values, residual, callback ? jacobians : nullptr);

  if (callback) {
    ResidualBlockScope<T> scope;
    scope.residual = {residual, kRows, firstRow};
    scope.callback = callback;
    // This stands outside the try, so an exception from beginBlock itself does not lead to
    // endBlock.
    callback->beginBlock(scope.residual);
    try {
      writeJacobianBlocks<T, Kind>(scope, variables, jacobians, Blocks{});
    } catch (...) {
      // Ends the begun block before the exception travels on, so the callback is not left inside
      // an open block.
      callback->endBlock();
      throw;
    }
    callback->endBlock();
  }

  T cost = 0;
  for (int k = 0; k < kRows; ++k) cost += residual[k] * residual[k];
  return cost;
}

// Builds the body for kinds that need nothing beyond their record. The variable values stay double
// in both precisions; only residuals and Jacobians are in T.
template <typename T, typename Kind>
T evaluateStandardBlock(const Kind &record, int32_t firstRow, const double *state,
                        typename OptimizationProblem<T>::ResidualBlockCallback *callback) {
  return evaluateStandardBlock<T>(
      record, firstRow, state, callback,
      [&record](const double *const *values, T *residual, T *const *jacobians) {
        // The branch not taken is discarded at compile time, so a kind instantiated only for
        // double needs no evaluateFloat.
        if constexpr (std::is_same_v<T, float>) {
          Kind::evaluateFloat(record, values, residual, jacobians);
        } else {
          Kind::evaluate(record, values, residual, jacobians);
        }
      });
}

// The kinds weighted by the store's copy of the residual weights.
template <typename T, typename Kind>
T evaluateWeightedBlock(const Kind &record, int32_t firstRow, const double *state,
                        const slam::ResidualWeights &weights,
                        typename OptimizationProblem<T>::ResidualBlockCallback *callback) {
  return evaluateStandardBlock<T>(
      record, firstRow, state, callback,
      [&record, &weights](const double *const *values, T *residual, T *const *jacobians) {
        if constexpr (std::is_same_v<T, float>) {
          Kind::evaluateFloat(record, weights, values, residual, jacobians);
        } else {
          Kind::evaluate(record, weights, values, residual, jacobians);
        }
      });
}

}  // namespace detail
}  // namespace aft
