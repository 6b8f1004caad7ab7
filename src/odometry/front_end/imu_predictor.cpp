/*
 * Holds one integrated state and a buffer of IMU samples, of which the first integratedCount_ are
 * already in that state. New samples are only buffered; advance and predict move the state over
 * them, and rebase replaces it by a back-end output, replaying the samples newer than that output.
 * A jump caused by this is kept as a correction that smoothed adds back with a weight falling from
 * 1 to 0. The correction is never mixed into current_, so the integration itself always follows
 * the newest back-end output.
 */
#include "odometry/front_end/imu_predictor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "odometry/output/output.hpp"
#include "odometry/quaternion_kinematics.hpp"

namespace odometry {
namespace {

// Built element by element because Eigen stores coeffs() as x, y, z, w while the vectors here
// start with w.
Eigen::Quaterniond predictorQuaternion(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

Eigen::Vector4d predictorVector(const Eigen::Quaterniond &q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Rotation of a unit quaternion: world to IMU.
Eigen::Matrix3d predictorRotation(const Eigen::Vector4d &q) {
  return quaternionToRotationMatrix(q);
}

// From the identity towards q by fraction f, the shorter way.
Eigen::Quaterniond predictorSlerpFromIdentity(const Eigen::Quaterniond &target, double f) {
  Eigen::Quaterniond q = target;
  double dot = q.w();
  // q and -q are the same rotation; flipping to a non-negative w keeps the path from the identity
  // at half a turn or less.
  if (dot < 0) {
    q.coeffs() = -q.coeffs();
    dot = -dot;
  }
  double a = 1 - f;
  double b = f;
  // Close to the identity sin(theta) goes to 0, so the linear weights stay. Otherwise, for a 90
  // degree rotation and f = 0.5, theta is 45 degrees and both weights are 0.541, giving w = 0.541
  // + 0.541 * 0.707 = 0.924, a 45 degree rotation.
  if (dot < 1 - std::numeric_limits<double>::epsilon()) {
    const double theta = std::acos(std::min(1.0, dot));
    const double s = std::sin(theta);
    a = std::sin((1 - f) * theta) / s;
    b = std::sin(f * theta) / s;
  }
  Eigen::Quaterniond result;
  result.coeffs() = a * Eigen::Quaterniond::Identity().coeffs() + b * q.coeffs();
  return result;
}

}  // namespace

ImuPredictor::ImuPredictor(double gravity) : gravity_(0, 0, -gravity) {
  current_.orientation = Eigen::Vector4d(1, 0, 0, 0);
}

void ImuPredictor::addSample(const ImuSample &sample) {
  buffer_.push_back(sample);
  // Keeps a run that never receives a back-end output bounded.
  const double oldest = sample.time - MAX_BUFFER_SECONDS;
  std::size_t drop = 0;
  while (drop < buffer_.size() && buffer_[drop].time < oldest) ++drop;
  if (drop == 0) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
  // The count refers to the front of the buffer, so it shrinks with it: 5 integrated and 3 dropped
  // leaves 2. It stops at 0 when samples not yet integrated are dropped too; the next step then
  // spans the gap, as dt runs from current_.time.
  integratedCount_ -= std::min(integratedCount_, drop);
}

void ImuPredictor::integrate(const ImuSample &sample) {
  const double dt = sample.time - current_.time;
  current_.time = sample.time;
  // A repeated time stamp, or a NaN one, must not move the state.
  if (!(dt > 0)) return;
  const Eigen::Vector3d w = sample.gyroscope - gyroscopeBias_;
  Eigen::Matrix4d transition;
  quaternionTransitionMatrix(w, dt, transition);
  const Eigen::Vector4d q = transition * current_.orientation;
  const Eigen::Matrix3d R = predictorRotation(q);
  // The order matters: position takes the velocity from before the step, while the acceleration
  // uses the orientation after it. R turns world into IMU coordinates, so its transpose brings the
  // readings into the world.
  current_.position += dt * current_.velocity;
  current_.acceleration = R.transpose() * (sample.accelerometer - accelerometerBias_) + gravity_;
  current_.velocity += dt * current_.acceleration;
  current_.orientation = q;
  current_.angularVelocity = R.transpose() * w;
  // Blending runs on IMU time, not on calls. The zero orientation marks the correction invalid,
  // after which smoothed returns current_ unchanged.
  if (blendRemaining_ > 0) {
    blendRemaining_ -= dt;
    if (blendRemaining_ <= 0) {
      blendRemaining_ = 0;
      correction_.orientation.setZero();
    }
  }
}

PredictedState ImuPredictor::smoothed() const {
  if (!correction_.valid()) return current_;
  // At f = 1 this gives exactly the old prediction: position after + (before - after), and
  // orientation (after * before⁻¹)⁻¹ * after = before. At f = 0 it would be the new one.
  const double f = blendRemaining_ / blendDuration_;
  PredictedState s = current_;
  s.position = current_.position + f * correction_.position;
  s.velocity = current_.velocity + f * correction_.velocity;
  const Eigen::Quaterniond partial =
      predictorSlerpFromIdentity(predictorQuaternion(correction_.orientation), f);
  s.orientation = predictorVector(
      (partial.conjugate() * predictorQuaternion(current_.orientation)).normalized());
  // Angular velocity is held in world coordinates: it goes to the IMU frame by the unblended
  // orientation and back by the blended one, so the body rate stays the same.
  s.angularVelocity = predictorRotation(s.orientation).transpose() *
                      predictorRotation(current_.orientation) * current_.angularVelocity;
  return s;
}

void ImuPredictor::advance(double time) {
  if (!initialized_) return;
  while (integratedCount_ < buffer_.size() && buffer_[integratedCount_].time <= time) {
    integrate(buffer_[integratedCount_]);
    ++integratedCount_;
  }
}

PredictedState ImuPredictor::predict(double time) {
  if (!initialized_) return PredictedState();
  PredictedState s = smoothed();
  // The state is never wound back; an earlier `time` gets the present state, with its own later
  // time stamp.
  if (s.time >= time) return s;
  if (integratedCount_ >= buffer_.size()) return PredictedState();
  advance(time);
  if (integratedCount_ == buffer_.size() || !(current_.time < time)) return smoothed();
  // The next sample covers `time`: its reading is held over its whole step,
  // so part of that step takes the state exactly to `time`. Stopping at the
  // previous sample would stamp a state up to one IMU period old with
  // `time`, a lag along the motion (a frame stamped a rounding error before
  // its IMU sample lost the whole period). The part step is not kept: the
  // sample is integrated in full once a later time reaches it.
  const PredictedState committed = current_;
  // Saved as well because the part step may end the blend, which clears the correction.
  const PredictedState correction = correction_;
  const double blendRemaining = blendRemaining_;
  ImuSample part = buffer_[integratedCount_];
  part.time = time;
  integrate(part);
  const PredictedState result = smoothed();
  current_ = committed;
  correction_ = correction;
  blendRemaining_ = blendRemaining;
  return result;
}

void ImuPredictor::resetFrom(const Output &output) {
  current_.time = output.time;
  current_.position = output.position();
  current_.orientation = output.orientation();
  current_.velocity = output.velocity();
  current_.angularVelocity = output.angularVelocity.cast<double>();
  current_.acceleration = output.acceleration.cast<double>();
  accelerometerBias_ = output.accelerometerBias();
  gyroscopeBias_ = output.gyroscopeBias();
  correction_.orientation.setZero();
}

void ImuPredictor::rebase(const Output &output, double blendDuration, double maxJump) {
  std::size_t covered = 0;
  while (covered < buffer_.size() && buffer_[covered].time <= output.time) ++covered;
  if (initialized_) {
    // Brings the old prediction up to the output's time before the samples it needs are erased;
    // otherwise the jump would be measured against a state that skipped them.
    for (; integratedCount_ < covered; ++integratedCount_) integrate(buffer_[integratedCount_]);
  }
  // False only before the first output, when samples up to its time were buffered but never
  // integrated; there is no old prediction to blend from then.
  const bool allIntegrated = integratedCount_ >= covered;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(covered));

  if (!allIntegrated) {
    integratedCount_ = 0;
    resetFrom(output);
  } else {
    integratedCount_ -= covered;
    const PredictedState before = smoothed();
    resetFrom(output);
    // Replays what the old prediction had already covered, so that before and after are compared
    // at the same point of the sample stream.
    for (std::size_t i = 0; i < integratedCount_; ++i) integrate(buffer_[i]);
    if (blendDuration > 0) {
      const PredictedState after = smoothed();
      correction_.time = 0;
      correction_.position = before.position - after.position;
      correction_.velocity = before.velocity - after.velocity;
      correction_.angularVelocity = before.angularVelocity - after.angularVelocity;
      correction_.acceleration = before.acceleration - after.acceleration;
      correction_.orientation =
          predictorVector((predictorQuaternion(after.orientation) *
                           predictorQuaternion(before.orientation).conjugate())
                              .normalized());
      // Only the position decides, compared as squares: with maxJump 0.5 a jump of 0.3 blends
      // (0.25 > 0.09), one of 0.6 shows at once, and maxJump 0 never blends.
      const double jump2 = correction_.position.squaredNorm();
      if (!output.justInitialized && (maxJump < 0 || maxJump * maxJump > jump2)) {
        blendDuration_ = blendDuration;
        blendRemaining_ = blendDuration;
      } else {
        correction_.orientation.setZero();
      }
    }
  }
  initialized_ = true;
}

}  // namespace odometry
