/*
 * Routes sensor samples, frame sets and triggers from the application to a synchroniser, and its
 * released samples to a replaceable back end. Gyroscope and accelerometer samples first pass
 * optional filters and a pairing stage; each pair then goes to the synchroniser and to the front
 * end, if there is one. The synchroniser calls back with each released sample, which is processed
 * under the control mutex that also guards restarts and status queries. Front-end outputs take a
 * separate path: they wait until pumpFrontEnd collects them and passes them to the output
 * callback.
 */
#include "odometry/control/control_implementation.hpp"

#include <optional>
#include <utility>

#include <cstdio>

#include "odometry/aft/aft_session.hpp"
#include "odometry/control/frame_set_description.hpp"
#include "odometry/debug_publisher.hpp"
#include "odometry/front_end/front_end.hpp"
#include "odometry/fusion/barometer.hpp"
#include "odometry/fusion/imu_anomaly_filter.hpp"
#include "odometry/fusion/magnetometer_state.hpp"
#include "odometry/sync/imu_sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "util/logging.hpp"

namespace odometry {

// The factor graph wins when both flags are set. With neither set, create yields null and the
// control object runs without a back end, which is why its users test backEnd_ first. Both
// functions are set in each branch, as the constructor asserts, and the lambdas capture nothing,
// so the factory does not depend on the lifetime of these parameters.
BackEndFactory BackEndFactory::fromParameters(const Parameters &parameters) {
  BackEndFactory factory;
  if (parameters.slam.useFactorGraphBackEnd) {
    factory.create = [](const Parameters &p, api::OutputProcessor *processor,
                        Barometer *) -> std::unique_ptr<BackEnd> {
      return AftSession::create(p, processor);
    };
    // Ignores keepState: with this back end, a restart that asks to keep the state is the same as
    // one that does not.
    factory.restart = [](std::unique_ptr<BackEnd> old, Barometer *,
                         bool) -> std::unique_ptr<BackEnd> {
      return AftSession::restart(std::move(old));
    };
  } else if (parameters.odometry.useEkfBackEnd) {
    factory.create = [](const Parameters &p, api::OutputProcessor *processor,
                        Barometer *barometer) -> std::unique_ptr<BackEnd> {
      return EkfBackEnd::create(p, processor, barometer);
    };
    factory.restart = [](std::unique_ptr<BackEnd> old, Barometer *barometer,
                         bool keepState) -> std::unique_ptr<BackEnd> {
      return EkfBackEnd::restart(std::move(old), barometer, keepState);
    };
  } else {
    factory.create = [](const Parameters &, api::OutputProcessor *,
                        Barometer *) -> std::unique_ptr<BackEnd> { return nullptr; };
    // Hands the pointer it was given straight back, null included, so a restart changes nothing
    // here.
    factory.restart = [](std::unique_ptr<BackEnd> old, Barometer *,
                         bool) -> std::unique_ptr<BackEnd> { return old; };
  }
  return factory;
}

// Stores a reference to the parameters, not a copy, so the caller's object has to outlive this
// one. Settings that this platform cannot serve are refused here rather than ignored later.
ControlImplementation::ControlImplementation(
    const Parameters &parameters, const std::function<void(const Output &)> &outputCallback,
    api::OutputProcessor *outputProcessor, BackEndFactory factory)
    : parameters_(parameters), factory_(std::move(factory)), outputCallback_(outputCallback) {
  const ParametersOdometry &p = parameters.odometry;
  QUORVEX_ASSERT(factory_.create && factory_.restart);
  if (p.useMagnetometer) magnetometerState_ = MagnetometerState::create(parameters);
  if (p.useGyroscopeAnomalyFilter) {
    gyroscopeFilter_ =
        ImuAnomalyFilter::create(p.gyroscopeAnomalyThreshold, p.gyroscopeAnomalyMinCount);
  }
  if (p.useAccelerometerAnomalyFilter) {
    accelerometerFilter_ =
        ImuAnomalyFilter::create(p.accelerometerAnomalyThreshold, p.accelerometerAnomalyMinCount);
  }
  imuPairing_ = ImuSampleSync::create(parameters);
  // The returned flag tells the synchroniser whether outputs are allowed yet. The callback uses
  // members that are only created further down, which works because no input can arrive before
  // construction ends.
  sync_ = SampleSync::create(
      parameters, [this](SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
                         const std::vector<SampleSync::Trigger> &triggers) {
        return onSyncedSample(sample, poses, triggers);
      });
  // Without waiting for frames, triggers are answered from the start.
  outputsAllowed_ = !p.useVisualUpdates;
  if (p.useAltitude) barometer_ = Barometer::create(parameters);
  // Needs the barometer to exist already, since the back end gets a plain pointer to it. That
  // pointer is null unless useAltitude is set.
  backEnd_ = factory_.create(parameters, outputProcessor, barometer_.get());
  // A borrowed view of backEnd_, null for other kinds of back end. It has to be renewed whenever
  // backEnd_ is replaced, as a restart does.
  ekfBackEnd_ = dynamic_cast<EkfBackEnd *>(backEnd_.get());

  if (p.useAhrs || !p.ahrsSetting.empty()) {
    util::throwError("`useAhrs` requires build with VPS support.");
  }
  if (p.useAerialVioInit) util::throwError("`useAerialVioInit` requires build with VPS support.");
  if (!p.vpsMapPath.empty()) util::throwError("`vpsMapPath` requires build with VPS support.");
  // Nothing hands the control object initial poses to ask again: the back
  // ends' initial-pose hook has no caller on this platform.
  if (p.repeatInitialPose) {
    util::throwError(
        "`repeatInitialPose` needs an initial-pose source, which this system does "
        "not have.");
  }

  // Staying null is a mode of its own: triggers then go to the synchroniser, and outputs are
  // delivered from sample processing instead of pumpFrontEnd.
  if (p.useFrontEnd) frontEnd_ = FrontEnd::create(parameters);
}

// Takes the members down by hand in dependency order: first the synchroniser, whose callback uses
// nearly everything else, then the back end, and only then the barometer that the back end points
// to.
ControlImplementation::~ControlImplementation() {
  // Has to precede the lock below. A callback that gets the mutex after it has been released sees
  // the flag and returns false without touching any member.
  stopping_ = true;
  // Waits for the sample in progress.
  { std::lock_guard<std::recursive_mutex> lock(mutex_); }
  poseList_.clear();
  // Joins "vio"; the sample in progress has completed (it held the mutex).
  sync_.reset();
  backEnd_.reset();
  ekfBackEnd_ = nullptr;
  barometer_.reset();
  frontEnd_.reset();
  imuPairing_.reset();
  accelerometerFilter_.reset();
  gyroscopeFilter_.reset();
  magnetometerState_.reset();
}

// Processes one sample under the control mutex, copies out what the synchroniser needs, and talks
// to the synchroniser only after unlocking. With visual updates the result stays false until the
// back end has produced its first output.
bool ControlImplementation::onSyncedSample(SyncedSample &sample,
                                           const std::vector<slam::PoseSampleMaybeWgs> &poses,
                                           const std::vector<SampleSync::Trigger> &triggers) {
  SampleSync *sync = nullptr;
  std::optional<double> timeShift;
  bool outputsAllowed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopping_) return false;
    processSyncedSample(sample, poses, triggers);
    outputsAllowed = outputsAllowed_;
    // Read and cleared in one step, so each estimate is handed over once and a sample without one
    // leaves the synchroniser's current shift alone.
    timeShift = std::exchange(pendingTimeShift_, std::nullopt);
    // Read under the mutex, before the destructor can reset it; the
    // synchroniser itself lives until this callback has returned.
    sync = sync_.get();
  }
  // Handed over after the control mutex is released: a connectDebugAPI task
  // holds the synchroniser's lock while it takes the control mutex, so the
  // two are never taken in the other order. The synchroniser reads the shift
  // only for the next record, which it releases after this callback.
  if (timeShift) sync->setTimeShift(*timeShift);
  return outputsAllowed;
}

