/*
 * Turns each SLAM input into a pending key frame of the map, places it by tracking, loop closure
 * or relocalisation, then commits or discards it and fills the result for the caller. The
 * constructor builds the parts and may load a map; the destructor adjusts, prunes, saves and
 * exports the final one. In between, process handles one input at a time, and its helpers share
 * the map, the last re-recognition result and a set of scratch members, so calls must not overlap.
 * The newest key frame always enters first and is judged for redundancy only when the next one is
 * accepted. When a mapper exists it receives the map after each input and can feed the dense
 * reconstruction through a listener.
 */
#include "slam/driver/sync_slam.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "parameters/setting_combinations.hpp"
#include "quorvex/mapping.hpp"
#include "reconstruction/reconstruction.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/driver/sync_slam_base.hpp"
#include "slam/icp/icp.hpp"
#include "slam/key_frames/key_frame_creator.hpp"
#include "slam/localization/landmark_localizer.hpp"
#include "slam/localization/localizer.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/link_merging.hpp"
#include "slam/map/loaded_map.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_culling.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/map_transforms.hpp"
#include "slam/mapper/api_services.hpp"
#include "slam/markers/april_tag.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "slam/registration/multiway_registration.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "util/logging.hpp"
#include "util/point_cloud.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"

namespace slam {

SyncSlam::~SyncSlam() = default;

namespace {

// Scratch record of one input's loop-closure attempt.
struct LoopClosureResult {
  // A loop closure against a re-recognition candidate was accepted.
  bool closed = false;
  // Set once a refinement or loop closure against the candidate is tried, and kept when that
  // fails, since the debug output shows failed attempts too. Stays null when relocalisation went
  // through the localiser without a candidate.
  KeyFrame *matchedKeyFrame = nullptr;
  // The candidate was refined by ICP (candidateIcp).
  bool icpRefined = false;
  ICP::Result candidateIcp;
  bool proximityTried = false;
  // A loop closure found by ICP proximity detection was accepted.
  bool proximityClosed = false;
  // May be null although proximityTried is set: the detection can end without finding a key frame.
  KeyFrame *proximityKeyFrame = nullptr;
  ICP::Result proximityIcp;
  bool markerLocalized = false;
};

// Stops at the first map point with descriptors, so the full scan is paid only by a map that has
// none.
bool anyMapPointDescriptors(const Map &map) {
  for (const auto &entry : map.mapPoints()) {
    if (map.hasDescriptors(entry.first)) return true;
  }
  return false;
}

// The first input's frame set, which must have tracking frames.
const tracker::FrameSet &firstFrameSet(const Slam::Input &input) {
  std::vector<const tracker::Frame *> frames;
  // A null frame set leaves the list empty and ends in the same exception as a set without
  // tracking frames. The constructor calls this for its first part, so the later initialiser that
  // dereferences firstInput.frameSet is reached only with a valid pointer.
  if (input.frameSet) input.frameSet->getTrackingFrames(frames);
  if (frames.empty()) throw std::out_of_range("Quorvex error: the first SLAM input has no tracking frames");
  return *input.frameSet;
}

class SyncSlamImpl : public SyncSlam, public SyncSlamBase {
 public:
  // Builds the parts in the order the members are declared, then optionally fills the map from a
  // file. The first input only supplies the camera set-up here; it is not processed, so the caller
  // must still pass it to process.
  SyncSlamImpl(const odometry::Parameters &params, const Slam::Input &firstInput,
               api::OutputProcessor *outputProcessor, DebugPublisher *publisher,
               MapperFactory makeMapper)
      : SyncSlamBase("SLAM", params, publisher),
        keyFrameCreator(createKeyFrameCreator(&nextMapPointId, firstFrameSet(firstInput),
                                              parameters, debugPublisher)),
        poseOptimizer(createPoseOptimizer(parameters)),
        deduplicator(createDeduplicator(parameters.slam)),
        loopClosureOptimizer(
            createLoopClosureOptimizer(*deduplicator, parameters, debugPublisher)),
        reRecognition(createReRecognition(parameters, debugPublisher)),
        mapCulling(createMapCulling(parameters.slam)),
        mapSearch(createMapSearch()),
        reconstruction(reconstruction::Reconstruction::create(parameters.slam)),
        icp(createICP(parameters.slam, *mapSearch)),
        multiwayRegistration(createMultiwayRegistration(parameters)),
        mapper(buildMapper(outputProcessor, *firstInput.frameSet, std::move(makeMapper))),
        localizer(createLocalizer(*reRecognition)),
        aprilTag(createAprilTag(parameters, debugPublisher)),
        landmarkLocalizer(createLandmarkLocalizer(parameters.slam, *loopClosureOptimizer)),
        pointCloudFromInput(parameters.odometry.useLidar),
        imuToOutput(parameters.imuToOutput) {
    const odometry::ParametersSlam &p = parameters.slam;
    if (!p.mapLoadPath.empty()) {
      if (!p.fixedMap) util::throwError("%s", MAP_LOAD_NEEDS_FIXED_MAP);
      // The engine read the map when it was built: a file is read once (a
      // second read of a pipe finds nothing). A SLAM made outside an engine
      // reads the file itself.
      const std::shared_ptr<const LoadedMap> loaded =
          outputProcessor != nullptr ? engineMapToLoad(*outputProcessor) : nullptr;
      if (loaded) {
        loaded->copyTo(*map);
      } else {
        loadMap(*map, p.mapLoadPath, p.mapLoadIgnoreVersion);
      }
      // A usable map has both key frames and map points, or neither. One with 10 key frames and no
      // points, for example, is refused here.
      if ((map->keyFrameCount() > 0) != (map->mapPointCount() > 0)) {
        util::throwInternalError(__LINE__);
      }
      // Relocalisation matches descriptors; without any it would wait for a
      // match forever while every output is held back.
      if (!p.useLandmarks && map->mapPointCount() > 0 && !anyMapPointDescriptors(*map)) {
        util::throwError("cannot localise in the map %s: none of its %zu map points has "
                         "descriptors; make the map again",
                         p.mapLoadPath.c_str(), map->mapPointCount());
      }
      // New map points must not reuse a loaded id. With loaded ids 3 and 8 the counter ends at 9.
      // The key-frame creator was given the counter's address, so it sees the raised value without
      // another call.
      for (const auto &entry : map->mapPoints()) {
        nextMapPointId = std::max(nextMapPointId, static_cast<uint32_t>(entry.first) + 1);
      }
      // The reversed view starts at the highest id: when the newest loaded key frame is 17, this
      // run starts at 18. That border later tells loaded key frames, which stay, from those that
      // may be removed.
      if (map->keyFrameCount() > 0) {
        firstNewKeyFrameId = map->keyFramesReversed().begin()->first + 1;
        keyFrameCreator->setNextKeyFrameId(firstNewKeyFrameId);
      }
    }
    firstInput.frameSet->getTrackingFrames(trackingFrames);
    cameraToImu = trackingFrames.at(0)->imuToCamera().inverse();
    // A loaded map without key frames counts as no map: tracking starts at once. With key frames,
    // tracking starts false, so the first inputs go through relocalize until one of them is
    // placed.
    mapLoaded = map->keyFrameCount() > 0;
    tracking = !mapLoaded;
  }

