/*
 * Runs a culling pass in a fixed order: compaction rounds until none makes progress, feature
 * removal, optional redundancy pruning, then the key-frame limit. Compaction works from anchor_
 * toward newer key frames and folds the run up to a target, into one recovered factor unless
 * factor handling is simplified; pruning moves lastChecked_ in the same direction. Both ids
 * persist between calls, so a pass continues where the previous one stopped, and they are moved
 * whenever their key frame is removed. A failed recovery or merge ends the pass at once, while
 * steps completed before it stay in the map.
 */
#include "aft/culling/slam_map_culling.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace aft {

SlamMapCulling::~SlamMapCulling() = default;

namespace {

// The same "no key frame" value that the remover and the redundancy test take for their id
// arguments.
constexpr int32_t NONE = -1;

// Outcome of one compaction step.
enum class Step { DONE, PROGRESS, FAILED };

class SlamMapCullingImpl : public SlamMapCulling {
 public:
  SlamMapCullingImpl(const odometry::Parameters &parameters,
                     const slam::VariableIdSet *sharedVariables,
                     std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover,
                     std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> recoverer)
      : parameters_(&parameters),
        sharedVariables_(sharedVariables),
        remover_(std::move(remover)),
        recoverer_(std::move(recoverer)) {}

  bool cull(slam::Map &map) override {
    const odometry::ParametersSlam &settings = parameters_->slam;
    // Ends because a round that reports progress leaves anchor_ at a target newer than the anchor
    // it started from.
    for (;;) {
      const Step step = compact(map);
      if (step == Step::FAILED) return false;
      if (step == Step::DONE) break;
    }

    // Only the newest key frame keeps its features.
    bool newest = true;
    for (const auto &entry : map.keyFramesReversed()) {
      if (newest) {
        newest = false;
        continue;
      }
      if (!map.removeKeyFrameFeatures(entry.first)) break;
    }

    if (settings.cullRedundantKeyframes) {
      for (;;) {
        const int result = pruneRedundant(map);
        if (result < 0) return false;
        if (result == 0) break;
      }
    }

    bool removedOldest = false;
    const std::size_t maxKeyFrames = settings.maxMapKeyframes;
    // A limit of 0 switches this stage off.
    while (maxKeyFrames != 0 && map.keyFrameCount() > maxKeyFrames) {
      int32_t newer = NONE;
      float motion = 0.0f;
      const int32_t candidate = lowMotionCandidate(map, newer, motion);
      // The anchor is kept even when it moved least, since the next compaction run starts from it.
      if (candidate != NONE && motion < settings.cullingScoreThreshold && candidate != anchor_) {
        // Looked up before the removal, because the search reads the key frame's own record and
        // links.
        const int32_t survivor = nearestSurvivor(map, candidate);
        if (!remover_->removeKeyFrame(map, candidate, newer, NONE)) return false;
        forget(candidate, survivor);
        break;
      }
      const int32_t oldest = map.keyFrames().begin()->first;
      // A shared oldest key frame stops the trimming, even if the count is still above the limit.
      if (isShared(oldest)) break;
      forget(oldest, nearestSurvivor(map, oldest));
      map.removeKeyFrame(oldest);
      removedOldest = true;
    }
    // Re-basing once after the loop is enough, since only the key frame that ends up oldest
    // matters.
    if (removedOldest) adoptFirstMapPose(map);
    return true;
  }

  void cullMapPoints(slam::Map &map, bool newestToo) override {
    if (map.keyFrameCount() == 0) return;
    if (newestToo) {
      // The limit of 2 selects points that no second key frame observes.
      collectWeakMapPoints(map, map.keyFramesReversed().begin()->first, 2);
      map.removeMapPoints(pointSet_);
    }
    const int64_t depth = static_cast<int64_t>(parameters_->slam.delayFrames) +
                          static_cast<int64_t>(parameters_->slam.slamCullingFrameMargin);
    // The count must exceed depth for the iterator to land on an entry: with a delay of 5 and a
    // margin of 10, at least 16 key frames are needed to reach the one 15 places below the newest.
    if (static_cast<int64_t>(map.keyFrameCount()) > depth) {
      auto it = map.keyFramesReversed().begin();
      std::advance(it, depth);
      collectWeakMapPoints(map, it->first, parameters_->slam.cullingMinObservers);
      map.removeMapPoints(pointSet_);
    }
  }

