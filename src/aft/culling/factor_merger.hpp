// Removes a key frame from the middle of a factor-graph chain and replaces
// the two inertial factors around it by one between its neighbours, so the
// chain stays unbroken: two pre-integrated IMU factors are composed directly,
// and a VIO factor on either side makes the merged factor a VIO factor
// recovered from the neighbourhood.
//
// The merger owns its IMU merger, its recoverer and its slice work objects.
// One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "aft/culling/vio_factor_recoverer.hpp"

namespace aft {
namespace mapCullingHelpers {

class FactorMerger {
 public:
  virtual ~FactorMerger();
  // Removes key frame kf, whose successor is next (may be the pending key
  // frame). Without a link on both sides kf is removed plainly. False, with
  // one "Quorvex WARN: unexpected IMU factor merge failure" line and the map
  // unchanged, when the factors cannot be merged.
  virtual bool merge(slam::Map &map, int32_t keyFrameId, int32_t nextId) = 0;
};

}  // namespace mapCullingHelpers

std::unique_ptr<mapCullingHelpers::FactorMerger> createFactorMerger(
    const odometry::Parameters &parameters);
// With a recoverer of the caller's.
std::unique_ptr<mapCullingHelpers::FactorMerger> createFactorMerger(
    std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> recoverer);

}  // namespace aft