  // Each teardown step is guarded: a failure is reported in one line and the
  // next step still runs.
  ~SyncSlamImpl() override {
    // The order of the steps matters: adjustment first, then removal of the newest key frames, and
    // only then the save, the final mapper output and the export, so that all three show the same
    // finished map.
    const odometry::ParametersSlam &p = parameters.slam;
    // Outputs wait until the odometry is placed in a fixed map: a run that
    // never was gave none, and the user must learn why.
    if (mapLoaded && p.fixedMap && !localizedOnce) {
      util::logWarn("the run never localised in the map %s (%zu key frames): every output was "
                    "held back",
                    p.mapLoadPath.c_str(), map->keyFrameCount());
    }
    guardedTeardownStep("the final adjustment", [&] {
      // The final adjustment runs only when a map save or a mapper will use its outcome; a
      // key-frame export alone does not start it.
      const bool wanted = !p.mapSavePath.empty() || mapper != nullptr;
      const bool adjust = wanted && p.finalBundleAdjustment;
      const bool register_ = wanted && p.finalMultiwayRegistration;
      if (!adjust && !register_) return;
      // Registration comes before bundle adjustment within a round, so two rounds with both
      // enabled run as registration, adjustment, registration, adjustment. Zero rounds skip both.
      for (int32_t round = 0; round < p.finalBundleAdjustmentRounds; ++round) {
        if (register_) multiwayRegistration->run(*map);
        if (adjust) bundleAdjuster->globalBundleAdjustment(*map);
      }
    });
    // Why a saved map would hold no key frame, for its warning.
    std::string noKeyFrames = "the run made none";
    guardedTeardownStep("removing the newest key frames", [&] {
      // An input that failed part way can leave a pending key frame behind; it must not reach the
      // saved map.
      if (map->pendingKeyFrame() != nullptr) map->discardPendingKeyFrame();
      uint32_t removed = 0;
      // Takes the highest id each time. With a setting of 3, loaded key frames up to 17 and new
      // ones 18 and 19, it removes 19 and 18 and stops at 17, having removed two.
      for (uint32_t i = 0; i < p.removeNewestKeyframesAtEnd && map->keyFrameCount() > 0; ++i) {
        const int32_t newest = map->keyFramesReversed().begin()->first;
        // A loaded map keeps its own key frames.
        if (newest < firstNewKeyFrameId) break;
        map->removeKeyFrame(newest);
        ++removed;
      }
      if (removed > 0) {
        noKeyFrames = util::formatString(
            "the run made only %u, and removeNewestKeyframesAtEnd (%u) removes the newest at its "
            "end (a longer run keeps the older ones)",
            removed, p.removeNewestKeyframesAtEnd);
      }
    });
    guardedSaveStep("saving the map", p.mapSavePath,
                    [&] { saveMap(*map, p.mapSavePath, noKeyFrames); });
    guardedTeardownStep("the final mapper output", [&] {
      // The key frames are handed over again because the steps above may have moved or removed
      // some. The wait keeps this object alive until the final output is done, since the mapper's
      // listener calls back into it.
      if (!mapper) return;
      mapper->updateKeyFrames(*map);
      mapper->triggerCallback(true);
      mapper->waitForFinalOutput();
    });
    guardedSaveStep("exporting the key frames", p.keyframeJsonPath,
                    [&] { saveKeyFrameJson(*map, imuToOutput, cameraToImu, p.keyframeJsonPath); });
  }

