// A map slice names the portion of a SLAM map that one optimisation works on:
// the variables (map points, key-frame poses, cameras, by id, in the order
// they were added), the subset held constant and the key frame that carries
// the gauge. It holds ids only and owns no map record, so it can be copied,
// stored and reused freely.
//
// MapSlice::Builder assembles a slice from a map by selection rules;
// extract copies what a slice names into a separate working map (which then
// shares no record with the source); writeBack carries optimised values from
// one map into another (or into the same one after an in-place optimisation)
// and lets the parts of the map outside the slice follow the moved key frames.
//
// Ids the map lacks are the caller's responsibility: extract and writeBack
// look every item up with the map's accessors (std::out_of_range when
// absent). No locks: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map/variable_id.hpp"

namespace slam {

class Map;

using VariableIdSet = absl::flat_hash_set<VariableId, VariableIdHash>;

struct MapSlice {
  class Builder;
  struct WriteBackArgs;

  // The variables of the slice in the order they were added; writeBack walks
  // them in this order.
  std::vector<VariableId> items;
  // Variables the optimiser holds constant; only `items` put a variable into
  // a problem.
  VariableIdSet fixed;
  // The key frame that carries the gauge, -1 for none: the map optimiser
  // holds its position and treats its orientation as fixInertialAnchor says.
  int32_t anchorKeyFrame = -1;
  // With inertial states in the problem: hold the anchor's orientation and
  // inertial state too (unless the anchor carries a VIO-prior or
  // initial-state marker, or the map has a prior); false pins only its
  // heading with a gauge-fix constraint.
  bool fixInertialAnchor = true;
  // Fixed key frames hold only their pose; their inertial states (velocity
  // and biases) stay variable.
  bool fixedPosesOnly = false;
  // Carried with the slice; the factor-graph back end clears it on the slices
  // it sends. Nothing on the map side reads it.
  bool auxiliaryFlag = true;

  // No items, nothing fixed, no anchor, both flags true, fixedPosesOnly
  // false.
  void clear();

  // Clears the slice; a given slice with items is copied whole. Otherwise the
  // slice becomes every camera, then every key frame, then every map point of
  // the map (ascending ids, all variable), with the given slice's fixed set
  // when one was given.
  void assign(const Map &map, const MapSlice *slice);

  // Clears `working` and copies into it the records the slice names, with the
  // links among them: key frames (previous pointers re-pointed into
  // `working`), their odometry links, observations (not between a fixed key
  // frame and a fixed map point), landmark observations (not of fixed key
  // frames), loop closures (not from a fixed to a fixed key frame), variables,
  // features, extras and inertial states; map points with their descriptors;
  // cameras with cloned models. `working` must not be `source`.
  void extract(const Map &source, Map &working) const;

  // Copies the optimised map-point positions (non-fixed items) and key-frame
  // poses (every key-frame item) from args.source to args.target, adds or
  // updates loop closures, and re-places the target's map points outside the
  // slice that a moved, non-fixed key frame observes first.
  void writeBack(WriteBackArgs &args) const;
};

struct MapSlice::WriteBackArgs {
  // Holds the optimised values.
  Map *source = nullptr;
  // Receives them; may be `source` itself.
  Map *target = nullptr;
  // A key frame that moved less than both thresholds (metres, degrees) keeps
  // the map points it observes where they are; both 0 switch the test off.
  float minTranslation = 0.0f;
  float minRotationDegrees = 0.0f;
  // Map points outside the slice follow a moved key frame rigidly (true) or
  // are re-placed from their stored depth (false).
  bool rigid = false;
  // Scratch: the map points handled in the current call.
  std::set<int32_t> handled;
};

// Assembles a slice. Bound to one map between reset and build, reused for
// many slices; operations return the builder for chaining. Not copyable.
class MapSlice::Builder {
 public:
  struct MapPointFilter {
    // Also mark every selected map point fixed.
    bool fix = false;
    // 0 accepts any map point; else at least this many observing key frames.
    uint32_t minObservers = 0;
    // 0 any; 1 with descriptors only; any other value without descriptors only.
    int32_t descriptorMode = 0;
  };

  // Of the slice's key frames that observe one map point.
  struct ObservationStats {
    // Largest such key-frame id, 0 when none.
    int32_t newestKeyFrameId = 0;
    uint64_t observerCount = 0;
    // Most key points (cameras) in one of those observations.
    uint64_t maxKeyPoints = 0;
  };

  // A map point's priority for keepBestMapPoints; it may query the builder.
  using Scorer = std::function<float(int32_t mapPointId, const Builder &builder)>;

  Builder();
  ~Builder();
  Builder(const Builder &) = delete;
  Builder &operator=(const Builder &) = delete;

  // Binds the builder to `map` and empties the slice and the id sets.
  Builder &reset(Map &map);
  // Every camera of the map (ascending id), each fixed when fixAll is set.
  Builder &addCameras(bool fixAll);
  // Every camera; those listed are fixed.
  Builder &addCameras(const std::vector<int32_t> &fixedCameraIds);
  // Every key frame (ascending id), then the pending one when asked and present.
  Builder &addAllKeyFrames(bool includePending);
  // Appends the key frame without a duplicate test.
  Builder &addKeyFrame(int32_t id);
  // Nothing when the key frame is already in the slice.
  Builder &addKeyFrameOnce(int32_t id);
  Builder &addFixedKeyFrame(int32_t id);
  // Marks (or unmarks) a key frame fixed; the items stay.
  Builder &fixVariable(int32_t keyFrameId, bool on);
  // Every map point of the map that passes the filter, without a duplicate
  // test.
  Builder &addMapPoints(const MapPointFilter &filter);
  // The key frame's map points not yet in the slice.
  Builder &addKeyFrameMapPoints(int32_t keyFrameId);
  // The key frame's observed map points not yet in the slice that pass the
  // filter.
  Builder &addFilteredKeyFrameMapPoints(int32_t keyFrameId, const MapPointFilter &filter);
  // For each map point of the slice (in item order), up to `limit` further
  // stored key frames that observe it, newest first, each added once and
  // fixed.
  Builder &addNeighborKeyFrames(std::size_t limit);
  // Moves the other items before the map points; with minimum > 0 then drops
  // every map point that is not fixed and has fewer than `minimum` observers
  // among the slice's key frames.
  Builder &pruneMapPoints(unsigned minimum);
  // Keeps the `maximum` map points of the largest score (ties: the larger
  // id); the scorer is called once per map point. Nothing when maximum is 0
  // or not below the map-point count. `fixed` is not touched. An empty scorer
  // raises std::bad_function_call.
  Builder &keepBestMapPoints(std::size_t maximum, const Scorer &score);

  // Distinct key frames and map points of the slice.
  std::size_t keyFrameCount() const;
  std::size_t mapPointCount() const;
  bool hasKeyFrame(int32_t id) const;
  bool hasMapPoint(int32_t id) const;
  ObservationStats observationStats(int32_t mapPointId) const;

  // Copies the slice out and unbinds the map; the builder's state stays until
  // the next reset.
  void build(MapSlice &slice);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace slam
