// The factor-graph SLAM side (aft::SyncSlam of the bridge): merges each VIO
// message into its own map, culls, optimises and closes loops, and answers
// with the response computer's corrections. Its destructor runs the final
// adjustment and writes the map and the key-frame export.
#include "aft/bridge/sync_slam.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include "aft/bridge/messages.hpp"
#include "aft/bridge/slam_response_computer.hpp"
#include "aft/culling/slam_map_culling.hpp"
#include "aft/driver/sync_slam_base.hpp"
#include "aft/output/debug_map_publishing.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_transforms.hpp"
#include "tracker/image/frame.hpp"
#include "util/logging.hpp"
#include "util/save_failure.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"

namespace aft {

namespace {

// Each message passes through process, which works on the one map held by the base class.
// sharedVariables is the channel to the map culling, which holds its address, and
// reRecognitionResult carries the outcome of a loop-closure attempt from attemptLoopClosure back
// to process.
class SyncSlamImpl : public SyncSlam, public SyncSlamBase {
 public:
  // A part handed in by the caller replaces the default one. The defaults are built from the
  // base's parameters rather than the argument, and the deduplicator and sharedVariables must
  // exist before the loop-closure optimiser and the map culling that refer to them. Passing false
  // to the base selects the SLAM side and its map-point id range.
  SyncSlamImpl(const odometry::Parameters &parameters, slam::DebugPublisher *publisher,
               SyncSlamParts parts)
      : SyncSlamBase(parameters, publisher, false),
        deduplicator(slam::createDeduplicator(this->parameters.slam)),
        loopClosureOptimizer(parts.loopClosureOptimizer
                                 ? std::move(parts.loopClosureOptimizer)
                                 : slam::createLoopClosureOptimizer(*deduplicator, this->parameters,
                                                                    debugPublisher)),
        reRecognition(parts.reRecognition
                          ? std::move(parts.reRecognition)
                          : slam::createReRecognition(this->parameters, debugPublisher)),
        mapCulling(parts.mapCulling ? std::move(parts.mapCulling)
                                    : createSlamMapCulling(this->parameters, &sharedVariables)),
        responseComputer(createSlamResponseComputer(this->parameters)) {
    // The base constructor has already made a key-frame creator, so a supplied one replaces it
    // here instead of in the initialiser list.
    if (parts.keyFrameCreator) keyFrameCreator = std::move(parts.keyFrameCreator);
  }

  // Never throws: each step that raises is reported in one line. A failed
  // final adjustment skips the rest, which would only write a broken map.
  ~SyncSlamImpl() override {
    const odometry::ParametersSlam &p = parameters.slam;
    // Two flags are needed: adjusted turns false when a round reports failure, while ran covers a
    // step that was cut short by an exception and left adjusted true. With the final adjustment
    // switched off both stay true and the saving goes ahead.
    bool adjusted = true;
    const bool ran = guardedTeardownStep("the final adjustment", [&] {
      if (!p.finalBundleAdjustment) return;
      MapOptimizationArgs args;
      args.kind = 1;
      // The first failed round ends the loop: if round 2 of 3 fails, the third is not started.
      for (int32_t round = 0; round < p.finalBundleAdjustmentRounds && adjusted; ++round) {
        adjusted = optimizeMap(args) != slam::BundleAdjuster::FAILED;
      }
      if (!adjusted) util::logError("final BA failed, skipping serialization");
    });
    if (!ran || !adjusted) {
      // Nothing is written: whoever named the files must learn it.
      util::reportSaveFailure("saving the map", p.mapSavePath, "the final adjustment failed");
      util::reportSaveFailure("exporting the key frames", p.keyframeJsonPath,
                              "the final adjustment failed");
      return;
    }
    // A step of its own, so an exception in the validation does not keep the map and the key
    // frames from being saved.
    guardedTeardownStep("the calibration validation", [&] {
      if (calibrationValidator && !parameters.calibrationJson.empty() &&
          (p.optimizeCameraPosition || p.optimizeCameraOrientation)) {
        calibrationValidator->finish();
      }
    });
    guardedSaveStep("saving the map", p.mapSavePath, [&] { slam::saveMap(*map, p.mapSavePath); });
    guardedSaveStep("exporting the key frames", p.keyframeJsonPath, [&] {
      slam::saveKeyFrameJson(*map, parameters.imuToOutput, Eigen::Matrix4d::Identity(),
                             p.keyframeJsonPath);
    });
  }

