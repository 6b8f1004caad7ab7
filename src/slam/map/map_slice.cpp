/*
 * Copies a chosen part of a map into a working map, carries optimised values back, and holds the
 * builder that chooses the part. The builder fills `items` and `fixed`, while two id sets mirror
 * the key-frame and map-point items so that membership tests and distinct counts need no scan.
 * reset has to come before the operations that read the map; build copies the slice out and drops
 * the map pointer. extract and writeBack both work in two passes, because links need their records
 * in place and moved key frames must know which map points are already settled.
 */
#include "slam/map/map_slice.hpp"

#include <algorithm>
#include <cmath>

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

constexpr double DEGREES_PER_RADIAN = 180.0 / 3.14159265358979323846;

// The rotation angle of a pose in degrees. The cosine is clamped: rounding
// can push it past ±1 for an unmoved pose, and acos would give NaN.
double rotationDegrees(const util::SE3d &pose) {
  // The trace of a rotation matrix is 1 + 2 cos(angle), solved here for the cosine. A quarter turn
  // about z has trace 1, which gives cosine 0 and so 90 degrees.
  const double cosine = (pose.rotationMatrix().trace() - 1.0) * 0.5;
  return std::acos(std::clamp(cosine, -1.0, 1.0)) * DEGREES_PER_RADIAN;
}

}  // namespace

// ---- MapSlice ----

void MapSlice::clear() {
  items.clear();
  fixed.clear();
  anchorKeyFrame = -1;
  fixInertialAnchor = true;
  fixedPosesOnly = false;
  auxiliaryFlag = true;
}

void MapSlice::assign(const Map &map, const MapSlice *slice) {
  clear();
  // A slice without items still supplies its fixed set further down, but its anchor and flags are
  // not taken over: they keep the values clear has just set.
  if (slice != nullptr && !slice->items.empty()) {
    *this = *slice;
    return;
  }
  items.reserve(map.cameraCount() + map.keyFrameCount() + map.mapPointCount());
  for (const auto &entry : map.cameras()) items.emplace_back(VariableId::CAMERA, entry.first);
  for (const auto &entry : map.keyFrames()) {
    items.emplace_back(VariableId::KEY_FRAME_POSE, entry.first);
  }
  for (const auto &entry : map.mapPoints()) items.emplace_back(VariableId::MAP_POINT, entry.first);
  if (slice != nullptr) fixed = slice->fixed;
}

void MapSlice::extract(const Map &source, Map &working) const {
  QUORVEX_ASSERT(&source != &working);
  working.clear();
  for (const VariableId &item : items) {
    if (item.kind == VariableId::KEY_FRAME_POSE) {
      KeyFrame &copy = working.addKeyFrame(item.id);
      copy = source.keyFrame(item.id, true);
      // The assignment above also copied the pointer, which refers to a record of `source`. It
      // stays null until the second pass finds the predecessor in `working`.
      copy.previous = nullptr;
    } else if (item.kind == VariableId::MAP_POINT) {
      MapPoint &copy = working.addMapPoint(item.id);
      copy = source.mapPoint(item.id);
      if (source.hasDescriptors(item.id)) source.copyDescriptorsTo(item.id, working);
    } else if (item.kind == VariableId::CAMERA) {
      source.camera(item.id).copyTo(working.addCamera(item.id));
    }
  }

  // Second pass: previous pointers, observations and loop closures join two records, so they wait
  // until every record the slice names exists in `working`.
  for (auto &entry : working.keyFrames()) {
    const int32_t k = entry.first;
    KeyFrame &copy = entry.second;
    const bool keyFrameFixed = fixed.contains(VariableId(VariableId::KEY_FRAME_POSE, k));
    const KeyFrame &original = source.keyFrame(k, true);

    if (original.previous != nullptr) {
      const int32_t p = original.previous->id;
      // A predecessor outside the slice leaves the pointer null and its odometry link uncopied, so
      // the chain of key frames starts afresh here.
      copy.previous = working.findKeyFrame(p);
      if (copy.previous != nullptr && source.hasKeyFrameLink(p, k)) {
        working.addKeyFrameLink(p, k) = source.keyFrameLink(p, k);
      }
    }

    for (const int32_t m : source.keyFrameMapPoints(k)) {
      if (!working.hasMapPoint(m)) continue;
      // One variable end is enough to keep an observation. If fixed key frame 5 sees fixed point 8
      // and variable point 9, only the observation of 9 is copied.
      if (keyFrameFixed && fixed.contains(VariableId(VariableId::MAP_POINT, m))) continue;
      const MapPointObservation &observation = source.observation(k, m);
      working.addObservation(k, m) = observation;
    }

    if (!keyFrameFixed) {
      for (const LandmarkObservation &observation : source.landmarkObservations(k)) {
        // Landmarks are not items of the slice; they come along with the first observation that
        // names them, and later observations share that record.
        if (!working.hasLandmark(observation.landmarkId)) {
          working.addLandmark(observation.landmarkId) = source.landmark(observation.landmarkId);
        }
        working.addLandmarkObservation(k, observation.landmarkId, observation.cameraIndex) =
            observation;
      }
    }

    for (const auto &closure : source.loopClosures(k)) {
      const int32_t other = closure.first;
      if (working.findKeyFrame(other) == nullptr) continue;
      if (keyFrameFixed && fixed.contains(VariableId(VariableId::KEY_FRAME_POSE, other))) continue;
      working.addLoopClosure(k, other) = closure.second;
    }

    for (const KeyFrameVariable &variable : source.keyFrameVariables(k)) {
      working.addKeyFrameVariable(k) = variable;
    }
    if (source.hasKeyFrameFeatures(k)) {
      working.addKeyFrameFeatures(k) = source.keyFrameFeatures(k);
    }
    if (source.hasKeyFrameExtras(k)) working.addKeyFrameExtras(k) = source.keyFrameExtras(k);
    if (source.hasKeyFrameImuState(k)) {
      working.addKeyFrameImuState(k) = source.keyFrameImuState(k);
    }
  }
}

