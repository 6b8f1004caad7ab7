// Takes one key frame out of a factor-graph map without losing what its
// factors carry: the full (first-estimate) marginaliser for key frames up to
// the caller's anchor, the simple marginaliser for the oldest key frame, the
// factor merger for key frames inside the chain, plain removal otherwise.
// Also the two map operations the cullings share: the redundancy test and
// re-basing the oldest key frame.
//
// The remover owns whichever of the three helpers its configuration asks for.
// One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "aft/culling/factor_merger.hpp"
#include "aft/culling/full_marginalizer.hpp"
#include "aft/culling/simple_marginalizer.hpp"

namespace aft {
namespace mapCullingHelpers {

class KeyFrameRemover {
 public:
  virtual ~KeyFrameRemover();
  // Removes key frame kf, followed by next (-1 when kf is the newest); key
  // frames up to anchor (inclusive; -1 none) are marginalised with first
  // estimates when the full marginaliser exists. False, with kf still in the
  // map, when a merge or marginalisation failed.
  virtual bool removeKeyFrame(slam::Map &map, int32_t keyFrameId, int32_t nextId,
                              int32_t anchorId) = 0;
  // Passes a replaced prior on to the full marginaliser, if there is one.
  virtual void syncFirstEstimates(slam::Map &map) = 0;
};

}  // namespace mapCullingHelpers

// The merger unless simplifiedFactorHandling; with enable, the simple
// marginaliser (unless simplifiedFactorHandling) and, with
// fullMarginalization, the full one. The parameters must outlive the remover.
std::unique_ptr<mapCullingHelpers::KeyFrameRemover> createKeyFrameRemover(
    bool enable, const odometry::Parameters &parameters);
// With helpers of the caller's; each may be null.
std::unique_ptr<mapCullingHelpers::KeyFrameRemover> createKeyFrameRemover(
    std::unique_ptr<mapCullingHelpers::FactorMerger> merger,
    std::unique_ptr<mapCullingHelpers::SimpleMarginalizer> simpleMarginalizer,
    std::unique_ptr<mapCullingHelpers::FullMarginalizer> fullMarginalizer);

// False when kf lies within `distance` metres of an older key frame (ids
// from minId up; -1 all) whose body z axis is within `angleDegrees` of kf's
// (map poses). A key frame with loop closures is always distinct, and so is
// one that carries an absolute pose sample while its predecessor carries
// none.
bool isKeyFrameDistinct(const slam::Map &map, int32_t keyFrameId, float distance,
                        float angleDegrees, int32_t minId);

// The oldest key frame's odometry pose becomes its map pose (nothing on an
// empty map).
void adoptFirstMapPose(slam::Map &map);

}  // namespace aft
