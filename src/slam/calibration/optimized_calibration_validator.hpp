// Judges the camera extrinsics that the map optimisation re-estimates. After
// every successful bundle adjustment the validator may copy the live map into
// a ring of snapshots (when enough key-frame time has passed, every camera
// sees enough points that other cameras see too, and the rig moved fast
// enough); at the end of the run it ranks the snapshots by how well their
// camera rotations agree with the later ones, keeps the best fraction,
// combines them into one set of camera transforms (best snapshot, weighted
// average, or a joint re-estimation) and writes the calibration document with
// those transforms as each camera's "imuToCamera" and a "calibrationResult"
// summary to calibrationValidationPath. Without enough data it writes a
// failure document instead, so an older result file never survives a run.
//
// Ownership: keeps a pointer to the parameter block, which must outlive it;
// owns its snapshot maps (one per ring slot, allocated at first use and then
// reused). It reads the live map and never changes it. No locks: update and
// finish run on one thread at a time.
#pragma once

#include <cstddef>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;

class OptimizedCalibrationValidator {
 public:
  virtual ~OptimizedCalibrationValidator() = default;

  // Called after a bundle adjustment that lowered the cost; takes at most one
  // snapshot of `map`. A map without key frames is ignored.
  virtual void update(Map &map) = 0;
  // Forms and writes the result once at the end of the run. True when the
  // success document was written; false for the failure document or when the
  // file could not be written ("Quorvex ERROR: ..." on standard error).
  // Never throws: it runs from destructors.
  virtual bool finish() = 0;
  // Snapshots held in the ring.
  virtual std::size_t snapshotCount() const = 0;
};

std::unique_ptr<OptimizedCalibrationValidator> createOptimizedCalibrationValidator(
    const odometry::Parameters &parameters);

}  // namespace slam
