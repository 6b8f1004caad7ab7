// Each released sample: auxiliary inputs, the back end, the sticky tracking
// state with its restart decisions, delivery and the triggers.
#include <memory>

#include "odometry/control/control_implementation.hpp"
#include "odometry/debug_publisher.hpp"
#include "odometry/front_end/front_end.hpp"
#include "odometry/fusion/barometer.hpp"
#include "odometry/fusion/magnetometer_state.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"

namespace odometry {
namespace {

// Runs once for each sample that carries a frame set, so IMU-only samples do not advance the
// counts. Empty slots are skipped.
void advanceTimingStatistics() {
  for (util::StatisticsSlot slot :
       {util::StatisticsSlot::VIO_FUNCTIONS, util::StatisticsSlot::VIO_TOTAL,
        util::StatisticsSlot::EXTRA_OVERLAPPING}) {
    if (const std::unique_ptr<util::Statistics> &statistics = util::statisticsSlot(slot)) {
      statistics->nextFrame();
    }
  }
}

}  // namespace

// The order matters: global poses are converted into poseList_ first, because the barometer takes
// altitude references from that list, and all of this has to finish before the back end reads the
// sample and the list.
void ControlImplementation::prepareAuxiliaryInputs(
    SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses) {
  const ParametersOdometry &p = parameters_.odometry;
  DebugPublisher *publisher = debugPublisher_.load();
  convertGlobalPoses(parameters_, gnssConverter_, poses, poseList_, globalPoseDrops_, publisher);
  // Once the EKF has an external pose fix, the converted poses are dropped here, so neither the
  // barometer nor the back end sees them.
  if (ekfBackEnd_ && ekfBackEnd_->hasExternalPoseFix()) poseList_.clear();

  if (barometer_) {
    // With gnssAltitudeOnlyAfterReference set, poses contribute nothing until the barometer
    // already has a reference.
    if (!p.globalPositionsHorizontalOnly && gnssConverter_ &&
        (!p.gnssAltitudeOnlyAfterReference || barometer_->hasReference())) {
      for (const slam::PoseSample &pose : poseList_) {
        // The list holds local positions, so the altitude has to be converted back; element (2, 2)
        // of the covariance is the variance along the vertical axis.
        const quorvex::WgsCoordinates wgs = gnssConverter_->enuToWgs(pose.position);
        barometer_->addAltitudeReference(wgs.altitude, pose.time, pose.positionCovariance(2, 2), 0);
      }
    }
    barometer_->process(sample);
  }

  if (magnetometerState_ && sample.magnetometer) {
    sample.processedMagnetometer = magnetometerState_->process(*sample.magnetometer);
  }
}

// The caller holds the control mutex. beginFrame and endFrame enclose the back end's work on a
// frame, while output delivery and trigger answers come after endFrame.
void ControlImplementation::processSyncedSample(SyncedSample &sample,
                                                const std::vector<slam::PoseSampleMaybeWgs> &poses,
                                                const std::vector<SampleSync::Trigger> &triggers) {
  const ParametersOdometry &p = parameters_.odometry;
  DebugPublisher *publisher = debugPublisher_.load();
  if (sample.frameSet) {
    if (publisher) {
      std::vector<double> triggerTimes;
      triggerTimes.reserve(triggers.size());
      for (const SampleSync::Trigger &trigger : triggers) triggerTimes.push_back(trigger.time);
      publisher->beginFrame(sample, poses, triggerTimes);
    }
    advanceTimingStatistics();
  }

  prepareAuxiliaryInputs(sample, poses);

  // Recorded before any output is handled, because a restart does nothing until a sample has been
  // processed and starts its new grace period at lastSampleTime_.
  sampleProcessed_ = true;
  lastSampleTime_ = sample.imu.time;

  Output output;
  bool produced = false;
  if (backEnd_) {
    const BackEnd::ProcessResult result =
        backEnd_->process(sample, poseList_, nullptr, gnssConverter_, nullptr, output);
    if (result != BackEnd::NO_OUTPUT) {
      // Stays set from here on; a restart does not withdraw it.
      outputsAllowed_ = true;
      produced = true;
    }
    if (p.estimateTimeShift) {
      // The EKF's estimate is added to the configured shift: 0.002 estimated and 0.010 configured
      // give 0.012. Other back ends contribute 0, leaving the configured value.
      const double shift = (ekfBackEnd_ ? ekfBackEnd_->timeShift() : 0.0) + p.imuToCameraTimeShift;
      // The synchroniser takes it once the control mutex is released.
      pendingTimeShift_ = shift;
      if (frontEnd_) frontEnd_->setTimeShift(shift);
    }
  }

  if (sample.frameSet && publisher) {
    publisher->endFrame();
    if (sample.frameSet->visualization) {
      publisher->publishVisualization(sample.frameSet->number, *sample.frameSet->visualization);
    }
  }

  if (produced) handleOutput(sample, output);
  // Comes after handleOutput, which may have restarted the session; the triggers are then answered
  // by the replacement back end.
  if (backEnd_) answerTriggers(triggers);
}

void ControlImplementation::handleOutput(const SyncedSample &sample, Output &output) {
  const ParametersOdometry &p = parameters_.odometry;
  // Outputs carry the frame time as given, not its IMU-clock form.
  if (sample.frameSet) output.time = sample.frameSet->inputTime;

  const int newState = output.trackingState;
  const int previousState = trackingState_;
  // If the known state is 2 and the back end reports 0, trackingState_ remains 2; only newState
  // shows the 0, and the restart checks below compare the two.
  if (previousState == 0 || newState != 0) trackingState_ = newState;

  const double now = sample.imu.time;
  if (!firstOutputSeen_) {
    firstOutputSeen_ = true;
    firstOutputTime_ = now;
  }
  // The limit is strict: with a first output at 100 and a timeout of 5, the period is over after
  // 105, not at it. A restart moves the starting point.
  const bool graceOver = now > firstOutputTime_ + p.restartTimeout;
  // At most one restart happens per output. A run that never initialised starts afresh, while
  // state 3 restarts at once with its state kept. A fall back to 0 waits for the grace period,
  // which each restart renews, so a new back end that begins at 0 is not replaced on every sample.
  if (trackingState_ == 0 && graceOver && p.restartIfNotInitialized) {
    restartSessionLocked(false);
  } else if (p.restartOnLostTracking && newState == 3) {
    restartSessionLocked(true);
  } else if (trackingState_ != 0 && newState == 0 && graceOver) {
    restartSessionLocked(true);
  }
  output.trackingState = trackingState_;

  const quorvex::TrackingStatus status = toApiTrackingStatus(trackingState_);
  const quorvex::TrackingStatus newStatus = toApiTrackingStatus(newState);
  // The tracking test uses the remembered state and the other two use the newly reported one, so a
  // 0 reported after a known state is still judged by that known state.
  const bool deliver = p.outputAlways || status == quorvex::TrackingStatus::TRACKING ||
                       (newStatus == quorvex::TrackingStatus::INIT && p.outputWhileInitializing) ||
                       (newStatus == quorvex::TrackingStatus::LOST_TRACKING && p.outputWhileLost);
  // Compares with the state before this output, so it marks the moment of loss and not the lost
  // outputs that follow.
  const bool lostNow = previousState == 2 && newStatus == quorvex::TrackingStatus::LOST_TRACKING;

  if (DebugPublisher *publisher = debugPublisher_.load()) {
    publisher->publishTrackingState(trackingState_);
  }

  if (frontEnd_) {
    if (deliver) {
      // The front end works on the IMU clock (its triggers are shifted into
      // it), and the back end's state is at the record's IMU time: stamped
      // with the frame time instead, the base sat a time shift (or, with no
      // shift, a rounding error and so a whole IMU period) away from its
      // state, and every re-basing compared predictions at different times.
      const double outputTime = output.time;
      output.time = sample.imu.time;
      frontEnd_->addBackEndOutput(output);
      // Puts the frame time back, so that the stored copy carries the application's time and only
      // the front end sees the IMU time.
      output.time = outputTime;
      lastOutput_ = output;
      lastOutputStored_ = true;
    } else if (lostNow) {
      frontEnd_->markTrackingLost();
    }
  } else if (p.frontEndFrames) {
    if (deliver) {
      outputCallback_(output);
      lastOutput_ = output;
      lastOutputStored_ = true;
    } else if (lostNow) {
      // The pose the run was lost at, marked lost.
      if (!lastOutputStored_) {
        // Nothing was delivered earlier, so the current output has to supply the pose.
        lastOutput_ = output;
        lastOutputStored_ = true;
      }
      lastOutput_.trackingState = 3;
      outputCallback_(lastOutput_);
    }
  } else if (deliver) {
    // Outputs then come from triggers only.
    lastOutput_ = output;
    lastOutputStored_ = true;
  }
}

// Requires a back end, which the caller checks. These answers skip the delivery rules of
// handleOutput, and time and tag are written after the back end has filled the output, so they
// match the request exactly.
void ControlImplementation::answerTriggers(const std::vector<SampleSync::Trigger> &triggers) {
  for (const SampleSync::Trigger &trigger : triggers) {
    Output output;
    backEnd_->outputAtTime(trigger.time, output, true);
    output.time = trigger.time;
    output.tag = trigger.tag;
    if (DebugPublisher *publisher = debugPublisher_.load()) {
      publisher->publishPose(output.time, output.position(), output.orientation());
    }
    if (gnssConverter_) {
      output.gnssConverter = *gnssConverter_;
      output.hasGlobalOutput = true;
    }
    outputCallback_(output);
  }
}

}  // namespace odometry