  void publishDebug(slam::DebugPublisher *publisher) override {
    recoverer_->publishDebug(publisher);
  }

 private:
  bool isShared(int32_t keyFrameId) const {
    // Without a shared-variable set no key frame counts as shared.
    return sharedVariables_ != nullptr &&
           sharedVariables_->contains(
               slam::VariableId(slam::VariableId::KEY_FRAME_POSE, keyFrameId));
  }

  // The key frame that takes over the role of a removed one: its previous
  // key frame, else the next newer one (NONE when it is the only one).
  static int32_t nearestSurvivor(const slam::Map &map, int32_t keyFrameId) {
    const slam::KeyFrame &keyFrame = map.keyFrame(keyFrameId);
    if (keyFrame.previous != nullptr) return keyFrame.previous->id;
    int32_t newer = NONE;
    // Walks down from the newest and remembers the last id passed: with key frames 9, 7 and 4,
    // asking for 4 returns 7.
    for (const auto &entry : map.keyFramesReversed()) {
      if (entry.first <= keyFrameId) break;
      newer = entry.first;
    }
    return newer;
  }

  // The anchor and the last checked key frame must name key frames of the
  // map: later steps look them up.
  void forget(int32_t removed, int32_t survivor) {
    if (anchor_ == removed) anchor_ = survivor;
    if (lastChecked_ == removed) lastChecked_ = survivor;
  }

  int64_t frameNumber(const slam::Map &map, int32_t keyFrameId) const {
    return map.keyFrame(keyFrameId).frameTag;
  }

  int32_t compactionTarget(const slam::Map &map) const {
    const int64_t spacing = parameters_->slam.slamCullingFrameMargin;
    const int64_t newest = map.keyFramesReversed().begin()->second.frameTag;
    // With the anchor at frame 100 and a margin of 10 a target needs frame 110 or later, or 109
    // until a first target has been found.
    const int64_t minFrame = frameNumber(map, anchor_) + spacing - (firstRound_ ? 1 : 0);
    const int64_t latest = newest - static_cast<int64_t>(parameters_->slam.delayFrames);
    int32_t target = NONE;
    for (const auto &entry : map.keyFramesReversed()) {
      if (entry.second.frameTag < minFrame) break;
      if (parameters_->slam.useAbsolutePosePrior) {
        // Does not stop at the first match, so the walk ends with the oldest key frame in range
        // that carries an absolute pose.
        if (map.findKeyFrameVariable(entry.first, slam::KeyFrameVariable::ABSOLUTE_POSE)) {
          target = entry.first;
        }
      } else if (entry.second.frameTag <= latest) {
        // Takes the newest key frame outside the delay: with the newest at frame 130 and a delay
        // of 5, frames 130 and 126 are passed over and 121 is chosen.
        return entry.first;
      }
    }
    return target;
  }

