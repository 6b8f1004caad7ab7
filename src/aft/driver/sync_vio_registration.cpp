// Makes the factor-graph VIO driver the odometry the factor-graph session
// creates.
#include "aft/driver/sync_vio.hpp"
#include "odometry/slam/slam_aft_factory.hpp"

namespace aft {
namespace {

const bool syncVioRegistered = [] {
  odometry::registerSlamAftFactory([](const odometry::Parameters &parameters,
                                      api::OutputProcessor *outputProcessor,
                                      odometry::DebugAPI *debugApi) {
    return createSyncVio(parameters, outputProcessor, debugApi);
  });
  return true;
}();

}  // namespace
}  // namespace aft
