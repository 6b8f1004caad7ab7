#include "aft/problem/factor_block_evaluation.hpp"

#include "aft/problem/residual_block_store.hpp"
#include "aft/problem/standard_factor_block.hpp"

namespace aft {

using slam::ProblemAdapter;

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

QUORVEX_STANDARD_KIND(PoseGraphConstraint)
QUORVEX_STANDARD_KIND(RobustPoseGraphConstraint)
QUORVEX_STANDARD_KIND(PosePrior)

#undef QUORVEX_STANDARD_KIND

}  // namespace aft