  Step compact(slam::Map &map) {
    const odometry::ParametersSlam &settings = parameters_->slam;
    if (map.keyFrameCount() == 0) return Step::DONE;
    // Covers the first call as well as an anchor that has left the map by other means; the lookups
    // by anchor_ below need it to exist.
    if (anchor_ == NONE || map.findKeyFrame(anchor_) == nullptr) {
      anchor_ = map.keyFrames().begin()->first;
    }
    const int32_t target = compactionTarget(map);
    if (target == NONE) return Step::DONE;
    firstRound_ = false;
    // With a margin of 0 the target can be the anchor itself, which leaves no run to fold.
    if (anchor_ >= target) return Step::DONE;

    const slam::KeyFrame &anchor = map.keyFrame(anchor_);
    // A redundant anchor is not worth keeping as an end point: stepping back to its predecessor
    // puts it inside the run, so it is folded with the rest. When pruning is enabled the
    // comparison reaches back no further than that predecessor, otherwise it covers all older key
    // frames.
    if (anchor.previous != nullptr &&
        !isKeyFrameDistinct(map, anchor_, settings.keyframeRedundancyDistance,
                            settings.keyframeRedundancyAngle,
                            settings.cullRedundantKeyframes ? anchor.previous->id : NONE)) {
      anchor_ = anchor.previous->id;
    }
    slam::KeyFrame &last = map.keyFrame(target);
    // Neighbours have nothing between them to fold, so their existing link stays and only the
    // anchor moves on.
    if (last.previous != nullptr && last.previous->id == anchor_) {
      anchor_ = target;
      return Step::PROGRESS;
    }

    // The run from the anchor to the target, newest first.
    chain_.clear();
    // Both ends are excluded: with key frames 4, 6, 7 and 9, anchor 4 and target 9, the chain
    // becomes 7, 6.
    for (const slam::KeyFrame *k = last.previous; k != nullptr && k->id > anchor_;
         k = k->previous) {
      chain_.push_back(k->id);
    }
    sliceBuilder_.reset(map)
        .addCameras(true)
        .addKeyFrame(anchor_)
        .addKeyFrameMapPoints(anchor_)
        .addKeyFrame(target)
        .addKeyFrameMapPoints(target);
    for (const int32_t id : chain_) sliceBuilder_.addKeyFrame(id).addKeyFrameMapPoints(id);
    sliceBuilder_.addNeighborKeyFrames(2).build(slice_);

    const bool withFactors = !settings.simplifiedFactorHandling;
    if (withFactors) {
      util::SE3d pose;
      // Runs while the whole run is still in the map, and before this round edits it, so a failure
      // can return without undoing anything.
      if (!recoverer_->recover(map, slice_, anchor_, target, factor_, &pose,
                               settings.recoveryOptimizeFirst)) {
        return Step::FAILED;
      }
      last.odometryPose = pose;
    }

    if (withFactors) {
      // Walks the links from the target down: for chain 7, 6 between 4 and 9 it removes 7-9, 6-7
      // and finally 4-6.
      int32_t later = target;
      for (const int32_t id : chain_) {
        map.removeKeyFrameLink(id, later);
        later = id;
      }
      map.removeKeyFrameLink(anchor_, later);
    }
    for (const int32_t id : chain_) {
      // Only lastChecked_ can match here, since the chain holds ids strictly above anchor_.
      forget(id, anchor_);
      map.removeKeyFrame(id);
    }
    // The new link bridges the gap between the two ends; with simplified factor handling the run
    // is dropped without a replacement.
    if (withFactors) {
      slam::KeyFrameLink &link = map.addKeyFrameLink(anchor_, target);
      link.kind = slam::KeyFrameLink::VIO;
      link.vioFactor = factor_;
    }
    anchor_ = target;
    return Step::PROGRESS;
  }

  // One round of the redundancy pruning: 1 removed a key frame, 0 done, -1
  // failed.
  int pruneRedundant(slam::Map &map) {
    const odometry::ParametersSlam &settings = parameters_->slam;
    // The key frame picked below is the newer neighbour of the one examined, hence the minus one:
    // with a window of 10, nine entries are skipped and the newest that can be examined is at
    // reverse index 10.
    const int64_t skip = static_cast<int64_t>(settings.localBaWindow) - 1;
    int64_t index = 0;
    const slam::KeyFrame *keyFrame = nullptr;
    for (const auto &entry : map.keyFramesReversed()) {
      if (index++ < skip) continue;
      const slam::KeyFrame *previous = entry.second.previous;
      if (previous == nullptr) return 0;
      // Finds the oldest key frame not yet examined: with lastChecked_ at 3 and key frames 3, 4,
      // 5, 6, the walk stops at 5 and examines 4.
      if (previous->previous == nullptr || previous->previous->id <= lastChecked_) {
        keyFrame = &entry.second;
        break;
      }
    }
    if (keyFrame == nullptr || keyFrame->previous == nullptr) return 0;
    const slam::KeyFrame &previous = *keyFrame->previous;
    // Nothing new has left the window yet, or the next one is shared; lastChecked_ stays put, so a
    // shared key frame is looked at again in a later pass.
    if (previous.id == lastChecked_ || isShared(previous.id)) return 0;
    lastChecked_ = previous.id;
    // A key frame that is kept ends the pruning for this pass, and the next pass goes on from the
    // one after it.
    if (previous.previous == nullptr ||
        isKeyFrameDistinct(map, previous.id, settings.keyframeRedundancyDistance,
                           settings.keyframeRedundancyAngle, NONE)) {
      return 0;
    }
    // The id is saved because previous refers to the record that is about to be removed.
    const int32_t removed = previous.id;
    const int32_t survivor = nearestSurvivor(map, removed);
    if (!remover_->removeKeyFrame(map, removed, keyFrame->id, NONE)) return -1;
    // Sets lastChecked_ back to the predecessor, so the next round examines the key frame after
    // the gap.
    forget(removed, survivor);
    return 1;
  }

