/*
 * Defines the SLAM side's destructor and a two-argument factory that throws instead of returning
 * an object.
 */
#include "aft/bridge/sync_slam.hpp"

#include "util/logging.hpp"

namespace aft {

SyncSlam::~SyncSlam() = default;

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &,
                                         slam::DebugPublisher *) {
  throw util::makeError("the factor-graph SLAM side is not available yet");
}

}  // namespace aft
