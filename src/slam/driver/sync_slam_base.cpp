/*
 * Runs the map's bundle adjustments and the guarded steps used while the driver is torn down.
 * optimizeMap picks the adjustment from the request's kind and hands the local and visual-inertial
 * ones a scoring callback. Scores depend on the round in which a point was last fixed, and
 * optimizeMap rewrites that record after an adjustment that did not fail, so one round's outcome
 * feeds the next round's scores. The start of the local window likewise carries over between
 * calls. The teardown helpers turn exceptions into log lines and a false return, so a caller can
 * go on to its next step.
 */
#include "slam/driver/sync_slam_base.hpp"

#include <exception>
#include <utility>

#include "util/earlier_files.hpp"
#include "util/logging.hpp"
#include "util/save_failure.hpp"

namespace slam {

// The initialisers read this->parameters because the bare name would mean the constructor
// argument. mapPointPriority captures this, so a copied or moved object would still score through
// the old one.
SyncSlamBase::SyncSlamBase(const char *name, const odometry::Parameters &parameters,
                           DebugPublisher *debugPublisher)
    : name(name),
      parameters(parameters),
      slamParameters(&this->parameters.slam),
      debugPublisher(debugPublisher),
      bundleAdjuster(createBundleAdjuster(this->parameters)),
      map(createMap()),
      calibrationValidator(this->parameters.slam.calibrationValidationPath.empty()
                               ? nullptr
                               : createOptimizedCalibrationValidator(this->parameters)),
      mapPointPriority([this](int32_t mapPointId, const MapSlice::Builder &builder) {
        return scoreMapPoint(mapPointId, builder);
      }) {}

SyncSlamBase::~SyncSlamBase() = default;

BundleAdjuster::Status SyncSlamBase::optimizeMap(const MapOptimizationArgs &args) {
  MapOptimizer &mapOptimizer = bundleAdjuster->mapOptimizer();
  // The round advances before the early return below, so a skipped kind 0 request still ages the
  // entries of lastFixedRound.
  ++optimizationRound;
  scoredMapPoints.clear();
  if (!slamParameters->bundleAdjustEachKeyframe && args.kind == 0) {
    return BundleAdjuster::NOT_IMPROVED;
  }

  BundleAdjuster::Status status = BundleAdjuster::NOT_IMPROVED;
  // Kind 0 is the per-key-frame request: it becomes global here or falls through to the local
  // adjustment in the last branch.
  if ((args.kind == 0 && slamParameters->globalBaEachKeyframe) || args.kind == 1) {
    status = bundleAdjuster->globalBundleAdjustment(*map);
  } else if (args.kind == 2) {
    static const std::vector<int32_t> none;
    status = bundleAdjuster->vioBundleAdjustment(
        *map, args.fixedKeyFrames != nullptr ? *args.fixedKeyFrames : none, mapPointPriority);
  } else if (args.kind == 3) {
    status = bundleAdjuster->loopClosureBundleAdjustment(*map, args.loopClosure);
  } else if (args.kind != 0) {
    util::throwInternalError(__LINE__);
  } else {
    status = bundleAdjuster->localBundleAdjustment(*map, chooseLocalWindowStart(),
                                                   mapPointPriority);
  }

  if (status == BundleAdjuster::SUCCESS && calibrationValidator) calibrationValidator->update(*map);
  // After a failure the old rounds stay and keep ageing.
  if (status != BundleAdjuster::FAILED) {
    for (const int32_t id : scoredMapPoints) {
      if (bundleAdjuster->isMapPointFixed(id)) lastFixedRound[id] = optimizationRound;
    }
    // Points not scored in this round lose their entry and count as absent next time. Kinds 1 and
    // 3 are not handed mapPointPriority, so with no scores recorded they empty the whole record.
    absl::erase_if(lastFixedRound,
                   [this](const auto &entry) { return !scoredMapPoints.contains(entry.first); });
  }
  bundleAdjuster->report(name);

  // Only the debug map picture reads them: a walk over every term per
  // adjustment is wasted without a publisher.
  debugObservations.clear();
  if (debugPublisher == nullptr) return status;
  mapOptimizer.forEachDebugObservation(
      *map, [this](const MapOptimizer::DebugObservation &observation) {
        debugObservations.push_back(observation);
      });
  return status;
}

// Walks back from the newest key frame to keep the window start steady for a while, then move it
// one key frame forward. With localBaRepeat 3, a start newly set to 10 is returned by three calls
// in all; on the fourth the count reaches 4 and the key frame after 10 takes over. A repeat limit
// of 0 gives -1 and leaves the state alone.
int32_t SyncSlamBase::chooseLocalWindowStart() {
  const uint32_t repeatLimit = slamParameters->localBaRepeat;
  if (repeatLimit == 0) return -1;
  const int32_t previousStart = localWindowStart;
  int32_t start = previousStart;
  int32_t budget = slamParameters->localBaLookBack;
  for (const auto &entry : map->keyFramesReversed()) {
    const KeyFrame &keyFrame = entry.second;
    // Tested before the decrement: a look-back of 2 passes over two key frames and stops at the
    // third newest, even if the previous start is older.
    const bool exhausted = budget == 0;
    --budget;
    if (keyFrame.previous == nullptr || exhausted || keyFrame.id == previousStart) {
      start = keyFrame.id;
      break;
    }
    const int32_t previousId = keyFrame.previous->id;
    if (previousId > previousStart) continue;
    if (previousId == previousStart) {
      ++localWindowRepeats;
      start = localWindowRepeats <= static_cast<int64_t>(repeatLimit) ? previousStart
                                                                       : keyFrame.id;
    } else {
      // The previous start is no longer in the chain, so the oldest key frame after it takes its
      // place.
      start = keyFrame.id;
    }
    break;
  }
  // The call that sets a new start counts as its first use.
  if (start != previousStart) localWindowRepeats = 1;
  localWindowStart = start;
  return start;
}

float SyncSlamBase::scoreMapPoint(int32_t mapPointId, const MapSlice::Builder &builder) {
  // Recorded so that optimizeMap knows which points to check for being fixed.
  scoredMapPoints.insert(mapPointId);
  const MapSlice::Builder::ObservationStats stats = builder.observationStats(mapPointId);
  const auto newestKeyFrame = map->keyFramesReversed().begin();
  const bool newest = newestKeyFrame != map->keyFramesReversed().end() &&
                      stats.newestKeyFrameId == newestKeyFrame->first;
  const auto fixedEntry = lastFixedRound.find(mapPointId);
  const bool absent = fixedEntry == lastFixedRound.end();
  const int64_t age = absent ? 0 : optimizationRound - fixedEntry->second;
  // A point seen by the newest key frame, with maxKeyPoints 2, no entry and 3 observers scores
  // 100000 + 20000 + 1000 + 30 + 0 = 121030. The terms are not capped, so 100 observers weigh as
  // much as being absent.
  const int64_t score = 100000 * static_cast<int64_t>(newest) +
                        10000 * static_cast<int64_t>(stats.maxKeyPoints) +
                        1000 * static_cast<int64_t>(absent) +
                        10 * static_cast<int64_t>(stats.observerCount) + age;
  return static_cast<float>(score);
}

bool SyncSlamBase::guardedTeardownStep(const char *what, const std::function<void()> &step) {
  try {
    step();
    return true;
  } catch (const std::exception &e) {
    // The engine's prefix is dropped: the line has its own.
    util::logError("SLAM teardown, %s failed: %s", what, util::errorReason(e).c_str());
  } catch (...) {
    util::logError("SLAM teardown, %s failed", what);
  }
  return false;
}

// True means that nothing failed, not that a file was written: an empty or given-up path also
// returns true.
bool SyncSlamBase::guardedSaveStep(const char *what, const std::string &path,
                                   const std::function<void()> &step) {
  // A run given up by its owner saves nothing, without a word.
  if (path.empty() || util::EarlierFiles::givenUp(path)) return true;
  std::string reason = "unknown error";
  const bool saved = guardedTeardownStep(what, [&] {
    try {
      step();
    } catch (const std::exception &e) {
      // Keeps the reason for reportSaveFailure, then rethrows so that the outer guard logs it and
      // returns false. An exception not derived from std::exception leaves "unknown error".
      reason = util::errorReason(e);
      throw;
    }
  });
  if (!saved) util::reportSaveFailure(what, path, reason);
  return saved;
}

}  // namespace slam
