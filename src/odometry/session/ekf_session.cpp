// Construction of the EKF session, restart, and the small back-end operations.
#include "odometry/session/ekf_session.hpp"

#include <sstream>
#include <stdexcept>

#include "odometry/debug_publisher.hpp"
#include "odometry/ekf.hpp"
#include "odometry/fusion/duplicate_frame_check.hpp"
#include "odometry/fusion/ekf_init.hpp"
#include "odometry/fusion/ekf_update_uncertainty.hpp"
#include "odometry/fusion/heading_state.hpp"
#include "odometry/fusion/point_cloud_handler.hpp"
#include "odometry/fusion/tracking_quality.hpp"
#include "odometry/fusion/velocity_generator.hpp"
#include "odometry/init/vio_init.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/tracking/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "util/fps_estimator.hpp"
#include "util/pose_sample.hpp"

namespace odometry {

Session::PersistentState::PersistentState(const Parameters &parameters,
                                          api::OutputProcessor *outputProcessor)
    : SlamContext(parameters, outputProcessor), pointFeaturePool("session point cloud") {}

Session::PersistentState::~PersistentState() = default;

// persistent_ is declared first and so initialised first; parameters_ and the members after it
// read through it, because `state` is already empty by then. Modules that survive a restart are
// created only when the handed-over state lacks them, the rest are built for this session.
Session::Session(std::unique_ptr<PersistentState> state, Barometer *barometer)
    : persistent_(std::move(state)),
      parameters_(persistent_->parameters),
      barometer_(barometer),
      ekf_(EKF::create(*parameters_)),
      trackStore_(*parameters_),
      imuStationarityDetector_(parameters_->odometry),
      poseTrailPool_("backend pose trail") {
  const Parameters &p = *parameters_;
  // The store always holds the working entry of the frame being processed.
  trackStore_.addFrame(0, 0.0, 0.0);
  // A camera rate of zero or less counts as not configured, and the estimator then starts from 30
  // frames per second.
  const double cameraFps = p.tracker.cameraFps > 0 ? p.tracker.cameraFps : 30.0;
  frameRateEstimator_ = util::FpsEstimator::create(cameraFps, 10);
  imuRateEstimator_ = util::FpsEstimator::create(100.0, 100);
  visualUpdate_ = VisualUpdate::create(p);
  if (p.odometry.useHeading) headingState_ = HeadingState::create(p);
  trackerControl_ = TrackerControl::create(p);
  ekfVioAdapter_ = EKFVioAdapter::create(*ekf_, trackStore_);
  if (p.tracker.checkDuplicateFrames) duplicateFrameCheck_ = DuplicateFrameCheck::create(p);
  if (p.slam.useSlam) coordinateTransformer_ = std::make_unique<CoordinateTransformer>(p);
  pointCloudHandler_ = PointCloudHandler::create(p);
  if (p.slam.useSlam) {
    // The handler is given references to the persistent state, the transformer and the point-cloud
    // handler, so all three must exist before this call and outlive the handler.
    slamHandler_ = createSlamHandler(*persistent_, *coordinateTransformer_, *pointCloudHandler_);
  }
  const double altitudeStd = p.odometry.altitudeNoise;
  const double speedStd = p.odometry.speedNoise;
  const double velocityStd = static_cast<double>(p.odometry.velocityNoiseScale);
  // The second argument is a variance, so the configured noise is squared; altitude is further
  // reduced to a tenth. An altitude noise of 2 gives 0.1 * 2 * 2 = 0.4, while a speed noise of 2
  // gives 4.
  altitudeUncertainty_ = EkfUpdateUncertainty::create(1.0, 0.1 * altitudeStd * altitudeStd);
  speedUncertainty_ = EkfUpdateUncertainty::create(1.0, speedStd * speedStd);
  velocityUncertainty_ = EkfUpdateUncertainty::create(1.0, velocityStd * velocityStd);
  magnetometerUncertainty_ = EkfUpdateUncertainty::create(1.0, p.odometry.ahrsUpdateVariance);
  // The stereo start-up replaces the visual update for the first frames.
  if (p.odometry.considerEkfInit && p.tracker.useStereo) ekfInit_ = EkfInit::create(p);
  if (p.odometry.useVelocityGenerator && !p.odometry.globalPositionsHorizontalOnly) {
    if (!persistent_->velocityGenerator) {
      persistent_->velocityGenerator = VelocityGenerator::create(p);
    }
    // Runs for a generator inherited from the previous session as well as for a new one.
    persistent_->velocityGenerator->setEnabled(true);
  }
  if (!persistent_->trackingQualityEstimator) {
    persistent_->trackingQualityEstimator = TrackingQualityEstimator::create(p);
  }
  // After a restart the debug API is already in the persistent state, so the new modules are
  // connected here without another connectDebugAPI call. An API without a publisher is of use only
  // to the SLAM handler.
  if (publisher()) {
    attachDebugPublisher();
  } else if (slamHandler_ && persistent_->debugApi) {
    slamHandler_->connectDebugApi();
  }
  // Only a first session gets here with no initialiser; after a restart the inherited one is kept,
  // and EkfBackEnd::restart then resets or replaces it.
  if (!persistent_->vioInit) {
    persistent_->vioInit = VioInit::create(p, std::nullopt, std::nullopt, true, false);
    if (publisher()) persistent_->vioInit->setDebugPublisher(publisher());
  }
}

Session::~Session() = default;

// Null in three cases: the persistent state has been handed to a successor, no debug API is
// connected, or the API has no publisher. Callers test the result before publishing.
DebugPublisher *Session::publisher() const {
  return persistent_ && persistent_->debugApi ? persistent_->debugApi->publisher : nullptr;
}

// Called from the constructor and from connectDebugAPI, in both cases only with a non-null
// publisher. ekfInit_ and slamHandler_ depend on the parameters and may be absent, hence their
// checks.
void Session::attachDebugPublisher() {
  if (slamHandler_) slamHandler_->connectDebugApi();
  DebugPublisher *p = publisher();
  pointCloudHandler_->setDebugPublisher(p);
  if (ekfInit_) ekfInit_->setDebugPublisher(p);
  visualUpdate_->setDebugPublisher(p);
  trackerControl_->setDebugPublisher(persistent_->debugApi);
  if (persistent_->trackingQualityEstimator) {
    persistent_->trackingQualityEstimator->setDebugPublisher(p);
  }
}

void Session::connectDebugAPI(DebugAPI &api) {
  persistent_->debugApi = &api;
  if (api.publisher) {
    attachDebugPublisher();
  } else if (slamHandler_) {
    slamHandler_->connectDebugApi();
  }
}

std::string Session::statusString() const {
  std::ostringstream text;
  // The trail length is the time of entry 0 minus that of the last entry: 12.5 s and 10.0 s print
  // 2.5. The store holds at least the working entry from construction on, so size() - 1 is a valid
  // index; with a single entry the result is 0.
  text << ekf_->printState() << ", trail len (s) "
       << trackStore_.frameTimeAt(0) -
              trackStore_.frameTimeAt(static_cast<int>(trackStore_.size()) - 1);
  const std::string quality = persistent_->trackingQualityEstimator->statusLabel();
  if (!quality.empty()) text << ", " << quality;
  return text.str();
}

bool Session::needsInitialPose() const { return !persistent_->vioInit->isInitialized(); }

// Feeds the initialiser one pose and one velocity with the same time stamp and identity
// covariances, then switches it to initialisation from poses. Does nothing once the initialiser is
// done, so a late call cannot disturb a running session.
void Session::initializeWithPose(const InitialPose &pose) {
  VioInit &init = *persistent_->vioInit;
  if (init.isInitialized()) return;
  slam::PoseSample sample;
  sample.time = pose.time;
  sample.position = pose.position;
  sample.orientation = pose.orientation;
  sample.positionCovariance = Eigen::Matrix3d::Identity();
  init.addPose(sample);
  VelocitySample velocity;
  velocity.time = pose.time;
  velocity.velocity = pose.velocity;
  velocity.covariance = Eigen::Matrix3d::Identity();
  velocity.flag = false;
  init.addVelocity(velocity);
  init.setPoseInitialization(true);
}

void Session::setInitialState(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                              int initialized) {
  // The old initialiser is replaced, not updated, so samples it had gathered are gone and the
  // debug publisher has to be attached again below.
  persistent_->vioInit =
      VioInit::create(*parameters_, position, orientation, false, initialized != 0);
  lastTrackedPosition_ = position;
  if (publisher()) persistent_->vioInit->setDebugPublisher(publisher());
}

double Session::timeShift() const { return ekf_->timeShift(); }

// The tests run from worst to best and the first match decides: 2 before initialisation or without
// tracking, 1 for poor quality or a trail still filling, 0 when all is well.
int Session::trackingState() const {
  const TrackingQualityEstimator &quality = *persistent_->trackingQualityEstimator;
  if (!initialized_) return 2;
  if (!quality.isTracking()) return 2;
  if (!quality.isGood()) return 1;
  // The extra one is the working entry. With a trail length of 20 the store must hold 21 entries
  // before 0 is returned.
  const size_t fullStore = static_cast<size_t>(parameters_->odometry.cameraTrailLength) + 1;
  return trackStore_.size() < fullStore ? 1 : 0;
}

bool Session::hasExternalPoseFix() const {
  return parameters_->odometry.externalPoseFixReported && persistent_->externalPoseState &&
         persistent_->externalPoseState->isAligned();
}

Eigen::Vector4d Session::orientation() const { return ekf_->orientation(); }

std::unique_ptr<EkfBackEnd> EkfBackEnd::create(const Parameters &parameters,
                                               api::OutputProcessor *outputProcessor,
                                               Barometer *barometer) {
  auto state = std::make_unique<Session::PersistentState>(parameters, outputProcessor);
  return std::make_unique<Session>(std::move(state), barometer);
}

// Builds a new session around the old one's persistent state. With keepState the new initialiser
// is seeded with the last tracked position and the filter's orientation; without it the inherited
// initialiser starts over.
std::unique_ptr<EkfBackEnd> EkfBackEnd::restart(std::unique_ptr<BackEnd> old, Barometer *barometer,
                                                bool keepState) {
  // The cast gives null both for another kind of back end and for a null `old`, so either one
  // throws.
  auto *previous = dynamic_cast<Session *>(old.get());
  if (!previous) {
    throw std::runtime_error("Quorvex error: only an EKF session can be restarted as one");
  }
  const Eigen::Vector3d position = previous->lastTrackedPosition();
  const Eigen::Vector4d orientation = previous->orientation();
  const bool initialized = previous->isInitialized();
  // Only the owning pointer moves, so the state keeps its address and what the old session refers
  // to stays valid until it is destroyed. From here on the old session's persistent_ is null, and
  // methods that dereference it, such as trackingState(), must not be called on it.
  auto session = std::make_unique<Session>(previous->takePersistentState(), barometer);
  Session::PersistentState &state = session->persistentState();
  if (keepState) {
    state.vioInit = VioInit::create(*state.parameters, position, orientation, false, initialized);
    session->setLastTrackedPosition(position);
    if (state.debugApi && state.debugApi->publisher) {
      state.vioInit->setDebugPublisher(state.debugApi->publisher);
    }
    session->setInitializedFlag(initialized);
  } else {
    state.vioInit->reset();
  }
  // External pose alignment and tracking quality describe the old filter's trajectory, so they are
  // reset even with keepState.
  if (state.externalPoseState) state.externalPoseState->reset();
  state.trackingQualityEstimator->reset();
  old.reset();
  return session;
}

}  // namespace odometry
