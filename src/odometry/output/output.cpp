/*
 * Fills and resets the per-frame odometry result and maps its internal state numbers to the public
 * enums. setFromEkf copies the filter's estimate and attaches an emptied trail, which
 * appendTrailPose and setTrailPose then write into. outputInit has to run before these values are
 * set, since it zeroes them again. The trail is a shared vector, so a change made through one
 * output shows in each output that points to it.
 */
#include "odometry/output/output.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "odometry/ekf.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

// Bounds check shared by the four trail accessors; a null trail counts as one of length 0, so it
// throws as well.
const Output::PoseTrailPose &trailEntry(const std::shared_ptr<Output::PoseTrail> &trail, size_t i) {
  if (!trail || i >= trail->size()) {
    throw std::out_of_range(util::formatMessage("Quorvex error: no pose %zu in a pose trail of %zu",
                                                i, trail ? trail->size() : 0));
  }
  return (*trail)[i];
}

Eigen::Quaterniond toQuaternion(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

}  // namespace

double Output::poseTrailTime(size_t i) const { return trailEntry(poseTrail, i).time; }

Eigen::Vector3d Output::poseTrailPosition(size_t i) const {
  return trailEntry(poseTrail, i).position;
}

Eigen::Vector4d Output::poseTrailOrientation(size_t i) const {
  return trailEntry(poseTrail, i).orientation;
}

int32_t Output::poseTrailFrameNumber(size_t i) const {
  return trailEntry(poseTrail, i).frameNumber;
}

void Output::setGyroscopeBias(const Eigen::Vector3d &bias, const Eigen::Vector3d &variance) {
  gyroscopeBias_ = bias;
  gyroscopeBiasVariance_ = variance;
}

// Bias and variance are replaced together, so the pair stays consistent. The magnetometer bias has
// no such setter and gets its values from setFromEkf.
void Output::setAccelerometerBias(const Eigen::Vector3d &bias, const Eigen::Vector3d &variance) {
  accelerometerBias_ = bias;
  accelerometerBiasVariance_ = variance;
}

void Output::setAccelerometerTransform(const Eigen::Vector3d &value,
                                       const Eigen::Vector3d &variance) {
  accelerometerTransform_ = value;
  accelerometerTransformVariance_ = variance;
}

// The pose goes to the last entry, not to entry k: on an emptied trail k = 0, 1, 2 fill entries 0,
// 1, 2, but k = 0 on a trail of three overwrites entry 2.
void Output::appendTrailPose(int k, double time, int frameNumber, const Eigen::Vector3d &position,
                             const Eigen::Vector4d &orientation) {
  if (!poseTrail) return;
  if (k >= 0 && poseTrail->size() < static_cast<size_t>(k) + 1) {
    // Entries skipped by a jump in k keep this filler, with time and frame number 0 instead of the
    // struct's default -1.
    PoseTrailPose zero;
    zero.time = 0;
    zero.frameNumber = 0;
    poseTrail->resize(static_cast<size_t>(k) + 1, zero);
  }
  // Still empty only when k is negative; back() on an empty vector is undefined.
  if (poseTrail->empty()) return;
  PoseTrailPose &entry = poseTrail->back();
  entry.time = time;
  entry.frameNumber = frameNumber;
  entry.position = position;
  entry.orientation = orientation;
}

void Output::setTrailPose(int i, double time, const Eigen::Vector3d &position,
                          const Eigen::Vector4d &orientation) {
  if (!poseTrail) return;
  // Must come before the cast below, which would turn -1 into a huge index that is then quietly
  // ignored as beyond the end.
  if (i < 0) {
    throw std::out_of_range(util::formatMessage("Quorvex error: no pose %d in a pose trail", i));
  }
  if (static_cast<size_t>(i) >= poseTrail->size()) return;
  PoseTrailPose &entry = (*poseTrail)[static_cast<size_t>(i)];
  entry.time = time;
  entry.frameNumber = -1;
  entry.position = position;
  entry.orientation = orientation;
}