void MapSlice::writeBack(WriteBackArgs &args) const {
  QUORVEX_ASSERT(args.source != nullptr && args.target != nullptr);
  Map &source = *args.source;
  Map &target = *args.target;
  args.handled.clear();

  // The slice's own map points go first, fixed ones included: each enters `handled`, so the
  // key-frame pass below cannot move it a second time.
  for (const VariableId &item : items) {
    if (item.kind != VariableId::MAP_POINT) continue;
    args.handled.insert(item.id);
    if (fixed.contains(item)) continue;
    const Eigen::Vector3d position = source.mapPoint(item.id).position;
    target.mapPoint(item.id).position = position;
  }

  const bool thresholds =
      args.minTranslation * args.minTranslation > 0.0f || args.minRotationDegrees > 0.0f;
  for (const VariableId &item : items) {
    if (item.kind != VariableId::KEY_FRAME_POSE) continue;
    const int32_t k = item.id;
    const bool keyFrameFixed = fixed.contains(item);
    const util::SE3d a = source.keyFrame(k, true).pose;
    KeyFrame &b = target.keyFrame(k, true);

    bool moved = true;
    if (thresholds) {
      if (keyFrameFixed) {
        moved = false;
      } else {
        const util::SE3d d = b.pose.inverse() * a;
        // Both comparisons are strict and both must hold for a key frame to count as unmoved. With
        // 0.05 m and 1 degree, a shift of 0.02 m with a turn of 3 degrees still counts as moved; a
        // threshold left at 0 is never undercut.
        moved = !(d.translation.norm() < args.minTranslation &&
                  rotationDegrees(d) < args.minRotationDegrees);
      }
    }

    if (moved) {
      // Takes world points from the old pose to the new one: into the key frame by the inverse of
      // b, out again by a. If the pose slides from x = 1 to x = 1.5 without turning, a point at x
      // = 4 goes to 4.5.
      const util::SE3d correction = a * b.pose.inverse();
      for (const MapPointObservation &observation : target.observations(k)) {
        const int32_t m = observation.mapPointId;
        // The insertion doubles as the test for a first visit, so a point seen by several key
        // frames is moved at most once, by the earliest in item order. A fixed key frame that gets
        // here claims its points without moving them.
        if (!args.handled.insert(m).second || keyFrameFixed) continue;
        Eigen::Vector3d &position = target.mapPoint(m).position;
        if (args.rigid) {
          position = correction.transformPoint(position);
        } else {
          Eigen::Vector3d placed;
          // When no position can be computed the point stays where it was, and being handled
          // already it is not tried again from a later key frame.
          if (observation.worldPointFromDepth(a, source, placed)) position = placed;
        }
      }
    }

    for (const auto &closure : source.loopClosures(k)) {
      const int32_t other = closure.first;
      // A closure the target already has takes over only the weight, limited to 0..1 (1.2 becomes
      // 1.0); its other data stay as the target has them.
      if (target.hasLoopClosure(k, other)) {
        target.loopClosure(k, other).weight = std::clamp(closure.second.weight, 0.0, 1.0);
      } else {
        target.addLoopClosure(k, other) = closure.second;
      }
    }

    // Written last, since the movement test and the correction above both need the target's old
    // pose. Fixed key frames receive the source pose too.
    b.pose = a;
  }
}

