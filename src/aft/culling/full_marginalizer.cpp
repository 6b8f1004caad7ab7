/*
 * Marginalises key frames out of a VIO map by way of a second map that holds frozen copies of
 * their surroundings. Each run copies that first-estimate map to a candidate, adds the key frame's
 * neighbourhood, computes the prior there and prunes the candidate. Only then are the two maps
 * swapped and the VIO map's links, prior and key frame updated. The maps and work lists are
 * members reused between runs, so a failed run leaves leftovers only in state that the next run
 * overwrites.
 */
#include "aft/culling/full_marginalizer.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "aft/culling/map_copy.hpp"
#include "aft/culling/marginalization_warning.hpp"
#include "aft/solver/marginal_prior.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/map_slice.hpp"

namespace aft {
namespace mapCullingHelpers {

FullMarginalizer::~FullMarginalizer() = default;

namespace {

// A frozen copy of vio's key frame: no predecessor until a link joins it,
// and its inertial state when it has one.
void copyKeyFrame(const slam::Map &vio, int32_t id, slam::Map &target) {
  slam::KeyFrame &copy = target.addKeyFrame(id);
  copy = vio.keyFrame(id);
  // The assignment also copied the predecessor pointer, which refers to a key frame inside vio and
  // would tie the frozen copy to the live map.
  copy.previous = nullptr;
  if (vio.hasKeyFrameImuState(id)) target.addKeyFrameImuState(id) = vio.keyFrameImuState(id);
}

void copyCameras(const slam::Map &source, slam::Map &target) {
  for (const auto &entry : source.cameras()) entry.second.copyTo(target.addCamera(entry.first));
}

class FullMarginalizerImpl : public FullMarginalizer {
 public:
  FullMarginalizerImpl(const odometry::Parameters &parameters,
                       const MapOptimizerFactory &optimizerFactory)
      : slamParameters_(&parameters.slam),
        optimizer_(optimizerFactory(parameters)),
        fejMap_(slam::createMap()),
        mapSearch_(slam::createMapSearch()),
        candidate_(slam::createMap()),
        scratchMap_(slam::createMap()) {}

  bool marginalize(slam::Map &vio, int32_t keyFrameId, int32_t nextId,
                   int32_t anchorId) override {
    // The first-estimate map changes on a copy until the prior is usable.
    copyWholeMap(*fejMap_, *candidate_);
    movedLinks_.clear();
    moveAdjacentToFejMap(vio, keyFrameId, nextId, anchorId);
    // Nothing needs undoing on failure: vio has only been read, and the spoiled candidate is
    // overwritten at the start of the next call.
    if (!marginalizeInFejMap(vio, keyFrameId)) return false;

    std::swap(fejMap_, candidate_);
    // The moved links are now accounted for in the prior. Left in vio, the same measurements would
    // count twice.
    for (const slam::LinkKey &link : movedLinks_) vio.removeKeyFrameLink(link.first, link.second);
    if (vio.hasPrior()) vio.clearPrior();
    // The prior and its variable list are taken from the swapped-in map, so both maps name the
    // same key frames in the same order.
    vio.setPrior(fejMap_->prior(), fejMap_->priorVariables());
    vio.removeKeyFrame(keyFrameId);
    return true;
  }

  void syncFirstEstimates(slam::Map &vio) override {
    fejMap_->clear();
    if (!vio.hasPrior()) return;
    copyCameras(vio, *fejMap_);
    bool any = false;
    int32_t newest = 0;
    for (const slam::VariableId &variable : vio.priorVariables()) {
      // Variables of other kinds, and key frames vio no longer holds, get no frozen copy, though
      // the prior set below still lists them.
      if (variable.kind != slam::VariableId::KEY_FRAME_POSE ||
          vio.findKeyFrame(variable.id) == nullptr) {
        continue;
      }
      copyKeyFrame(vio, variable.id, *fejMap_);
      newest = any ? std::max(newest, variable.id) : variable.id;
      any = true;
    }
    fejMap_->setPrior(vio.prior(), vio.priorVariables());
    // With no key frame copied there is no newest one to cut at, so vio keeps its links and key
    // frames.
    if (!any) return;

    removed_.clear();
    // Key frames are visited in ascending id order. If the prior names 4 and 7 and vio holds 3 to
    // 9, links ending at 7 or earlier go, 3, 5 and 6 are removed, and 8 and 9 stay with the link
    // from 7 to 8.
    for (const auto &entry : vio.keyFrames()) {
      const int32_t id = entry.first;
      if (id > newest) break;
      const slam::KeyFrame *previous = entry.second.previous;
      if (previous != nullptr && vio.hasKeyFrameLink(previous->id, id)) {
        vio.removeKeyFrameLink(previous->id, id);
      }
      // Only noted here, because removing a key frame now would disturb the map being iterated.
      if (fejMap_->findKeyFrame(id) == nullptr) removed_.push_back(id);
    }
    for (const int32_t id : removed_) vio.removeKeyFrame(id);
  }