// The task captures only the address of api, so that object has to stay alive until the task has
// run.
void ControlImplementation::connectDebugAPI(DebugAPI &api) {
  DebugAPI *target = &api;
  sync_->runOnWorker(
      [this, target] {
        // Also excludes a restart called from another thread. Deadlock-free:
        // the control mutex is never held while the synchroniser's lock is
        // taken (onSyncedSample).
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // A null publisher leaves an earlier one connected, and the barometer below is given
        // whichever is stored.
        if (target->publisher) debugPublisher_ = target->publisher;
        if (backEnd_) backEnd_->connectDebugAPI(*target);
        if (barometer_) barometer_->setDebugPublisher(debugPublisher_.load());
      },
      false);
}

FrameDrops ControlImplementation::frameDrops() const { return sync_->frameDrops(); }

// Locks because a restart may be replacing backEnd_ on another thread. Without a back end the text
// is empty.
std::string ControlImplementation::statusString() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return backEnd_ ? backEnd_->statusString() : std::string();
}

// Feeds one raw sample through its filter, if any, into the pairing, then hands on the pairs that
// are ready. Both IMU kinds share this path, so a pair is completed by whichever kind arrives
// last.
void ControlImplementation::feedImu(ImuKind kind, double time, const Eigen::Vector3d &values) {
  ImuAnomalyFilter *filter =
      kind == ImuKind::GYROSCOPE ? gyroscopeFilter_.get() : accelerometerFilter_.get();
  const auto pairingInput = [&](double t, const Eigen::Vector3d &v) {
    if (kind == ImuKind::GYROSCOPE) {
      imuPairing_->addGyroscope(t, v);
    } else {
      imuPairing_->addAccelerometer(t, v);
    }
  };
  bool handedOn = false;
  if (!filter) {
    pairingInput(time, values);
    handedOn = true;
  } else {
    filter->addSample(time, values);
    double releasedTime = 0;
    Eigen::Vector3d released;
    // A filter may hold a sample back and release several later, so one call can feed none, one or
    // many, each with its own released time instead of the time passed in.
    while (filter->nextSample(releasedTime, released)) {
      pairingInput(releasedTime, released);
      handedOn = true;
    }
  }
  // Nothing entered the pairing during this call, so it has no new pair to collect.
  if (!handedOn) return;

  // Covers the pop as well as the hand-over. Otherwise, with gyroscope and accelerometer on
  // separate threads, the pair popped first could reach the synchroniser second.
  std::lock_guard<std::recursive_mutex> lock(pairingMutex_);
  ImuSample paired;
  while (imuPairing_->popPaired(paired)) {
    sync_->addImu(paired);
    if (frontEnd_) {
      frontEnd_->addImu(paired);
      // Requests an output at each paired IMU time, after the sample for that time has been added.
      // The tag -1 takes the place of a caller's tag.
      if (parameters_.odometry.frontEndImu) frontEnd_->addTrigger(paired.time, -1);
    }
  }
}