  // Key frame K stays pending in the map while its pose is sought. From there `accepted` decides
  // whether it is committed or discarded, and `tracked` whether the result may present it with its
  // neighbours. P is the key frame before K and is null for the first one. An exception leaves K
  // pending; the next call or the destructor discards it.
  bool process(const Slam::Input &input, Slam::Result &result) override {
    const odometry::ParametersSlam &p = parameters.slam;
    // The replay's timing statistics count SLAM inputs as frames.
    if (const std::unique_ptr<util::Statistics> &statistics =
            util::statisticsSlot(util::StatisticsSlot::SLAM)) {
      statistics->nextFrame();
    }
    // The result may hold earlier data, not least when the marker branch below runs process a
    // second time on the same object, so each field is reset before use.
    result.mapPoints.clear();
    result.keyFrames.clear();
    result.mesh.reset();
    result.icpApplied = false;
    result.aligned = false;
    result.numericalFailure = false;

    if (input.poseTrail.empty()) util::throwInternalError(__LINE__);
    // Gives the result one key frame from the start. When K is not tracked, fillResult overwrites
    // this front entry and relies on its being there; when K is tracked, it is replaced by the
    // list of recent key frames.
    result.keyFrames.emplace_back();
    Slam::Result::KeyFrame &placeholder = result.keyFrames.back();
    placeholder.frameNumber = input.frameNumber;
    placeholder.pose = input.poseTrail.front().pose;
    placeholder.time = input.poseTrail.front().time;
    if (!input.frameSet) util::throwInternalError(__LINE__);

    if (input.externalPoseActive) bundleAdjuster->disableGaugeFixing();
    // An input whose processing failed part way may have left its key frame.
    if (map->pendingKeyFrame() != nullptr) map->discardPendingKeyFrame();
    keyFrameCreator->createKeyFrame(*map, input, !tracking);
    KeyFrame *K = map->pendingKeyFrame();
    if (K == nullptr) util::throwInternalError(__LINE__);
    KeyFrame *P = K->previous;

    // The setting alone picks the source: with lidar enabled, depth images are not used even when
    // the input's cloud is empty. K then has no cloud, which switches ICP off for this input.
    if (pointCloudFromInput) {
      if (!input.pointCloud.points.empty()) {
        K->pointCloud = std::make_shared<util::PointCloud>(input.pointCloud);
      }
    } else if (input.frameSet->hasDepth(frameScratch)) {
      const std::shared_ptr<tracker::DepthFrame> depth = input.frameSet->depthFrame(frameScratch);
      if (depth) K->pointCloud = std::make_shared<util::PointCloud>(depth->getPointCloud());
    }

    if (p.visualMarkers) aprilTag->processKeyFrame(*input.frameSet, *map);

    const bool icpActive = icp && p.icpEnabled && K->pointCloud;
    // The member still holds the previous input's step. Without the reset, an input with ICP
    // active but no usable P would publish that old step as its own.
    icpStep = ICP::Result();
    if (icpActive && P != nullptr && P->pointCloud && p.icpRefineVio) {
      icpStep = icp->refineVioTransform(*map, *P, *K);
      if (icpStep.success) {
        // The link stores the motion the other way round from icpStep. If P is at x = 2 and ICP
        // finds a step of +1 without rotation, K moves to x = 3 and the link gets -1. Both are
        // changed together so that they state the same motion.
        if (KeyFrameLink *link = map->findKeyFrameLink(P->id, K->id)) {
          link->pose = icpStep.relativePose.inverse();
        }
        K->pose = P->pose * icpStep.relativePose;
        result.icpApplied = true;
      }
    }

    const Camera &camera = map->cameras().begin()->second;
    const cv::Mat *imagePointer = input.frameSet->imageMatAt(0, frameScratch);
    // Used for debug pictures only, and empty when the first camera has no image. The assignment
    // shares the pixels instead of copying them.
    image = imagePointer != nullptr ? *imagePointer : cv::Mat();
    // The full reset of this result sits at the end of publishDebugMap, which returns early
    // without a debug publisher. Clearing the pointer here keeps a candidate of an earlier input,
    // perhaps removed since, from being taken for this one's.
    reRecognitionResult.keyFrame = nullptr;
    LoopClosureResult loop;

    // Accepted means that K enters the map, tracked that its pose was confirmed. K can be accepted
    // without being tracked, and placedAgain is set when relocalisation or a loop closure has
    // placed it anew.
    bool accepted = false;
    bool tracked = false;
    bool placedAgain = false;
    if (!isTracking()) {
      // With landmarks K is accepted whether or not a marker was found; the localiser's own state
      // decides what counts as tracking and aligned.
      if (p.useLandmarks) {
        loop.markerLocalized = landmarkLocalizer->localize(*map, reRecognitionResult);
        accepted = tracked = true;
      } else if (relocalize(*K, camera, icpActive, loop, placedAgain)) {
        accepted = tracked = true;
      }
    } else {
      // Loop closure moves the map, so it is left out when poses come from outside or when a
      // loaded map is fixed.
      if (!input.externalPoseActive && tracking && !(mapLoaded && p.fixedMap) &&
          p.loopClosureEnabled) {
        if (p.useLandmarks) {
          loop.markerLocalized = landmarkLocalizer->localize(*map, reRecognitionResult);
          if (!loop.markerLocalized && landmarkLocalizer->failureLimitReached(*map)) {
            // After too many marker failures the map starts over and the same input is processed
            // from the top. K and P belong to the cleared map, so nothing below may run with them;
            // hence the direct return.
            map->clear();
            return process(input, result);
          }
        } else {
          closeLoop(*K, camera, icpActive, loop, placedAgain);
        }
      }
      // A loop closure or a marker has placed K already, and with local map tracking switched off
      // there is nothing to check it against, so K is taken as it is.
      if (loop.closed || loop.proximityClosed || loop.markerLocalized || !p.localMapTracking) {
        accepted = tracked = true;
      } else {
        bool success;
        // A pose refined by ICP is judged by the optimiser's verdict alone. Otherwise
        // localMapTracking also demands a minimum number of shared map points.
        if (result.icpApplied) {
          success = poseOptimizer->optimizePose(*map, *K, true);
        } else {
          success = localMapTracking(*K, false);
          if (channelEnabled(DebugPublisher::CHANNEL_LOCAL_MAP_TRACKING)) {
            debugPublisher->publishImage(DebugPublisher::CHANNEL_LOCAL_MAP_TRACKING,
                                         poseOptimizer->debugImage(*map, image, *K));
          }
        }
        if (success) {
          tracking = localizedOnce = true;
          lostCount = relocFailCount = 0;
          accepted = tracked = true;
        } else if (mapLoaded && p.fixedMap) {
          // In a fixed loaded map a failed K is not accepted. With maxTrackingFailures at 3, the
          // third failure in a row turns tracking off, and the next input goes to relocalize. P is
          // cleared because it may just have been removed.
          if (++lostCount >= static_cast<int32_t>(p.maxTrackingFailures)) {
            tracking = false;
            if (P != nullptr && madeThisRun(*P)) removeKeyFrame(*P, *K);
            P = nullptr;
          }
        } else {
          // Without a fixed loaded map the run goes on: K enters the map on its predicted pose,
          // but the result reports it as untracked.
          accepted = true;
        }
      }
    }

    bool numericalFailure = false;
    if (accepted) {
      // The commit returns the key frame at its place in the map. K is pointed there, and the
      // pending pointer must not be used from here on.
      K = &map->commitPendingKeyFrame();
      // Only the newest key frame keeps a variable of type 3. P loses its own only once K has one,
      // so a K without it does not leave the map with none.
      if (p.vioPriorNewestKeyframeOnly && P != nullptr && map->findKeyFrameVariable(K->id, 3)) {
        map->removeKeyFrameVariable(P->id, 3);
      }
      if (!p.fixedMap) {
        const bool closed = loop.closed || loop.proximityClosed;
        if (p.multiwayRegistrationAfterLoopClosure && closed) multiwayRegistration->run(*map);
        // An accepted re-recognition loop starts a global adjustment; a proximity loop alone does
        // not. The interval counts key frames that were kept: at 10, the adjustment runs with the
        // next accepted input after ten were kept. An interval of 0 turns the periodic run off.
        // Either cause restarts the count.
        const bool global =
            (p.globalBaAfterLoopClosure && loop.closed) ||
            (p.globalBaInterval != 0 &&
             static_cast<uint32_t>(keyFramesSinceGlobal) >= p.globalBaInterval);
        if (global) keyFramesSinceGlobal = 0;
        MapOptimizationArgs args;
        args.kind = global ? 1 : 0;
        // A failed optimisation is logged and flagged in the result, but K stays in the map and
        // the input is finished as usual.
        if (optimizeMap(args) == BundleAdjuster::FAILED) {
          util::logWarn("SLAM back-end: numerical error");
          numericalFailure = true;
        }
      }
    }

    // Runs after the optimisation, to report the improved poses, and before P may be removed
    // below, because the result lists P and its observations as well.
    fillResult(*K, tracked, numericalFailure, result);

    if (accepted) {
      bool changed = placedAgain;
      // P is judged now rather than on its own input, so the map always holds the newest key frame
      // for the next one to link to. In a fixed map P goes regardless of redundancy, unless it was
      // loaded.
      if (P != nullptr) {
        mapCulling->cullKeyFrameMapPoints(*map, *P);
        if (p.fixedMap || !keyFrameDecision(*P)) {
          if (madeThisRun(*P)) {
            removeKeyFrame(*P, *K);
            changed = true;
          }
        } else {
          mapCulling->cullOldMapPoints(*map);
          ++keyFramesSinceGlobal;
        }
      }
      // Tilt is corrected only where neither a fixed map, landmarks nor absolute poses define the
      // orientation. The count is compared before it is raised: a setting of 2 admits the counts
      // 0, 1 and 2, which is three accepted key frames.
      if (!p.fixedMap && !p.useLandmarks && !p.useAbsolutePosePrior) {
        // Once per key frame; a loop here never ended.
        if (headingAlignCount++ <= p.headingAlignmentUpdates) {
          if (aft::alignMapTilt(*map, true, p.headingAlignmentMinAngle)) changed = true;
        }
      }
      // `changed` gathers what happened to the map apart from the regular optimisation: K placed
      // anew, P removed, or the tilt corrected. Poses from outside need no correction.
      if (!input.externalPoseActive) keyFrameCreator->updateCorrection(K->pose, changed);
      if (mapper) mapper->addKeyFrame(*map, *K, *input.frameSet);
    }
    // The input is finished. A discarded key frame keeps the motion
    // accumulated so far, so that the next link still starts at the newest
    // key frame of the map.
    if (accepted) keyFrameCreator->resetOdometryLink();

    if (map->hasKeyFrameExtras(K->id) &&
        channelEnabled(DebugPublisher::CHANNEL_KEY_FRAME_EXTRAS)) {
      debugPublisher->publishImage(DebugPublisher::CHANNEL_KEY_FRAME_EXTRAS, image);
    }
    // Must come before the discard below, because a rejected K is still read here and shown as
    // discarded.
    publishDebugMap(*K, icpActive ? &icpStep : nullptr, loop, *input.frameSet);

    if (!accepted) map->discardPendingKeyFrame();

    if (reconstruction) result.mesh = reconstruction->getMesh();
    if (mapper) {
      mapper->updateKeyFrames(*map);
      mapper->updateMesh(result.mesh);
      mapper->triggerCallback(false);
    }
    return true;
  }