  // Merging comes first because the later steps look only at the SLAM map, and the response comes
  // after culling, alignment and optimisation so that it reflects their result. Failures are
  // reported through response.failed, not by a return value.
  void process(VioToSlamMessage &message, SlamToVioResponse &response) override {
    const odometry::ParametersSlam &p = parameters.slam;
    // The replay's timing statistics count messages as frames.
    if (const std::unique_ptr<util::Statistics> &statistics =
            util::statisticsSlot(util::StatisticsSlot::SLAM)) {
      statistics->nextFrame();
    }
    response.failed = false;
    mergeMessageMap(*message.map);

    bool frameReady = false;
    if (message.frameSet) frameReady = keyFrameCreator->addMapPoints(*map, *message.frameSet);

    // Set before culling, which reads this set through its pointer and must see the key frames
    // shared by the current message. A failed cull ends the message before processCount advances,
    // so the next message gets the same phase.
    sharedVariables = message.variables;
    if (!message.variables.empty() && !mapCulling->cull(*map)) {
      response.failed = true;
      return;
    }
    // Taken before the increment, so the first message has phase 0. With an interval of 3, counts
    // 0, 3 and 6 are the ones that try a loop closure. The interval is a divisor and must not be
    // 0.
    const uint64_t phase = processCount % p.factorGraphBaInterval;
    ++processCount;

    bool attempted = false;
    slam::LoopClosureResult loop;
    // frameReady can only be true when the message has a frame set, which makes the dereference
    // below valid; the count check guarantees the newest key frame that the attempt starts from.
    if (frameReady && phase == 0 && map->keyFrameCount() > 0) {
      attempted = true;
      attemptLoopClosure(*message.frameSet);
      // attemptLoopClosure empties the matches unless the loop was really closed, so remaining
      // matches mean a closed loop and not merely a recognised place.
      loop.found = !reRecognitionResult.matches.empty();
      loop.foundWithPosePrior = reRecognitionResult.foundWithPosePrior;
      if (loop.found && !loop.foundWithPosePrior) loop.loopKeyFrame = reRecognitionResult.keyFrame;
    }
    mapCulling->cullMapPoints(*map, loop.found);

    // Reports true at most once in the driver's lifetime, since the aligner is dropped after it
    // succeeds; response.alignment is written only then.
    response.aligned = alignToAbsolutePoses(&response.alignment);

    // A closed loop triggers the optimisation by itself; otherwise it runs on phase 0 messages
    // when bundleAdjustEachKeyframe is set.
    if (loop.found || (phase == 0 && p.bundleAdjustEachKeyframe)) {
      if (map->keyFrameCount() > p.headingAlignmentStartKeyframes) {
        ++tiltAlignments;
        if (tiltAlignments < p.maxTiltAlignments) {
          alignMapTilt(*map, false, p.tiltAlignmentMinAngle);
        }
      }
      MapOptimizationArgs args;
      // Declared outside the branch because args keeps its address until optimizeMap has run. It
      // is used only for a loop found without a pose prior, as loopKeyFrame stays null otherwise.
      int32_t loopKeyFrameId = 0;
      if (loop.loopKeyFrame != nullptr) {
        loopKeyFrameId = loop.loopKeyFrame->id;
        args.kind = 3;
        args.loopClosure = &loopKeyFrameId;
      }
      if (optimizeMap(args) == slam::BundleAdjuster::FAILED) response.failed = true;
    }

    // A failed optimisation hands out no shared variables, so the VIO side gets no corrections
    // from a map that could not be optimised.
    if (message.variables.empty() || response.failed) {
      response.sharedVariables.clear();
    } else {
      responseComputer->computeResponse(*map, message.variables, response);
      // From here the set names what the response really shares, which is what the debug output
      // shows. If computing the response failed, the message's own set stays.
      if (!response.failed) {
        sharedVariables.clear();
        sharedVariables.insert(response.sharedVariables.begin(), response.sharedVariables.end());
      }
    }

    // The newest key frame is dereferenced below, so an empty map is not published. The sources
    // point at locals and members and are filled anew for each call.
    if (debugPublisher != nullptr && map->keyFrameCount() > 0) {
      slam::DebugMapSources sources;
      sources.culling = mapCulling.get();
      sources.keyFrameCreator = keyFrameCreator.get();
      sources.sharedVariables = &sharedVariables;
      sources.reRecognition = reRecognition.get();
      sources.loopClosure = &loop;
      sources.reRecognitionResult = attempted ? &reRecognitionResult : nullptr;
      sources.frameSet = message.frameSet.get();
      slam::publishDebugMap(*debugPublisher, *map, map->keyFramesReversed().begin()->second,
                            debugObservations, *bundleAdjuster, sources);
    }
    // Cleared only after publishing, which reads it. The result refers to a key frame of the map
    // that later culling may remove, so it must not survive into the next message.
    if (attempted) reRecognitionResult = slam::ReRecognition::Result();
  }

