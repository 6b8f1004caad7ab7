// The state and the map-optimisation entry every SLAM driver shares: a
// private copy of the parameter block, the map, the bundle adjuster and the
// optional optimised-calibration validator (present when
// calibrationValidationPath is set). optimizeMap runs one bundle adjustment of
// a chosen kind, rotates the local window's oldest key frame, keeps a short
// history of which map points were held fixed (so that the fixed boundary of
// consecutive local adjustments moves) and collects the optimiser's debug
// observations.
//
// Not polymorphic: a driver derives from its own interface first and from
// this base second; the base is never deleted through a pointer to it. The
// debug publisher is borrowed and may be null. No locks: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/calibration/optimized_calibration_validator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace slam {

class DebugPublisher;

class SyncSlamBase {
 public:
  struct MapOptimizationArgs {
    // 0 local, 1 global, 2 VIO, 3 loop-closure bundle adjustment.
    int kind = 0;
    // Kind 3: the loop's key frame, handed on unchanged.
    const int32_t *loopClosure = nullptr;
    // Kind 2: key frames the VIO adjustment holds fixed (null: none).
    const std::vector<int32_t> *fixedKeyFrames = nullptr;
  };

  SyncSlamBase(const SyncSlamBase &) = delete;
  SyncSlamBase &operator=(const SyncSlamBase &) = delete;

 protected:
  // Copies the parameters, then makes the bundle adjuster, an empty map and
  // the validator when calibrationValidationPath is set.
  SyncSlamBase(const char *name, const odometry::Parameters &parameters,
               DebugPublisher *debugPublisher);
  ~SyncSlamBase();

  // One bundle adjustment; a kind outside 0..3 is an internal consistency
  // error. Kind 0 returns NOT_IMPROVED without optimising unless
  // bundleAdjustEachKeyframe is set, and runs the global adjustment with
  // globalBaEachKeyframe.
  BundleAdjuster::Status optimizeMap(const MapOptimizationArgs &args);

  // Rank of a map point for a slice under construction: seen by the map's
  // newest key frame, then its key-point count, then not held fixed lately,
  // then its observer count, then how long ago it was last fixed.
  float scoreMapPoint(int32_t mapPointId, const MapSlice::Builder &builder);

  // Runs one teardown step of a destructor: an exception is reported in one
  // "Quorvex ERROR: SLAM teardown, <what> failed: ..." line and goes no
  // further. False when the step threw.
  static bool guardedTeardownStep(const char *what, const std::function<void()> &step);
  // A teardown step that saves the file `path` (none when it is empty): as
  // guardedTeardownStep, and a failure is also reported as a save failure
  // naming the path (util/save_failure.hpp), for the caller that ends the run.
  static bool guardedSaveStep(const char *what, const std::string &path,
                              const std::function<void()> &step);

  // The driver's label ("SLAM", "VIO") or null.
  const char *name;
  // The oldest key frame of the last local window chosen here (-1: none) and
  // how many local adjustments in a row used it.
  int32_t localWindowStart = -1;
  int32_t localWindowRepeats = 0;
  // Every module of the driver is built from this copy.
  odometry::Parameters parameters;
  odometry::ParametersSlam *slamParameters;
  DebugPublisher *debugPublisher;
  std::unique_ptr<BundleAdjuster> bundleAdjuster;
  std::unique_ptr<Map> map;
  std::unique_ptr<OptimizedCalibrationValidator> calibrationValidator;
  // Of the last optimisation (also a failed one).
  std::vector<MapOptimizer::DebugObservation> debugObservations;
  // Map points ranked during the current optimisation.
  absl::flat_hash_set<int32_t> scoredMapPoints;
  // Map point -> optimizationRound at which it was last held fixed.
  absl::flat_hash_map<int32_t, int32_t> lastFixedRound;
  int32_t optimizationRound = 0;
  // scoreMapPoint bound to this object, for the bundle adjuster.
  BundleAdjuster::Scorer mapPointPriority;

 private:
  // The oldest key frame of the next local window (-1: the adjuster's own).
  int32_t chooseLocalWindowStart();
};

}  // namespace slam