// ---- MapSlice::Builder ----

struct MapSlice::Builder::State {
  // Set by reset and null again after build; the operations that read the map assert on it.
  Map *map = nullptr;
  MapSlice slice;
  // The ids behind the MAP_POINT and KEY_FRAME_POSE entries of slice.items. Whatever adds or drops
  // such items must update these sets too, or the duplicate tests and counts go wrong.
  IdSet mapPointIds;
  IdSet keyFrameIds;
  std::vector<std::pair<int32_t, float>> scores;
  // Scratch of addNeighborKeyFrames.
  std::vector<int32_t> observers;
};

MapSlice::Builder::Builder() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
MapSlice::Builder::~Builder() = default;

// The scratch vectors are left alone: each user refills them before reading, and their storage
// serves the next slice.
MapSlice::Builder &MapSlice::Builder::reset(Map &map) {
  state_->map = &map;
  state_->slice.clear();
  state_->mapPointIds.clear();
  state_->keyFrameIds.clear();
  return *this;
}

MapSlice::Builder &MapSlice::Builder::addCameras(bool fixAll) {
  QUORVEX_ASSERT(state_->map != nullptr);
  for (const auto &entry : state_->map->cameras()) {
    const VariableId item(VariableId::CAMERA, entry.first);
    state_->slice.items.push_back(item);
    if (fixAll) state_->slice.fixed.insert(item);
  }
  return *this;
}

MapSlice::Builder &MapSlice::Builder::addCameras(const std::vector<int32_t> &fixedCameraIds) {
  QUORVEX_ASSERT(state_->map != nullptr);
  // The loop runs over the map's cameras, not over the list, so a listed id that the map lacks has
  // no effect.
  for (const auto &entry : state_->map->cameras()) {
    const VariableId item(VariableId::CAMERA, entry.first);
    state_->slice.items.push_back(item);
    if (std::find(fixedCameraIds.begin(), fixedCameraIds.end(), entry.first) !=
        fixedCameraIds.end()) {
      state_->slice.fixed.insert(item);
    }
  }
  return *this;
}

MapSlice::Builder &MapSlice::Builder::addAllKeyFrames(bool includePending) {
  QUORVEX_ASSERT(state_->map != nullptr);
  for (const auto &entry : state_->map->keyFrames()) addKeyFrame(entry.first);
  if (includePending) {
    const KeyFrame *pending = state_->map->pendingKeyFrame();
    if (pending != nullptr) addKeyFrame(pending->id);
  }
  return *this;
}

MapSlice::Builder &MapSlice::Builder::addKeyFrame(int32_t id) {
  // The id is not looked up in the map. Adding it twice gives two items but one entry in
  // keyFrameIds, so keyFrameCount still counts it once.
  state_->slice.items.emplace_back(VariableId::KEY_FRAME_POSE, id);
  state_->keyFrameIds.insert(id);
  return *this;
}

MapSlice::Builder &MapSlice::Builder::addKeyFrameOnce(int32_t id) {
  if (!state_->keyFrameIds.contains(id)) addKeyFrame(id);
  return *this;
}

MapSlice::Builder &MapSlice::Builder::addFixedKeyFrame(int32_t id) {
  addKeyFrame(id);
  state_->slice.fixed.insert(VariableId(VariableId::KEY_FRAME_POSE, id));
  return *this;
}

// May be called before or after the key frame is added, because `fixed` is kept apart from
// `items`.
MapSlice::Builder &MapSlice::Builder::fixVariable(int32_t keyFrameId, bool on) {
  const VariableId item(VariableId::KEY_FRAME_POSE, keyFrameId);
  if (on) {
    state_->slice.fixed.insert(item);
  } else {
    state_->slice.fixed.erase(item);
  }
  return *this;
}

namespace {

bool passesMapPointFilter(const Map &map, int32_t mapPointId,
                          const MapSlice::Builder::MapPointFilter &filter) {
  if (filter.minObservers > 0 && map.observerCount(mapPointId) < filter.minObservers) {
    return false;
  }
  if (filter.descriptorMode == 0) return true;
  const bool hasDescriptors = map.hasDescriptors(mapPointId);
  return filter.descriptorMode == 1 ? hasDescriptors : !hasDescriptors;
}

}  // namespace

