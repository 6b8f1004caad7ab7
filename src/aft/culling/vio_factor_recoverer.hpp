// Condenses what a slice of a factor-graph map knows about the relative
// motion of two of its key frames into one VIO factor between them (the
// payload of a VIO key-frame link). The slice is copied into a work map,
// optionally optimised there, everything but the two key frames' states is
// marginalised, and the marginal is linearised into the factor.
//
// VIO factors already in the slice are weakened by 1/(4s) for the
// marginalisation (s = recoveredFactorScale) and the result is strengthened
// by 4s, so a slice made of VIO factors alone gives back its own information.
//
// The recoverer owns its work map and its optimiser; it never changes the
// caller's map. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "aft/culling/map_optimizer_factory.hpp"
#include "slam/map/key_frame_link.hpp"
#include "util/se3.hpp"

namespace slam {
class DebugPublisher;
class Map;
struct MapSlice;
}  // namespace slam

namespace aft {
namespace mapCullingHelpers {

class VioFactorRecoverer {
 public:
  virtual ~VioFactorRecoverer();
  // The factor between key frames first (earlier) and last (later, may be the
  // pending one), both named by the slice. outPose, when given, receives
  // last's map pose after the optional optimisation. False when the
  // optimisation or the marginalisation fails or the marginal cannot be
  // linearised; out is then unspecified.
  virtual bool recover(const slam::Map &map, const slam::MapSlice &slice, int32_t first,
                       int32_t last, slam::VioFactorPayload &out, util::SE3d *outPose,
                       bool optimize) = 0;
  // Shows the work map of the last recovery (key-frame ids shifted by
  // -100000); nothing before the first recovery or without a publisher.
  virtual void publishDebug(slam::DebugPublisher *publisher) = 0;
};

}  // namespace mapCullingHelpers

// The parameters are copied; recoveredFactorScale must be above 0 ("Invalid
// value for recoveredFactorScale: <value>" otherwise).
std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> createVioFactorRecoverer(
    const odometry::Parameters &parameters,
    const mapCullingHelpers::MapOptimizerFactory &optimizerFactory =
        mapCullingHelpers::factorGraphMapOptimizer());

}  // namespace aft
