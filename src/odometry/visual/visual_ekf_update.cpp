// The visual EKF update of one frame set.
#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "odometry/ekf.hpp"
#include "odometry/output/output.hpp"
#include "odometry/triangulation/inverse_depth.hpp"
#include "odometry/visual/frame_visualization.hpp"
#include "odometry/visual/trail_cameras.hpp"
#include "odometry/visual/visual_measurement.hpp"
#include "odometry/visual/visual_update_implementation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// Point-feature kinds.
constexpr int32_t kTriangulated = 1;
constexpr int32_t kLandmark = 2;
constexpr int32_t kMapPoint = 3;
constexpr int32_t kFailedTest = 4;

// Gate results that are not the EKF's: the measurement failed before the test.
constexpr int kNotTested = 1;
// This value and the next are also compared with the result of outlierTestIsotropic, so they have
// to match the numbers the EKF returns.
constexpr int kRmsGate = 2;
constexpr int kChiSquareGate = 3;

// Rows the chi-square table covers.
constexpr Eigen::Index kMaxGateRows = 200;

}  // namespace

// Categories: 0 applied or promoted, 1 too few observations, 2 rejected earlier, 3 triangulation
// failed, 4 measurement not built, 5 RMS gate, 6 chi-square gate, 8 everything else.
void VisualUpdateImplementation::countCategory(int32_t category) {
  if (stats_.enabled) ++stats_.frameCounts[category];
}

bool VisualUpdateImplementation::isRejected(int32_t trackId) const {
  return std::binary_search(rejectedTracks_.begin(), rejectedTracks_.end(), trackId);
}

// Inserts at the sorted position and skips duplicates; isRejected relies on this order for its
// binary search.
void VisualUpdateImplementation::reject(int32_t trackId) {
  const auto it = std::lower_bound(rejectedTracks_.begin(), rejectedTracks_.end(), trackId);
  if (it == rejectedTracks_.end() || *it != trackId) rejectedTracks_.insert(it, trackId);
}

// Applies the first rows of the stacked batch as one update and does nothing for an empty batch.
// The row count belongs to the caller, which sets it back to 0 before stacking more.
void VisualUpdateImplementation::flushBatch(EKF &ekf, Eigen::Index rows, double noise) {
  if (rows <= 0) return;
  applyH_ = batchH_.topRows(rows);
  applyPredicted_ = batchPredicted_.head(rows);
  applyMeasured_ = batchMeasured_.head(rows);
  ekf.updateIsotropic(applyH_, applyPredicted_, applyMeasured_, noise);
}

// Triangulates the track from its stereo observations and compares the distance from the first
// listed camera with twoRayTrackLimit. Works in check_ and checkInput_, apart from the track_
// buffers of the main update, and answers false when the listing result is not 1 or the count is
// too low.
bool VisualUpdateImplementation::isDistantStereoTrack(
    const EKF &ekf, EKFStateIndex &store, const std::vector<const tracker::Frame *> &frames,
    int32_t trackId) {
  const ParametersOdometry &o = parameters_.odometry;
  size_t count = 0;
  const int listing =
      store.collectTrackFrames(trackId, check_.pairs, o.triangulationMode, generator_, true, count);
  if (listing != 1 || count < static_cast<size_t>(std::max(o.minTrackObservations, 0))) {
    return false;
  }
  store.collectObservations(trackId, check_.pairs, check_.points, check_.velocities,
                            check_.measured);
  computeTrailCameraPoses(ekf, frames, check_.pairs, check_.poses);
  const bool stereoOk = store.fillTrackRecords(trackId, check_.pairs, check_.poses);
  checkInput_.observations = check_.pairs;
  checkInput_.mode = 1;
  checkInput_.stereo = stereoOk;
  checkInput_.computeDerivatives = false;
  checkInput_.timeShiftColumn = false;
  // Only the distance matters; a failed triangulation leaves some point.
  triangulator_.triangulate(checkInput_, check_.result);
  return (check_.result.point - check_.poses[0].centre).norm() > o.twoRayTrackLimit;
}

