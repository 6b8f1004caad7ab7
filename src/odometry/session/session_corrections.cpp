// Corrections of the EKF session from external poses, calibrated altitudes
// and the barometer reference, and the callbacks a VPS handler would use.
// Each correction addresses the pose whose frame is nearest the
// measurement's time (trail index -1 = the current pose).
#include <cmath>

#include "odometry/debug_publisher.hpp"
#include "odometry/ekf.hpp"
#include "odometry/fusion/barometer.hpp"
#include "odometry/fusion/ekf_update_uncertainty.hpp"
#include "odometry/fusion/tracking_quality.hpp"
#include "odometry/session/ekf_session.hpp"
#include "odometry/tracking/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

namespace {

// Takes (w, x, y, z), the order of Eigen's four-argument constructor. Normalising first keeps the
// result a pure rotation when the filter's quaternion has drifted slightly off unit length.
Eigen::Matrix3d sessionRotationOf(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix();
}

Eigen::Vector4d sessionQuaternionOf(const Eigen::Matrix3d &R) {
  // Eigen builds a valid quaternion only from a proper rotation matrix, so R must be orthonormal.
  // The coefficients are read by name because Eigen stores w last and the filter expects it first.
  const Eigen::Quaterniond q(R);
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

}  // namespace

// Applies the hard pose changes first, then the filter updates with their uncertainties, so that
// an update in the same result acts on the pose already set. The steps read the trail again
// instead of caching it: a heading correction keeps a position set just before, and setOrientation
// overrides the heading correction's orientation.
void Session::applyExternalPoseStateResult(const ExternalPoseState::Result &result) {
  const TrailLookup lookup = ekfVioAdapter_->nearestTrailPose(result.time, 0.0);
  // A result older than the whole trail has no pose to correct.
  if (!lookup.found) return;
  const int k = lookup.index;
  DebugPublisher *debug = publisher();
  TrackingQualityEstimator &quality = *persistent_->trackingQualityEstimator;
  const double time = result.time;

  if (result.setPosition) ekf_->setPose(result.position, ekf_->trailOrientation(k), k);
  if (result.setHorizontalPosition) {
    Eigen::Vector3d p = ekf_->position();
    p.head<2>() = result.horizontalPosition;
    ekf_->setPose(p, ekf_->trailOrientation(k), k);
  }
  if (result.headingCorrection) {
    // The yaw is in radians. Trail orientations map world to IMU, so multiplying by Rz on the
    // right turns the world axes about the vertical before the old rotation acts. Rz leaves (0, 0,
    // 1) unchanged, so the tilt against gravity is preserved; a yaw of pi/2 sends (1, 0, 0) to (0,
    // 1, 0).
    const double a = result.yaw;
    Eigen::Matrix3d Rz;
    Rz << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
    const Eigen::Matrix3d R = sessionRotationOf(ekf_->trailOrientation(k)) * Rz;
    ekf_->setPose(ekf_->trailPosition(k), sessionQuaternionOf(R), k);
  }
  if (result.setOrientation) ekf_->setPose(ekf_->trailPosition(k), result.orientation, k);
  if (result.positionUpdate) {
    // Height is left out only if both the result and the parameter ask for it; otherwise the full
    // position with its 3x3 covariance is used. The 2x2 block taken here covers x and y.
    if (result.horizontalOnly && parameters_->odometry.globalPositionsHorizontalOnly) {
      ekf_->horizontalPositionUpdate(result.updatePosition,
                                     result.updateCovariance.topLeftCorner<2, 2>(), k);
    } else {
      ekf_->positionUpdate(result.updatePosition, result.updateCovariance, k);
    }
    if (debug) {
      debug->publish(
          [time](DebugPublisher::Output &record) { record.externalPositionTime = time; });
    }
  }
  if (result.altitudeUpdate) {
    ekf_->altitudeUpdate(static_cast<float>(result.altitude), result.altitudeStd, k);
    if (debug) {
      debug->publish(
          [time](DebugPublisher::Output &record) { record.externalAltitudeTime = time; });
    }
  }
  if (result.orientationUpdate) {
    ekf_->orientationUpdate(result.updateOrientation, result.orientationVariance, k);
    if (debug) {
      debug->publish(
          [time](DebugPublisher::Output &record) { record.externalOrientationTime = time; });
    }
  }
  // Setting a pose makes the trajectory jump, so the trail comparison and the lowest altitude seen
  // before it no longer fit the new poses. Plain updates do not reset either.
  if (result.setPosition || result.setHorizontalPosition || result.headingCorrection ||
      result.setOrientation) {
    quality.resetPoseTrailComparison();
    hasMinAltitude_ = false;
  }
}

void Session::processCalibratedAltitudeSample(const AltitudeSample &sample,
                                              const std::optional<util::GnssConverter> &gnss) {
  // The altitude is applied to the trail pose nearest the sample's time, since the sample may be
  // older than the current pose; without such a pose it is dropped.
  const TrailLookup lookup = ekfVioAdapter_->nearestTrailPose(sample.time, 1.0);
  if (!lookup.found) return;
  double h = static_cast<double>(sample.altitude);
  if (parameters_->odometry.convertAltitudeWithGnssOrigin && gnss) {
    // Before initialisation a converted altitude is used only when the heading is aligned from
    // global poses.
    if (!initialized_ && !parameters_->odometry.alignHeadingFromGlobalPoses) return;
    // The trail pose supplies the horizontal location and the sample replaces its altitude;
    // converting back gives the height in the local frame. Near an origin at 100 m, a sample of
    // 130 m becomes about 30. Without conversion the raw altitude is used as the local height.
    quorvex::WgsCoordinates w = gnss->enuToWgs(ekfVioAdapter_->trailPosition(lookup.index));
    w.altitude = static_cast<double>(sample.altitude);
    h = gnss->wgsToEnu(w)(2);
  }
  // The estimator works in variances and altitudeUpdate takes a standard deviation: 0.4 becomes
  // about 0.63.
  const double s = std::sqrt(altitudeUncertainty_->uncertainty(sample.time));
  ekf_->altitudeUpdate(static_cast<float>(h), s, lookup.index);
  if (DebugPublisher *debug = publisher()) {
    const double t = sample.time;
    debug->publish([t](DebugPublisher::Output &record) { record.altitudeTime = t; });
  }
}

// Gives the barometer its altitude reference from the filter's own height, and only while it has
// none. The lowest point is tracked ahead of the sample check, so it also follows calls whose
// sample carries neither altitude nor barometer data.
void Session::updateBarometerReference(const SyncedSample &sample,
                                       const std::optional<util::GnssConverter> &gnss) {
  if (!barometer_) return;
  const ParametersOdometry &o = parameters_->odometry;
  if (o.gnssAltitudeOnlyAfterReference && !barometer_->hasReference()) {
    // The reference waits until the device has climbed from its lowest point.
    const double z = ekf_->position()(2);
    if (!hasMinAltitude_ || minAltitude_ > z) {
      hasMinAltitude_ = true;
      minAltitude_ = z;
    }
    // With a lowest height of -1 and a required climb of 5, the reference waits until the height
    // reaches 4. A new low moves that threshold down with it.
    if (minAltitude_ + o.barometerReferenceClimb > z) return;
  }
  if (!sample.altitude && !sample.barometer) return;
  if (barometer_->hasReference()) return;
  if (!o.gnssAltitudeOnlyAfterReference && !o.calibrateBarometerFromVio) return;
  if (!persistent_->trackingQualityEstimator->isTracking()) return;
  const TrailLookup lookup = ekfVioAdapter_->nearestTrailPose(sample.imu.time, 1.0);
  if (!lookup.found) return;
  const Eigen::Vector3d p = ekfVioAdapter_->trailPosition(lookup.index);
  // With a converter the reference is a global altitude; otherwise it is the height in the
  // odometry frame.
  const double altitude = gnss ? gnss->enuToWgs(p).altitude : p(2);
  barometer_->addAltitudeReference(altitude, sample.imu.time, -1.0, 0);
}

void Session::setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int k) {
  ekf_->setPose(position, orientation, k);
  // The pose was set from outside, so comparing trails across the jump would count it as a
  // tracking error.
  persistent_->trackingQualityEstimator->resetPoseTrailComparison();
}

