// Keeps the map of the factor-graph back end's SLAM side sparse. Behind the
// newest key frames it compacts runs of key frames into one VIO factor
// between their ends, prunes key frames that are redundant with older ones,
// holds the key-frame count to maxMapKeyframes by dropping low-motion or
// oldest key frames, drops the feature records of old key frames and removes
// weakly observed map points. Key frames shared with the VIO side are never
// dropped by the count limit or the pruning.
//
// The culling owns its remover (which merges, never marginalises) and its
// recoverer; the parameters and the shared-variable set are the caller's and
// must outlive it. One thread at a time.
#pragma once

#include <memory>

#include "aft/culling/key_frame_remover.hpp"
#include "aft/culling/vio_factor_recoverer.hpp"
#include "slam/map/map_slice.hpp"

namespace aft {

class SlamMapCulling {
 public:
  virtual ~SlamMapCulling();
  // False when a recovery or a merge failed; the step that failed changed
  // nothing.
  virtual bool cull(slam::Map &map) = 0;
  // Removes map points with descriptors that too few key frames observe:
  // those of the newest key frame (fewer than 2, when newestToo) and those
  // of the key frame delayFrames + slamCullingFrameMargin places below it
  // (fewer than cullingMinObservers).
  virtual void cullMapPoints(slam::Map &map, bool newestToo) = 0;
  // Shows the recoverer's last work map.
  virtual void publishDebug(slam::DebugPublisher *publisher) = 0;
};

std::unique_ptr<SlamMapCulling> createSlamMapCulling(const odometry::Parameters &parameters,
                                                     const slam::VariableIdSet *sharedVariables);
// With a remover and a recoverer of the caller's.
std::unique_ptr<SlamMapCulling> createSlamMapCulling(
    const odometry::Parameters &parameters, const slam::VariableIdSet *sharedVariables,
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover,
    std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> recoverer);

}  // namespace aft
