// Removes the oldest key frame of a factor-graph map for good and keeps what
// its factors knew as the map's marginalisation prior on its successor's pose
// and inertial state.
//
// The marginaliser owns its optimiser and work records and keeps a reference
// to the caller's parameters, which must outlive it. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "aft/culling/map_optimizer_factory.hpp"

namespace slam {
class Map;
}

namespace aft {
namespace mapCullingHelpers {

class SimpleMarginalizer {
 public:
  virtual ~SimpleMarginalizer();
  // Marginalises key frame kf (which has no previous key frame) onto next.
  // On success kf is gone and the map's prior, replaced, covers exactly
  // next. False with the map, its prior included, unchanged when the
  // marginalisation fails (one "Quorvex WARN: unexpected permanent
  // marginalization failure" line) or its result is unusable.
  virtual bool marginalize(slam::Map &map, int32_t keyFrameId, int32_t nextId) = 0;
};

}  // namespace mapCullingHelpers

std::unique_ptr<mapCullingHelpers::SimpleMarginalizer> createSimpleMarginalizer(
    const odometry::Parameters &parameters,
    const mapCullingHelpers::MapOptimizerFactory &optimizerFactory =
        mapCullingHelpers::factorGraphMapOptimizer());

}  // namespace aft