MapSlice::Builder &MapSlice::Builder::addMapPoints(const MapPointFilter &filter) {
  QUORVEX_ASSERT(state_->map != nullptr);
  for (const auto &entry : state_->map->mapPoints()) {
    const int32_t m = entry.first;
    if (!passesMapPointFilter(*state_->map, m, filter)) continue;
    state_->mapPointIds.insert(m);
    state_->slice.items.emplace_back(VariableId::MAP_POINT, m);
    if (filter.fix) state_->slice.fixed.insert(VariableId(VariableId::MAP_POINT, m));
  }
  return *this;
}

MapSlice::Builder &MapSlice::Builder::addKeyFrameMapPoints(int32_t keyFrameId) {
  QUORVEX_ASSERT(state_->map != nullptr);
  for (const int32_t m : state_->map->keyFrameMapPoints(keyFrameId)) {
    // A failed insertion means the point is already selected, so the set and the items grow
    // together.
    if (!state_->mapPointIds.insert(m).second) continue;
    state_->slice.items.emplace_back(VariableId::MAP_POINT, m);
  }
  return *this;
}

MapSlice::Builder &MapSlice::Builder::addFilteredKeyFrameMapPoints(int32_t keyFrameId,
                                                                   const MapPointFilter &filter) {
  QUORVEX_ASSERT(state_->map != nullptr);
  for (const MapPointObservation &observation : state_->map->observations(keyFrameId)) {
    const int32_t m = observation.mapPointId;
    // The id is recorded only after the filter has accepted it, so a rejected point stays open to
    // a later call with a looser filter.
    if (state_->mapPointIds.contains(m)) continue;
    if (!passesMapPointFilter(*state_->map, m, filter)) continue;
    state_->mapPointIds.insert(m);
    state_->slice.items.emplace_back(VariableId::MAP_POINT, m);
    if (filter.fix) state_->slice.fixed.insert(VariableId(VariableId::MAP_POINT, m));
  }
  return *this;
}

// The limit applies to each map point, not to the whole call. With observers 3, 7, 9 and 12, key
// frame 12 already selected and a limit of 2, it adds 9 and then 7. Key frames added for one point
// count as selected for the next and use up none of its limit.
MapSlice::Builder &MapSlice::Builder::addNeighborKeyFrames(std::size_t limit) {
  QUORVEX_ASSERT(state_->map != nullptr);
  Map &map = *state_->map;
  if (limit == 0) return *this;
  // Walk a snapshot of the map points: adding key frames appends to items.
  std::vector<int32_t> mapPoints;
  for (const VariableId &item : state_->slice.items) {
    if (item.kind == VariableId::MAP_POINT) mapPoints.push_back(item.id);
  }
  std::vector<int32_t> &observers = state_->observers;
  for (const int32_t m : mapPoints) {
    if (!map.hasMapPoint(m)) continue;
    const Span<const int32_t> sorted = map.observingKeyFrames(m);
    observers.assign(sorted.data(), sorted.data() + sorted.size());
    std::size_t added = 0;
    for (auto it = observers.rbegin(); it != observers.rend() && added < limit; ++it) {
      // The pending key frame is not a stored key frame of the map.
      if (state_->keyFrameIds.contains(*it) || map.findKeyFrame(*it) == nullptr) continue;
      addFixedKeyFrame(*it);
      ++added;
    }
  }
  return *this;
}

MapSlice::Builder &MapSlice::Builder::pruneMapPoints(unsigned minimum) {
  QUORVEX_ASSERT(state_->map != nullptr);
  std::vector<VariableId> &items = state_->slice.items;
  std::size_t front = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Swapping keeps the relative order of the other items but may reorder the map points: P1 P2
    // K1 becomes K1 P2 P1.
    if (items[i].kind != VariableId::MAP_POINT) std::swap(items[front++], items[i]);
  }
  if (minimum == 0) return *this;

  const Map &map = *state_->map;
  std::size_t kept = front;
  for (std::size_t i = front; i < items.size(); ++i) {
    const VariableId item = items[i];
    // Fixed points stay without a count, even if the map no longer has them; a variable point
    // missing from the map is dropped.
    bool keep = state_->slice.fixed.contains(item);
    if (!keep && map.hasMapPoint(item.id)) {
      unsigned count = 0;
      for (const int32_t k : map.observingKeyFrameSet(item.id)) {
        // Stops as soon as the answer is known. With minimum 2, observers 4, 8 and 11 and selected
        // key frames 4 and 11, the count reaches 2 and the point stays.
        if (state_->keyFrameIds.contains(k) && ++count >= minimum) break;
      }
      keep = count >= minimum;
    }
    if (keep) {
      items[kept++] = item;
    } else {
      state_->mapPointIds.erase(item.id);
    }
  }
  items.resize(kept);
  return *this;
}

