// The asynchronous SLAM: takes key-frame inputs from the odometry and answers
// each through a pooled result handle. It creates the synchronous driver on
// the first input and runs it on a worker thread of its own
// (slamThreadEnabled, the default) or on the caller's thread inside push.
//
// Errors raised while the worker processes an input reach the caller through
// that input's handle; without the worker they propagate out of push. An
// error of the worker itself (or an exit of its thread) ends it: the input it
// held, the queued ones and every later push are answered with that error. The
// destructor stops the worker without processing queued inputs (their
// handles report "SLAM stopped before processing the input") and then
// destroys the driver, which runs the map's teardown. The output processor
// is borrowed (may be null) and must outlive the object.
#pragma once

#include <functional>
#include <memory>

#include "odometry/slam/slam_input.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;
class SyncSlam;

using SyncSlamFactory = std::function<std::unique_ptr<SyncSlam>(
    const odometry::Parameters &parameters, const Slam::Input &firstInput,
    api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher)>;

// Refuses a non-empty slamThreadCpuAffinity when the worker is enabled (CPU
// pinning is not available). `makeSyncSlam` replaces createSyncSlam.
std::unique_ptr<Slam> createAsyncSlam(const odometry::Parameters &parameters,
                                      api::OutputProcessor *outputProcessor,
                                      SyncSlamFactory makeSyncSlam = {});

}  // namespace slam
