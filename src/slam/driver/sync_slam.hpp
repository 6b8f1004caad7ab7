// The synchronous SLAM driver: turns every SLAM input into a key frame of the
// map. It places the key frame by tracking it against the local map (or
// relocalises it after a loss), closes loops, refines with ICP, decides
// whether the previous key frame stays, runs the scheduled bundle adjustment,
// feeds the mapper and fills the result that goes back to the odometry. Its
// destructor tears the map down: final adjustment, removal of the newest key
// frames, saving, the final mapper output and the key-frame export, each step
// guarded so that a failing one is reported and the next still runs.
//
// Created by the asynchronous SLAM on the first input (whose frame set fixes
// the cameras, the key-frame creator and the mapper) and used on one thread
// at a time; nothing here locks. The output processor and the debug
// publisher are borrowed (both may be null) and must outlive the driver.
#pragma once

#include <functional>
#include <memory>

#include "odometry/slam/slam_input.hpp"
#include "slam/mapper/mapper.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;

class SyncSlam {
 public:
  virtual ~SyncSlam();
  // Clears and refills `result`; returns true.
  virtual bool process(const Slam::Input &input, Slam::Result &result) = 0;
};

// Builds the mapper for a listener (empty without reconstruction) or returns
// null when no mapper is wanted.
using MapperFactory = std::function<std::unique_ptr<Mapper>(Mapper::Listener listener)>;

// The first input must have tracking frames (std::out_of_range otherwise).
// The map of mapLoadPath is the one the engine of the output processor read
// when it was built; without an output processor, or one whose engine read
// none, the file is read here. Raises "mapLoadPath requires: -fixedMap", the
// map reader's errors, an internal consistency error for a loaded map that
// has key frames without map points or the reverse, and "cannot localise in
// the map ..." for a map whose map points carry no descriptors (unless
// useLandmarks). `makeMapper` replaces the default choice: a mapper over the
// output processor when it has a mapper callback or when the reconstruction
// needs one.
std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters,
                                         const Slam::Input &firstInput,
                                         api::OutputProcessor *outputProcessor,
                                         DebugPublisher *debugPublisher,
                                         MapperFactory makeMapper = {});

}  // namespace slam
