/*
 * Gives each kind of residual record a float and a double evaluation with the same argument list,
 * so that overload resolution on the record type picks the right one. The functions only forward:
 * unweighted kinds go to detail::evaluateStandardBlock and ignore the store, while ImuFactor goes
 * to detail::evaluateWeightedBlock with the store's weights.
 */
#include "aft/problem/factor_block_evaluation.hpp"

#include "aft/problem/residual_block_store.hpp"
#include "aft/problem/standard_factor_block.hpp"

namespace aft {

using slam::ProblemAdapter;

// One use defines both precisions for a kind. The name is looked up inside
// ProblemAdapter::ResidualBlock, so only record types named there can be passed.
#define QUORVEX_STANDARD_KIND(Kind)                                                              \
  float evaluateFactorBlock(const ProblemAdapter::ResidualBlock::Kind &record, int32_t firstRow, \
                            const double *state, const ResidualBlockStore & /*store*/,           \
                            FloatBlockCallback *callback) {                                      \
    return detail::evaluateStandardBlock<float>(record, firstRow, state, callback);              \
  }                                                                                              \
  double evaluateFactorBlockDouble(                                                              \
      const ProblemAdapter::ResidualBlock::Kind &record, int32_t firstRow, const double *state,  \
      const ResidualBlockStore & /*store*/, DoubleBlockCallback *callback) {                     \
    return detail::evaluateStandardBlock<double>(record, firstRow, state, callback);             \
  }

// Another unweighted kind needs a line here and its two declarations in the header.
QUORVEX_STANDARD_KIND(PoseGraphConstraint)
QUORVEX_STANDARD_KIND(RobustPoseGraphConstraint)
QUORVEX_STANDARD_KIND(PosePrior)
QUORVEX_STANDARD_KIND(AbsolutePositionPrior)
QUORVEX_STANDARD_KIND(VioFactor)

#undef QUORVEX_STANDARD_KIND

using RecoveredImuBlock = slam::optimization::ImuBlock<NonLinearRecoveredImuFactor>;

// Written out by hand because this record is an ImuBlock instance named outside ResidualBlock,
// where the macro looks.
float evaluateFactorBlock(const RecoveredImuBlock &record, int32_t firstRow, const double *state,
                          const ResidualBlockStore & /*store*/, FloatBlockCallback *callback) {
  return detail::evaluateStandardBlock<float>(record, firstRow, state, callback);
}

double evaluateFactorBlockDouble(const RecoveredImuBlock &record, int32_t firstRow,
                                 const double *state, const ResidualBlockStore & /*store*/,
                                 DoubleBlockCallback *callback) {
  return detail::evaluateStandardBlock<double>(record, firstRow, state, callback);
}

// The state vector is double even here; float is the precision of the evaluation, not of the
// state.
float evaluateFactorBlock(const ProblemAdapter::ResidualBlock::ImuFactor &record, int32_t firstRow,
                          const double *state, const ResidualBlockStore &store,
                          FloatBlockCallback *callback) {
  return detail::evaluateWeightedBlock<float>(record, firstRow, state, store.weights, callback);
}

// Reads the same store.weights as the float version, so the two differ only in precision.
double evaluateFactorBlockDouble(const ProblemAdapter::ResidualBlock::ImuFactor &record,
                                 int32_t firstRow, const double *state,
                                 const ResidualBlockStore &store, DoubleBlockCallback *callback) {
  return detail::evaluateWeightedBlock<double>(record, firstRow, state, store.weights, callback);
}

}  // namespace aft