// Reads track_ and predicted_ as the current track left them, so it has to run before the next
// track's measurement is built.
void VisualUpdateImplementation::addTrackVisualization(
    const std::vector<const tracker::Frame *> &frames, const tracker::Feature &track,
    int32_t jacobianResult, uint8_t status, int32_t listing, bool testPassed, bool rejected,
    FrameVisualization &visualization) const {
  TrackUpdateVisualization record;
  record.jacobianResult = jacobianResult;
  record.status = status;
  record.listing = listing;
  record.testPassed = testPassed;
  record.addedToRejected = rejected;
  record.cameraIndex = track.cameraIndex;
  int32_t largest = -1;
  for (const EKFStateIndex::FramePair &pair : track_.pairs) {
    largest = std::max(largest, pair.frameIndex);
  }
  // One x, y pair per frame index up to the largest: entries 0, 2 and 5 give 12 numbers, with
  // frame 2 at positions 4 and 5. Frames without an observation keep zeros, and an empty listing
  // gives size 0.
  const size_t size = 2 * static_cast<size_t>(largest + 1);
  for (auto *list : {&record.predictedPixels, &record.measuredPixels, &record.secondPredictedPixels,
                     &record.secondMeasuredPixels}) {
    list->assign(size, 0.0);
  }
  for (size_t l = 0; l < track_.pairs.size(); ++l) {
    const EKFStateIndex::FramePair &pair = track_.pairs[l];
    const tracker::Frame *frame =
        pair.camera >= 0 && static_cast<size_t>(pair.camera) < frames.size()
            ? frames[static_cast<size_t>(pair.camera)]
            : nullptr;
    QUORVEX_ASSERT(frame != nullptr);
    const bool primary = pair.camera == track.cameraIndex[0];
    const size_t at = 2 * static_cast<size_t>(pair.frameIndex);
    Eigen::Vector2d pixel;
    const Eigen::Index row = 2 * static_cast<Eigen::Index>(l);
    // A failed measurement holds only the rows written before the failure.
    if (row + 1 < predicted_.size() &&
        frame->camera->rayToPixel(Eigen::Vector3d(predicted_(row), predicted_(row + 1), 1.0),
                                  pixel)) {
      auto &list = primary ? record.predictedPixels : record.secondPredictedPixels;
      list[at] = pixel.x();
      list[at + 1] = pixel.y();
    }
    if (row + 1 < track_.measured.size() &&
        frame->camera->rayToPixel(
            Eigen::Vector3d(track_.measured(row), track_.measured(row + 1), 1.0), pixel)) {
      auto &list = primary ? record.measuredPixels : record.secondMeasuredPixels;
      list[at] = pixel.x();
      list[at + 1] = pixel.y();
    }
  }
  visualization.trackUpdates.push_back(std::move(record));
}