  const slam::Map &firstEstimateMap() const override { return *fejMap_; }

 private:
  // Brings kf's neighbourhood into the candidate map. The links that move
  // are only noted; vio is not touched here.
  void moveAdjacentToFejMap(const slam::Map &vio, int32_t keyFrameId, int32_t nextId,
                            int32_t anchorId) {
    slam::Map &fej = *candidate_;
    // A candidate that already has key frames got its cameras in an earlier run or sync.
    if (fej.keyFrameCount() == 0) copyCameras(vio, fej);

    adjacent_.clear();
    adjacent_.insert(keyFrameId);
    const slam::KeyFrame &keyFrame = vio.keyFrame(keyFrameId);
    if (keyFrame.previous != nullptr && vio.hasKeyFrameLink(keyFrame.previous->id, keyFrameId)) {
      adjacent_.insert(keyFrame.previous->id);
    }
    // With an anchor of 10, a linked successor 9 joins and 11 does not. A successor of -1 is ruled
    // out before the link lookup.
    if (nextId != -1 && anchorId >= nextId && vio.hasKeyFrameLink(keyFrameId, nextId)) {
      adjacent_.insert(nextId);
    }
    mapSearch_->forEachCovisibleKeyFrame(
        vio, keyFrameId,
        [&](int32_t id) {
          if (id <= anchorId) adjacent_.insert(id);
        },
        1);
    // Key frames already frozen are taken off the list, since copying them again would replace
    // their first estimates with vio's current values. What remains are the newcomers.
    for (auto it = adjacent_.begin(); it != adjacent_.end();) {
      if (fej.findKeyFrame(*it) != nullptr) {
        // The iterator is advanced before the erase invalidates its old position.
        adjacent_.erase(it++);
      } else {
        ++it;
      }
    }

    // Ascending order matters: a predecessor is older, so it has been copied by the time its link
    // is looked at.
    for (const auto &entry : vio.keyFrames()) {
      const int32_t id = entry.first;
      const bool isAdjacent = adjacent_.contains(id);
      if (isAdjacent) copyKeyFrame(vio, id, fej);
      const slam::KeyFrame *previous = entry.second.previous;
      if (previous == nullptr) continue;
      const int32_t previousId = previous->id;
      // A link moves when at least one end is a newcomer and both ends are in the candidate. With
      // 4 frozen, 5 new and 6 outside, the link from 4 to 5 moves and the one from 5 to 6 does
      // not.
      if ((isAdjacent || adjacent_.contains(previousId)) &&
          vio.hasKeyFrameLink(previousId, id) && fej.findKeyFrame(previousId) != nullptr &&
          fej.findKeyFrame(id) != nullptr) {
        fej.setPreviousKeyFrame(id, previousId);
        fej.addKeyFrameLink(previousId, id) = vio.keyFrameLink(previousId, id);
        movedLinks_.emplace_back(previousId, id);
      }
    }

    for (const int32_t m : vio.keyFrameMapPoints(keyFrameId)) {
      if (fej.hasMapPoint(m)) continue;
      fej.addMapPoint(m) = vio.mapPoint(m);
      if (vio.hasDescriptors(m)) vio.copyDescriptorsTo(m, fej);
      for (const int32_t observer : vio.observingKeyFrameSet(m)) {
        // Observers outside the candidate are skipped, because an observation needs its key frame
        // in the same map.
        if (fej.findKeyFrame(observer) != nullptr) {
          fej.addObservation(observer, m) = vio.observation(observer, m);
        }
      }
    }
  }

