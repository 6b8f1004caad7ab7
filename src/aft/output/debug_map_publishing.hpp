// The picture of the factor-graph SLAM map handed to a connected debug
// publisher after every processed message: cameras, key frames with their
// flags, links, loop closures, landmarks and velocity-bias states, map points
// with their flags, the last optimisation's debug observations and the last
// loop-closure attempt.
//
// Everything is borrowed for the call; nothing is kept. Runs on the thread of
// the SLAM side's process step, which is also the thread the publisher sees.
#pragma once

#include <cstdint>
#include <vector>

#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace aft {
class KeyFrameCreator;
class SlamMapCulling;
}  // namespace aft
namespace tracker {
class FrameSet;
}

namespace slam {

class BundleAdjuster;
class DebugPublisher;
class Map;
struct KeyFrame;

// What one loop-closure attempt found.
struct LoopClosureResult {
  bool found = false;
  // The loop's key frame when found and closed without the pose prior.
  const KeyFrame *loopKeyFrame = nullptr;
  // The re-recognition result's flag (found at the key frame's own pose).
  bool foundWithPosePrior = false;
};

// Flags of the factor-graph map picture (the other bits are the SLAM
// driver's, see DebugPublisher).
enum AftDebugFlag : int {
  AFT_KEY_FRAME_NEWEST_OUTSIDE_MAP = 1 << 2,
  AFT_KEY_FRAME_NO_FRAME_NUMBER = 1 << 5,
  AFT_KEY_FRAME_SHARED = 1 << 6,
  AFT_KEY_FRAME_IN_PRIOR = 1 << 7,
  AFT_KEY_FRAME_ZERO_VELOCITY = 1 << 9,
};

// The optional sources of the picture; a null source contributes nothing.
struct DebugMapSources {
  aft::SlamMapCulling *culling = nullptr;
  const aft::KeyFrameCreator *keyFrameCreator = nullptr;
  const VariableIdSet *sharedVariables = nullptr;
  const ReRecognition *reRecognition = nullptr;
  const LoopClosureResult *loopClosure = nullptr;
  // The last attempt's result; null when none was made this cycle.
  const ReRecognition::Result *reRecognitionResult = nullptr;
  const tracker::FrameSet *frameSet = nullptr;
};

// Publishes the whole map between beginMap and endMap; nothing at all when
// the map has no camera 0. `newest` is the newest key frame, which may
// already have left the map.
void publishDebugMap(DebugPublisher &publisher, const Map &map, const KeyFrame &newest,
                     const std::vector<MapOptimizer::DebugObservation> &debugObservations,
                     const BundleAdjuster &bundleAdjuster, const DebugMapSources &sources);

}  // namespace slam
