/*
 * Picks one of several ways to take a key frame out of the map and hands the chosen helper's
 * verdict back to the caller. Which ways exist is fixed at construction: the parameter-driven
 * factory passes null for helpers the settings turn off, and a null helper lets the choice fall
 * through to the next way or to plain removal. The redundancy test and the re-basing of the oldest
 * key frame are free functions that keep no state of their own.
 */
#include "aft/culling/key_frame_remover.hpp"

#include <cmath>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace aft {
namespace mapCullingHelpers {

KeyFrameRemover::~KeyFrameRemover() = default;

namespace {

class KeyFrameRemoverImpl : public KeyFrameRemover {
 public:
  KeyFrameRemoverImpl(std::unique_ptr<FactorMerger> merger,
                      std::unique_ptr<SimpleMarginalizer> simpleMarginalizer,
                      std::unique_ptr<FullMarginalizer> fullMarginalizer)
      : merger_(std::move(merger)),
        simpleMarginalizer_(std::move(simpleMarginalizer)),
        fullMarginalizer_(std::move(fullMarginalizer)) {}

  bool removeKeyFrame(slam::Map &map, int32_t keyFrameId, int32_t nextId,
                      int32_t anchorId) override {
    // Without a newer neighbour there is nothing to merge or marginalise onto, so the helpers are
    // bypassed even when present.
    if (nextId == -1) {
      map.removeKeyFrame(keyFrameId);
      return true;
    }
    // With anchor 12, key frame 9 goes this way while key frame 13 falls through to the cases
    // below.
    if (fullMarginalizer_ && anchorId != -1 && anchorId >= keyFrameId) {
      return fullMarginalizer_->marginalize(map, keyFrameId, nextId, anchorId);
    }
    if (map.keyFrame(keyFrameId).previous == nullptr) {
      if (simpleMarginalizer_) return simpleMarginalizer_->marginalize(map, keyFrameId, nextId);
      map.removeKeyFrame(keyFrameId);
      // Must follow the removal: only then is the successor the first key frame, the one this call
      // re-bases.
      adoptFirstMapPose(map);
      return true;
    }
    if (merger_) return merger_->merge(map, keyFrameId, nextId);
    map.removeKeyFrame(keyFrameId);
    return true;
  }

  void syncFirstEstimates(slam::Map &map) override {
    if (fullMarginalizer_) fullMarginalizer_->syncFirstEstimates(map);
  }

 private:
  std::unique_ptr<FactorMerger> merger_;
  std::unique_ptr<SimpleMarginalizer> simpleMarginalizer_;
  std::unique_ptr<FullMarginalizer> fullMarginalizer_;
};

}  // namespace
}  // namespace mapCullingHelpers

std::unique_ptr<mapCullingHelpers::KeyFrameRemover> createKeyFrameRemover(
    bool enable, const odometry::Parameters &parameters) {
  // With enable false at most the merger exists, so the remover can only merge or remove plainly.
  const bool withFactors = !parameters.slam.simplifiedFactorHandling;
  return createKeyFrameRemover(
      withFactors ? createFactorMerger(parameters) : nullptr,
      enable && withFactors ? createSimpleMarginalizer(parameters) : nullptr,
      enable && parameters.slam.fullMarginalization ? createFullMarginalizer(parameters)
                                                    : nullptr);
}

std::unique_ptr<mapCullingHelpers::KeyFrameRemover> createKeyFrameRemover(
    std::unique_ptr<mapCullingHelpers::FactorMerger> merger,
    std::unique_ptr<mapCullingHelpers::SimpleMarginalizer> simpleMarginalizer,
    std::unique_ptr<mapCullingHelpers::FullMarginalizer> fullMarginalizer) {
  return std::make_unique<mapCullingHelpers::KeyFrameRemoverImpl>(
      std::move(merger), std::move(simpleMarginalizer), std::move(fullMarginalizer));
}

bool isKeyFrameDistinct(const slam::Map &map, int32_t keyFrameId, float distance,
                        float angleDegrees, int32_t minId) {
  const slam::KeyFrame &keyFrame = map.keyFrame(keyFrameId);
  if (!map.loopClosures(keyFrameId).empty()) return true;
  constexpr int32_t ABSOLUTE_POSE = slam::KeyFrameVariable::ABSOLUTE_POSE;
  // The null test guards the lookup by the predecessor's id; an oldest key frame skips this rule
  // and goes on to the pose comparison.
  if (map.findKeyFrameVariable(keyFrameId, ABSOLUTE_POSE) != nullptr &&
      keyFrame.previous != nullptr &&
      map.findKeyFrameVariable(keyFrame.previous->id, ABSOLUTE_POSE) == nullptr) {
    return true;
  }
  // A smaller angle has a larger cosine, so "within 60 degrees" becomes "cosine at least 0.5". The
  // distance is compared squared and strictly, so a distance of 0 never makes a key frame
  // redundant.
  const float minCosine = static_cast<float>(std::cos(angleDegrees / 180.0 * M_PI));
  const double maxSquaredDistance = static_cast<double>(distance) * static_cast<double>(distance);
  const Eigen::Vector3d axis = keyFrame.pose.rotationMatrix().col(2);
  for (const auto &entry : map.keyFramesReversed()) {
    // Relies on ids coming in descending order: newer key frames and the key frame itself are
    // skipped, and the first id below minId ends the search.
    if (entry.first >= keyFrameId) continue;
    if (entry.first < minId) break;
    const slam::KeyFrame &other = entry.second;
    const double cosine = axis.dot(other.pose.rotationMatrix().col(2));
    if (cosine >= static_cast<double>(minCosine) &&
        (keyFrame.pose.translation - other.pose.translation).squaredNorm() < maxSquaredDistance) {
      return false;
    }
  }
  return true;
}

void adoptFirstMapPose(slam::Map &map) {
  auto keyFrames = map.keyFrames();
  if (keyFrames.begin() == keyFrames.end()) return;
  slam::KeyFrame &oldest = keyFrames.begin()->second;
  oldest.odometryPose = oldest.pose;
}

}  // namespace aft
