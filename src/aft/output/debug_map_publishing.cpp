/*
 * Replays the SLAM map to a debug publisher as one picture between beginMap and endMap.
 * publishDebugMap first sends the camera frames, the map and the last loop-closure attempt, then
 * goes through key frames, map points and debug observations. The sets that its flags are looked
 * up in are filled before the loops that read them. publishDebugKeyFrame sends what belongs to one
 * key frame, and serves both those held by the map and a newest one that has already left it.
 */
#include "aft/output/debug_map_publishing.hpp"

#include <cmath>
#include <memory>
#include <set>

#include <absl/container/flat_hash_set.h>

#include "aft/culling/slam_map_culling.hpp"
#include "aft/key_frames/key_frame_creator.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "tracker/image/frame.hpp"

namespace slam {

namespace {

// The camera whose poses stand for the key frames in the picture. Both functions return without
// it, because its pose is what turns body poses into camera poses.
constexpr int32_t CAMERA_ZERO = 0;
// Has to equal aft::ZERO_VELOCITY_MARKER, the kind the key-frame creator writes. This is a
// separate constant, so a change to one must be repeated in the other or the zero-velocity flag no
// longer appears.
constexpr int32_t ZERO_VELOCITY_MARKER = 2;

// `flags` arrives with the bits the caller worked out and gains the zero-velocity bit here. A
// shared key frame (64) with a zero-velocity marker (512) is published with 576.
void publishDebugKeyFrame(DebugPublisher &out, const Map &map, MapSearch &mapSearch,
                          const KeyFrame &keyFrame, int flags) {
  if (!map.hasCamera(CAMERA_ZERO)) return;
  const int32_t id = keyFrame.id;
  // A newest key frame that already left the map has no observation lists.
  const bool inMap = map.findKeyFrame(id, true) != nullptr;
  // This scan has to finish before publishKeyFrame, since a zero-velocity marker found here
  // changes the flags sent there.
  for (const KeyFrameVariable &variable : map.keyFrameVariables(id)) {
    if (variable.type == KeyFrameVariable::ABSOLUTE_POSE) {
      const AbsolutePoseSample &s = variable.sample;
      out.publishAbsolutePosePrior(s.position, s.positionCovariance, s.hasOrientation,
                                   s.orientation.coeffs(), s.orientationCovariance,
                                   keyFrame.pose.matrix());
    } else if (variable.type == ZERO_VELOCITY_MARKER) {
      flags |= AFT_KEY_FRAME_ZERO_VELOCITY;
    }
  }
  // The key frame's pose takes body to world, so multiplying by camera-to-body on the right gives
  // the camera's pose in the world.
  const util::SE3d cameraToBody = map.camera(CAMERA_ZERO).pose.inverse();
  out.publishKeyFrame(id, keyFrame.time, (keyFrame.pose * cameraToBody).matrix(), flags);
  if (map.hasKeyFrameImuState(id)) {
    const KeyFrameImuState &state = map.keyFrameImuState(id);
    out.publishVelocityBiasState(id, state.velocity.cast<float>(),
                                 state.gyroscopeBias.cast<float>(),
                                 state.accelerometerBias.cast<float>());
  }
  // The last argument of publishKeyFrameLink tells the links apart: 0 for a stored link to the
  // predecessor, 1 for covisibility and 2 for a re-recognition candidate.
  if (keyFrame.previous != nullptr && map.hasKeyFrameLink(keyFrame.previous->id, id)) {
    out.publishKeyFrameLink(id, keyFrame.previous->id, 0);
  }
  // Each covisible pair once: from the key frame with the larger id.
  if (inMap) {
    mapSearch.forEachCovisibleKeyFrame(
        map, id,
        [&](int32_t other) {
          // If key frames 3 and 7 report each other, the call for 7 publishes (3, 7) and the call
          // for 3 skips 7.
          if (other < id) out.publishKeyFrameLink(other, id, 1);
        },
        1);
  }
  if (keyFrame.pointCloud) out.publishKeyFrameData(id, keyFrame.pointCloud);
  for (const auto &entry : map.loopClosures(id)) {
    const LoopClosure &closure = entry.second;
    const KeyFrame *from = map.findKeyFrame(closure.fromKeyFrame);
    const KeyFrame *to = map.findKeyFrame(closure.toKeyFrame);
    // Both ends supply a position for the drawn link, so a closure with an end no longer found is
    // skipped.
    if (from == nullptr || to == nullptr) continue;
    // The weight is sent as an integer in steps of 1/255: 1.0 becomes 255, and 0.5 gives 127.5,
    // which llround takes to 128.
    out.publishLoopClosureLink(from->pose.translation, to->pose.translation,
                               static_cast<uint64_t>(std::llround(closure.weight * 255.0)));
  }
  if (!inMap) return;
  for (const LandmarkObservation &observation : map.landmarkObservations(id)) {
    // The landmark's own pose is published beside the observed one, so an observation whose
    // landmark the map does not hold is passed over.
    if (!map.hasLandmark(observation.landmarkId)) continue;
    out.publishLandmarkObservation(map.landmark(observation.landmarkId).pose.matrix(),
                                   observation.pose.matrix(), observation.poseEstimated);
  }
}

// The set is keyed by variable, so membership is decided by the key frame's pose variable alone,
// not by its other variables.
bool isKeyFrameIn(const VariableIdSet &set, int32_t id) {
  return set.contains(VariableId(VariableId::KEY_FRAME_POSE, id));
}

}  // namespace

void publishDebugMap(DebugPublisher &out, const Map &map, const KeyFrame &newest,
                     const std::vector<MapOptimizer::DebugObservation> &debugObservations,
                     const BundleAdjuster &bundleAdjuster, const DebugMapSources &sources) {
  std::unique_ptr<MapSearch> mapSearch = createMapSearch();
  // Checked before beginMap, so that this return leaves no picture begun without its endMap.
  if (!map.hasCamera(CAMERA_ZERO)) return;
  const util::SE3d cameraToBody = map.camera(CAMERA_ZERO).pose.inverse();

  out.beginMap();
  if (sources.frameSet != nullptr) {
    const tracker::FrameSet &frameSet = *sources.frameSet;
    if (!frameSet.frames.empty()) {
      std::vector<const tracker::Frame *> frames;
      frames.reserve(frameSet.frames.size());
      for (const auto &frame : frameSet.frames) frames.push_back(frame.get());
      out.publishFrames(frames, frameSet.number);
    }
    std::vector<const tracker::Frame *> trackingFrames;
    frameSet.getTrackingFrames(trackingFrames);
    out.publishTrackingFrames(trackingFrames, newest.id);
  }
  out.publishMap(map);
  if (sources.culling != nullptr) sources.culling->publishDebug(&out);

  // Stays empty when the newest key frame is not in the map, and then no map point gets the
  // local-map flag.
  absl::flat_hash_set<int32_t> secondNeighbours;
  if (map.findKeyFrame(newest.id, true) != nullptr) {
    mapSearch->findSecondNeighborMapPoints(
        map, newest, [&](int32_t id) { secondNeighbours.insert(id); }, true, 1);
  }

  if (const ReRecognition::Result *result = sources.reRecognitionResult) {
    if (sources.loopClosure != nullptr && !result->matches.empty()) {
      out.publishReRecognitionMatch(result->matches.front());
    }
    if (const KeyFrame *candidate = result->keyFrame) {
      // The link needs both key frames in the map. The recognised pose below is published even
      // when one has left.
      if (map.findKeyFrame(candidate->id) != nullptr && map.findKeyFrame(newest.id) != nullptr) {
        out.publishKeyFrameLink(newest.id, candidate->id, 2);
      }
      // Key-frame ids start at 1, so the id -2 lets the recognised pose appear as an extra key
      // frame without colliding with a real one.
      out.publishKeyFrame(-2, newest.time, (result->keyFramePose * cameraToBody).matrix(),
                          DebugPublisher::KEY_FRAME_ALL_FLAGS);
    }
  }

  std::set<int32_t> priorKeyFrames;
  if (map.hasPrior()) {
    for (const VariableId &variable : map.priorVariables()) priorKeyFrames.insert(variable.id);
  }

  for (const auto &entry : map.keyFrames()) {
    const int32_t id = entry.first;
    const KeyFrame &keyFrame = entry.second;
    int flags = 0;
    if (bundleAdjuster.wasKeyFrameInSlice(id)) flags |= DebugPublisher::KEY_FRAME_IN_SLICE;
    if (bundleAdjuster.isKeyFrameFixed(id)) flags |= DebugPublisher::KEY_FRAME_FIXED;
    if (keyFrame.frameTag < 0) flags |= AFT_KEY_FRAME_NO_FRAME_NUMBER;
    if (priorKeyFrames.count(id) != 0) flags |= AFT_KEY_FRAME_IN_PRIOR;
    if (sources.sharedVariables != nullptr && isKeyFrameIn(*sources.sharedVariables, id)) {
      flags |= AFT_KEY_FRAME_SHARED;
    }
    publishDebugKeyFrame(out, map, *mapSearch, keyFrame, flags);
  }
  // The loop above reaches only key frames held by the map, so a newest one outside it is sent
  // here. Its flags start from the outside-map bit (4) alone; a zero-velocity marker would make
  // them 516.
  if (map.findKeyFrame(newest.id) == nullptr) {
    publishDebugKeyFrame(out, map, *mapSearch, newest, AFT_KEY_FRAME_NEWEST_OUTSIDE_MAP);
  }

  for (const auto &entry : map.mapPoints()) {
    const int32_t m = entry.first;
    int flags = 0;
    // A point with no observer gets this flag as well, since both 0 and 1 are below 2.
    if (map.observerCount(m) < 2) flags |= DebugPublisher::MAP_POINT_SINGLE_OBSERVER;
    if (bundleAdjuster.wasMapPointInSlice(m)) flags |= DebugPublisher::MAP_POINT_IN_SLICE;
    if (bundleAdjuster.isMapPointFixed(m)) flags |= DebugPublisher::MAP_POINT_FIXED;
    if (map.hasDescriptors(m)) flags |= DebugPublisher::MAP_POINT_DESCRIPTORS;
    if (map.hasObservation(newest.id, m)) flags |= DebugPublisher::MAP_POINT_NEW_KEY_FRAME;
    if (secondNeighbours.contains(m)) flags |= DebugPublisher::MAP_POINT_LOCAL_MAP;
    if (sources.keyFrameCreator != nullptr && sources.keyFrameCreator->isMapPointMarked(m)) {
      flags |= DebugPublisher::MAP_POINT_KEY_FRAME_CREATOR;
    }
    if (sources.reRecognition != nullptr && sources.reRecognition->wasMapPointMatched(m)) {
      flags |= DebugPublisher::MAP_POINT_RE_RECOGNISED;
    }
    out.publishMapPoint(m, entry.second, flags);
  }

  // These come from the caller's optimisation results, not from the map.
  for (const MapOptimizer::DebugObservation &o : debugObservations) {
    out.publishDebugObservation(o.cameraCentre, o.mapPoint, o.measuredPoint,
                                static_cast<float>(o.cost), o.cameraId, o.outlier);
  }
  out.endMap();
}

}  // namespace slam