MapSlice::Builder &MapSlice::Builder::keepBestMapPoints(std::size_t maximum, const Scorer &score) {
  if (maximum == 0 || maximum >= state_->mapPointIds.size()) return *this;
  std::vector<std::pair<int32_t, float>> &scores = state_->scores;
  scores.clear();
  // All scores are taken before the selection changes, so a scorer that queries the builder sees
  // the same full set for every point.
  for (const int32_t m : state_->mapPointIds) scores.emplace_back(m, score(m, *this));
  // Only membership in the best `maximum` matters, so a partial ordering replaces a full sort.
  // Scores 0.5, 0.9 and 0.5 for points 10, 11 and 12 with maximum 2 keep 11 and 12. The id
  // tie-break makes the result independent of the set's order; a NaN score would break the
  // ordering nth_element requires.
  std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(maximum - 1),
                   scores.end(), [](const auto &a, const auto &b) {
                     if (a.second != b.second) return a.second > b.second;
                     return a.first > b.first;
                   });
  state_->mapPointIds.clear();
  for (std::size_t i = 0; i < maximum; ++i) state_->mapPointIds.insert(scores[i].first);
  std::vector<VariableId> &items = state_->slice.items;
  // Removes the items of dropped points and keeps the order of the rest. Fixed points compete on
  // score like the others.
  items.erase(std::remove_if(items.begin(), items.end(),
                             [this](const VariableId &item) {
                               return item.kind == VariableId::MAP_POINT &&
                                      !state_->mapPointIds.contains(item.id);
                             }),
              items.end());
  return *this;
}

std::size_t MapSlice::Builder::keyFrameCount() const { return state_->keyFrameIds.size(); }
std::size_t MapSlice::Builder::mapPointCount() const { return state_->mapPointIds.size(); }
bool MapSlice::Builder::hasKeyFrame(int32_t id) const { return state_->keyFrameIds.contains(id); }
bool MapSlice::Builder::hasMapPoint(int32_t id) const { return state_->mapPointIds.contains(id); }

MapSlice::Builder::ObservationStats MapSlice::Builder::observationStats(int32_t mapPointId) const {
  QUORVEX_ASSERT(state_->map != nullptr);
  const Map &map = *state_->map;
  ObservationStats stats;
  // Adds one key frame to the totals if it observes the point. Maxima and a count do not depend on
  // the visiting order, so either walk below may feed it.
  const auto count = [&](int32_t k) {
    const MapPointObservation *observation = map.findObservation(k, mapPointId);
    if (observation == nullptr) return;
    stats.newestKeyFrameId = std::max(stats.newestKeyFrameId, k);
    ++stats.observerCount;
    // The template argument is spelled out because size_t and uint64_t are different types on some
    // platforms, and std::max would then fail to deduce one.
    stats.maxKeyPoints = std::max<uint64_t>(stats.maxKeyPoints, observation->keyPoints.size());
  };
  // Walks the shorter of the point's observers and the selected key frames:
  // a point has a few observers, a window dozens of key frames, and this
  // runs for every candidate point of every adjustment.
  const IdSet &keyFrames = state_->keyFrameIds;
  if (map.hasMapPoint(mapPointId)) {
    const IdSet &observers = map.observingKeyFrameSet(mapPointId);
    if (observers.size() < keyFrames.size()) {
      for (const int32_t k : observers) {
        if (keyFrames.contains(k)) count(k);
      }
      return stats;
    }
  }
  // Also taken when the map does not hold the point; key frames without an observation of it then
  // add nothing.
  for (const int32_t k : keyFrames) count(k);
  return stats;
}

void MapSlice::Builder::build(MapSlice &slice) {
  // A copy, not a move, so the counts and membership queries still answer after build.
  // observationStats reads the map and has to be called before.
  slice = state_->slice;
  state_->map = nullptr;
}

}  // namespace slam