 private:

  // A mapper is made only when somebody uses it: the reconstruction through the listener, or a
  // callback of the output processor. A given makeMapper always wins, even with an empty listener.
  // A null return is normal, and users of the member test for it. The listener captures this
  // object, so the object must stay where it was built.
  std::unique_ptr<Mapper> buildMapper(api::OutputProcessor *outputProcessor,
                                      const tracker::FrameSet &frameSet,
                                      MapperFactory makeMapper) {
    Mapper::Listener listener;
    if (parameters.slam.reconstructionEnabled) {
      listener = [this](std::shared_ptr<const quorvex::mapping::MapperOutput> output) {
        return onMapperOutput(std::move(output));
      };
    }
    if (makeMapper) return makeMapper(std::move(listener));
    if (listener || (outputProcessor != nullptr && hasMapperCallback(*outputProcessor))) {
      return createMapper(outputProcessor, std::move(listener), frameSet);
    }
    return nullptr;
  }

  // Feeds the dense reconstruction from the mapper's output path. Outputs
  // that meet a running job are skipped, so the meshes along the way depend
  // on timing; the final one does not: it is always made from the final map,
  // goes out with the final output and is the one saved.
  std::shared_ptr<const reconstruction::Mesh> onMapperOutput(
      std::shared_ptr<const quorvex::mapping::MapperOutput> output) {
    if (!reconstruction || !output) return nullptr;
    if (parameters.slam.addKeyframesToReconstruction && output->map &&
        !output->map->keyFrames.empty()) {
      reconstruction->addKeyFrame(*output->map->keyFrames.rbegin()->second);
    }
    // The final map must not be skipped, so a running job is waited for before the update. The
    // second wait makes getMesh return the mesh of this very update instead of an earlier one.
    if (output->finalMap) {
      reconstruction->waitUntilDone();
      reconstruction->update(std::move(output));
      reconstruction->waitUntilDone();
      return reconstruction->getMesh();
    }
    if (!reconstruction->isBusy()) reconstruction->update(std::move(output));
    return nullptr;
  }

  // Doubles as the null check: code guarded by it may use debugPublisher directly.
  bool channelEnabled(int channel) const {
    return debugPublisher != nullptr && debugPublisher->isChannelEnabled(channel);
  }

  // With landmarks the `tracking` member has no say here; the landmark localiser keeps that state.
  bool isTracking() const {
    return parameters.slam.useLandmarks ? landmarkLocalizer->isLocalized() : tracking;
  }

  // Key frames of a loaded map stay; only those made in this run are removed.
  bool madeThisRun(const KeyFrame &keyFrame) const { return keyFrame.id >= firstNewKeyFrameId; }

  // Removes P, merging its two odometry links into one from its previous key
  // frame to K when both exist.
  void removeKeyFrame(KeyFrame &P, const KeyFrame &K) {
    // With Q = 4, P = 5 and K = 6, the links 4-5 and 5-6 become one link 4-6, so the odometry
    // chain has no gap. If either link is absent there is nothing to join and P is simply taken
    // out. Callers must treat P as gone in both cases.
    const KeyFrame *Q = P.previous;
    if (Q != nullptr && map->hasKeyFrameLink(Q->id, P.id) && map->hasKeyFrameLink(P.id, K.id)) {
      mergeKeyFrameLinks(Q->id, P.id, K.id, *map);
    } else {
      map->removeKeyFrame(P.id);
    }
  }

  // Runs before verify during relocalisation, so that K already shares map points with the old map
  // when its pose is optimised and its points are counted. The pair is stored with the train index
  // first, the reverse of the match's own naming.
  void mergeMatches() {
    mapPointMatches.clear();
    for (const cv::DMatch &match : reRecognitionResult.matches) {
      mapPointMatches.push_back({match.trainIdx, match.queryIdx});
    }
    deduplicator->mergeDuplicates(*map, mapPointMatches);
  }

  void publishMatches() {
    if (channelEnabled(DebugPublisher::CHANNEL_RE_RECOGNITION)) {
      debugPublisher->publishImage(DebugPublisher::CHANNEL_RE_RECOGNITION,
                                   reRecognition->visualize(image));
    }
  }

  // ICP from the re-recognition candidate to K, starting at the estimated
  // pose; on success `refinedPose` is K's refined pose.
  bool refineCandidate(KeyFrame &K, LoopClosureResult &loop, util::SE3d &refinedPose) {
    KeyFrame *candidate = reRecognitionResult.keyFrame;
    loop.matchedKeyFrame = candidate;
    loop.candidateIcp =
        icp->refineLoopClosureTransform(*map, *candidate, K, reRecognitionResult.keyFramePose);
    // The failed ICP result stays in `loop` for the debug output, while refinedPose keeps the
    // value the caller gave it.
    if (!loop.candidateIcp.success) return false;
    refinedPose = candidate->pose * loop.candidateIcp.relativePose;
    return true;
  }

