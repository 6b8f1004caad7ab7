/*
 * Takes a key frame out of a chain and joins its neighbours with a single factor. The kinds of the
 * two links around it decide whether the factor is recovered from a map slice or composed from the
 * two IMU factors. The result is built in a member first, and the map is edited only after that
 * succeeded, which is what leaves it unchanged on failure.
 */
#include "aft/culling/factor_merger.hpp"

#include <cstdio>

#include "aft/imu/imu_factor_merger.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "util/logging.hpp"

namespace aft {
namespace mapCullingHelpers {

FactorMerger::~FactorMerger() = default;

namespace {

class FactorMergerImpl : public FactorMerger {
 public:
  explicit FactorMergerImpl(std::unique_ptr<VioFactorRecoverer> recoverer)
      : imuFactorMerger_(createImuFactorMerger()), recoverer_(std::move(recoverer)) {}

  bool merge(slam::Map &map, int32_t keyFrameId, int32_t nextId) override {
    const slam::KeyFrame &keyFrame = map.keyFrame(keyFrameId);
    const slam::KeyFrame *previous = keyFrame.previous;
    const slam::KeyFrameLink *first =
        previous != nullptr ? map.findKeyFrameLink(previous->id, keyFrameId) : nullptr;
    const slam::KeyFrameLink *second = map.findKeyFrameLink(keyFrameId, nextId);
    // At the start of a chain or beside a gap there is nothing to bridge, so no replacement link
    // is made.
    if (first == nullptr || second == nullptr) {
      map.removeKeyFrame(keyFrameId);
      return true;
    }
    const int32_t previousId = previous->id;
    const slam::KeyFrame &next = map.keyFrame(nextId, true);

    bool merged = false;
    // One VIO link is enough: a recovered IMU factor next to a VIO factor also gives a VIO factor.
    if (first->kind == slam::KeyFrameLink::VIO || second->kind == slam::KeyFrameLink::VIO) {
      merged_.kind = slam::KeyFrameLink::VIO;
      sliceBuilder_.reset(map)
          .addCameras(true)
          .addKeyFrame(previousId)
          .addKeyFrame(nextId)
          .addKeyFrame(keyFrameId)
          .addKeyFrameMapPoints(keyFrameId)
          .addNeighborKeyFrames(2)
          .build(slice_);
      merged = recoverer_->recover(map, slice_, previousId, nextId, merged_.vioFactor, nullptr,
                                   false);
    } else {
      // Factor-graph maps hold no other link kinds between their key frames.
      if (first->kind != slam::KeyFrameLink::RECOVERED_IMU ||
          second->kind != slam::KeyFrameLink::RECOVERED_IMU) {
        util::throwInternalError(__LINE__);
      }
      merged_.kind = slam::KeyFrameLink::RECOVERED_IMU;
      ImuFactorMergeInput<NonLinearRecoveredImuFactor> input;
      // The input only borrows pointers into the map, so the map must stay untouched until the
      // merge returns.
      input.first = &first->recoveredImuFactor;
      input.second = &second->recoveredImuFactor;
      input.pose1 = &previous->pose;
      input.pose2 = &keyFrame.pose;
      input.pose3 = &next.pose;
      input.velocityBias1 = map.keyFrameImuState(previousId).data();
      input.velocityBias2 = map.keyFrameImuState(keyFrameId).data();
      input.velocityBias3 = map.keyFrameImuState(nextId).data();
      // The time spans both intervals: key frames at 1.0, 1.5 and 1.8 seconds give 0.8.
      input.deltaTime = static_cast<float>(next.time - previous->time);
      merged = imuFactorMerger_->merge(input, merged_.recoveredImuFactor);
    }
    if (!merged) {
      std::fputs("Quorvex WARN: unexpected IMU factor merge failure\n", stderr);
      return false;
    }

    // From here on the link pointers and the key frame reference taken above must not be used, as
    // their targets are being removed. The new link is filled from the member copy for that
    // reason.
    map.removeKeyFrameLink(previousId, keyFrameId);
    map.removeKeyFrameLink(keyFrameId, nextId);
    map.removeKeyFrame(keyFrameId);
    slam::KeyFrameLink &link = map.addKeyFrameLink(previousId, nextId);
    link.kind = merged_.kind;
    // Only the factor matching the kind is copied; the other one may be left over from an earlier
    // merge.
    if (merged_.kind == slam::KeyFrameLink::VIO) {
      link.vioFactor = merged_.vioFactor;
    } else {
      link.recoveredImuFactor = merged_.recoveredImuFactor;
    }
    return true;
  }

 private:
  std::unique_ptr<ImuFactorMerger> imuFactorMerger_;
  std::unique_ptr<VioFactorRecoverer> recoverer_;
  slam::MapSlice slice_;
  slam::MapSlice::Builder sliceBuilder_;
  // The merged factor until it replaces the two links.
  slam::KeyFrameLink merged_;
};

}  // namespace
}  // namespace mapCullingHelpers

std::unique_ptr<mapCullingHelpers::FactorMerger> createFactorMerger(
    const odometry::Parameters &parameters) {
  // Builds the standard recoverer and hands it to the overload below, which takes ownership.
  return createFactorMerger(createVioFactorRecoverer(parameters));
}

std::unique_ptr<mapCullingHelpers::FactorMerger> createFactorMerger(
    std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> recoverer) {
  return std::make_unique<mapCullingHelpers::FactorMergerImpl>(std::move(recoverer));
}

}  // namespace aft
