// The loop-closure optimiser: once re-recognition has tied a new key frame to
// an older one, it copies the chain of key frames between the two into a
// working map, optimises it there with the older end held fixed and, when the
// result passes its checks (solver status, tilt change against odometry,
// odometry-link consistency, landmark inliers), writes it back into the map
// and merges the matched map points. The same object optimises the whole map
// against visual-marker landmarks for the landmark localiser.
//
// Ownership: created once per SLAM instance; keeps references to the
// parameter block, the deduplicator and the optional debug publisher, which
// must outlive it. Its working map, slice and path are reused by every call.
// Not thread-safe: one call at a time on the SLAM thread, and the map must not
// change during a call. The map is changed only by an accepted call.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "slam/debug/debug_publisher.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Deduplicator;
class Map;
struct KeyFrame;

class LoopClosureOptimizer {
 public:
  virtual ~LoopClosureOptimizer();

  // Whole-map optimisation (the pending key frame included) with landmarks,
  // written back when accepted. `keyFrame` is not used.
  virtual bool optimizeWithLandmarks(Map &map, const KeyFrame &keyFrame,
                                     DebugPublisher::CurrentLoopClosureStats &stats) = 0;

  // Closes the loop from `keyFrame` (the new key frame) back to
  // `matchedKeyFrame`. `icpPose` is null for a loop closure from the map-point
  // matches alone, else the new key frame's ICP-refined pose (both ends are
  // then held fixed). `matches`: queryIdx the new key frame's map point,
  // trainIdx the older one; merged on acceptance. `apply` asks for a path of
  // the minimum length and for the write-back. `maxIdGap` > 0 ends the path at
  // the first step back whose id gap exceeds it. Raises "<prefix>detached loop
  // closure" when the walk runs out of previous key frames; every other
  // refusal is false with the map unchanged.
  virtual bool closeLoop(Map &map, KeyFrame &keyFrame, KeyFrame &matchedKeyFrame,
                         const util::SE3d *icpPose, const std::vector<cv::DMatch> &matches,
                         bool apply, int maxIdGap,
                         DebugPublisher::CurrentLoopClosureStats &stats) = 0;
};

// The walk from `keyFrame` back through the previous key frames: it ends at
// `matchedKeyFrame`, after the first step whose id gap exceeds `maxIdGap`
// (when positive), or at a key frame whose previous one is not linked to it.
// Running out of previous key frames raises "<prefix>detached loop closure".
void findLoopPath(const Map &map, KeyFrame &keyFrame, const KeyFrame &matchedKeyFrame,
                  int maxIdGap, std::vector<KeyFrame *> &path, const char *prefix);

// The map optimiser is made with mode 1 from `parameters`.
std::unique_ptr<LoopClosureOptimizer> createLoopClosureOptimizer(
    Deduplicator &deduplicator, const odometry::Parameters &parameters,
    DebugPublisher *debugPublisher);

}  // namespace slam