  // Places K after the re-recognition or localiser found matches.
  bool verify(KeyFrame &K, bool icpActive, LoopClosureResult &loop) {
    util::SE3d refinedPose = K.pose;
    bool success;
    // Three routes lead to a verdict. With ICP and a candidate key frame, the refinement alone
    // decides. With ICP but no candidate, which is how the localiser's matches can arrive, and
    // also without ICP, K is tracked against the local map under the stricter or looser
    // relocalisation minimum.
    if (icpActive && parameters.slam.loopClosurePoseCheck) {
      loop.icpRefined = true;
      success = reRecognitionResult.keyFrame != nullptr ? refineCandidate(K, loop, refinedPose)
                                                        : localMapTracking(K, true);
    } else {
      loop.icpRefined = false;
      success = localMapTracking(K, true);
    }
    if (!success) return false;
    tracking = localizedOnce = true;
    lostCount = relocFailCount = 0;
    // icpRefined is set as well when no candidate existed and ICP never ran, so the success flag
    // is tested too. Otherwise the starting pose would overwrite the one that tracking has just
    // found.
    if (loop.icpRefined && loop.candidateIcp.success) K.pose = refinedPose;
    return true;
  }

  // Tries the cheaper re-recognition first, but only when the run has been placed before, and
  // falls back to the localiser. Only inputs without matches count as failures: with a limit of 3,
  // the third in a row goes on to the localiser within the same call. Matches that fail verify set
  // the count back to 0.
  bool relocalize(KeyFrame &K, const Camera &camera, bool icpActive, LoopClosureResult &loop,
                  bool &placed) {
    const util::SE3d saved = K.pose;
    if (localizedOnce) {
      reRecognition->matchMapPointsOutsideLocalMap(*map, K, camera, false, true,
                                                   reRecognitionResult);
      if (reRecognitionResult.matches.empty()) {
        ++relocFailCount;
      } else {
        relocFailCount = 0;
        publishMatches();
        mergeMatches();
        if (verify(K, icpActive, loop)) return placed = true;
      }
    }
    if (!localizedOnce ||
        relocFailCount >= static_cast<int32_t>(parameters.slam.maxTrackingFailures)) {
      if (localizer->localize(*map, camera, reRecognitionResult)) {
        mergeMatches();
        if (channelEnabled(DebugPublisher::CHANNEL_LOCALIZATION)) {
          debugPublisher->publishImage(DebugPublisher::CHANNEL_LOCALIZATION,
                                       localizer->visualize(image));
        }
        if (verify(K, icpActive, loop)) return placed = true;
      }
    }
    // A failed verify can leave K at a pose the optimiser tried, so the starting pose is put back
    // before K is given up.
    K.pose = saved;
    return false;
  }

  // `pose` is K seen from `other`, that is other.pose.inverse() * K.pose. The covariance is
  // borrowed from K's odometry link and scaled: with a scale of 4, an entry of 0.01 becomes 0.04.
  // Without such a link it keeps its initial value.
  void addLoopClosureRecord(const KeyFrame &K, const KeyFrame &other, const util::SE3d &pose) {
    LoopClosure &record = map->addLoopClosure(K.id, other.id);
    record.pose = pose;
    record.covariance = PoseCovariance{};
    if (K.previous != nullptr) {
      if (const KeyFrameLink *link = map->findKeyFrameLink(K.previous->id, K.id)) {
        for (std::size_t i = 0; i < record.covariance.size(); ++i) {
          record.covariance[i] = link->covariance[i] * parameters.slam.loopClosureLinkScale;
        }
      }
    }
  }

  // Looks for an earlier key frame that shows the same place and lets the optimiser bend the map
  // onto it. No matches, no candidate or a failed ICP check ends the attempt, and the caller falls
  // back to local map tracking.
  void closeLoop(KeyFrame &K, const Camera &camera, bool icpActive, LoopClosureResult &loop,
                 bool &closedFlag) {
    const odometry::ParametersSlam &p = parameters.slam;
    if (debugPublisher != nullptr) debugPublisher->setReRecognitionState(0);
    reRecognition->matchMapPointsOutsideLocalMap(*map, K, camera, false, true,
                                                 reRecognitionResult);
    if (reRecognitionResult.matches.empty()) return;
    publishMatches();
    if (!p.loopClosureEnabled || reRecognitionResult.keyFrame == nullptr) return;

    KeyFrame &candidate = *reRecognitionResult.keyFrame;
    loop.matchedKeyFrame = &candidate;
    util::SE3d refinedPose = K.pose;
    if (icpActive && p.loopClosurePoseCheck) {
      loop.icpRefined = true;
      if (!refineCandidate(K, loop, refinedPose)) return;
    } else {
      loop.icpRefined = false;
    }
    // The optimiser gets a target pose only when ICP has confirmed one; with null it works from
    // the matches.
    loop.closed = loopClosureOptimizer->closeLoop(
        *map, K, candidate, loop.icpRefined ? &refinedPose : nullptr,
        reRecognitionResult.matches, true, static_cast<int>(p.loopClosureChainMaxGap),
        loopClosureStats);
    if (debugPublisher != nullptr) debugPublisher->setReRecognitionState(loop.closed ? 7 : 6);
    if (loop.closed) {
      closedFlag = true;
      if (p.addLoopClosureLinks) {
        // Without ICP the relative pose is read after the closure, from K's pose as it then
        // stands. A candidate at x = 2 and K at x = 5, both unrotated, give 3.
        addLoopClosureRecord(K, candidate,
                             loop.icpRefined ? loop.candidateIcp.relativePose
                                             : candidate.pose.inverse() * K.pose);
      }
    } else if (icpActive && p.icpLoopClosure) {
      // Proximity detection is the second chance after the optimiser turned the candidate down. It
      // is not reached when there were no matches or when the ICP check failed.
      loop.proximityTried = true;
      KeyFrame *nearby = nullptr;
      loop.proximityIcp = icp->proximityDetection(*map, nearby, K);
      loop.proximityKeyFrame = nearby;
      if (!loop.proximityIcp.success || nearby == nullptr) return;
      const util::SE3d pose = nearby->pose * loop.proximityIcp.relativePose;
      // A separate record, so that the member keeps the figures of the candidate attempt for the
      // debug output.
      DebugPublisher::CurrentLoopClosureStats stats;
      loop.proximityClosed =
          loopClosureOptimizer->closeLoop(*map, K, *nearby, &pose, {}, true,
                                          static_cast<int>(p.loopClosureChainMaxGap), stats);
      if (loop.proximityClosed) {
        closedFlag = true;
        if (p.addLoopClosureLinks) addLoopClosureRecord(K, *nearby, loop.proximityIcp.relativePose);
      }
    }
  }

