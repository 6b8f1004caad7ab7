// The frame stage of the EKF session: tracking, the camera pose trail and
// the state index moving in step, the visual update (or the stereo start-up)
// and the output of the frame.
#include "odometry/debug_publisher.hpp"
#include "odometry/ekf.hpp"
#include "odometry/fusion/duplicate_frame_check.hpp"
#include "odometry/fusion/ekf_init.hpp"
#include "odometry/fusion/point_cloud_handler.hpp"
#include "odometry/fusion/tracking_quality.hpp"
#include "odometry/output/pose_helpers.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/session/ekf_session.hpp"
#include "odometry/slam/slam_handler.hpp"
#include "odometry/tracking/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "util/fps_estimator.hpp"

namespace odometry {

// Takes one frame through tracking, the keep-or-drop decision, the visual update, trail growth,
// SLAM and output, in that order. The early returns leave the store and the filter trail at their
// size, so the next frame simply overwrites the working entry.
BackEnd::ProcessResult Session::processFrame(
    const std::optional<util::GnssConverter> &gnss,
    const std::shared_ptr<const vps::AltitudeService> &altitudeService, Output &output) {
  const Parameters &p = *parameters_;
  const ParametersOdometry &o = p.odometry;
  TrackingQualityEstimator &quality = *persistent_->trackingQualityEstimator;
  DebugPublisher *debug = publisher();
  const ImuSample &imu = sample_.imu;
  const std::shared_ptr<tracker::FrameSet> &frameSet = sample_.frameSet;

  // Filled in before the duplicate check, which is given the store.
  EKFStateIndex::FrameEntry &working = trackStore_.current();
  working.frameNumber = frameSet->index;
  working.time = imu.time;
  working.trailTime = frameSet->inputTime;

  if (debug) debug->publishFrame(imu.time, *ekfVioAdapter_, *frameSet, altitudeService);

  if (duplicateFrameCheck_ &&
      !duplicateFrameCheck_->acceptFrameSet(frameSet, trackStore_, *trackerControl_)) {
    return NO_OUTPUT;
  }
  if (!frameSet->hasTrackableFrame()) return NO_OUTPUT;

  frameSet->getTrackingFrames(trackingFrames_);
  // The list must not be empty, or at() throws, but its entries may be null. A null first frame
  // leaves the previous extrinsic in place and later skips the stereo start-up.
  const tracker::Frame *firstFrame = trackingFrames_.at(0);
  if (coordinateTransformer_ && firstFrame) {
    // Must come before the SLAM and output steps, because the transformer's pose conversions
    // assert that the extrinsic is set.
    coordinateTransformer_->setFrameExtrinsic(firstFrame->imuToCamera());
  }

  // After a long gap the landmarks no longer match what the camera sees.
  const double frameGap = p.tracker.frameGapReset;
  // With a limit of 2 s, frames at 10.0 and 12.5 prune the tracks. A limit of zero or less turns
  // this off, and the first frame has nothing to compare with. Frames rejected above do not move
  // previousFrameTime_, so they lengthen the gap.
  if (frameGap > 0 && hasPreviousFrameTime_ && frameSet->time - previousFrameTime_ > frameGap) {
    trackStore_.pruneTracks(false);
  }
  hasPreviousFrameTime_ = true;
  previousFrameTime_ = frameSet->time;

  trackerInput_.hasAltitude = false;
  // The tracker control works through the adapter, so the camera poses in it must match the
  // filter's current trail first.
  ekfVioAdapter_->updateTrailCameraPoses(trackingFrames_);
  trackerControl_->apply(*ekfVioAdapter_, frameSet, trackerInput_, trackerOutput_);
  pointCloudHandler_->processFrames(*frameSet, trackingFrames_, trackerOutput_);

  // Still (0) frames may replace the previous trail frame; moving (2) or
  // undecided (1) ones keep it.
  bool keep = trackerOutput_.visualStationarity != 0;

  if (o.useVisualStationarityUpdates && trackerOutput_.visuallyStationary &&
      trackerOutput_.frameInterval > 0) {
    // Dividing by the frame interval makes the total effect independent of the frame rate. At 0.05
    // s the variance is multiplied by 20, and the 20 updates of one second together weigh as much
    // as a single one with the plain variance. The check above keeps a zero interval out of the
    // division.
    const double w = 1.0 / trackerOutput_.frameInterval;
    ekf_->zeroVelocityUpdate(w * o.stationaryVelocityVariance);
    if (o.stationaryGyroBiasVariance > 0) {
      // A device at rest does not turn, so the gyroscope reading itself is a measurement of the
      // bias.
      ekf_->gyroscopeBiasUpdate(imu.gyroscope, w * o.stationaryGyroBiasVariance);
    }
    ekf_->normalizeQuaternions(false);
  }

  // With an interval of 3, frames 0, 3 and 6 are update frames. While the store has fewer than two
  // entries, every frame counts as one. The interval must not be 0.
  const bool updateFrame =
      frameSet->index % o.visualUpdateFrameInterval == 0 || trackStore_.size() < 2;
  if (!updateFrame) keep = false;
  // usedTrackCount_ still holds the count of the last recorded update, not of this frame. If that
  // update used no tracks, the previous frame is kept, even between update frames, so that the
  // trail can gain baseline.
  if (slamKeepFrame_ || vpsKeepFrame_ || (!keep && usedTrackCount_ == 0)) keep = true;

  const size_t fullStore = static_cast<size_t>(o.cameraTrailLength) + 1;
  bool addFrame = true;
  // The full size includes the working entry, hence the + 1 above.
  if (ekf_->isStationary() && trackStore_.size() >= fullStore) {
    quality.updateStatus(trackerOutput_, imu.time);
    // Standing still with a full trail: the trail stays as it is.
    addFrame = false;
  } else {
    // Two entries are needed: the working one and a previous one to drop. The store and the filter
    // trail must shrink together, otherwise their indices would point at different poses.
    if (!keep && trackStore_.size() >= 2) {
      trackStore_.dropPreviousFrame();
      ekf_->removeNewestTrailPose();
    }
    VisualUpdate::processTracks(trackStore_, trackerOutput_.tracks, output, visualUpdateCandidates_,
                                trackingFrames_, p, nullptr);
    bool counted = true;
    // The start-up reports no track counts, so success is recorded as the maximum used out of the
    // maximum, and failure as none. With a limit of 20 that is 20 of 20 or 0 of 20.
    if (ekfInit_ && !ekfInit_->isFinished() && firstFrame) {
      const bool ok = ekfInit_->update(*ekf_, trackStore_, *firstFrame->camera, trackerOutput_,
                                       trackingFrames_, *frameSet);
      trackCounts_.candidateCount = o.maxUpdateTracksPerFrame;
      trackCounts_.usedCount = ok ? o.maxUpdateTracksPerFrame : 0;
    } else if (updateFrame || o.updateBetweenIntervalFrames) {
      // trackCounts_ is a member and still holds the last frame's values, so it is cleared before
      // the update fills it.
      trackCounts_.candidateCount = 0;
      trackCounts_.usedCount = 0;
      trackCounts_.usedTrackIndices.clear();
      trackCounts_.rejectedTrackIds.clear();
      visualUpdate_->visualUpdate(*ekf_, trackStore_, trackingFrames_, trackerOutput_.tracks,
                                  slamHandler_ ? slamHandler_->mapPoints() : noMapPoints_,
                                  slamHandler_ ? slamHandler_->mapPointIndex() : noMapPointIds_,
                                  pointFeatures_, updateFrame,
                                  quality.isGood(), std::nullopt, visualUpdateCandidates_,
                                  trackCounts_, nullptr);
      // Tracks the update rejected are dropped from the tracker too, so they are not offered
      // again.
      for (const int32_t id : trackCounts_.rejectedTrackIds) trackerControl_->discardTrack(id);
    } else {
      counted = false;
    }
    // Updates made between interval frames correct the filter but are left out of the quality
    // statistics and of usedTrackCount_.
    if (counted && updateFrame) {
      usedTrackCount_ = trackCounts_.usedCount;
      quality.addVisualUpdate(trackCounts_.candidateCount, trackCounts_.usedCount, imu.time,
                              frameRateEstimator_->fps());
    }
    if (o.usePointCloudHandler) {
      pointCloudHandler_->processPointFeatures(*ekfVioAdapter_, trackStore_, trackingFrames_,
                                               *frameSet, pointFeatures_);
    }
    quality.updateStatus(trackerOutput_, imu.time);
  }

  if (addFrame) {
    const int dropped = trackStore_.addFrame(frameSet->index, imu.time, frameSet->inputTime);
    // Store entry 0 is the current frame and trail index -1 the current pose, so trail indices lie
    // one below store indices: a dropped entry 5 means trail pose 4. The store and the filter must
    // grow in the same step.
    ekf_->augmentTrail(dropped - 1);
  }

  bool slamUpdated = false;
  if (slamHandler_) {
    bool lostRequested = false;
    // Runs after the trail has grown, so the handler sees store and filter in step, and learns
    // through addFrame whether this frame joined the trail.
    slamUpdated = slamHandler_->update(
        imu.gyroscope, *ekf_, trackStore_, *ekfVioAdapter_, persistent_->externalPoseState.get(),
        *visualUpdate_, quality.trackingState(), frameSet, sample_.lidar, trackingFrames_,
        trackerOutput_, addFrame, slamKeepFrame_, lostRequested);
    if (lostRequested) quality.setLost(imu.time);
    // Localised in the map: the output may report tracking.
    if (slamUpdated && slamHandler_->aligned() != 0 && slamHandler_->needsMapLocalization()) {
      initialized_ = true;
    }
  }

  if (frameSet->visualization) fillVisualization(*frameSet->visualization, debug != nullptr);

  output.tag = frameSet->number;
  output.aboveGroundLevel.known = false;
  output.aboveGroundLevel.meters = 0;
  // Has to run before the steps below, which read the pose trail, angular velocity and pose from
  // the output.
  outputAtTime(imu.time, output, false);
  output.acceleration = filterAcceleration(imu.accelerometer);
  if (gnss) {
    output.gnssConverter = *gnss;
    output.hasGlobalOutput = true;
  }

  if (output.poseTrailSize() > 0) {
    quality.addPoseTrail(*output.poseTrail, trackStore_.observedTimeSpan(),
                         frameRateEstimator_->fps(), frameSet.get());
  }
  if (debug && !o.useFrontEnd) debug->publishMotion(output.angularVelocity, output.acceleration);

  output.stationaryVisual = trackerOutput_.visuallyStationary;
  output.stationaryImu = ekf_->isStationary();
  // Updated only while tracking is good, so a restart that keeps its state resumes from the last
  // reliable position.
  if (quality.isGood()) lastTrackedPosition_ = ekf_->position();

  output.pointCloud = persistent_->pointFeaturePool.next();
  fillPointCloud(*output.pointCloud);
  if (slamHandler_) output.slamOutput = slamHandler_->mesh();

  if (debug) {
    debug->publishPose(output.time, output.position(), output.orientation());
    debug->publishState(ekf_->mean(), ekf_->covariance());
  }
  return slamUpdated ? OUTPUT_SLAM_UPDATED : OUTPUT;
}

Eigen::Vector3f Session::filterAcceleration(const Eigen::Vector3d &accelerometer) const {
  const ParametersOdometry &o = parameters_->odometry;
  // A filter holding its motion while still integrates no acceleration.
  if (ekf_->isStationary() && o.holdMotionWhileStationary) return Eigen::Vector3f::Zero();
  // The reading is scaled per axis before the bias is subtracted, so the bias is in corrected
  // units. For a level device at rest with unit scale, no bias and gravity 9.81, a reading of (0,
  // 0, 9.81) cancels to zero; 10.81 leaves 1 m/s² upwards.
  const Eigen::Vector3d specificForce =
      ekf_->accelerometerTransform().cwiseProduct(accelerometer) - ekf_->accelerometerBias();
  const Eigen::Vector3d gravity(0, 0, -o.gravity);
  return (imuToWorld(ekf_->orientation(), specificForce) + gravity).cast<float>();
}

void Session::fillVisualization(tracker::TrackerVisualization &visualization, bool withImages) {
  // The visual update and SLAM may have moved the filter since the poses were computed for
  // tracking, so they are refreshed before the points are projected.
  ekfVioAdapter_->updateTrailCameraPoses(trackingFrames_);
  mapPointPositions_.clear();
  if (slamHandler_) {
    for (const MapPointRecord &point : slamHandler_->mapPoints()) {
      mapPointPositions_.push_back(point.position);
    }
  }
  PointCloudHandler::writeVisualizationPoints(*ekfVioAdapter_, trackingFrames_, mapPointPositions_,
                                              visualization.mapPointPixels);
  if (slamHandler_) {
    const std::unordered_map<int32_t, int32_t> &index = slamHandler_->mapPointIndex();
    for (const tracker::Feature &track : trackerOutput_.tracks) {
      const auto found = index.find(track.id);
      // One entry per track, in track order, with -1 for a track without a map point. Tracks 4 and
      // 9 with only 9 mapped to point 31 give -1, 31.
      visualization.mapPointIds.push_back(found == index.end() ? -1 : found->second);
    }
  }
  if (withImages) {
    for (const tracker::Frame *frame : trackingFrames_) {
      // Null frames still add a null image, so positions match those in trackingFrames_.
      visualization.images.push_back(frame ? frame->bitmap : nullptr);
    }
  }
}

}  // namespace odometry