// Takes each ordered track through listing, point, measurement and gate, then applies it, stacks
// it or promotes it to a landmark. The point of a known track comes from the EKF or the SLAM map;
// other points are triangulated. Unstacked updates change the EKF at once, so camera poses are
// computed anew for each track. Without updateFrame, only known tracks are used.
void VisualUpdateImplementation::visualUpdate(
    EKF &ekf, EKFStateIndex &store, const std::vector<const tracker::Frame *> &frames,
    const std::vector<tracker::Feature> &tracks, const std::vector<MapPointRecord> &mapPoints,
    const std::unordered_map<int32_t, int32_t> &mapPointIds,
    std::vector<PointFeature> &pointFeatures, bool updateFrame, bool trackingGood,
    const std::optional<double> &aboveGroundLevel, const std::vector<size_t> &candidates,
    TrackCounts &counts, FrameVisualization *visualization) {
  const ParametersOdometry &o = parameters_.odometry;
  const ParametersTracker &t = parameters_.tracker;
  const ParametersSlam &slam = parameters_.slam;

  pointFeatures.clear();
  landmarkMap_.clear();
  const std::vector<int32_t> &slots = store.trackSlots();
  // Maps track ids to landmark slots as of the start of the call. Tracks promoted in the loop
  // below are not added.
  for (size_t i = 0; i < slots.size(); ++i) landmarkMap_[slots[i]] = static_cast<int32_t>(i);

  order_.assign(candidates.begin(), candidates.end());
  trackSampler_->computeVisualUpdateTrackOrder(ekf, store, tracks, mapPointIds, landmarkMap_,
                                               aboveGroundLevel, generator_, order_);

  // Residuals are in normalised image coordinates: pixels times U.
  const tracker::Frame *scalingFrame = nullptr;
  for (const tracker::Frame *frame : frames) {
    if (frame) {
      scalingFrame = frame;
      break;
    }
  }
  if (!scalingFrame) util::throwError("No frames to compute visual scaling factor.");
  // The first available frame sets the scale for all cameras. With a mean focal length of 500, U
  // is 0.002 and a limit of 2 pixels becomes 0.004.
  const double U = 1.0 / scalingFrame->camera->meanFocalLength();
  double rmsBound = U * o.visualResidualRmsLimit;
  double testNoise =
      U * (dynamicThreshold_ ? dynamicThreshold_->value() : o.visualUpdateThresholdStart);
  const double updateNoise = U * o.visualUpdateNoise;
  const double minDistance2 = o.minTriangulationDistance * o.minTriangulationDistance;
  const double maxDistance2 = o.maxTriangulationDistance * o.maxTriangulationDistance;

  const int32_t stateDimension = ekf.stateSize();
  // Adding 0.5 before the truncation rounds to the nearest row: 161 states at a factor of 0.75
  // give 120.75, hence 121 rows.
  const Eigen::Index capacity =
      static_cast<Eigen::Index>(stateDimension * o.visualUpdateRowFactor + 0.5);
  const bool batching = o.stackVisualUpdates || !updateFrame;
  Eigen::Index batchRows = 0;
  if (batching) {
    batchH_.setZero(capacity, stateDimension);
    batchPredicted_.setZero(capacity);
    batchMeasured_.setZero(capacity);
  }

  // Map points stand in for triangulation only while SLAM feeds its points
  // back as known track points.
  const bool slamFeedback = slam.fixedMap || slam.mapBasedVioUpdates;
  const size_t minFrames = static_cast<size_t>(std::max(o.minTrackObservations, 0));
  int32_t triangulations = 0;

  for (const size_t index : order_) {
    const tracker::Feature &track = tracks.at(index);
    if (stats_.enabled) ++stats_.candidates;

    const auto landmark = landmarkMap_.find(track.id);
    const bool isLandmark = landmark != landmarkMap_.end();
    int32_t mapIndex = -1;
    if (slamFeedback && slam.mapUpdateMode == 3) {
      const auto it = mapPointIds.find(track.id);
      if (it != mapPointIds.end()) mapIndex = it->second;
    }
    const bool known = isLandmark || mapIndex >= 0;

    // Under twoRayTrackMode a track valid in both views but farther than the limit is listed below
    // without stereo.
    bool stereo = t.useStereo;
    if (o.twoRayTrackMode && stereo && tracker::isValidStatus(track.status[0]) &&
        tracker::isValidStatus(track.status[1]) &&
        isDistantStereoTrack(ekf, store, frames, track.id)) {
      stereo = false;
    }

    size_t count = 0;
    const int32_t listing = store.collectTrackFrames(track.id, track_.pairs, o.triangulationMode,
                                                     generator_, stereo, count);
    // Known tracks need no triangulation, so short ones pass. Selection order 2 also lets short
    // tracks through, though they still cannot become landmarks below.
    if (!known && o.trackSelectionOrder != 2 && count < minFrames) {
      countCategory(1);
      continue;
    }
    // Not counted in a category here; the final statistics put it into category 8.
    if (!known && !updateFrame) continue;
    if (o.useTracksOnce && isRejected(track.id)) {
      countCategory(2);
      continue;
    }

    store.collectObservations(track.id, track_.pairs, track_.points, track_.velocities,
                              track_.measured);
    computeTrailCameraPoses(ekf, frames, track_.pairs, track_.poses);
    // fillTrackRecords stands first in the || so that it runs whatever treatMonoTracksAsStereo
    // says. It must follow computeTrailCameraPoses, which resets the stereo members of the poses.
    const bool triangulateAsStereo =
        stereo && o.fuseStereoPoints &&
        (store.fillTrackRecords(track.id, track_.pairs, track_.poses) || t.treatMonoTracksAsStereo);

    PointFeature feature;
    feature.id = track.id;
    feature.status = 0;
    feature.pixelX = track.point[0].x;
    feature.pixelY = track.point[0].y;

    TriangulationResult &point = track_.result;
    uint8_t status = 0;
    int32_t slot = -1;
    if (known) {
      // Lies outside 2 to 7, so the statistics do not take it for a failed triangulation; the
      // check before the gate lets it pass because the track is known.
      status = 1;
      if (isLandmark) {
        slot = landmark->second;
        point.point = ekf.landmarkPosition(slot);
        feature.status = kLandmark;
      } else {
        point.point = mapPoints.at(static_cast<size_t>(mapIndex)).position;
        feature.status = kMapPoint;
      }
      // A landmark or map point is not triangulated from the trail here, so it has no derivatives
      // with respect to the trail poses. The buffers may still hold those of the previous track.
      point.positionDerivatives.clear();
      point.orientationDerivatives.clear();
      point.timeShiftDerivative.setZero();
    } else {
      trackInput_.observations = track_.pairs;
      trackInput_.mode = static_cast<uint32_t>(listing);
      trackInput_.stereo = triangulateAsStereo;
      trackInput_.computeDerivatives = true;
      trackInput_.timeShiftColumn = o.estimateTimeShift;
      status = triangulator_.triangulate(trackInput_, point);
      const double d = (point.point - track_.poses.at(0).centre).norm();
      if (d < o.minTriangulationDistance || d > o.maxTriangulationDistance) status = 6;
      if (status != 0) {
        // The measurement is still built for a failed point and its predictions reach the
        // visualization, but the status check below keeps it out of the filter.
        point.positionDerivatives.clear();
        point.orientationDerivatives.clear();
      }
      feature.status = kTriangulated;
      // Counts failures too, so maxTriangulatedTracksPerFrame limits the attempts, not the points
      // gained.
      ++triangulations;
    }
    ++counts.candidateCount;
    feature.position = point.point;

    const VisualMeasurementRequest request{point,
                                           track_.velocities,
                                           track_.poses,
                                           track_.pairs,
                                           stateDimension,
                                           !batching,
                                           isLandmark ? ekf.landmarkIndex(slot) : -1,
                                           o.estimateTimeShift};
    const int32_t jacobianResult =
        buildVisualMeasurement(request, H_, predicted_, ekf.stateIndex());

    bool used = false;
    int test = 0;
    bool failed = false;
    if (jacobianResult != 0 || (status != 0 && !known)) {
      test = kNotTested;
      failed = true;
    } else {
      const Eigen::Index rows = H_.rows();
      if (rows > kMaxGateRows) {
        // Beyond the chi-square table (very long trails): the measurement
        // cannot be shown consistent, so it counts as failing the gate.
        const double rms =
            std::sqrt((track_.measured - predicted_).squaredNorm() / static_cast<double>(rows));
        // Either result fails the track, and only the statistics tell them apart. A negative bound
        // switches the RMS case off, and the negated comparison sends a NaN to it otherwise.
        test = rmsBound >= 0 && !(rms <= rmsBound) ? kRmsGate : kChiSquareGate;
      } else {
        test = ekf.outlierTestIsotropic(H_, predicted_, track_.measured, testNoise, rmsBound);
      }
      // Means that the gate was reached, not that it was passed.
      used = true;
      if (test != 0) {
        feature.status = kFailedTest;
        // Each failure scales both gate values for the remaining tracks of this call: at a factor
        // of 1.2, two failures leave 1.44 times the starting values. updateNoise does not change.
        testNoise *= o.visualUpdateRetryInflation;
        rmsBound *= o.visualUpdateRetryInflation;
        failed = true;
      } else {
        bool promoted = false;
        // A promoted track enters the state as a landmark at its triangulated point, and its
        // measurement is not applied as well. It still counts as used. A negative slot falls back
        // to the normal update.
        if (!known && trackingGood && count >= minFrames && slam.mapUpdateMode != 4 &&
            track.cameraIndex[0] == 0) {
          const int newSlot = store.assignTrackSlot(track.id);
          if (newSlot >= 0) {
            ekf.initializeLandmark(newSlot, point.point);
            promoted = true;
          }
        }
        if (!promoted) {
          if (!batching) {
            ekf.updateIsotropic(H_, predicted_, track_.measured, updateNoise);
          } else if (rows > capacity) {
            // Longer than the whole batch: applied on its own after what
            // the batch holds.
            flushBatch(ekf, batchRows, updateNoise);
            batchRows = 0;
            ekf.updateIsotropic(H_, predicted_, track_.measured, updateNoise);
          } else {
            // With capacity 300, 290 rows stacked and 12 to add, the 290 are applied first and the
            // 12 start again at row 0.
            if (batchRows + rows > capacity) {
              flushBatch(ekf, batchRows, updateNoise);
              batchRows = 0;
            }
            const Eigen::Index columns = H_.cols();
            batchH_.block(batchRows, 0, rows, columns) = H_;
            // H_ may have fewer columns than the state; after a flush the columns to its right can
            // still hold values of tracks already applied.
            batchH_.block(batchRows, columns, rows, stateDimension - columns).setZero();
            batchPredicted_.segment(batchRows, rows) = predicted_;
            batchMeasured_.segment(batchRows, rows) = track_.measured;
            batchRows += rows;
          }
        }
        ++counts.usedCount;
        store.markTrackUsed(track.id, track_.pairs, o.triangulationMode);
        if (!known) counts.usedTrackIndices.push_back(index);

        // Give a mono observation the depth the update used, for the
        // trackers' flow prediction and the track sampler.
        auto it = store.current().observations.find(track.id);
        QUORVEX_ASSERT(it != store.current().observations.end());
        EKFStateIndex::TrackObservation &observation = it->second;
        if (observation.cameraIndex[0] < 0 || observation.cameraIndex[1] < 0) {
          Eigen::Vector3d centre;
          Eigen::Matrix3d rotation;
          // Computed afresh, since an immediate update may have moved the trail after track_.poses
          // was filled.
          computeTrailCameraPose(ekf, frames, track_.pairs.at(0), centre, rotation);
          const Eigen::Vector3d p = rotation * (point.point - centre);
          const double q = p.squaredNorm();
          if (minDistance2 < q && q < maxDistance2) observation.stereoPoint = inverseDepth(p);
        }
      }
    }

    bool addedToRejected = false;
    if (failed && o.useTracksOnce) {
      // Keeps the track out of later calls through isRejected, and tells the caller.
      reject(track.id);
      counts.rejectedTrackIds.push_back(track.id);
      addedToRejected = true;
    }

    if (visualization) {
      addTrackVisualization(frames, track, jacobianResult, status, listing, test == 0,
                            addedToRejected, *visualization);
    }

    if (stats_.enabled) {
      // Tested from the earliest stage to the latest, so a track with both a failed triangulation
      // and an unbuilt measurement counts once, under the triangulation.
      if (status >= 2 && status <= 7) {
        countCategory(3);
        if (used) util::logWarn("Visual update stats logic bug? 1");
      } else if (jacobianResult == 1 || jacobianResult == 2) {
        countCategory(4);
        if (used) util::logWarn("Visual update stats logic bug? 2");
      } else if (test == kRmsGate) {
        countCategory(5);
      } else if (test == kChiSquareGate) {
        countCategory(6);
      } else if (used) {
        countCategory(0);
      } else {
        util::logWarn("Visual update stats logic bug? 3");
        countCategory(8);
      }
    }

    // A limit of 0 or less is off.
    if ((o.maxUpdateTracksPerFrame > 0 && counts.usedCount >= o.maxUpdateTracksPerFrame) ||
        (o.maxTriangulatedTracksPerFrame > 0 &&
         triangulations >= o.maxTriangulatedTracksPerFrame)) {
      break;
    }
    // Only tracks of camera 0 are reported; those that failed the gate stay in, marked
    // kFailedTest.
    if (track.cameraIndex[0] == 0 && (status == 0 || known)) pointFeatures.push_back(feature);
  }

  // Applies what earlier flushes left over, also after a break; without it those tracks would
  // count as used but never reach the filter.
  if (batching) flushBatch(ekf, batchRows, updateNoise);
  // Feeds in the number of tracks that failed. The new threshold takes effect in the next call,
  // since testNoise was read before the loop.
  if (dynamicThreshold_ && counts.candidateCount >= 1) {
    dynamicThreshold_->update(static_cast<float>(counts.candidateCount - counts.usedCount));
  }
  // Empties the list rather than trimming it, so tracks rejected before can be tried again.
  if (rejectedTracks_.size() > 1000) rejectedTracks_.clear();
  ekf.symmetrizeCovariance();

  if (stats_.enabled) {
    stats_.totalCandidates += stats_.candidates;
    int32_t sum = 0;
    for (int32_t k = 0; k < stats_.categoryCount; ++k) {
      stats_.totalCounts[k] += stats_.frameCounts[k];
      sum += stats_.frameCounts[k];
    }
    // Tracks that left the loop body without a category: 10 candidates with 8 counted give 2.
    // Tracks not reached after a break were never counted as candidates.
    const int32_t rest = std::max(stats_.candidates - sum, 0);
    stats_.frameCounts[8] += rest;
    stats_.totalCounts[8] += rest;
    stats_.candidates = 0;
    for (auto &entry : stats_.frameCounts) entry.second = 0;
  }
}

}  // namespace odometry