void ControlImplementation::addGyro(double time, const Eigen::Vector3d &values) {
  feedImu(ImuKind::GYROSCOPE, time, values);
}

void ControlImplementation::addAcc(double time, const Eigen::Vector3d &values) {
  feedImu(ImuKind::ACCELEROMETER, time, values);
}

void ControlImplementation::addBarometer(double time, double pressureHectopascals,
                                         std::optional<double> temperatureKelvins) {
  sync_->addBarometer(time, pressureHectopascals, temperatureKelvins);
}

void ControlImplementation::addMagnetometer(double time, const Eigen::Vector3d &values) {
  sync_->addMagnetometer(time, values);
}

void ControlImplementation::addWorldMagneticField(const Eigen::Vector3d &field) {
  sync_->addWorldMagneticField(field);
}

void ControlImplementation::addVelocity(double time, const Eigen::Vector3d &velocity,
                                        const Eigen::Matrix3d &covariance) {
  VelocitySample sample;
  sample.time = time;
  sample.velocity = velocity;
  sample.covariance = covariance;
  sample.flag = false;
  sync_->addVelocity(sample);
}

void ControlImplementation::addSpeed(double time, double speed, double variance) {
  SpeedSample sample;
  sample.time = time;
  sample.speed = speed;
  sample.variance = variance;
  sync_->addSpeed(sample);
}

