/*
 * Selects parts of the map for optimisation, runs the optimizer on them and tidies the map
 * afterwards. The entry points differ in what they select: a recent window with fixed neighbours,
 * the whole map, the whole map with listed key frames fixed, or the stretch back to a given key
 * frame. They share one sequence: reset the builder, add cameras, key frames and map points, check
 * the size, build the slice, solve, then drop outliers and bad points. Builder, slice and status
 * stay behind as members, and the query methods read the first two after a run.
 */
#include "slam/optimization/bundle_adjuster.hpp"

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace slam {
namespace {

// Squared distance between two key frames' map positions, computed in double
// and compared as float so that near ties resolve the same on every run.
float keyFrameDistanceSquared(const KeyFrame &a, const KeyFrame &b) {
  return static_cast<float>((a.pose.translation - b.pose.translation).squaredNorm());
}

class BundleAdjusterImpl : public BundleAdjuster {
 public:
  explicit BundleAdjusterImpl(const odometry::Parameters &parameters)
      : slam_(parameters.slam),
        maxPointDistanceSquared_(parameters.odometry.maxTriangulationDistance *
                                 parameters.odometry.maxTriangulationDistance),
        mapOptimizer_(createMapOptimizer(parameters, 0)),
        mapSearch_(createMapSearch()) {
    writeBackArgs_.rigid = false;
  }

  Status localBundleAdjustment(Map &map, int32_t minKeyFrameId, const Scorer &score) override {
    return local(map, minKeyFrameId, score, false);
  }

  Status vioBundleAdjustment(Map &map, const std::vector<int32_t> &fixedKeyFrames,
                             const Scorer &score) override;

  Status globalBundleAdjustment(Map &map) override { return global(map, false); }

  Status loopClosureBundleAdjustment(Map &map, const int32_t *keyFrameId) override;

  // Nothing switches this back. It acts in global(), which local and VIO adjustment can also fall
  // back to.
  void disableGaugeFixing() override { gaugeFixingDisabled_ = true; }

  bool selectionWasTooSmall() const override { return selectionTooSmall(); }
  // These two answers come from the builder, so they also cover a selection that was too small to
  // build, while the fixed and anchor queries below read the slice built last.
  bool wasMapPointInSlice(int32_t id) const override { return builder_.hasMapPoint(id); }
  bool wasKeyFrameInSlice(int32_t id) const override { return builder_.hasKeyFrame(id); }
  bool isMapPointFixed(int32_t id) const override {
    return slice_.fixed.contains(VariableId(VariableId::MAP_POINT, id));
  }
  bool isKeyFrameFixed(int32_t id) const override {
    return slice_.fixed.contains(VariableId(VariableId::KEY_FRAME_POSE, id));
  }
  bool isAnchorKeyFrame(int32_t id) const override { return slice_.anchorKeyFrame == id; }

  void report(const char *) override {}
  const char *stage() const override { return stage_; }
  MapOptimizer &mapOptimizer() override { return *mapOptimizer_; }

  // Selects and builds as a global adjustment would, without solving. The reference is to the
  // member that later builds overwrite; with too small a selection nothing is built and it still
  // shows the earlier slice, which selectionWasTooSmall() reveals.
  const MapSlice &globalSlice(Map &map) override {
    global(map, true);
    return slice_;
  }

 private:
  Status local(Map &map, int32_t minKeyFrameId, const Scorer &score, bool keepSliceOnly);
  Status global(Map &map, bool keepSliceOnly);
  // Every camera fixed while the map is young; then those of fixedCameraIds
  // (none when it is empty or starts with -1).
  void addCamerasByCalibration(const Map &map);
  // Too few key frames or map points in the builder for a solve.
  bool selectionTooSmall() const;
  // Solve, write back, clean up; the slice is built.
  Status solveWriteBackAndClean(Map &map);
  void setStatus(int optimizerStatus);
  void removeOutliersAndUpdateDepths(Map &map);

  const odometry::ParametersSlam &slam_;
  const double maxPointDistanceSquared_;
  std::unique_ptr<MapOptimizer> mapOptimizer_;
  std::unique_ptr<MapSearch> mapSearch_;
  bool gaugeFixingDisabled_ = false;
  MapSlice slice_;
  MapSlice::Builder builder_;
  absl::flat_hash_set<int32_t> touchedMapPoints_;
  absl::flat_hash_set<int32_t> badMapPoints_;
  absl::flat_hash_set<int32_t> vioKeyFrames_;
  // Ordered, so that equal distances resolve to the smallest id.
  std::set<int32_t> candidates_;
  std::vector<const KeyFrame *> window_;
  std::vector<std::pair<int32_t, int32_t>> outliers_;
  MapSlice::WriteBackArgs writeBackArgs_;
  const char *stage_ = "";
  Status status_ = NOT_IMPROVED;
};

void BundleAdjusterImpl::addCamerasByCalibration(const Map &map) {
  const std::vector<int32_t> &fixedCameras = slam_.fixedCameraIds;
  if (map.keyFrameCount() < slam_.minKeyframesForCameraOptimization) {
    builder_.addCameras(true);
  } else if (fixedCameras.empty() || fixedCameras.front() == -1) {
    builder_.addCameras(false);
  } else {
    builder_.addCameras(fixedCameras);
  }
}

bool BundleAdjusterImpl::selectionTooSmall() const {
  return builder_.keyFrameCount() < slam_.baMinKeyframes ||
         builder_.mapPointCount() < slam_.baMinMapPoints;
}

// A code outside the three is ignored and leaves the NOT_IMPROVED that each run sets before
// solving.
void BundleAdjusterImpl::setStatus(int optimizerStatus) {
  if (optimizerStatus == SUCCESS || optimizerStatus == NOT_IMPROVED || optimizerStatus == FAILED) {
    status_ = static_cast<Status>(optimizerStatus);
  }
}

BundleAdjuster::Status BundleAdjusterImpl::solveWriteBackAndClean(Map &map) {
  setStatus(mapOptimizer_->optimize(map, &slice_));
  if (status_ == FAILED) return FAILED;
  // The same map on both sides: the useful effect is that map points outside
  // the slice seen by an optimised key frame are re-placed from their depths.
  writeBackArgs_.source = &map;
  writeBackArgs_.target = &map;
  slice_.writeBack(writeBackArgs_);
  removeOutliersAndUpdateDepths(map);
  return status_;
}

BundleAdjuster::Status BundleAdjusterImpl::global(Map &map, bool keepSliceOnly) {
  stage_ = "global BA";
  status_ = NOT_IMPROVED;
  // Without outside constraints the whole map can be shifted and turned with no change in
  // reprojection error. A prior or landmarks tie it down; otherwise the first key frame has to.
  const bool fixGauge = !gaugeFixingDisabled_ && !map.hasPrior();
  const bool firstCarriesGauge = fixGauge && map.landmarkCount() == 0;

  builder_.reset(map);
  addCamerasByCalibration(map);
  int32_t anchor = -1;
  bool first = true;
  for (const auto &entry : map.keyFrames()) {
    const int32_t id = entry.first;
    builder_.addKeyFrame(id);
    if (first && firstCarriesGauge) {
      // An inertial first key frame keeps its orientation free: its heading
      // is pinned by the gauge-fix constraint instead.
      if (map.hasKeyFrameImuState(id) && !slam_.simplifiedFactorHandling) {
        anchor = id;
      } else {
        builder_.fixVariable(id, true);
      }
    }
    first = false;
  }
  MapSlice::Builder::MapPointFilter filter;
  filter.minObservers = slam_.baMinObservers;
  builder_.addMapPoints(filter);

  if (selectionTooSmall()) return NOT_IMPROVED;
  builder_.build(slice_);
  slice_.fixInertialAnchor = false;
  slice_.anchorKeyFrame = anchor;
  // SUCCESS here means only that the slice is ready; nothing was solved.
  if (keepSliceOnly) return SUCCESS;
  return solveWriteBackAndClean(map);
}

BundleAdjuster::Status BundleAdjusterImpl::local(Map &map, int32_t minKeyFrameId,
                                                 const Scorer &score, bool keepSliceOnly) {
  stage_ = "local BA";
  status_ = NOT_IMPROVED;
  if (!slam_.bundleAdjustEachKeyframe) return NOT_IMPROVED;
  const uint32_t windowSize = slam_.localBaWindow;
  // Up to the window size the whole map is taken, and the scorer and the minimum id play no part.
  // Past it at least one key frame lies beyond the window, so the loop below always ends on a
  // fixed one: with a window of 10, the eleventh at the latest.
  if (map.keyFrameCount() <= windowSize) return global(map, keepSliceOnly);

  builder_.reset(map);
  addCamerasByCalibration(map);

  const KeyFrame &newest = map.keyFramesReversed().begin()->second;
  candidates_.clear();
  window_.clear();
  mapSearch_->forEachCovisibleKeyFrame(
      map, newest.id, [this](int32_t id) { candidates_.insert(id); }, 1);

  // The window: newest first; it ends on a key frame held fixed at the window
  // size or below the minimum id (never the newest one).
  uint32_t fixedCount = 0;
  uint32_t i = 0;
  for (const auto &entry : map.keyFramesReversed()) {
    const int32_t id = entry.first;
    // A window member must not be picked again as a fixed neighbour.
    candidates_.erase(id);
    window_.push_back(&entry.second);
    // With a window of 3 and ids 9, 8, 7, 6, the first three vary and 6 is fixed; a minimum id of
    // 8 fixes 7 instead. The fixed one does not add its map points.
    if (i == windowSize || (id < minKeyFrameId && i != 0)) {
      builder_.addFixedKeyFrame(id);
      fixedCount = 1;
      break;
    }
    builder_.addKeyFrame(id);
    builder_.addKeyFrameMapPoints(id);
    ++i;
  }

  // Fixed neighbours, alternately the nearest to the newest key frame and the
  // farthest from everything chosen; all of them when they fit.
  const uint32_t maxFixed = slam_.localBaFixedKeyframes;
  while (fixedCount < maxFixed && !candidates_.empty()) {
    int32_t chosen = *candidates_.begin();
    // Each pick moves one id from the candidates to the fixed count, so this sum stays constant
    // and one case holds for the whole loop. With a limit of 5, one fixed and 7 candidates make 8,
    // so four picks are scored; with 4 candidates all are taken in id order.
    if (fixedCount + candidates_.size() > maxFixed) {
      bool found = false;
      float best = 0.0f;
      for (const int32_t id : candidates_) {
        const KeyFrame &candidate = map.keyFrame(id, true);
        float value = 0.0f;
        // The window's end already counts as 1, so the first scored pick is a nearest one.
        if (fixedCount % 2 == 1) {
          value = keyFrameDistanceSquared(candidate, newest);
          if (!found || value < best) {
            best = value;
            chosen = id;
          }
        } else {
          // The value is the distance to the closest member, and the largest such value wins:
          // squared distances of 4 and 9 count as 4. This spreads the fixed key frames out.
          bool first = true;
          for (const KeyFrame *member : window_) {
            const float d = keyFrameDistanceSquared(candidate, *member);
            if (first || d < value) value = d;
            first = false;
          }
          if (!found || value > best) {
            best = value;
            chosen = id;
          }
        }
        found = true;
      }
    }
    builder_.addFixedKeyFrame(chosen);
    candidates_.erase(chosen);
    // Added so that later farthest picks also keep away from this one.
    window_.push_back(&map.keyFrame(chosen, true));
    ++fixedCount;
  }

  if (score) builder_.keepBestMapPoints(slam_.vioBaMaxMapPoints, score);
  if (builder_.mapPointCount() < slam_.baMinMapPoints) return NOT_IMPROVED;
  builder_.pruneMapPoints(slam_.baMinObservers);
  if (selectionTooSmall()) return NOT_IMPROVED;
  builder_.build(slice_);
  if (keepSliceOnly) return SUCCESS;
  return solveWriteBackAndClean(map);
}

BundleAdjuster::Status BundleAdjusterImpl::vioBundleAdjustment(
    Map &map, const std::vector<int32_t> &fixedKeyFrames, const Scorer &score) {
  // With no listed key frame and no prior nothing holds the window in place, so the global path
  // with its gauge handling takes over.
  if (fixedKeyFrames.empty() && !map.hasPrior()) return global(map, false);
  stage_ = "VIO BA";
  status_ = NOT_IMPROVED;
  vioKeyFrames_.clear();
  builder_.reset(map);
  addCamerasByCalibration(map);
  for (const int32_t id : fixedKeyFrames) {
    builder_.addFixedKeyFrame(id);
    vioKeyFrames_.insert(id);
  }
  int32_t oldestVariable = -1;
  for (const auto &entry : map.keyFramesReversed()) {
    const int32_t id = entry.first;
    if (!vioKeyFrames_.insert(id).second) continue;
    builder_.addKeyFrame(id);
    builder_.addKeyFrameMapPoints(id);
    // The walk is newest first, so the last value is the oldest; it is read only when the list is
    // empty.
    oldestVariable = id;
  }
  if (score) builder_.keepBestMapPoints(slam_.vioBaMaxMapPoints, score);
  builder_.pruneMapPoints(2);
  if (selectionTooSmall()) return NOT_IMPROVED;
  builder_.build(slice_);
  if (fixedKeyFrames.empty()) {
    slice_.anchorKeyFrame = oldestVariable;
    slice_.fixInertialAnchor = false;
  }
  // The listed key frames are pinned where the SLAM side put them, but their
  // velocities and biases are the window's own estimates, which the frames
  // after them keep refining: holding those too would freeze an unconverged
  // inertial state into the window until the next response.
  slice_.fixedPosesOnly = true;
  // This path has no write-back, so it does not re-place map points outside the slice from their
  // depths.
  setStatus(mapOptimizer_->optimize(map, &slice_));
  if (status_ != FAILED) removeOutliersAndUpdateDepths(map);
  return status_;
}

BundleAdjuster::Status BundleAdjusterImpl::loopClosureBundleAdjustment(Map &map,
                                                                       const int32_t *keyFrameId) {
  stage_ = "loop closure BA post";
  status_ = NOT_IMPROVED;
  builder_.reset(map);
  builder_.addCameras(true);
  for (const auto &entry : map.keyFramesReversed()) {
    const int32_t id = entry.first;
    // Comes before the check, so the fixed key frame adds its map points too, unlike in the local
    // window. With ids 9 to 1 and a given 4, 9 to 5 vary, 4 is fixed and the older ones stay out;
    // a null or absent id makes every key frame variable.
    builder_.addKeyFrameMapPoints(id);
    if (keyFrameId != nullptr && id == *keyFrameId) {
      builder_.addFixedKeyFrame(id);
      break;
    }
    builder_.addKeyFrame(id);
  }
  builder_.pruneMapPoints(slam_.baMinObservers);
  if (selectionTooSmall()) return NOT_IMPROVED;
  builder_.build(slice_);
  return solveWriteBackAndClean(map);
}

// Works in three passes: remove the observations judged outliers, measure the slice's map points
// from their observers again, then delete what is bad or too thinly observed. The last pass visits
// only touched map points, so one with few observers that nothing touched survives.
void BundleAdjusterImpl::removeOutliersAndUpdateDepths(Map &map) {
  touchedMapPoints_.clear();
  badMapPoints_.clear();

  // Collected first: a stereo observation is reported once per camera, and
  // removing it may remove its map point.
  outliers_.clear();
  mapOptimizer_->checkObservations(
      map, [this](int32_t keyFrameId, int32_t mapPointId, int32_t, bool outlier) {
        if (outlier) outliers_.emplace_back(keyFrameId, mapPointId);
      });
  for (const auto &[keyFrameId, mapPointId] : outliers_) {
    if (map.hasObservation(keyFrameId, mapPointId)) map.removeObservation(keyFrameId, mapPointId);
    touchedMapPoints_.insert(mapPointId);
  }

  for (const VariableId &item : slice_.items) {
    if (item.kind != VariableId::MAP_POINT || !map.hasMapPoint(item.id)) continue;
    const int32_t m = item.id;
    const Eigen::Vector3d world = map.mapPoint(m).position;
    for (const int32_t k : map.observingKeyFrameSet(m)) {
      MapPointObservation *observation = map.findObservation(k, m);
      if (observation == nullptr) continue;
      const Eigen::Vector3d inKeyFrame = map.keyFrame(k, true).pose.inverse().transformPoint(world);
      for (std::size_t i = 0; i < observation->keyPoints.size(); ++i) {
        const Eigen::Vector3d p =
            map.camera(observation->keyPoints[i].cameraId).pose.transformPoint(inKeyFrame);
        // One view behind its camera or too far away condemns the whole map point: with a limit of
        // 100, (60, 0, 90) gives 11700 against 10000. It is only marked, since removing it here
        // would change the observer set being walked.
        if (p.z() < 0.0 || p.squaredNorm() > maxPointDistanceSquared_) {
          badMapPoints_.insert(m);
          touchedMapPoints_.insert(m);
        } else if (i == 0 && !observation->flag) {
          // Depth is the straight distance to the first key point's camera, not z: (3, 0, 4) gives
          // 5.
          observation->depth = static_cast<float>(p.norm());
        }
      }
    }
  }

  const int64_t survivalMinimum = slam_.cullingMinObservers;
  for (const int32_t m : touchedMapPoints_) {
    if (!map.hasMapPoint(m)) continue;
    // With a minimum of 3, a touched map point left with 2 observers goes, and a bad one goes
    // whatever its count.
    if (static_cast<int64_t>(map.observerCount(m)) < survivalMinimum || badMapPoints_.contains(m)) {
      map.removeMapPoint(m);
    }
  }
}

}  // namespace

std::unique_ptr<BundleAdjuster> createBundleAdjuster(const odometry::Parameters &parameters) {
  return std::make_unique<BundleAdjusterImpl>(parameters);
}

}  // namespace slam
