// The IMU integrator of the front end: keeps the IMU samples newer than the
// latest applied back-end output and integrates them forward from that
// output's state, so that a pose is available at any time the IMU has
// reached. When a new back-end output moves the prediction, the jump can be
// blended out over a short time instead of shown at once.
//
// Quaternions are (w, x, y, z) and rotate world coordinates into the IMU
// frame; angular velocity and acceleration are in world coordinates, the
// acceleration being the body's own (specific force plus gravity). Not
// thread-safe: the front end guards it.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "odometry/sync/sensor_samples.hpp"

namespace odometry {

class Output;

struct PredictedState {
  double time = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // All zero: no prediction.
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();

  bool valid() const { return !orientation.isZero(0); }
};

class ImuPredictor {
 public:
  // Samples this far behind the newest are dropped even when no back-end
  // output ever trims the buffer.
  static constexpr double MAX_BUFFER_SECONDS = 10.0;

  // gravity: magnitude, m/s^2 (world z points up).
  explicit ImuPredictor(double gravity);

  void addSample(const ImuSample &sample);

  // The state at `time`, with the blended correction applied: the samples
  // not later than `time` are integrated, and the first later one, when
  // buffered, for the part of its step up to `time`. Never extrapolated:
  // without a later sample the state stays at the last one. An invalid
  // state before the first back-end output or when every buffered sample
  // was already integrated and `time` lies beyond them.
  PredictedState predict(double time);

  // Integrates the buffered samples not later than `time` and keeps them:
  // what predict does before its part step, for a caller that only moves
  // the integration on. Nothing before the first back-end output.
  void advance(double time);

  // Starts again from a back-end output. blendDuration > 0 fades the jump
  // between the old and the new prediction out over that many seconds unless
  // the position jump is longer than maxJump (negative: no limit) or the
  // output is the first of an initialised session.
  void rebase(const Output &output, double blendDuration, double maxJump);

  bool initialized() const { return initialized_; }
  std::size_t bufferedSamples() const { return buffer_.size(); }
  // Seconds of blending left.
  double blendRemaining() const { return blendRemaining_; }

 private:
  void integrate(const ImuSample &sample);
  PredictedState smoothed() const;
  void resetFrom(const Output &output);

  std::vector<ImuSample> buffer_;
  std::size_t integratedCount_ = 0;
  PredictedState current_;
  PredictedState correction_;
  double blendDuration_ = 1;
  double blendRemaining_ = 0;
  Eigen::Vector3d gravity_;
  Eigen::Vector3d accelerometerBias_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeBias_ = Eigen::Vector3d::Zero();
  bool initialized_ = false;
};

}  // namespace odometry
