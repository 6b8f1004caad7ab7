/*
 * Marginalises over a slice of just two key frames, the one to drop and its successor, and swaps
 * the result in as the map's prior. The slice, its builder, the kept variables and the prior are
 * members reused from call to call, so each call overwrites the last one's.
 */
#include "aft/culling/simple_marginalizer.hpp"

#include <vector>

#include "aft/culling/marginalization_warning.hpp"
#include "aft/solver/marginal_prior.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"

namespace aft {
namespace mapCullingHelpers {

SimpleMarginalizer::~SimpleMarginalizer() = default;

namespace {

class SimpleMarginalizerImpl : public SimpleMarginalizer {
 public:
  SimpleMarginalizerImpl(const odometry::Parameters &parameters,
                         const MapOptimizerFactory &optimizerFactory)
      : slamParameters_(&parameters.slam), optimizer_(optimizerFactory(parameters)) {}

  bool marginalize(slam::Map &map, int32_t keyFrameId, int32_t nextId) override {
    sliceBuilder_.reset(map).addCameras(true).addKeyFrame(nextId).addKeyFrame(keyFrameId).build(
        slice_);
    keptVariables_ = {slam::VariableId(slam::VariableId::KEY_FRAME_POSE, nextId)};
    // The optimiser writes its result into prior_, not into the map's own prior, so a failure can
    // still be abandoned.
    if (!optimizer_->marginalize(map, &slice_, keptVariables_,
                                 slamParameters_->marginalizationEpsilon, prior_)) {
      warnMarginalizationFailure();
      return false;
    }
    // Last exit before the map is edited: clearing the old prior or removing the key frame any
    // earlier would lose them on failure.
    if (!computeMarginalPrior(prior_)) return false;
    if (map.hasPrior()) map.clearPrior();
    map.removeKeyFrame(keyFrameId);
    map.setPrior(prior_, keptVariables_);
    return true;
  }

 private:
  const odometry::ParametersSlam *slamParameters_;
  std::unique_ptr<slam::MapOptimizer> optimizer_;
  std::vector<slam::VariableId> keptVariables_;
  slam::MapSlice slice_;
  slam::MapSlice::Builder sliceBuilder_;
  slam::MapPrior prior_;
};

}  // namespace
}  // namespace mapCullingHelpers

std::unique_ptr<mapCullingHelpers::SimpleMarginalizer> createSimpleMarginalizer(
    const odometry::Parameters &parameters,
    const mapCullingHelpers::MapOptimizerFactory &optimizerFactory) {
  return std::make_unique<mapCullingHelpers::SimpleMarginalizerImpl>(parameters, optimizerFactory);
}

}  // namespace aft