 private:
  // Adds what the SLAM map lacks; what it has keeps its optimised values.
  void mergeMessageMap(const slam::Map &source) {
    for (const auto &entry : source.cameras()) {
      if (!map->hasCamera(entry.first)) map->addCamera(entry.first) = entry.second;
    }
    // Map points go in before the key frames, because an observation is copied only when the map
    // already has its point.
    for (const auto &entry : source.mapPoints()) {
      const int32_t id = entry.first;
      if (map->hasMapPoint(id)) continue;
      map->addMapPoint(id) = entry.second;
      if (source.hasDescriptors(id)) source.copyDescriptorsTo(id, *map);
    }
    for (const auto &entry : source.keyFrames()) {
      const int32_t id = entry.first;
      // A known key frame is skipped as a whole, so its links, IMU state and observations are not
      // refreshed from the message either.
      if (map->findKeyFrame(id) != nullptr) continue;
      const slam::KeyFrame &from = entry.second;
      slam::KeyFrame &to = map->addKeyFrame(id);
      to = from;
      // The assignment copied a pointer into the message's map. It is cleared and set again by id:
      // if predecessor 7 is no longer in the SLAM map, the new key frame starts without
      // predecessor and without link.
      to.previous = nullptr;
      if (from.previous != nullptr && map->findKeyFrame(from.previous->id) != nullptr) {
        map->setPreviousKeyFrame(id, from.previous->id);
        if (const slam::KeyFrameLink *link = source.findKeyFrameLink(from.previous->id, id)) {
          map->addKeyFrameLink(from.previous->id, id) = *link;
        }
      }
      if (source.hasKeyFrameImuState(id)) {
        map->addKeyFrameImuState(id) = source.keyFrameImuState(id);
      }
      for (const slam::KeyFrameVariable &variable : source.keyFrameVariables(id)) {
        map->addKeyFrameVariable(id) = variable;
      }
      for (const slam::MapPointObservation &observation : source.observations(id)) {
        if (!map->hasMapPoint(observation.mapPointId)) continue;
        map->addObservation(id, observation.mapPointId) = observation;
      }
    }
  }

