// What every residual kind of the mapping optimisations shares: the handle of
// a parameter block and the evaluation contract.
//
// A kind is a plain record: its measurement fields, then `blocks`, one handle
// per parameter block in the kind's block order. It offers, as static members,
//   bool evaluate(const Kind &, const double *const *values, double *residual,
//                 double *const *jacobians);
//   bool evaluateFloat(const Kind &, const double *const *values, float *residual,
//                      float *const *jacobians);
// values[i] points at block i's values (always doubles). jacobians is null when
// no Jacobian is wanted, else one pointer per block, null for a block whose
// Jacobian is not wanted; a non-null entry receives the row-major
// kResidualCount x kBlockSizes[i] block, overwritten completely. A quaternion
// block has four columns (x, y, z, w): the derivative with respect to the
// stored coefficients, taken from the quadratic form of the rotation matrix,
// never projected onto a manifold. Residuals and Jacobians are already
// whitened. The float body converts the block values at entry (differences to
// or between positions are formed in double first) and computes in float.
//
// The kinds weighted by the optimiser's slam::ResidualWeights (10, 13, 16)
// take the weights as a second argument, after the record, and read them at
// every evaluation.
//
// Bodies keep no state, allocate nothing and may run concurrently.
//
// Quaternions are stored x, y, z, w with the Hamilton product; a vector is
// rotated by q as v + w·t + u × t with u = (x, y, z) and t = 2·(u × v).
#pragma once

#include "slam/optimization/problem_adapter.hpp"

namespace aft {
struct VariableRecord;
}

namespace slam {

// One parameter block named by a residual record.
struct BlockHandle {
  // The block's values as the caller registered them; the Ceres side uses the
  // address as the parameter block.
  double *values = nullptr;
  // Filled by the factor-graph store when it copies a record: the variable
  // registered under `values`.
  const aft::VariableRecord *variable = nullptr;
};

}  // namespace slam
