// Per-sample processing of the EKF session: IMU propagation, the auxiliary
// measurements of the sample, the initialisation stage, and the hand-over to
// the frame stage.
#include <cmath>

#include "odometry/debug_publisher.hpp"
#include "odometry/ekf.hpp"
#include "odometry/fusion/barometer.hpp"
#include "odometry/fusion/ekf_update_uncertainty.hpp"
#include "odometry/fusion/external_pose_state.hpp"
#include "odometry/fusion/heading_state.hpp"
#include "odometry/fusion/magnetometer_state.hpp"
#include "odometry/fusion/tracking_quality.hpp"
#include "odometry/fusion/velocity_generator.hpp"
#include "odometry/init/vio_init.hpp"
#include "odometry/output/pose_helpers.hpp"
#include "odometry/session/ekf_session.hpp"
#include "odometry/tracking/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "util/fps_estimator.hpp"
#include "util/logging.hpp"
#include "util/pose_sample.hpp"

namespace odometry {


// Runs one sample through the filter in a fixed order: rate and quality bookkeeping,
// initialisation, external poses, IMU prediction, then the auxiliary updates on the predicted
// state. A sample with a frame set ends in processFrame when visual updates are on; without one,
// output can come from the initialisation stage alone.
BackEnd::ProcessResult Session::process(const SyncedSample &sample,
                                        const std::vector<slam::PoseSample> &poseSamples,
                                        const AhrsOutput *ahrs,
                                        const std::optional<util::GnssConverter> &gnss,
                                        std::shared_ptr<const vps::AltitudeService> altitudeService,
                                        Output &output) {
  (void)ahrs;
  const ParametersOdometry &o = parameters_->odometry;
  TrackingQualityEstimator &quality = *persistent_->trackingQualityEstimator;
  DebugPublisher *debug = publisher();

  output.globalStatus = 0;
  // Kept as a member because runInitialization and the later steps read the sample from there, and
  // the velocity generator below works on its velocity field.
  sample_ = sample;
  const ImuSample &imu = sample_.imu;

  // The time goes in first so that the rate handed to the quality estimator already includes this
  // sample.
  imuRateEstimator_->addTime(imu.time);
  quality.addImu(imuRateEstimator_->fps(), sample_);

  if (sample_.frameSet) {
    frameRateEstimator_->addTime(sample_.frameSet->inputTime);
    if (debug) {
      const double t = imu.time;
      debug->publish([t](DebugPublisher::Output &record) { record.frameTime = t; });
    }
  }

  // Runs before the debug records and the velocity update, which both read sample_.velocity. The
  // poses go in first so that generate can draw on them.
  if (VelocityGenerator *generator = persistent_->velocityGenerator.get()) {
    for (const slam::PoseSample &pose : poseSamples) generator->addPose(pose);
    generator->generate(imu.time, sample_.velocity);
  }

  if (debug) {
    for (const slam::PoseSample &pose : poseSamples) {
      if (poseSampleHasOrientation(pose))
        debug->publishPoseSample(pose.position, pose.orientation);
    }
    if (sample_.velocity) debug->publishVelocitySample(*sample_.velocity, ekf_->position());
    if (sample_.heading) {
      debug->publishHeading(imu.time, *sample_.heading, parameters_->imuForward.cast<float>());
    }
  }

  // Stage 0 is still initialising, 1 has filled the output from the initialiser, and 2 lets this
  // same sample continue into the filter.
  const int stage = runInitialization(poseSamples, gnss, altitudeService, output);
  if (stage == 0) return NO_OUTPUT;
  if (stage == 1) return OUTPUT;

  // Created at the first pose rather than at start-up, and with the current initialized_ flag, so
  // a session that finished initialising earlier passes that on.
  if (!poseSamples.empty() && !persistent_->externalPoseState &&
      (o.acceptExternalPoses || o.acceptGnssPoses)) {
    persistent_->externalPoseState = ExternalPoseState::create(*parameters_, initialized_);
  }
  if (ExternalPoseState *external = persistent_->externalPoseState.get()) {
    for (const slam::PoseSample &pose : poseSamples) {
      const ExternalPoseState::Result result = addPoseSample(*external, pose, *ekfVioAdapter_);
      applyExternalPoseStateResult(result);
      if (o.globalPositionSigmaLimit > 0) {
        quality.checkGlobalPosition(pose.position, pose.positionCovariance, ekf_->position());
      }
    }
    // Alignment can set initialized_ but a later loss of it does not clear the flag here. It opens
    // the magnetometer and velocity updates further down, in this same call.
    if (external->isAligned()) initialized_ = true;
    if (external->hasRecentUpdate(imu.time)) output.globalStatus = 1;
  }

  // A gap above 25 ms is logged and the sample is still used; gyroscope time 1.000 and
  // accelerometer time 1.030 would give a warning.
  const double accGyroGap = std::abs(imu.time - imu.accelerometerTime);
  if (accGyroGap > 0.025) util::logWarn("Large acc-gyro timestamp difference: %.3f", accGyroGap);

  // Prediction brings the state to the IMU time before the updates below. The quaternions are
  // normalised straight afterwards, so those updates start from unit orientations.
  ekf_->predict(imu.time, imu.gyroscope, imu.accelerometer);
  ekf_->normalizeQuaternions(true);

  if (sample_.processedMagnetometer && initialized_) {
    const ProcessedMagnetometerSample &m = *sample_.processedMagnetometer;
    // The measurement is applied to the trail pose nearest its own time, not to the current pose;
    // without such a pose it is dropped.
    const TrailLookup lookup = ekfVioAdapter_->nearestTrailPose(m.time, 0.0);
    if (lookup.found) {
      // Published ahead of the update, so the record shows the bias and orientation from before
      // this measurement.
      if (debug) {
        publishMagnetometerDebug(*parameters_, m, ekf_->magnetometerBias(),
                                 ekf_->trailOrientation(lookup.index), debug);
      }
      ekf_->magnetometerUpdate(m.values, m.declinationDegrees,
                               magnetometerUncertainty_->uncertainty(m.time), lookup.index);
      if (debug) {
        const double t = m.time;
        debug->publish([t](DebugPublisher::Output &record) { record.magnetometerTime = t; });
      }
    }
  }

  if (headingState_ && sample_.heading) {
    const HeadingSample &heading = *sample_.heading;
    const TrailLookup lookup = ekfVioAdapter_->nearestTrailPose(heading.time, 0.0);
    if (lookup.found) {
      const HeadingUpdate update =
          headingState_->process(heading, ekf_->trailOrientation(lookup.index));
      if (update.valid) {
        // A reset replaces the orientation outright and keeps that pose's position. The jump would
        // upset a comparison with earlier trail poses, so that comparison restarts; an ordinary
        // heading goes through the filter with its variance instead.
        if (update.resetOrientation) {
          ekf_->setPose(ekf_->trailPosition(lookup.index), update.orientation, lookup.index);
          quality.resetPoseTrailComparison();
        } else {
          ekf_->headingUpdate(update.heading, update.variance, lookup.index);
        }
      }
      if (debug) {
        const double t = heading.time;
        debug->publish([t](DebugPublisher::Output &record) { record.headingTime = t; });
      }
    }
  }

  // Velocity waits for initialisation and, if so configured, is ignored while tracking is in state
  // 2.
  if (sample_.velocity && initialized_ &&
      !(o.velocityOnlyWhenNotTracking && quality.trackingState() == 2)) {
    const VelocitySample &velocity = *sample_.velocity;
    const double u = velocityUncertainty_->uncertainty(velocity.time);
    ekf_->velocityUpdate(velocity.velocity, velocity.covariance * u);
    // From here on the startup velocity prior below is no longer applied, this sample included.
    noVelocityInfo_ = false;
    if (debug) {
      const double t = velocity.time;
      debug->publish([t](DebugPublisher::Output &record) { record.velocityTime = t; });
    }
  }

  if (sample_.speed && o.useSpeed) {
    const SpeedSample &speed = *sample_.speed;
    double u = speedUncertainty_->uncertainty(speed.time);
    // A positive variance scales the factor, so 4 with a variance of 0.25 gives 1.0; a zero or
    // negative variance leaves the factor as the whole uncertainty. Unlike velocity, speed does
    // not need initialized_ and does not end the startup prior.
    if (speed.variance > 0) u *= speed.variance;
    ekf_->speedUpdate(speed.speed, u);
    if (debug) {
      const double t = speed.time;
      debug->publish([t](DebugPublisher::Output &record) { record.speedTime = t; });
    }
  }

  if (o.useImuStationarityDetector) {
    imuStationarityDetector_.addAccelerometer(imu.accelerometer);
    ekf_->setStationary(imuStationarityDetector_.isStationary());
  }

  if (o.useStartupVelocityPrior && noVelocityInfo_) ekf_->earlyVelocityPrior();

  // Works as a pseudo-measurement: above the threshold the horizontal speed is pulled towards the
  // configured value, weighted by its variance.
  if (o.useSpeedConstraint && ekf_->horizontalSpeed() > o.speedConstraintThreshold) {
    ekf_->horizontalSpeedUpdate(o.speedConstraintValue, o.speedConstraintVariance);
  }

  // A session may run without the barometer fusion even when altitude input is on.
  if (o.useAltitude && barometer_) {
    // The reference is refreshed before the altitude sample that is processed against it.
    updateBarometerReference(sample_, gnss);
    if (sample_.barometerBiasKfAltitude) {
      processCalibratedAltitudeSample(*sample_.barometerBiasKfAltitude, gnss);
    }
  }

  if (o.conditionOnLastPoseInterval > 0) {
    double t = 0;
    QUORVEX_ASSERT(ekf_->currentTime(t));
    // Zero means it has not run yet, so the first sample to get here triggers it. With an interval
    // of 1 s and a last run at 10.0, the next comes at the first filter time of 11.0 or later. The
    // track slots are cleared along with it.
    if (lastConditionTime_ == 0 || t - lastConditionTime_ >= o.conditionOnLastPoseInterval) {
      trackStore_.clearTrackSlots();
      ekf_->conditionOnLastPose();
      lastConditionTime_ = t;
    }
  }

  if (debug) {
    const Eigen::Vector4d q = ekf_->orientation();
    const Eigen::Vector3d angular = imuToWorld(q, imu.gyroscope - ekf_->gyroscopeBias());
    const Eigen::Vector3d acceleration =
        imuToWorld(q, ekf_->accelerometerTransform().cwiseProduct(imu.accelerometer)) -
        ekf_->accelerometerBias();
    debug->publishImu(imu.time, angular.cast<float>(), acceleration.cast<float>());
  }

  // Points of an earlier frame must not remain for a sample that brings no frame; fillPointCloud
  // reads this list.
  pointFeatures_.clear();

  if (sample_.frameSet && o.useVisualUpdates) return processFrame(gnss, altitudeService, output);
  return NO_OUTPUT;
}

// Returns 0 while there is nothing to output, 1 when the output was filled from the initialiser,
// and 2 when normal filtering may go on. Once initialised it returns at once and feeds the
// initialiser no more data.
int Session::runInitialization(const std::vector<slam::PoseSample> &poseSamples,
                               const std::optional<util::GnssConverter> &gnss,
                               const std::shared_ptr<const vps::AltitudeService> &altitudeService,
                               Output &output) {
  VioInit &init = *persistent_->vioInit;
  if (init.isInitialized()) return 2;
  const ParametersOdometry &o = parameters_->odometry;
  TrackingQualityEstimator &quality = *persistent_->trackingQualityEstimator;
  const ImuSample &imu = sample_.imu;

  // Poses, magnetometer and heading go in before init.process, so that its decision can use this
  // sample's measurements.
  for (const slam::PoseSample &pose : poseSamples) init.addPose(pose);
  if (sample_.processedMagnetometer) {
    const ProcessedMagnetometerSample &m = *sample_.processedMagnetometer;
    init.addMagnetometer(m.time, m.values, m.declinationDegrees);
  }
  if (sample_.heading) init.addHeading(*sample_.heading);

  VioInit::InitialState state;
  const int code = init.process(sample_, state);
  // The filter state is set whenever the initialiser offers one, independently of the code that
  // ends the stage below.
  if (state.ready) {
    if (state.hasVelocity) {
      ekf_->initialize(state.position, state.orientation, state.velocity, state.headingKnown,
                       state.velocityStd);
    } else {
      ekf_->initializePose(state.position, state.orientation, state.headingKnown);
    }
    if (state.poseInitialized) {
      // The barometer's old references belong to the previous position, so they are dropped. With
      // a GNSS converter, the altitude of the new position becomes the first new one.
      if (barometer_) {
        barometer_->reset();
        if (gnss) {
          barometer_->addAltitudeReference(gnss->enuToWgs(state.position).altitude, imu.time, -1.0,
                                           0);
        }
      }
      quality.startInitialisationPenalty();
    }
  }

  if (code != 0) {
    // Codes 2 and 3 also mark the session as initialised and an existing external pose state as
    // aligned. Code 3 additionally counts velocity as known, which switches off the startup prior.
    // Other non-zero codes just end the stage.
    if (code == 2 || code == 3) {
      initialized_ = true;
      output.justInitialized = true;
      if (persistent_->externalPoseState) persistent_->externalPoseState->setAligned();
    }
    if (code == 3) noVelocityInfo_ = false;
    if (persistent_->velocityGenerator && o.resetVelocityGenerator) {
      persistent_->velocityGenerator->setEnabled(false);
    }
    return 2;
  }

  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  Eigen::Matrix3d positionCovariance;
  // The order matters: takeOffOutput is asked only when this output is enabled and the sample has
  // a frame, whose number becomes the output tag.
  if (!o.outputFromVioInit || !sample_.frameSet ||
      !init.takeOffOutput(position, orientation, positionCovariance)) {
    return 0;
  }
  quality.updateStatus(trackerOutput_, imu.time);
  output.tag = sample_.frameSet->number;
  if (gnss) {
    output.gnssConverter = *gnss;
    output.hasGlobalOutput = true;
  }
  output.setPosition(position);
  output.setOrientation(orientation);
  output.setPositionCovariance(positionCovariance);
  // A fixed variance of 0.01 on each axis, a standard deviation of 0.1, stands in for a filter
  // estimate. Tracking state and quality are likewise set to constants here.
  output.setVelocityCovariance(0.01 * Eigen::Matrix3d::Identity());
  output.trackingState = 2;
  output.trackingQuality = 1.0f;
  output.globalOutputReady = gnss.has_value();
  if (DebugPublisher *debug = publisher()) {
    debug->publishFrame(imu.time, *ekfVioAdapter_, *sample_.frameSet, altitudeService);
    debug->publishPose(output.time, output.position(), output.orientation());
  }
  return 1;
}

}  // namespace odometry