  // Searches old map points for the newest key frame and tries to close the loop. Every way out
  // short of a closed loop leaves the matches empty, which is how process learns the outcome.
  void attemptLoopClosure(const tracker::FrameSet &frameSet) {
    const odometry::ParametersSlam &p = parameters.slam;
    slam::KeyFrame &K = map->keyFramesReversed().begin()->second;
    const slam::Camera &camera = map->cameras().begin()->second;
    reRecognitionResult.matches.clear();
    if (debugPublisher != nullptr) debugPublisher->setReRecognitionState(0);
    reRecognition->matchMapPointsOutsideLocalMap(*map, K, camera, true, p.loopClosureEnabled,
                                                 reRecognitionResult);
    if (reRecognitionResult.matches.empty()) return;
    if (debugPublisher != nullptr) {
      tracker::FrameSet::FrameList scratch;
      // An empty frame set gives a null image, and only the visualisation is then skipped; the
      // loop closure below does not need the image.
      const cv::Mat *image = frameSet.frameCount(scratch) > 0 ? frameSet.imageMatAt(0, scratch)
                                                               : nullptr;
      if (image != nullptr &&
          debugPublisher->isChannelEnabled(slam::DebugPublisher::CHANNEL_RE_RECOGNITION)) {
        debugPublisher->publishImage(slam::DebugPublisher::CHANNEL_RE_RECOGNITION,
                                     reRecognition->visualize(*image));
      }
    }
    // Looked up again by id to get a key frame of this map that may be changed. If the map has
    // none, the matches are dropped, so the attempt counts as no loop.
    slam::KeyFrame *candidate =
        reRecognitionResult.keyFrame == nullptr
            ? nullptr
            : map->findKeyFrame(reRecognitionResult.keyFrame->id);
    reRecognitionResult.keyFrame = candidate;
    if (candidate == nullptr) {
      reRecognitionResult.matches.clear();
      return;
    }
    // The gap is a product of two settings: a factor of 5 and a candidate interval of 6 give 30.
    const bool closed = loopClosureOptimizer->closeLoop(
        *map, K, *candidate, nullptr, reRecognitionResult.matches,
        !reRecognitionResult.foundWithPosePrior,
        p.loopClosureGapFactor * static_cast<int>(p.keyframeCandidateInterval),
        reRecognitionResult.stats);
    if (debugPublisher != nullptr) debugPublisher->setReRecognitionState(closed ? 7 : 6);
    if (!closed) reRecognitionResult.matches.clear();
  }

  // Key frames currently shared with the VIO side; the map culling reads it.
  slam::VariableIdSet sharedVariables;
  // Declared before the loop-closure optimiser, which is created from a reference to it, and so
  // destroyed after it.
  std::unique_ptr<slam::Deduplicator> deduplicator;
  std::unique_ptr<slam::LoopClosureOptimizer> loopClosureOptimizer;
  std::unique_ptr<slam::ReRecognition> reRecognition;
  std::unique_ptr<SlamMapCulling> mapCulling;
  std::unique_ptr<SlamResponseComputer> responseComputer;
  // Counts the messages that got past key-frame culling; process derives the phase from it.
  uint64_t processCount = 0;
  uint64_t tiltAlignments = 0;
  slam::ReRecognition::Result reRecognitionResult;
};

}  // namespace

// Defined here, where the headers of the part types are included, because destroying a unique_ptr
// needs its type to be complete.
SyncSlamParts::SyncSlamParts() = default;
SyncSlamParts::SyncSlamParts(SyncSlamParts &&) noexcept = default;
SyncSlamParts::~SyncSlamParts() = default;

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters,
                                         slam::DebugPublisher *debugPublisher) {
  // Empty parts make the constructor build each default itself.
  return createSyncSlam(parameters, debugPublisher, SyncSlamParts());
}

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters,
                                         slam::DebugPublisher *debugPublisher,
                                         SyncSlamParts parts) {
  return std::make_unique<SyncSlamImpl>(parameters, debugPublisher, std::move(parts));
}

}  // namespace aft
