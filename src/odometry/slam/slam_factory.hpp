// How the odometry reaches the asynchronous SLAM, which lives one layer up:
// the SLAM side registers its factory when the library loads, and the SLAM
// handler asks for a SLAM through createSlam. A test may register a factory
// of its own (and restore the previous one afterwards).
#pragma once

#include <functional>
#include <memory>

#include "odometry/slam/slam_input.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

struct Parameters;

// The output processor is borrowed (may be null) and must outlive the SLAM.
using SlamFactory = std::function<std::unique_ptr<slam::Slam>(const Parameters &parameters,
                                                              api::OutputProcessor *outputProcessor)>;

// Replaces the registered factory and returns the previous one (may be empty).
SlamFactory registerSlamFactory(SlamFactory factory);

// A new SLAM from the registered factory; refuses with "Quorvex error: SLAM
// is not available in this build" when none is registered.
std::unique_ptr<slam::Slam> createSlam(const Parameters &parameters,
                                       api::OutputProcessor *outputProcessor);

}  // namespace odometry
