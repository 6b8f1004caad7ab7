#include "aft/culling/vio_map_culling.hpp"

#include <algorithm>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace aft {

VioMapCulling::~VioMapCulling() = default;

namespace {

class VioMapCullingImpl : public VioMapCulling {
 public:
  VioMapCullingImpl(const odometry::Parameters &parameters,
                    const slam::VariableIdSet *sharedVariables,
                    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover)
      : parameters_(&parameters), sharedVariables_(sharedVariables), remover_(std::move(remover)) {
    // The choice below needs a second-newest key frame whenever it runs.
    const int32_t window = parameters.odometry.cameraTrailLength;
    if (window < 1) {
      throw util::makeValueError(
          util::formatMessage("Invalid value for cameraTrailLength: %d", window));
    }
  }

  bool cull(slam::Map &map) override {
    int32_t n = static_cast<int32_t>(map.keyFrameCount());
    if (parameters_->slam.vioCullingCustomCount && sharedVariables_ != nullptr) {
      n = repairChain(map);
    }
    if (n <= parameters_->odometry.cameraTrailLength) return true;
    return removeOne(map, n);
  }

  void syncFirstEstimates(slam::Map &map) override { remover_->syncFirstEstimates(map); }

 private:
  bool isShared(int32_t keyFrameId) const {
    return sharedVariables_ != nullptr &&
           sharedVariables_->contains(
               slam::VariableId(slam::VariableId::KEY_FRAME_POSE, keyFrameId));
  }

  // Where the SLAM side inserted its key frames the chain breaks; the VIO key
  // frame before each break goes unless it is shared. Returns the key-frame
  // count minus the breaks.
  int32_t repairChain(slam::Map &map) {
    const int32_t before = static_cast<int32_t>(map.keyFrameCount());
    int32_t breaks = 0;
    idBuffer_.clear();
    const slam::KeyFrame *visited = nullptr;
    for (const auto &entry : map.keyFrames()) {
      if (entry.second.previous != visited) {
        ++breaks;
        if (visited != nullptr && !isShared(visited->id)) idBuffer_.push_back(visited->id);
      }
      visited = &entry.second;
    }
    for (const int32_t id : idBuffer_) removeFromChain(map, id);
    return before - breaks;
  }

  // Plain removal of a key frame that a key frame other than its id-order
  // successor may follow (the chain runs around inserted key frames). The
  // map re-links only the id-order successor; every follower is pointed at
  // the removed key frame's predecessor and loses its link to it.
  void removeFromChain(slam::Map &map, int32_t id) {
    slam::KeyFrame &removed = map.keyFrame(id);
    slam::KeyFrame *const previous = removed.previous;
    followers_.clear();
    for (auto &entry : map.keyFrames()) {
      if (entry.second.previous == &removed) followers_.push_back(&entry.second);
    }
    slam::KeyFrame *pending = map.pendingKeyFrame();
    if (pending != nullptr && pending->previous == &removed) followers_.push_back(pending);
    map.removeKeyFrame(id);
    for (slam::KeyFrame *follower : followers_) {
      follower->previous = previous;
      map.removeKeyFrameLink(id, follower->id);
    }
  }

  bool removeOne(slam::Map &map, int32_t n) {
    const odometry::ParametersSlam &settings = parameters_->slam;
    const int32_t window = parameters_->odometry.cameraTrailLength;
    // Key-frame ids by reverse index (0 = newest).
    idBuffer_.clear();
    for (const auto &entry : map.keyFramesReversed()) idBuffer_.push_back(entry.first);
    const int32_t count = static_cast<int32_t>(idBuffer_.size());
    // Indices 1 .. n - 1: never the newest key frame.
    const auto clampIndex = [n](int32_t i) { return std::max(1, std::min(i, n - 1)); };

    if (count >= 2 && !isShared(idBuffer_[1]) &&
        !isKeyFrameDistinct(map, idBuffer_[1], settings.vioKeyframeRedundancyDistance,
                            settings.keyframeRedundancyAngle, -1)) {
      return removeAt(map, 1);
    }

    const int32_t levels = settings.vioCullingThinningLevels;
    const int32_t offset = settings.vioCullingThinningOffset;
    const int32_t period = settings.vioCullingThinningIdPeriod;
    if (offset > 0 && period > 1) {
      // A start below index 1 (W - D - L - 1 < 0) scans from index 1 rather
      // than removing nothing: a call that removes nothing while the window
      // is over W would let the window grow without bound.
      for (int32_t i = clampIndex(window - offset - levels - 1); i < std::min(n, count); ++i) {
        const int32_t id = idBuffer_[i];
        if (id % period == 0 || isShared(id)) continue;
        return removeAt(map, i);
      }
    }

    // Every 2^L-th removal takes the oldest key frame, the others one to L
    // places above it by the lowest set bit of the count.
    const int32_t k = ++removalCount_;
    int32_t target = n - 1;
    for (int32_t bit = 0; bit < std::min(levels, 30); ++bit) {
      if ((k >> bit) & 1) {
        target = (n - 1) - (levels - bit);
        break;
      }
    }
    target = clampIndex(target);
    if (target < count && isShared(idBuffer_[target])) {
      target = n - 1;
      for (int32_t i = std::min(window, count - 1); i >= 1; --i) {
        if (!isShared(idBuffer_[i])) {
          target = i;
          break;
        }
      }
    }
    return removeAt(map, target);
  }

  bool removeAt(slam::Map &map, int32_t index) {
    if (index >= static_cast<int32_t>(idBuffer_.size())) return true;
    const int32_t target = idBuffer_[index];
    const int32_t next = index == 0 ? -1 : idBuffer_[index - 1];
    int32_t anchor = -1;
    if (sharedVariables_ != nullptr) {
      for (const int32_t id : idBuffer_) {
        if (isShared(id)) {
          anchor = id;
          break;
        }
      }
    } else {
      const int32_t interval = static_cast<int32_t>(parameters_->slam.keyframeCandidateInterval);
      if (interval >= 1 && interval <= static_cast<int32_t>(idBuffer_.size())) {
        anchor = idBuffer_[interval - 1];
      }
    }
    return remover_->removeKeyFrame(map, target, next, anchor);
  }

  const odometry::Parameters *parameters_;
  const slam::VariableIdSet *sharedVariables_;
  std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover_;
  int32_t removalCount_ = 0;
  std::vector<int32_t> idBuffer_;
  std::vector<slam::KeyFrame *> followers_;
};

}  // namespace

std::unique_ptr<VioMapCulling> createVioMapCulling(const odometry::Parameters &parameters,
                                                   const slam::VariableIdSet *sharedVariables) {
  const bool enable = sharedVariables == nullptr || parameters.slam.fullMarginalization;
  return createVioMapCulling(parameters, sharedVariables,
                             createKeyFrameRemover(enable, parameters));
}

std::unique_ptr<VioMapCulling> createVioMapCulling(
    const odometry::Parameters &parameters, const slam::VariableIdSet *sharedVariables,
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover) {
  return std::make_unique<VioMapCullingImpl>(parameters, sharedVariables, std::move(remover));
}

}  // namespace aft
