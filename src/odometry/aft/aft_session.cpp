// Construction and restart of the factor-graph session, and its small
// back-end operations.
#include "odometry/aft/aft_session.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <utility>

#include "odometry/fusion/external_pose_state.hpp"
#include "odometry/fusion/point_cloud_handler.hpp"
#include "odometry/fusion/tracking_quality.hpp"
#include "odometry/init/accelerometer_smoother.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "odometry/tracking/aft_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/tracking/debug_api.hpp"
#include "util/lidar_sample.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// An orientation with every component within this of zero counts as unset.
constexpr double UNSET_ORIENTATION = 1e-12;

bool orientationIsSet(const Eigen::Vector4d &q) {
  return q.cwiseAbs().maxCoeff() > UNSET_ORIENTATION;
}

// The window's adjustment runs on Ceres unless useFactorGraphSolver is set,
// and Ceres takes no marginalisation prior. The window carries one whenever
// its culling marginalises (no SLAM side, unless simplified factor handling
// leaves the marginalisers out) or the SLAM side hands one back
// (fullMarginalization). Refused here rather than failing at the first cull.
void checkSolverTakesWindowPrior(const Parameters &p) {
  const ParametersSlam &s = p.slam;
  if (s.useFactorGraphSolver) return;
  const bool windowHasPrior =
      s.fullMarginalization || (!s.useSlam && !s.simplifiedFactorHandling);
  if (!windowHasPrior) return;
  throw util::makeError(
      "useFactorGraphBackEnd needs useFactorGraphSolver here: the Ceres solver takes no "
      "marginalisation prior, which the window carries unless useSlam is on and "
      "fullMarginalization off");
}

// The factor graph weighs its image residuals, IMU factors and priors by
// these settings. Their defaults are the EKF's, with which the window (with
// or without its SLAM side) drifts tens of centimetres to metres off on
// ordinary flights: the switch alone is no working configuration, so it is
// refused rather than run. Its preset sets them, with the window, front end
// and SLAM-side values that go with them.
void checkNoiseSettingsAreTheFactorGraphs(const Parameters &p) {
  const ParametersOdometry defaults;
  const ParametersSlam slamDefaults;
  const ParametersOdometry &o = p.odometry;
  if (o.visualUpdateNoise != defaults.visualUpdateNoise ||
      p.slam.residualScale != slamDefaults.residualScale ||
      o.initialAccelerometerBiasStd != defaults.initialAccelerometerBiasStd ||
      o.gyroscopeBiasRandomWalk != defaults.gyroscopeBiasRandomWalk ||
      o.factorGraphPositionNoise != defaults.factorGraphPositionNoise) {
    return;
  }
  throw util::makeError(
      "useFactorGraphBackEnd with the EKF's noise settings (visualUpdateNoise, residualScale, "
      "initialAccelerometerBiasStd, gyroscopeBiasRandomWalk and factorGraphPositionNoise at "
      "their defaults) drifts far off: set parameterSets: [graph-slam] (or [graph-slam, "
      "graph-slam-light] for speed) instead of the switch");
}

}  // namespace

AftSession::AftSession(std::unique_ptr<PersistentState> state) : persistent_(std::move(state)) {
  const Parameters &p = *persistent_->parameters;
  trackerControl_ = TrackerControl::create(p);
  vioAdapter_ = AftVioAdapter::create(p);
  pointCloudHandler_ = PointCloudHandler::create(p);
  // The switch the EKF session builds its external pose state by.
  if (p.odometry.acceptExternalPoses || p.odometry.acceptGnssPoses) {
    externalPoseState_ = ExternalPoseState::create(p, false);
  }
  trackingQualityEstimator_ = TrackingQualityEstimator::create(p);
  startSmoother_ = AccelerometerSmoother::create(p);
  hasOutput_ = false;
  lastSampleTime_ = 0;
  if (persistent_->debugApi) attachDebugPublisher();
}

AftSession::~AftSession() = default;

std::unique_ptr<AftSession> AftSession::create(const Parameters &parameters,
                                               api::OutputProcessor *outputProcessor) {
  checkNoiseSettingsAreTheFactorGraphs(parameters);
  checkSolverTakesWindowPrior(parameters);
  auto state = std::make_unique<PersistentState>();
  state->parameters = &parameters;
  state->outputProcessor = outputProcessor;
  return std::make_unique<AftSession>(std::move(state));
}

std::unique_ptr<AftSession> AftSession::restart(std::unique_ptr<BackEnd> old) {
  auto *previous = dynamic_cast<AftSession *>(old.get());
  QUORVEX_ASSERT(previous);
  auto session = std::make_unique<AftSession>(previous->takePersistentState());
  old.reset();
  return session;
}

DebugPublisher *AftSession::publisher() const {
  return persistent_->debugApi ? persistent_->debugApi->publisher : nullptr;
}

void AftSession::attachDebugPublisher() {
  pointCloudHandler_->setDebugPublisher(publisher());
  trackerControl_->setDebugPublisher(persistent_->debugApi);
}

void AftSession::connectDebugAPI(DebugAPI &api) {
  persistent_->debugApi = &api;
  attachDebugPublisher();
}

std::string AftSession::statusString() const {
  const PersistentState &s = *persistent_;
  const Output &last = s.lastOutput;
  std::ostringstream text;
  if (last.trackingState != 0) {
    const uint64_t points = last.pointCloud ? last.pointCloud->size()
                                            : std::numeric_limits<uint64_t>::max();
    text << "KFs " << last.poseTrailSize() + 1 << ", MPs " << points << ", t " << last.time
         << ", quality " << trackingQualityEstimator_->statusLabel();
  } else {
    text << "UNINITIALIZED";
  }
  text << ", frame " << s.slamInput.frameIndex << ", KPs " << s.slamInput.tracks.size();
  return text.str();
}

bool AftSession::needsInitialPose() const { return false; }

void AftSession::initializeWithPose(const InitialPose &) {}

void AftSession::outputAtTime(double time, Output &, bool) {
  std::fprintf(stderr, "Quorvex WARN: ignoring trigger %g\n", time);
}

void AftSession::setInitialState(const Eigen::Vector3d &position,
                                 const Eigen::Vector4d &orientation, int) {
  if (!orientationIsSet(orientation)) return;
  persistent_->initialPosition = position;
  persistent_->initialOrientation = orientation;
}

slam::SlamAft::ImuInput AftSession::imuInput(const SyncedSample &sample) const {
  slam::SlamAft::ImuInput input;
  input.time = sample.imu.time;
  input.hasFrame = sample.frameSet != nullptr;
  for (int i = 0; i < 3; ++i) {
    input.gyroscope[i] = static_cast<float>(sample.imu.gyroscope(i));
    input.accelerometer[i] = static_cast<float>(sample.imu.accelerometer(i));
    input.initialPosition[i] = persistent_->initialPosition(i);
  }
  const Eigen::Vector4d &set = persistent_->initialOrientation;
  const Eigen::Vector4d q = orientationIsSet(set) ? set : Eigen::Vector4d(1, 0, 0, 0);
  const Eigen::Vector4f f = q.cast<float>();
  // (w, x, y, z) to the conjugate as (x, y, z, w).
  input.initialOrientation = {-f(1), -f(2), -f(3), f(0)};
  return input;
}

}  // namespace odometry
