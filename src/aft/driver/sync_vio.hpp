// The driver of the factor-graph VIO: a sliding window of key frames in a
// SLAM map, one key frame per frame set, optimised by the VIO bundle
// adjustment of the driver base, culled to cameraTrailLength key frames and,
// with useSlam, connected to the SLAM side through the back end's channel.
//
// The factor-graph odometry session creates it on its first sample and then,
// per synchronised sample, calls beginStep and, when that began a key frame,
// process. One thread; nothing is locked. Step failures (a failed SLAM fetch,
// a failed culling, a failed adjustment, a tracking window starved of map
// points for over half a second) are reported in the output as a lost step,
// never thrown.
#pragma once

#include <cstdint>
#include <memory>

#include "aft/bridge/sync_slam.hpp"
#include "odometry/slam/slam_aft.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
class DebugAPI;
}  // namespace odometry
namespace slam {
class DebugPublisher;
}

namespace aft {

// Whether step `step` (counting from 1) runs the window adjustment: every
// step for an interval of 0 or less, else steps 1, n + 1, 2n + 1, ...
bool adjustsOnStep(std::uint64_t step, std::int32_t interval);
// Whether step `step` waits for the SLAM side's response and sends it the
// next update: steps n, 2n, ...; every step for an interval of 0 (the EKF
// handler's every-frame setting).
bool waitsForSlamOnStep(std::uint64_t step, std::uint32_t interval);

// The output processor is not read. The debug API, when given, supplies the
// SLAM side's publisher (slamPublisher) and the VIO side's map publisher: its
// odometry publisher, when that object also implements slam::DebugPublisher.
// Both must outlive the driver.
std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters &parameters,
                                             api::OutputProcessor *outputProcessor,
                                             odometry::DebugAPI *debugApi);

// With the two publishers given (either may be null) and, with useSlam, an
// optional SLAM side of the caller's in place of the factor-graph one.
std::unique_ptr<slam::SlamAft> createSyncVioWithPublishers(
    const odometry::Parameters &parameters, slam::DebugPublisher *vioPublisher,
    slam::DebugPublisher *slamPublisher, std::unique_ptr<SyncSlam> slamSide = nullptr);

}  // namespace aft