  // Among the key frames at reverse index localBaWindow or more with both
  // neighbours, not shared: the one of least motion L / sqrt(i + 2) (the
  // newer on ties). Returns its id, its newer neighbour and its L.
  int32_t lowMotionCandidate(const slam::Map &map, int32_t &newer, float &motion) const {
    const int64_t protectedCount = parameters_->slam.localBaWindow;
    int32_t best = NONE;
    float bestScore = 0.0f;
    int64_t index = 0;
    const slam::KeyFrame *newerKeyFrame = nullptr;
    for (const auto &entry : map.keyFramesReversed()) {
      const slam::KeyFrame &k = entry.second;
      const int64_t i = index++;
      const slam::KeyFrame *after = newerKeyFrame;
      newerKeyFrame = &k;
      if (i < protectedCount || after == nullptr || k.previous == nullptr || isShared(k.id)) {
        continue;
      }
      const Eigen::Vector3f p = k.pose.translation.cast<float>();
      const float length = (p - k.previous->pose.translation.cast<float>()).norm() +
                           (after->pose.translation.cast<float>() - p).norm();
      // The divisor grows with age, so older key frames win at similar motion: length 1.0 at index
      // 7 scores 0.33, length 1.2 at index 14 scores 0.30 and is preferred. The caller gets the
      // undivided length; newer and motion stay untouched when there is no candidate.
      const float score = length / std::sqrt(static_cast<float>(i + 2));
      if (best == NONE || score < bestScore) {
        best = k.id;
        bestScore = score;
        newer = after->id;
        motion = length;
      }
    }
    return best;
  }

  void collectWeakMapPoints(const slam::Map &map, int32_t keyFrameId, int64_t minObservers) {
    // Ids are gathered first and removed by the caller afterwards, so the key frame's point list
    // is not altered while it is being walked. Points without descriptors are left out however few
    // observers they have.
    pointSet_.clear();
    for (const int32_t m : map.keyFrameMapPoints(keyFrameId)) {
      if (static_cast<int64_t>(map.observerCount(m)) < minObservers && map.hasDescriptors(m)) {
        pointSet_.insert(m);
      }
    }
  }

  const odometry::Parameters *parameters_;
  const slam::VariableIdSet *sharedVariables_;
  std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover_;
  std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> recoverer_;
  int32_t anchor_ = NONE;
  int32_t lastChecked_ = NONE;
  // Stays true across calls until a round finds its first target.
  bool firstRound_ = true;
  slam::MapSlice slice_;
  slam::MapSlice::Builder sliceBuilder_;
  slam::IdSet pointSet_;
  std::vector<int32_t> chain_;
  slam::VioFactorPayload factor_;
};

}  // namespace

std::unique_ptr<SlamMapCulling> createSlamMapCulling(const odometry::Parameters &parameters,
                                                     const slam::VariableIdSet *sharedVariables) {
  // Passing false leaves both marginalisers out, so removals here merge factors or, with
  // simplified handling, just drop the key frame.
  return createSlamMapCulling(parameters, sharedVariables, createKeyFrameRemover(false, parameters),
                              createVioFactorRecoverer(parameters));
}

// Neither helper may be null, as both are called without a check.
std::unique_ptr<SlamMapCulling> createSlamMapCulling(
    const odometry::Parameters &parameters, const slam::VariableIdSet *sharedVariables,
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover,
    std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> recoverer) {
  return std::make_unique<SlamMapCullingImpl>(parameters, sharedVariables, std::move(remover),
                                              std::move(recoverer));
}

}  // namespace aft