void Session::headingUpdate(double headingDegrees, const Eigen::Vector3d &axis, double variance,
                            int k, double gateFactor) {
  ekf_->headingUpdateForAxis(headingDegrees, axis, variance, k, gateFactor, false);
}

void Session::horizontalSpeedUpdate(double speed, double variance) {
  ekf_->horizontalSpeedUpdate(speed, variance);
}

bool Session::vpsVisualUpdate(const VpsSample &sample,
                              const std::vector<const tracker::Frame *> &frames,
                              FrameVisualization *visualization) {
  const int32_t code = visualUpdate_->vpsUpdate(*ekf_, trackStore_, frames, sample, visualization);
  // Code 0 means the update was applied. Only then are the poses moved and the comparison
  // restarted; the debug record gets the sample's time in either case.
  if (code == 0) persistent_->trackingQualityEstimator->resetPoseTrailComparison();
  if (DebugPublisher *debug = publisher()) {
    const double t = sample.time;
    debug->publish([t](DebugPublisher::Output &record) { record.vpsTime = t; });
  }
  return code == 0;
}

void Session::keepFrame(int frameNumber, std::optional<int> releaseBefore) {
  trackStore_.keepFrame(frameNumber);
  // An empty releaseBefore marks the frame as kept and releases nothing.
  if (releaseBefore) trackStore_.releaseFramesBefore(*releaseBefore + 1);
}

void Session::addAltitudeReference(double time, double altitude, double varianceScale) {
  // The barometer takes altitude before time, the reverse of this callback. Both are doubles, so a
  // swap would compile unnoticed.
  if (barometer_) barometer_->addAltitudeReference(altitude, time, varianceScale, 1);
}

}  // namespace odometry
