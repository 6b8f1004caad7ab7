// Marginalises key frames of the VIO window with first-estimate Jacobians.
// The marginaliser keeps a first-estimate map: frozen copies of the key
// frames, links and map points around everything marginalised so far, with
// the marginalisation prior over its key frames. To marginalise a key frame
// its neighbourhood joins that map, the key frame is marginalised out of it,
// and the result becomes the VIO map's prior.
//
// The work is done on copies: the VIO map and the first-estimate map change
// only once the marginalisation succeeded, so a failure leaves both as they
// were and the key frame keeps its observations and links.
//
// The marginaliser owns both of its maps, its optimiser and work records and
// keeps a reference to the caller's parameters, which must outlive it. One
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "aft/culling/map_optimizer_factory.hpp"

namespace slam {
class Map;
}

namespace aft {
namespace mapCullingHelpers {

class FullMarginalizer {
 public:
  virtual ~FullMarginalizer();
  // Marginalises key frame kf of vio, followed by next (-1: none); key frames
  // up to anchor (inclusive) that share map points with kf, and next when
  // it is not above anchor, join the first-estimate map. On success kf is
  // gone from vio, whose prior covers exactly the first-estimate map's key
  // frames. False with both maps unchanged when the marginalisation fails
  // (one "Quorvex WARN: unexpected permanent marginalization failure" line)
  // or its result is unusable.
  virtual bool marginalize(slam::Map &vio, int32_t keyFrameId, int32_t nextId,
                           int32_t anchorId) = 0;
  // After vio's prior was replaced from outside: the first-estimate map is
  // rebuilt from the prior's key frames, and vio drops its links up to the
  // newest of them and the key frames up to it that the prior does not name.
  // Without a prior the first-estimate map is emptied and vio left alone.
  virtual void syncFirstEstimates(slam::Map &vio) = 0;
  virtual const slam::Map &firstEstimateMap() const = 0;
};

}  // namespace mapCullingHelpers

std::unique_ptr<mapCullingHelpers::FullMarginalizer> createFullMarginalizer(
    const odometry::Parameters &parameters,
    const mapCullingHelpers::MapOptimizerFactory &optimizerFactory =
        mapCullingHelpers::factorGraphMapOptimizer());

}  // namespace aft
