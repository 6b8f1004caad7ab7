// The bundle adjuster: chooses which part of a SLAM map one optimisation
// works on (after a new key frame, for the factor-graph VIO window, over the
// whole map, after a loop closure), lets the map optimiser solve that slice in
// place, carries the result to the map points outside the slice and cleans the
// map up (outlier observations, map points behind a camera or too far away or
// left with too few observers; observation depths refreshed). Afterwards it
// answers questions about its last slice.
//
// Ownership: made by createBundleAdjuster from a parameter block that must
// outlive it; it owns its map optimiser, map search, slice builder and
// scratch containers and reuses them for its whole life. No locks: one thread
// at a time, and the map must not change during a call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/map/map_slice.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class MapOptimizer;

class BundleAdjuster {
 public:
  enum Status : int {
    // The optimisation lowered the cost.
    SUCCESS = 0,
    // Nothing was optimised (switched off, too small a slice) or the cost did
    // not drop.
    NOT_IMPROVED = 1,
    // The solver failed: the map keeps the solver's values; no write-back or
    // clean-up ran.
    FAILED = 2,
  };
  // Ranks a map point for a slice under construction; larger is better.
  using Scorer = MapSlice::Builder::Scorer;

  virtual ~BundleAdjuster() = default;

  // The newest key frames from the newest back to the window size (or to the
  // first key frame below minKeyFrameId, which is held fixed), covisible key
  // frames held fixed around them, and their map points (the best by `score`
  // when it is set). Off unless bundleAdjustEachKeyframe; a map of at most
  // localBaWindow key frames gets the global adjustment.
  virtual Status localBundleAdjustment(Map &map, int32_t minKeyFrameId, const Scorer &score) = 0;
  // Every key frame, the listed ones with their poses fixed (their velocities
  // and biases stay variable), with the map points they observe. An empty
  // list on a map without a prior gets the global adjustment; with a prior
  // the oldest variable key frame carries the gauge. No write-back.
  virtual Status vioBundleAdjustment(Map &map, const std::vector<int32_t> &fixedKeyFrames,
                                     const Scorer &score) = 0;
  // Every key frame and every map point with baMinObservers observers; the
  // first key frame carries the gauge unless the map has a prior or landmarks
  // or gauge fixing was disabled.
  virtual Status globalBundleAdjustment(Map &map) = 0;
  // The key frames from the newest back to *keyFrameId (held fixed; every key
  // frame variable when it is null or absent), cameras fixed.
  virtual Status loopClosureBundleAdjustment(Map &map, const int32_t *keyFrameId) = 0;
  // From now on the global adjustment never fixes or anchors a key frame.
  virtual void disableGaugeFixing() = 0;

  // The last selection (also one that ended too small to be solved, as
  // selectionWasTooSmall tells: fewer than baMinKeyframes key frames or
  // baMinMapPoints map points).
  virtual bool selectionWasTooSmall() const = 0;
  virtual bool wasMapPointInSlice(int32_t mapPointId) const = 0;
  virtual bool wasKeyFrameInSlice(int32_t keyFrameId) const = 0;
  // The last built slice.
  virtual bool isMapPointFixed(int32_t mapPointId) const = 0;
  virtual bool isKeyFrameFixed(int32_t keyFrameId) const = 0;
  virtual bool isAnchorKeyFrame(int32_t keyFrameId) const = 0;

  // The run's driver label; informational only.
  virtual void report(const char *label) = 0;
  // "local BA", "VIO BA", "global BA" or "loop closure BA post": the kind of
  // the last run (empty before the first).
  virtual const char *stage() const = 0;
  // The owned optimiser (its checks describe the last problem).
  virtual MapOptimizer &mapOptimizer() = 0;
  // The global adjustment's selection without optimising; the previous slice
  // when the selection ends too small.
  virtual const MapSlice &globalSlice(Map &map) = 0;
};

std::unique_ptr<BundleAdjuster> createBundleAdjuster(const odometry::Parameters &parameters);

}  // namespace slam