  // Optimises K's pose, then asks whether enough of its map points back it up. Of 40 points, 15
  // seen by one key frame and 5 without descriptors leave 20, which passes a minimum of 20.
  bool localMapTracking(KeyFrame &K, bool relocalising) {
    if (!poseOptimizer->optimizePose(*map, K, false)) return false;
    uint32_t count = 0;
    mapPointIds = map->keyFrameMapPoints(K.id);
    for (const int32_t m : mapPointIds) {
      if (!map->hasMapPoint(m)) continue;
      // A point with a single observer follows K's new pose by way of its depth and is not
      // counted, since it says nothing about agreement with the rest of the map.
      if (map->observerCount(m) == 1) {
        Eigen::Vector3d point;
        if (map->observation(K.id, m).worldPointFromDepth(K.pose, *map, point)) {
          map->mapPoint(m).position = point;
        }
      } else if (map->hasDescriptors(m)) {
        ++count;
      }
    }
    return count >= (relocalising ? parameters.slam.relocalizationMinPoints
                                  : parameters.slam.localMapTrackingMinPoints);
  }

  // A closure is stored under the key frame it was added from, so F's own list shows only one
  // direction. The scan over the other key frames finds closures that point to F.
  bool inLoopClosure(const KeyFrame &F) const {
    if (!map->loopClosures(F.id).empty()) return true;
    for (const auto &entry : map->keyFrames()) {
      if (entry.first != F.id && map->hasLoopClosure(entry.first, F.id)) return true;
    }
    return false;
  }

  // True when F is kept.
  bool keyFrameDecision(const KeyFrame &F) const {
    const odometry::ParametersSlam &p = parameters.slam;
    // Key frames that carry a constraint are kept before any test of redundancy: an end of a loop
    // closure, landmarks seen while not localised, and the first absolute pose after a key frame
    // without one.
    if (inLoopClosure(F)) return true;
    if (!isTracking() && !map->keyFrameLandmarks(F.id).empty()) return true;
    if (map->findKeyFrameVariable(F.id, KeyFrameVariable::ABSOLUTE_POSE) != nullptr &&
        F.previous != nullptr &&
        map->findKeyFrameVariable(F.previous->id, KeyFrameVariable::ABSOLUTE_POSE) == nullptr) {
      return true;
    }
    // F is redundant when an older key frame is both near and looks the same way. With limits of
    // 10 degrees and 0.5, one at distance 0.3 turned by 5 degrees (cosine 0.996, limit 0.985)
    // drops F; turned by 20 degrees (0.940) it does not. Only the third axis is compared, so a
    // roll about it goes unnoticed.
    const float cosLimit =
        static_cast<float>(std::cos(static_cast<double>(p.keyframeRedundancyAngle) * M_PI / 180.0));
    const Eigen::Vector3d axis = F.pose.rotation.toRotationMatrix().col(2);
    for (const auto &entry : map->keyFrames()) {
      const KeyFrame &O = entry.second;
      // Key frames come in ascending id, so the search ends at F itself. Of two similar key frames
      // the older one stays, and the newer K does not count against P.
      if (O.id >= F.id) break;
      const double cosine = axis.dot(O.pose.rotation.toRotationMatrix().col(2));
      if (cosine >= static_cast<double>(cosLimit) &&
          (F.pose.translation - O.pose.translation).norm() <
              static_cast<double>(p.keyframeRedundancyDistance)) {
        return false;
      }
    }
    return true;
  }

  // Decides `aligned` by the mode in use, then writes map points and key frames that refer to each
  // other by index. Poses go out inverted, from the map into the key frame.
  void fillResult(const KeyFrame &K, bool tracked, bool numericalFailure, Slam::Result &result) {
    const odometry::ParametersSlam &p = parameters.slam;
    result.numericalFailure = numericalFailure;
    if (p.useLandmarks) {
      result.aligned = landmarkLocalizer->isLocalized();
    } else if (p.useAbsolutePosePrior) {
      const KeyFrameVariable *sample =
          map->findKeyFrameVariable(K.id, KeyFrameVariable::ABSOLUTE_POSE);
      if (sample != nullptr) {
        // The first absolute sample sets the origin; alignment is reached once a later one is
        // farther away than the limit. With a limit of 5 and an origin at x = 10, a sample at 14
        // is not enough and one at 16 is. State 2 is final: nothing here sets it back.
        if (alignState == 0) {
          alignOrigin = sample->sample.position;
          alignState = 1;
        } else if (alignState == 1 &&
                   (sample->sample.position - alignOrigin).norm() > p.absoluteAlignmentDistance) {
          alignState = 2;
        }
      }
      result.aligned = alignState == 2;
    } else {
      result.aligned = localizedOnce;
    }

    if (p.outputAllMapPoints) {
      for (const auto &entry : map->mapPoints()) {
        Slam::Result::MapPoint &point = appendMapPoint(result);
        point.id = entry.first;
        point.trackId = keyFrameCreator->trackOfMapPoint(entry.first);
        point.position = entry.second.position;
      }
    }
    // An untracked K goes out alone in the entry made by process, without observations. Map points
    // are present only if all of them were asked for.
    if (!tracked) {
      Slam::Result::KeyFrame &only = result.keyFrames.front();
      only.time = K.time;
      only.frameNumber = K.frameTag;
      only.pose = K.pose.inverse().matrix();
      return;
    }
    if (!p.outputAllMapPoints) {
      for (const int32_t m : map->keyFrameMapPoints(K.id)) {
        const int32_t track = keyFrameCreator->trackOfMapPoint(m);
        // A point qualifies when a second key frame has seen it or it still belongs to a live
        // track, and in both cases it needs descriptors.
        if ((map->observerCount(m) > 1 || track >= 0) && map->hasDescriptors(m)) {
          Slam::Result::MapPoint &point = appendMapPoint(result);
          point.id = m;
          point.trackId = track;
          point.position = map->mapPoint(m).position;
        }
      }
    }
    // Maps a map point's id to its position in result.mapPoints, so the observations below can
    // refer to it. It must be built after the last point was appended.
    mapPointIndex.clear();
    for (std::size_t i = 0; i < result.mapPoints.size(); ++i) {
      mapPointIndex[result.mapPoints[i].id] = static_cast<int64_t>(i);
    }
    result.keyFrames.clear();
    const KeyFrame *F = &K;
    // Walks back from K over at most five key frames, newest first, so index 0 in the result is K.
    for (int n = 0; n < 5 && F != nullptr; ++n, F = F->previous) {
      const int64_t keyFrameIndex = static_cast<int64_t>(result.keyFrames.size());
      result.keyFrames.emplace_back();
      Slam::Result::KeyFrame &entry = result.keyFrames.back();
      entry.time = F->time;
      entry.frameNumber = F->frameTag;
      entry.pose = F->pose.inverse().matrix();
      for (const MapPointObservation &observation : map->observations(F->id)) {
        const auto found = mapPointIndex.find(observation.mapPointId);
        if (found == mapPointIndex.end()) continue;
        const ObservationKeyPoint &keyPoint = observation.keyPoints.at(0);
        const int64_t itemIndex = static_cast<int64_t>(entry.observations.size());
        // The observation is stored before it is unprojected. If the camera has no model or the
        // pixel cannot be unprojected, it stays at (0, 0) and the map point gets no reference back
        // to it. Otherwise the third observation of the second key frame is referred to as (1, 2).
        entry.observations.push_back({found->second, 0.0f, 0.0f});
        Eigen::Vector2d normalised;
        const Camera::Model *model = map->camera(keyPoint.cameraId).model.get();
        if (model != nullptr &&
            model->unproject(Eigen::Vector2f(keyPoint.x, keyPoint.y), normalised)) {
          entry.observations.back().x = static_cast<float>(normalised.x());
          entry.observations.back().y = static_cast<float>(normalised.y());
          result.mapPoints[static_cast<std::size_t>(found->second)].observations.emplace_back(
              keyFrameIndex, itemIndex);
        }
      }
    }
  }

