// One synchronised sample through the factor-graph session.
#include <algorithm>
#include <utility>

#include "odometry/aft/aft_session.hpp"
#include "odometry/debug_publisher.hpp"
#include "odometry/fusion/external_pose_state.hpp"
#include "odometry/fusion/point_cloud_handler.hpp"
#include "odometry/fusion/tracking_quality.hpp"
#include "odometry/output/pose_helpers.hpp"
#include "odometry/slam/slam_aft_factory.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "odometry/tracking/aft_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/point_cloud.hpp"
#include "util/pose_sample.hpp"

namespace odometry {

namespace {

// Empty, the storage kept for the next frame.
void emptyAftCloud(util::PointCloud &cloud) {
  cloud.points.clear();
  cloud.normals.clear();
  cloud.colors.clear();
  cloud.centroid.setZero();
}

}  // namespace

// Takes one sample through in a fixed order: pose samples, the factor graph's IMU step, then, only
// when that step opens a key frame, tracking, frame input, solving and output. Both NO_OUTPUT
// returns come before finishOutput, so the last output, the quality estimate and the restart pose
// stay as they were.
BackEnd::ProcessResult AftSession::process(const SyncedSample &sample,
                                           const std::vector<slam::PoseSample> &poseSamples,
                                           const AhrsOutput *,
                                           const std::optional<util::GnssConverter> &,
                                           std::shared_ptr<const vps::AltitudeService>,
                                           Output &output) {
  applyPoseSamples(poseSamples);
  lastSampleTime_ = sample.imu.time;
  // Made on the first sample. After a failure the pointer is still null, so the next sample tries
  // again and throws again.
  if (!slamAft_) {
    slamAft_ = createSlamAft(*persistent_->parameters, persistent_->outputProcessor,
                             persistent_->debugApi);
    if (!slamAft_) util::throwError("unsupported in the build");
  }
  slam::SlamAft::ImuInput input = imuInput(sample);
  if (startSmoother_) {
    // The first key frame's tilt: a single reading of a moving body holds
    // its acceleration (tens of degrees at a brisk start), and the window
    // keeps that tilt once the key frame has left it. So frames open no key
    // frame until the readings give gravity; before its first key frame the
    // factor graph integrates nothing, so nothing is lost meanwhile.
    startSmoother_->addSample(sample);
    // This sample was added just above, so it counts towards readiness.
    if (input.hasFrame && startSmoother_->isReady(sample.imu.time)) {
      const Eigen::Vector3d sum = startSmoother_->acceleration(sample.imu.time, false);
      if (sum.norm() > 0) {
        // Only the direction of the sum is used; its length is replaced by gravity. With gravity
        // 9.81, a sum of (0, 3, 4) becomes (0, 5.886, 7.848). A zero sum has no direction to
        // normalise, so startAccelerometer is then left as imuInput returned it.
        const Eigen::Vector3d mean =
            sum.normalized() * persistent_->parameters->odometry.gravity;
        for (int i = 0; i < 3; ++i) input.startAccelerometer[i] = static_cast<float>(mean(i));
      }
    } else {
      // The sample still goes to beginStep, but as a plain IMU reading.
      input.hasFrame = false;
    }
  }
  Eigen::Vector3d predictedPosition = Eigen::Vector3d::Zero();
  Eigen::Vector4d predictedOrientation(1, 0, 0, 0);
  if (!slamAft_->beginStep(input, predictedPosition, predictedOrientation)) return NO_OUTPUT;
  // Dropped only once beginStep has opened a key frame; until then the smoother must go on
  // collecting readings. Later samples skip the gravity wait altogether.
  startSmoother_.reset();
  // The factor graph opens key frames only for samples with a frame set.
  QUORVEX_ASSERT(sample.frameSet);
  trackFrame(sample, predictedPosition, predictedOrientation);
  fillFrameInput(sample);
  if (!slamAft_->process(persistent_->slamInput, output)) return NO_OUTPUT;
  hasOutput_ = true;
  finishOutput(sample, output);
  return OUTPUT;
}

// Runs before any tracking, so that samples arriving with a frame are already held when
// fillFrameInput asks for that frame's prior. Without an external pose state the samples are
// ignored.
void AftSession::applyPoseSamples(const std::vector<slam::PoseSample> &poseSamples) {
  if (!externalPoseState_) return;
  for (const slam::PoseSample &pose : poseSamples) {
    const ExternalPoseState::Result result = addPoseSample(*externalPoseState_, pose, *vioAdapter_);
    // The factor graph takes no pose corrections; the priors reach it with
    // the frames instead.
    QUORVEX_ASSERT(!result.setPosition && !result.setOrientation && !result.positionUpdate &&
                   !result.orientationUpdate);
  }
}

void AftSession::trackFrame(const SyncedSample &sample, const Eigen::Vector3d &predictedPosition,
                            const Eigen::Vector4d &predictedOrientation) {
  PersistentState &s = *persistent_;
  const std::shared_ptr<tracker::FrameSet> &frameSet = sample.frameSet;
  // Comes before the tracker runs, so the adapter still holds the state from before this frame.
  if (DebugPublisher *debug = publisher(); debug && vioAdapter_->isTracking()) {
    debug->publishFrame(lastSampleTime_, *vioAdapter_, *frameSet, nullptr);
  }
  if (s.parameters->odometry.useImuPredictedPose) {
    vioAdapter_->setPredictedPose(sample.imu.time, predictedPosition, predictedOrientation);
  }
  s.trackerInput.hasAltitude = false;
  // The order matters: apply fills trackerOutput, and processFrames then reads it together with
  // the tracking frames collected in between.
  trackerControl_->apply(*vioAdapter_, frameSet, s.trackerInput, s.trackerOutput);
  frameSet->getTrackingFrames(s.trackingFrames);
  pointCloudHandler_->processFrames(*frameSet, s.trackingFrames, s.trackerOutput);
}

void AftSession::fillFrameInput(const SyncedSample &sample) {
  PersistentState &s = *persistent_;
  const tracker::FrameSet &frameSet = *sample.frameSet;
  slam::SlamAft::Input &input = s.slamInput;
  // Copied, not moved: finishOutput still counts the tracks in trackerOutput afterwards.
  input.tracks = s.trackerOutput.tracks;
  input.descriptors = s.trackerOutput.descriptors;
  input.frameSet = sample.frameSet;
  input.frameIndex = frameSet.index;
  input.visuallyStationary = s.trackerOutput.visuallyStationary;
  // slamInput lives on from frame to frame and through a restart, so the flag and the cloud are
  // reset here; otherwise an old prior or old lidar points would be used again.
  input.hasExternalPose = false;
  emptyAftCloud(input.pointCloud);
  if (externalPoseState_) {
    // Bounded by the frame set's time, not the IMU sample's; each frame set carries at most one
    // prior.
    if (std::optional<slam::PoseSample> prior = externalPoseState_->takeSamplesUpTo(frameSet.time)) {
      input.hasExternalPose = true;
      input.externalPose = *prior;
    }
  }
  bufferLidar(sample);
  if (!s.lidarBuffer.empty()) {
    // The first camera stands for the whole frame set; at(0) throws if the set has no frames.
    const Eigen::Matrix4d worldToCamera =
        vioAdapter_->latestWorldToCamera(frameSet.frames.at(0)->imuToCamera());
    pointCloudHandler_->processLidar(*vioAdapter_, s.lidarBuffer, input.pointCloud,
                                     input.frameIndex, frameSet.time, worldToCamera);
  }
}

void AftSession::bufferLidar(const SyncedSample &sample) {
  std::vector<std::shared_ptr<util::LidarSample>> &buffer = persistent_->lidarBuffer;
  const int kind = persistent_->parameters->odometry.slamLidarIndex;
  for (const std::shared_ptr<util::LidarSample> &scan : sample.lidar) {
    // A negative slamLidarIndex accepts scans of every model; null scans are skipped.
    if (scan && (kind < 0 || scan->model == kind)) buffer.push_back(scan);
  }
  size_t drop = 0;
  const int n = vioAdapter_->trailSize();
  if (n > 0) {
    // Scans older than the whole pose trail can no longer be placed.
    const double oldest = vioAdapter_->trailTime(n - 1);
    while (drop < buffer.size() && buffer[drop]->time < oldest) ++drop;
  }
  // Also while not tracking (empty trail), or the buffer grows without bound.
  drop = std::max(drop, buffer.size() > MAX_BUFFERED_LIDAR_SCANS
                            ? buffer.size() - MAX_BUFFERED_LIDAR_SCANS
                            : size_t(0));
  // The larger of the two counts is cut from the front, so the newest scans stay. With 18 scans of
  // which 1 is too old, the limit of 15 decides and 3 go; with 5 too old, 5 go.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
}

void AftSession::finishOutput(const SyncedSample &sample, Output &output) {
  PersistentState &s = *persistent_;
  const Parameters &p = *s.parameters;
  TrackingQualityEstimator &quality = *trackingQualityEstimator_;
  vioAdapter_->setOutput(output);
  // Time and tag are written after setOutput, so this sample's values are the ones that stand.
  output.time = sample.imu.time;
  output.tag = sample.frameSet->number;
  s.keyPointCount = static_cast<int32_t>(s.trackerOutput.tracks.size());
  s.mapPointCount = output.pointCloud ? static_cast<int32_t>(output.pointCloud->size()) : 0;
  // A camera rate of zero or below falls back to 30 frames per second.
  const double frameRate = p.tracker.cameraFps > 0 ? p.tracker.cameraFps : 30.0;
  // The estimator gets this frame's counts and status before its verdict is read below.
  quality.addVisualUpdate(s.keyPointCount, s.mapPointCount, output.time, frameRate);
  quality.updateStatus(s.trackerOutput, output.time);
  // Only state 2 is replaced by the estimator's verdict; other states pass through unchanged.
  if (output.trackingState == 2) {
    output.trackingState = quality.trackingState();
    output.trackingQuality = quality.quality();
    // A poor frame leaves the earlier good pose in place, so a restart does not begin from a
    // doubtful one.
    if (quality.isGood()) {
      // The pose a restarted session starts from.
      s.initialPosition = output.position();
      s.initialOrientation = output.orientation();
    }
  }
  // Stored after the status is settled, so statusString sees the same state as the caller.
  s.lastOutput = output;
  if (DebugPublisher *debug = publisher()) {
    const Eigen::Vector4d q = output.orientation();
    const Eigen::Vector3d angular = imuToWorld(q, sample.imu.gyroscope - output.gyroscopeBias());
    const Eigen::Vector3d acceleration =
        imuToWorld(q, output.accelerometerTransform().cwiseProduct(sample.imu.accelerometer)) -
        output.accelerometerBias();
    debug->publishImu(sample.imu.time, angular.cast<float>(), acceleration.cast<float>());
    debug->publishPose(output.time, output.position(), output.orientation());
  }
}

}  // namespace odometry
