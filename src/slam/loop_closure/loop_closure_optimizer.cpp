/*
 * Optimises part or all of the map on a working copy and copies the result back only if it passes
 * the checks. Both entry points fill slice_, extract it into working_ and end in optimizeAndCheck,
 * which tests tilt, key-frame links and, if enabled, landmarks. closeLoop first walks back from
 * the new key frame with findLoopPath to choose the key frames that may move, and merges matched
 * map points after success. slice_ must describe the current working_, since the tilt check reads
 * from it which poses are fixed.
 */
#include "slam/loop_closure/loop_closure_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// The key-frame variable that marks a VIO pose prior; it must not pull the
// chain back towards the drifted odometry.
constexpr int32_t LOOP_VIO_PRIOR_VARIABLE = 3;
constexpr double LOOP_DEGREES_PER_RADIAN = 57.29577951308232;

class LoopClosureOptimizerImpl : public LoopClosureOptimizer {
 public:
  LoopClosureOptimizerImpl(Deduplicator &deduplicator, const odometry::Parameters &parameters,
                           DebugPublisher *debugPublisher)
      : parameters_(parameters.slam),
        optimizer_(createMapOptimizer(parameters, 1)),
        deduplicator_(deduplicator),
        debugPublisher_(debugPublisher),
        working_(createMap()) {}

  bool optimizeWithLandmarks(Map &map, const KeyFrame &,
                             DebugPublisher::CurrentLoopClosureStats &stats) override {
    builder_.reset(map).addCameras(true).addAllKeyFrames(true);
    builder_.build(slice_);
    slice_.extract(map, *working_);
    return optimizeAndCheck(map, true, stats);
  }

  bool closeLoop(Map &map, KeyFrame &keyFrame, KeyFrame &matchedKeyFrame,
                 const util::SE3d *icpPose, const std::vector<cv::DMatch> &matches, bool apply,
                 int maxIdGap, DebugPublisher::CurrentLoopClosureStats &stats) override {
    const char *prefix = icpPose != nullptr ? "ICP:    " : "Sparse: ";
    if (debugPublisher_ != nullptr) stats.optimizationRequested = true;

    findLoopPath(map, keyFrame, matchedKeyFrame, maxIdGap, path_, prefix);
    const std::size_t pathLength = path_.size();
    if (debugPublisher_ != nullptr) stats.pathLength = static_cast<int64_t>(pathLength);
    // A single entry means that the very first odometry link is missing, so there is no chain to
    // bend.
    if (pathLength < 2) return false;

    // The far end of the chain is held fixed and leaves path_. For a path 9, 8, 7, key frame 7
    // becomes the anchor and 9 and 8 remain; the length tested below still counts all three.
    KeyFrame *end = path_.back();
    path_.pop_back();
    if (apply && pathLength < parameters_.loopClosureMinChainLength) return false;

    buildLoopClosureProblem(map, keyFrame, matchedKeyFrame, *end, icpPose, matches);
    if (!optimizeAndCheck(map, apply, stats)) return false;

    if (icpPose != nullptr && apply) keyFrame.pose = *icpPose;
    if (!matches.empty()) {
      merges_.clear();
      // The match indices carry map point ids here, not positions in a descriptor list.
      for (const cv::DMatch &match : matches) merges_.push_back({match.queryIdx, match.trainIdx});
      deduplicator_.mergeDuplicates(map, merges_);
    }
    return true;
  }

 private:
  void buildLoopClosureProblem(Map &map, KeyFrame &keyFrame, KeyFrame &matchedKeyFrame,
                               KeyFrame &end, const util::SE3d *icpPose,
                               const std::vector<cv::DMatch> &matches) {
    builder_.reset(map).addCameras(true);
    if (icpPose != nullptr) builder_.addFixedKeyFrame(keyFrame.id);
    builder_.addFixedKeyFrame(matchedKeyFrame.id);
    // The walk can stop at a missing link or a large id gap before it reaches the match, and then
    // the two ends are different key frames.
    if (end.id != matchedKeyFrame.id) builder_.addFixedKeyFrame(end.id);
    for (const KeyFrame *k : path_) builder_.addKeyFrameOnce(k->id);
    for (const KeyFrame *k : path_) {
      // Partners of earlier loop closures join as fixed key frames, so that those closures have
      // both ends in the problem without moving anything outside the path.
      for (const auto &entry : map.loopClosures(k->id)) {
        const int32_t to = entry.second.toKeyFrame;
        if (!builder_.hasKeyFrame(to)) builder_.addFixedKeyFrame(to);
      }
    }
    builder_.build(slice_);
    slice_.extract(map, *working_);

    if (icpPose != nullptr) {
      working_->keyFrame(keyFrame.id).pose = *icpPose;
      return;
    }
    for (const cv::DMatch &match : matches) {
      const int32_t older = match.trainIdx;
      // An older point outside the slice is copied in at its map position and listed as fixed, so
      // the optimiser cannot move it.
      if (!working_->hasMapPoint(older)) {
        working_->addMapPoint(older).position = map.mapPoint(older).position;
        if (map.hasDescriptors(older)) map.copyDescriptorsTo(older, *working_);
        const VariableId id(VariableId::MAP_POINT, older);
        slice_.items.push_back(id);
        slice_.fixed.insert(id);
      }
      for (const KeyFrame *k : path_) {
        if (slice_.fixed.contains(VariableId(VariableId::KEY_FRAME_POSE, k->id))) continue;
        const MapPointObservation *observation = map.findObservation(k->id, older);
        if (observation == nullptr) continue;
        working_->addObservation(k->id, older) = *observation;
      }
    }
  }