  // The reference is valid only until the next append, which may move the vector's contents.
  static Slam::Result::MapPoint &appendMapPoint(Slam::Result &result) {
    result.mapPoints.emplace_back();
    return result.mapPoints.back();
  }

  void publishDebugKeyFrame(const KeyFrame &keyFrame, int flags) {
    DebugPublisher &out = *debugPublisher;
    out.publishKeyFrame(keyFrame.id, keyFrame.time, keyFrame.pose.matrix(), flags);
    if (keyFrame.previous != nullptr) out.publishKeyFrameLink(keyFrame.id, keyFrame.previous->id, 0);
    neighbours.clear();
    mapSearch->forEachCovisibleKeyFrame(
        *map, keyFrame.id, [this](int32_t id) { neighbours.push_back(id); }, 1);
    for (const int32_t id : neighbours) {
      // Covisibility holds both ways, so the pair is sent only from the key frame with the higher
      // id; otherwise it would appear twice.
      if (id < keyFrame.id) out.publishKeyFrameLink(id, keyFrame.id, 1);
    }
    if (keyFrame.pointCloud) out.addKeyFramePointCloud(keyFrame.id, keyFrame.pointCloud);
    for (const auto &entry : map->loopClosures(keyFrame.id)) {
      const LoopClosure &closure = entry.second;
      const KeyFrame *other = map->findKeyFrame(closure.toKeyFrame, true);
      if (other == nullptr) continue;
      // The weight is sent as a whole number scaled by 255: 0.5 gives 127.5, which rounds to 128.
      out.publishLoopClosureLink(keyFrame.pose.translation, other->pose.translation,
                                 static_cast<uint64_t>(std::llround(closure.weight * 255.0)));
    }
    for (const KeyFrameVariable &variable : map->keyFrameVariables(keyFrame.id)) {
      if (variable.type != KeyFrameVariable::ABSOLUTE_POSE) continue;
      const AbsolutePoseSample &s = variable.sample;
      out.publishAbsolutePosePrior(s.position, s.positionCovariance, s.hasOrientation,
                                   s.orientation.coeffs(), s.orientationCovariance,
                                   keyFrame.pose.matrix());
    }
    for (const LandmarkObservation &observation : map->landmarkObservations(keyFrame.id)) {
      if (!observation.usable || !map->hasLandmark(observation.landmarkId)) continue;
      const Landmark &landmark = map->landmark(observation.landmarkId);
      // Chains key frame, camera and observation into the landmark's pose in map coordinates, as
      // this single observation sees it, so it can be compared with the pose the map holds.
      const util::SE3d observed =
          keyFrame.pose * map->camera(observation.cameraIndex).pose.inverse() *
          observation.pose.inverse();
      out.publishLandmarkObservation(landmark.pose.matrix(), observed.matrix(),
                                     observation.poseEstimated);
    }
  }

  // A null key frame leaves the record's key-frame pose at its default. That happens when
  // proximity detection found nothing or the localiser gave no candidate.
  static DebugPublisher::IcpStep icpRecord(int keyFrameId, const KeyFrame *keyFrame,
                                           const ICP::Result &icpResult) {
    DebugPublisher::IcpStep step;
    step.keyFrameId = keyFrameId;
    if (keyFrame != nullptr) step.keyFramePose = keyFrame->pose.matrix();
    step.priorRelativePose = icpResult.priorRelativePose.matrix();
    step.relativePose = icpResult.relativePose.matrix();
    step.clouds = icpResult.debugOutputs;
    step.success = icpResult.success;
    return step;
  }

