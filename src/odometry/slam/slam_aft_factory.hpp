// How the factor-graph back-end session reaches the factor-graph odometry,
// which lives one layer up: that layer registers its factory when the library
// loads, and the session asks for one through createSlamAft. A test may
// register a factory of its own (and restore the previous one afterwards).
#pragma once

#include <functional>
#include <memory>

#include "odometry/slam/slam_aft.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

struct Parameters;
class DebugAPI;

// The output processor and the debug API are borrowed (either may be null)
// and must outlive the odometry.
using SlamAftFactory = std::function<std::unique_ptr<slam::SlamAft>(
    const Parameters &parameters, api::OutputProcessor *outputProcessor, DebugAPI *debugApi)>;

// Replaces the registered factory and returns the previous one (may be empty).
SlamAftFactory registerSlamAftFactory(SlamAftFactory factory);

// A new factor-graph odometry from the registered factory; null when none is
// registered or the factory gives none (the caller refuses with "unsupported
// in the build").
std::unique_ptr<slam::SlamAft> createSlamAft(const Parameters &parameters,
                                             api::OutputProcessor *outputProcessor,
                                             DebugAPI *debugApi);

}  // namespace odometry