  bool optimizeAndCheck(Map &map, bool writeBack, DebugPublisher::CurrentLoopClosureStats &stats) {
    for (auto &entry : working_->keyFrames()) {
      // Removed from the working copy only; the map's own key frames keep the variable.
      working_->removeKeyFrameVariable(entry.first, LOOP_VIO_PRIOR_VARIABLE);
    }
    if (optimizer_->optimize(*working_, &slice_) == MapOptimizer::FAILED) {
      if (debugPublisher_ != nullptr) stats.optimizationFailed = true;
      return false;
    }
    if (!tiltCheck(map, stats)) return false;

    int invalidLinks = 0;
    optimizer_->checkKeyFrameLinks(*working_, [&](int32_t, int32_t, bool valid) {
      if (!valid) ++invalidLinks;
    });
    // One invalid link is enough to reject the whole result, and the map's poses stay as they
    // were.
    if (invalidLinks > 0) {
      if (debugPublisher_ != nullptr) stats.consistencyCheckFailed = true;
      return false;
    }

    if (parameters_.useLandmarks) {
      uint64_t inliers = 0;
      optimizer_->checkLandmarkObservations(*working_, [&](int32_t, int32_t, int32_t, bool outlier) {
        if (!outlier) ++inliers;
      });
      if (inliers < parameters_.markerLocalizationMinObservations) return false;
    }

    // Success is reported here without copying the optimised poses into the map.
    if (parameters_.globalBaAfterLoopClosure) return true;
    if (writeBack) {
      writeBackArgs_.source = working_.get();
      writeBackArgs_.target = &map;
      writeBackArgs_.rigid = true;
      slice_.writeBack(writeBackArgs_);
    }
    return true;
  }

  // The largest change of a free key frame's tilt (its down axis in key-frame
  // coordinates) between the optimised pose and the odometry pose. The dot
  // product is clamped so that rounding cannot make the angle undefined; an
  // angle that is still not finite (NaN poses) fails the check.
  bool tiltCheck(const Map &map, DebugPublisher::CurrentLoopClosureStats &stats) const {
    const Eigen::Vector3f down(0.0f, 0.0f, -1.0f);
    // Holds the smallest dot product, which belongs to the largest angle. It starts at 1, so a
    // problem without free key frames has a tilt change of 0 degrees.
    float m = 1.0f;
    for (const auto &entry : working_->keyFrames()) {
      if (slice_.fixed.contains(VariableId(VariableId::KEY_FRAME_POSE, entry.first))) continue;
      const Eigen::Quaternionf optimized = entry.second.pose.rotation.cast<float>();
      const Eigen::Quaternionf odometry =
          map.keyFrame(entry.first, true).odometryPose.rotation.cast<float>();
      // The inverse rotation brings the world's down axis into the key frame. A pure heading
      // change leaves it the same, so only roll and pitch count.
      const Eigen::Vector3f a = optimized.conjugate() * down;
      const Eigen::Vector3f b = odometry.conjugate() * down;
      const float dot = a.dot(b);
      // std::min(m, dot) would return m for a NaN dot and hide it, so NaN is passed on explicitly.
      m = std::isnan(dot) ? dot : std::min(m, dot);
      if (std::isnan(m)) break;
    }
    // A smallest dot product of 0.5 gives acos(0.5) = 60 degrees. The limit in the last line is
    // therefore in degrees, and an angle equal to it passes.
    const double angle =
        std::acos(static_cast<double>(std::clamp(m, -1.0f, 1.0f))) * LOOP_DEGREES_PER_RADIAN;
    stats.maxTiltChange = std::isnan(m) ? static_cast<double>(m) : angle;
    if (!std::isfinite(stats.maxTiltChange)) return false;
    return !(angle > static_cast<double>(parameters_.loopClosureMaxError));
  }

  const odometry::ParametersSlam &parameters_;
  std::unique_ptr<MapOptimizer> optimizer_;
  Deduplicator &deduplicator_;
  DebugPublisher *debugPublisher_;
  std::vector<KeyFrame *> path_;
  MapSlice slice_;
  MapSlice::Builder builder_;
  std::unique_ptr<Map> working_;
  MapSlice::WriteBackArgs writeBackArgs_;
  std::vector<MapPointMatch> merges_;
};

}  // namespace

LoopClosureOptimizer::~LoopClosureOptimizer() = default;

void findLoopPath(const Map &map, KeyFrame &keyFrame, const KeyFrame &matchedKeyFrame,
                  int maxIdGap, std::vector<KeyFrame *> &path, const char *prefix) {
  path.clear();
  KeyFrame *current = &keyFrame;
  for (;;) {
    path.push_back(current);
    KeyFrame *previous = current->previous;
    // The chain of previous key frames ran out before reaching the match or another stop.
    if (previous == nullptr) util::throwError("%sdetached loop closure", prefix);
    // Ends the path at the current key frame, without the previous one, because no odometry link
    // joins them.
    if (!map.hasKeyFrameLink(previous->id, current->id)) return;
    // The gap is measured between neighbours: with maxIdGap 5, going from 20 to 14 stops since 14
    // + 5 < 20, while 15 would go on. Zero turns this off, and the 64-bit sum cannot overflow.
    if (previous->id == matchedKeyFrame.id ||
        (maxIdGap > 0 && static_cast<int64_t>(previous->id) + maxIdGap < current->id)) {
      path.push_back(previous);
      return;
    }
    current = previous;
  }
}

std::unique_ptr<LoopClosureOptimizer> createLoopClosureOptimizer(
    Deduplicator &deduplicator, const odometry::Parameters &parameters,
    DebugPublisher *debugPublisher) {
  return std::make_unique<LoopClosureOptimizerImpl>(deduplicator, parameters, debugPublisher);
}

}  // namespace slam