  // Sends the state left after this input, so P may already be missing from it. Everything lies
  // between beginMap and endMap, and the helper for single key frames may be called only past the
  // null check.
  void publishDebugMap(const KeyFrame &K, const ICP::Result *icpResult,
                       const LoopClosureResult &loop, const tracker::FrameSet &frameSet) {
    if (debugPublisher == nullptr) return;
    DebugPublisher &out = *debugPublisher;
    out.beginMap();
    if (!frameSet.auxiliary.empty()) out.setFrameSetItem(frameSet.auxiliary.front(), frameSet.number);
    out.publishMap(*map);
    frameSet.getTrackingFrames(trackingFrames);
    out.publishTrackingFrames(trackingFrames, K.id);

    debugLocalMapPoints.clear();
    mapSearch->findSecondNeighborMapPoints(
        *map, K, [this](int32_t id) { debugLocalMapPoints.insert(id); }, true, 1);

    if (map->findKeyFrameVariable(K.id, 3) != nullptr) {
      out.publishKeyFrame(-2, K.time, K.odometryPose.matrix(), DebugPublisher::KEY_FRAME_ODOMETRY_POSE);
    }
    loopClosureStats.published = loop.closed;
    out.setLoopClosureStats(loopClosureStats);
    if (const KeyFrame *candidate = reRecognitionResult.keyFrame) {
      // The link to the candidate needs both ends in the map; a rejected K is not in it.
      if (map->findKeyFrame(candidate->id) != nullptr && map->findKeyFrame(K.id) != nullptr) {
        out.publishKeyFrameLink(K.id, candidate->id, 2);
      }
      out.publishKeyFrame(-2, K.time, reRecognitionResult.keyFramePose.matrix(),
                          DebugPublisher::KEY_FRAME_ALL_FLAGS);
    }

    for (const auto &entry : map->keyFrames()) {
      const int32_t id = entry.first;
      int flags = 0;
      if (bundleAdjuster->wasKeyFrameInSlice(id)) flags |= DebugPublisher::KEY_FRAME_IN_SLICE;
      if (bundleAdjuster->isKeyFrameFixed(id)) flags |= DebugPublisher::KEY_FRAME_FIXED;
      if (bundleAdjuster->isAnchorKeyFrame(id)) flags |= DebugPublisher::KEY_FRAME_ANCHOR;
      publishDebugKeyFrame(entry.second, flags);
    }
    // K was not accepted and the loop above did not meet it, so it is shown separately with its
    // own flag.
    if (map->findKeyFrame(K.id) == nullptr) {
      publishDebugKeyFrame(K, DebugPublisher::KEY_FRAME_DISCARDED);
    }

    for (const auto &entry : map->mapPoints()) {
      const int32_t m = entry.first;
      int flags = 0;
      if (map->observerCount(m) < 2) flags |= DebugPublisher::MAP_POINT_SINGLE_OBSERVER;
      if (bundleAdjuster->wasMapPointInSlice(m)) flags |= DebugPublisher::MAP_POINT_IN_SLICE;
      if (bundleAdjuster->isMapPointFixed(m)) flags |= DebugPublisher::MAP_POINT_FIXED;
      if (map->hasDescriptors(m)) flags |= DebugPublisher::MAP_POINT_DESCRIPTORS;
      if (map->hasObservation(K.id, m)) flags |= DebugPublisher::MAP_POINT_NEW_KEY_FRAME;
      if (debugLocalMapPoints.contains(m)) flags |= DebugPublisher::MAP_POINT_LOCAL_MAP;
      if (keyFrameCreator->isMapPointMarked(m)) {
        flags |= DebugPublisher::MAP_POINT_KEY_FRAME_CREATOR;
      }
      if (reRecognition->wasMapPointMatched(m)) flags |= DebugPublisher::MAP_POINT_RE_RECOGNISED;
      if (poseOptimizer->wasOutlier(m)) flags |= DebugPublisher::MAP_POINT_POSE_OUTLIER;
      out.publishMapPoint(m, entry.second, flags);
    }

    if (icpResult != nullptr) out.addIcpStep(icpRecord(K.id, &K, *icpResult));
    if (loop.icpRefined) out.addLoopClosureIcp(icpRecord(K.id, loop.matchedKeyFrame, loop.candidateIcp));
    if (loop.proximityTried) {
      out.addProximityIcp(icpRecord(K.id, loop.proximityKeyFrame, loop.proximityIcp));
    }
    for (const MapOptimizer::DebugObservation &o : debugObservations) {
      out.publishDebugObservation(o.cameraCentre, o.mapPoint, o.measuredPoint,
                                  static_cast<float>(o.cost), o.cameraId, o.outlier);
    }
    for (const auto &entry : map->landmarks()) out.addLandmark(entry.second.pose.matrix());
    out.endMap();

    // Both records outlive the input as members; they are emptied once shown so that the next
    // input does not publish them again.
    reRecognitionResult = ReRecognition::Result();
    loopClosureStats = DebugPublisher::CurrentLoopClosureStats();
  }

  // Declared before keyFrameCreator, which receives its address on construction. Moving it below
  // would let its initialiser run after that.
  uint32_t nextMapPointId = 1;
  std::unique_ptr<KeyFrameCreator> keyFrameCreator;
  std::unique_ptr<PoseOptimizer> poseOptimizer;
  // The members from here on depend on their order: the deduplicator precedes the loop-closure
  // optimiser, reRecognition the localiser, mapSearch the ICP, and the loop-closure optimiser the
  // landmark localiser, each being passed by reference to the later one.
  std::unique_ptr<Deduplicator> deduplicator;
  std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
  std::unique_ptr<ReRecognition> reRecognition;
  std::unique_ptr<MapCulling> mapCulling;
  std::unique_ptr<MapSearch> mapSearch;
  std::unique_ptr<reconstruction::Reconstruction> reconstruction;
  std::unique_ptr<ICP> icp;
  std::unique_ptr<MultiwayRegistration> multiwayRegistration;
  // Declared after reconstruction so that it is destroyed first: its listener uses the
  // reconstruction.
  std::unique_ptr<Mapper> mapper;
  std::unique_ptr<Localizer> localizer;
  std::unique_ptr<AprilTag> aprilTag;
  std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;
  bool mapLoaded = false;
  bool tracking = true;
  // Set at the first confirmed pose and not cleared when tracking is lost. It picks the
  // relocalisation path and, without landmarks or absolute poses, is what the result reports as
  // aligned.
  bool localizedOnce = false;
  // Tracking failures in a row in a fixed loaded map; a confirmed pose sets it back to 0.
  int32_t lostCount = 0;
  // Relocalisation attempts in a row without matches. While it is at the limit, the localiser is
  // tried as well.
  int32_t relocFailCount = 0;
  Eigen::Vector3d alignOrigin = Eigen::Vector3d::Zero();
  int32_t alignState = 0;
  uint64_t headingAlignCount = 0;
  // Counts key frames that passed the redundancy test since the last global adjustment, not
  // inputs.
  int32_t keyFramesSinceGlobal = 0;
  bool pointCloudFromInput;
  Eigen::Matrix4d imuToOutput;
  Eigen::Matrix4d cameraToImu = Eigen::Matrix4d::Identity();
  ReRecognition::Result reRecognitionResult;
  DebugPublisher::CurrentLoopClosureStats loopClosureStats;
  absl::flat_hash_set<int32_t> debugLocalMapPoints;
  std::vector<const tracker::Frame *> trackingFrames;
  // The smallest id of a key frame made in this run (loaded ones are below).
  int32_t firstNewKeyFrameId = std::numeric_limits<int32_t>::min();
  // Scratch of one input.
  ICP::Result icpStep;
  cv::Mat image;
  tracker::FrameSet::FrameList frameScratch;
  std::vector<MapPointMatch> mapPointMatches;
  std::vector<int32_t> mapPointIds;
  std::vector<int32_t> neighbours;
  absl::flat_hash_map<int32_t, int64_t> mapPointIndex;
};

}  // namespace

// An empty makeMapper leaves the choice of mapper to the settings and the output processor. Throws
// when the first input has no tracking frames or the configured map cannot be used.
std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters,
                                         const Slam::Input &firstInput,
                                         api::OutputProcessor *outputProcessor,
                                         DebugPublisher *debugPublisher, MapperFactory makeMapper) {
  return std::make_unique<SyncSlamImpl>(parameters, firstInput, outputProcessor, debugPublisher,
                                        std::move(makeMapper));
}

}  // namespace slam
