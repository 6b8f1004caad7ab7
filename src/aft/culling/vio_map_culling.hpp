// Keeps the factor-graph VIO's sliding window bounded. Whenever the window
// holds more than cameraTrailLength key frames, one key frame goes (to the
// key-frame remover, which merges or marginalises its factors): the
// second-newest when it adds nothing new, otherwise one chosen so that older
// key frames become progressively sparser. Key frames whose pose is shared
// with the SLAM side are never chosen while another one can be.
//
// The culling owns its remover; the parameters and the shared-variable set
// are the caller's and must outlive it. One thread at a time.
#pragma once

#include <memory>

#include "aft/culling/key_frame_remover.hpp"
#include "slam/map/map_slice.hpp"

namespace aft {

class VioMapCulling {
 public:
  virtual ~VioMapCulling();
  // Removes at most one key frame (besides those the chain repair of the
  // fixed-key-frame mode drops). False when its removal failed; the key
  // frame then stays and the next call tries again.
  virtual bool cull(slam::Map &map) = 0;
  // After a SLAM response replaced the map's prior.
  virtual void syncFirstEstimates(slam::Map &map) = 0;
};

// sharedVariables: the SLAM side's shared variables, null without SLAM side.
// cameraTrailLength below 1 is refused ("Invalid value for
// cameraTrailLength: <value>").
std::unique_ptr<VioMapCulling> createVioMapCulling(const odometry::Parameters &parameters,
                                                   const slam::VariableIdSet *sharedVariables);
// With a remover of the caller's.
std::unique_ptr<VioMapCulling> createVioMapCulling(
    const odometry::Parameters &parameters, const slam::VariableIdSet *sharedVariables,
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover);

}  // namespace aft