// Leaves pose.time and pose.frameNumber as they were; the caller sets them.
void Output::setFromEkf(const EKF &ekf, const EKFStateIndex &store,
                        std::shared_ptr<PoseTrail> trail) {
  velocity_ = ekf.velocity();
  positionCovariance_ = ekf.positionCovariance();
  velocityCovariance_ = ekf.velocityCovariance();
  gyroscopeBias_ = ekf.gyroscopeBias();
  accelerometerBias_ = ekf.accelerometerBias();
  magnetometerBias_ = ekf.magnetometerBias();
  accelerometerTransform_ = ekf.accelerometerTransform();
  gyroscopeBiasVariance_ = ekf.gyroscopeBiasVariance();
  accelerometerBiasVariance_ = ekf.accelerometerBiasVariance();
  magnetometerBiasVariance_ = ekf.magnetometerBiasVariance();
  accelerometerTransformVariance_ = ekf.accelerometerTransformVariance();
  pose.position = ekf.position();
  pose.orientation = ekf.orientation();

  // Clearing keeps the vector itself, so other outputs holding the same trail see it emptied too.
  // A null trail leaves this output without one.
  if (trail) trail->clear();
  poseTrail = std::move(trail);

  // Zeroed first so that both early returns below leave a defined rate.
  angularVelocity.setZero();
  if (store.size() < 2) return;
  const double dt = store.frameTimeAt(0) - store.frameTimeAt(1);
  // Written as a negation so that a NaN difference is rejected along with zero and negative ones.
  if (!(dt > 0)) return;
  // Rotation from the previous frame's orientation to the current one; q and
  // -q are the same rotation, so take the short way round.
  Eigen::Quaterniond r =
      toQuaternion(ekf.orientation()).conjugate() * toQuaternion(ekf.trailOrientation(0));
  if (r.w() < 0) r.coeffs() = -r.coeffs();
  // Rounding can put w a hair above 1, where acos gives NaN.
  const double w = std::clamp(r.w(), -1.0, 1.0);
  // w is the cosine of half the angle; with w made non-negative above, theta lies between 0 and
  // pi.
  const double theta = 2 * std::acos(w);
  // r.vec() is the axis times sin(theta / 2), so this scale turns it into axis times theta. For
  // theta = 0.2 the vector has length 0.0998 and the scale is 2.0033, giving 0.2 again; over dt =
  // 0.1 that is 2 rad/s. Near zero the quotient tends to 2, which is used directly to avoid 0 / 0.
  const double scale = theta > 1e-6 ? theta / std::sin(theta / 2) : 2.0;
  angularVelocity = (scale * r.vec() / dt).cast<float>();
}

void outputInit(Output &output) {
  output.time = 0;
  output.trackingState = 0;
  output.globalStatus = 0;
  output.angularVelocity.setZero();
  output.acceleration.setZero();
  output.focalLength = -1;
  output.stationaryVisual = false;
  output.stationaryImu = false;
  output.trackingQuality = 0;
  output.aboveGroundLevel.known = false;
  output.justInitialized = false;
  // The default pose has an all-zero orientation, which worldToLocalMatrix takes as no pose and
  // answers with the identity.
  output.pose = Output::PoseTrailPose();
  output.velocity_.setZero();
  output.positionCovariance_.setZero();
  output.velocityCovariance_.setZero();
  output.gyroscopeBias_.setZero();
  output.accelerometerBias_.setZero();
  output.magnetometerBias_.setZero();
  output.accelerometerTransform_.setZero();
  output.gyroscopeBiasVariance_.setZero();
  output.accelerometerBiasVariance_.setZero();
  output.magnetometerBiasVariance_.setZero();
  output.accelerometerTransformVariance_.setZero();
}

// States 0 and 1 become indistinguishable to the API; the 0 left by outputInit reads as INIT.
quorvex::TrackingStatus toApiTrackingStatus(int state) {
  switch (state) {
    case 0:
    case 1:
      return quorvex::TrackingStatus::INIT;
    case 2:
      return quorvex::TrackingStatus::TRACKING;
    case 3:
      return quorvex::TrackingStatus::LOST_TRACKING;
    default:
      util::throwError("invalid label");
  }
}

quorvex::GnssVioOutputStatus toApiGnssStatus(int state) {
  switch (state) {
    case 0:
    case 3:
      return quorvex::GnssVioOutputStatus::VIO;
    case 1:
      return quorvex::GnssVioOutputStatus::GNSS;
    case 2:
      return quorvex::GnssVioOutputStatus::VPS;
    default:
      util::throwError("invalid label");
  }
}

}  // namespace odometry