  // Marginalises kf out of the candidate map and leaves the candidate with
  // the new prior. vio still holds kf with its observations.
  bool marginalizeInFejMap(const slam::Map &vio, int32_t keyFrameId) {
    slam::Map &fej = *candidate_;
    sliceBuilder_.reset(fej).addCameras(true);
    keptVariables_.clear();
    for (const auto &entry : fej.keyFrames()) {
      // Every key frame except the one being removed keeps its pose in the prior. This list goes
      // to the optimiser and later to setPrior, so the prior and its variables stay in step.
      if (entry.first == keyFrameId) continue;
      keptVariables_.emplace_back(slam::VariableId::KEY_FRAME_POSE, entry.first);
      sliceBuilder_.addKeyFrame(entry.first);
    }
    sliceBuilder_.addKeyFrame(keyFrameId);
    slam::MapSlice::Builder::MapPointFilter filter;
    // Map points seen by a single key frame are let into the slice as well.
    filter.minObservers = 1;
    sliceBuilder_.addMapPoints(filter);
    sliceBuilder_.build(slice_);

    if (!optimizer_->marginalize(fej, &slice_, keptVariables_,
                                 slamParameters_->marginalizationEpsilon, prior_)) {
      warnMarginalizationFailure();
      return false;
    }
    // Pruning must come before setPrior, as it drops the prior, and it swaps the candidate with
    // the scratch map. The local reference then names the old map, which is why the lines below go
    // through the member.
    prune(vio, keyFrameId);
    if (!computeMarginalPrior(prior_)) return false;
    candidate_->setPrior(prior_, keptVariables_);
    // The key frame goes last, because pruning copied it along with the others.
    candidate_->removeKeyFrame(keyFrameId);
    return true;
  }

  // Keeps the candidate's key frames, cameras and the map points still in
  // use (observed in vio by another key frame than kf, or in the candidate);
  // drops its links, observations and prior.
  void prune(const slam::Map &vio, int32_t keyFrameId) {
    const slam::Map &fej = *candidate_;
    slam::Map &scratch = *scratchMap_;
    scratch.clear();
    for (const auto &entry : fej.keyFrames()) {
      slam::KeyFrame &copy = scratch.addKeyFrame(entry.first);
      copy = entry.second;
      copy.previous = nullptr;
      if (fej.hasKeyFrameImuState(entry.first)) {
        scratch.addKeyFrameImuState(entry.first) = fej.keyFrameImuState(entry.first);
      }
    }
    for (const auto &entry : fej.mapPoints()) {
      const int32_t m = entry.first;
      std::size_t vioObservers = 0;
      if (vio.hasMapPoint(m)) {
        // The key frame itself is not counted, as it is about to leave vio: three observers
        // including it count as two, and a map point only it sees counts as zero.
        vioObservers = vio.observerCount(m) - (vio.hasObservation(keyFrameId, m) ? 1 : 0);
      }
      // Observations are not carried over, so a map point kept for its observations in this run
      // stays in the next only if another key frame in vio still sees it.
      if (vioObservers > 0 || fej.observerCount(m) > 0) scratch.addMapPoint(m) = entry.second;
    }
    copyCameras(fej, scratch);
    // The old candidate becomes the scratch map and is cleared by the next pruning.
    std::swap(candidate_, scratchMap_);
  }

  const odometry::ParametersSlam *slamParameters_;
  std::unique_ptr<slam::MapOptimizer> optimizer_;
  // Replaced only by the swap after a successful run, or rebuilt by a sync.
  std::unique_ptr<slam::Map> fejMap_;
  std::vector<slam::VariableId> keptVariables_;
  slam::IdSet adjacent_;
  slam::MapSlice slice_;
  std::unique_ptr<slam::MapSearch> mapSearch_;
  slam::MapSlice::Builder sliceBuilder_;
  slam::MapPrior prior_;
  // The first-estimate map being changed, and the pruning's target.
  std::unique_ptr<slam::Map> candidate_;
  // Kept between runs so that pruning can fill an existing map and swap it in.
  std::unique_ptr<slam::Map> scratchMap_;
  // vio's links that join the first-estimate map on success.
  std::vector<slam::LinkKey> movedLinks_;
  std::vector<int32_t> removed_;
};

}  // namespace
}  // namespace mapCullingHelpers

std::unique_ptr<mapCullingHelpers::FullMarginalizer> createFullMarginalizer(
    const odometry::Parameters &parameters,
    const mapCullingHelpers::MapOptimizerFactory &optimizerFactory) {
  // The optimiser factory is called once, during construction, and is not stored.
  return std::make_unique<mapCullingHelpers::FullMarginalizerImpl>(parameters, optimizerFactory);
}

}  // namespace aft
