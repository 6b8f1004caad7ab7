#include "aft/bridge/sync_slam.hpp"

namespace aft {

SyncSlam::~SyncSlam() = default;

}  // namespace aft