void ControlImplementation::addLidar(std::shared_ptr<util::LidarSample> sample) {
  sync_->addLidar(std::move(sample));
}

void ControlImplementation::addAltitude(double time, float altitude) {
  // The offset is applied once, here, so everything behind the synchroniser sees the corrected
  // value: with an offset of 1.5, an input of 100 arrives as 101.5.
  sync_->addAltitude(time, altitude + parameters_.odometry.altitudeOffset);
}

void ControlImplementation::addHeading(double time, float heading) {
  sync_->addHeading(time, heading);
}

void ControlImplementation::addVps(const VpsSample &) {
  util::throwError("VPS integration is not supported in this build");
}

void ControlImplementation::addPose(const slam::PoseSampleMaybeWgs &pose) { sync_->addPose(pose); }

// Delivers waiting outputs on the calling thread and does nothing without a front end. The output
// callback runs with pumpMutex_ held, and that mutex is not recursive, so the callback must not
// call pumpFrontEnd itself.
void ControlImplementation::pumpFrontEnd() {
  if (!frontEnd_) return;
  std::lock_guard<std::mutex> lock(pumpMutex_);
  Output output;
  while (frontEnd_->popOutput(output)) {
    if (DebugPublisher *publisher = debugPublisher_.load()) {
      publisher->publishPose(output.time, output.position(), output.orientation());
      publisher->publishMotion(output.angularVelocity, output.acceleration);
    }
    outputCallback_(output);
  }
}

void ControlImplementation::addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) {
  if (!frameSet) util::throwError("null frame set");
  if (parameters_.odometry.printFrameSets) {
    // The post-increment numbers the first printed set 0, and the atomic counter keeps numbers
    // distinct across threads.
    const std::string text = describeFrameSet(printedFrameSets_++, *frameSet);
    std::fputs(text.c_str(), stderr);
  }
  // Must come before the hand-over below, which moves the pointer away and leaves frameSet empty.
  if (frontEnd_ && parameters_.odometry.frontEndFrames) {
    frontEnd_->addFrameTrigger(frameSet->time, frameSet->number);
  }
  sync_->addFrameSet(std::move(frameSet));
}

// Each trigger takes one route. The front end's answer comes out through pumpFrontEnd; otherwise
// the synchroniser returns the trigger with a released sample and answerTriggers replies from the
// back end.
void ControlImplementation::addTrigger(double time, int tag) {
  if (frontEnd_) {
    frontEnd_->addTrigger(time, tag);
  } else {
    sync_->addTrigger(time, tag);
  }
}

// Accepts a factory from the caller instead of deriving one from the parameters; both of its
// functions must be set, or the constructor's assertion fails.
std::unique_ptr<Control> createControl(const Parameters &parameters,
                                       const std::function<void(const Output &)> &outputCallback,
                                       api::OutputProcessor *outputProcessor,
                                       BackEndFactory factory) {
  return std::make_unique<ControlImplementation>(parameters, outputCallback, outputProcessor,
                                                 std::move(factory));
}

std::unique_ptr<Control> Control::create(const Parameters &parameters,
                                         const std::function<void(const Output &)> &outputCallback,
                                         api::OutputProcessor *outputProcessor) {
  return createControl(parameters, outputCallback, outputProcessor,
                       BackEndFactory::fromParameters(parameters));
}

}  // namespace odometry
