/*
 * Works out the initial state from the side data at hand. The add methods keep the latest sample
 * of their kind, and `process`, run per synced sample, takes one of three ways: the take-off
 * module while it exists, an external pose with orientation, or gravityPath, which levels the
 * device from smoothed acceleration and looks for a heading. A successful run of any of them
 * passes through the same ending, which fills in a velocity where it can and grades the result.
 * `mode_`, fixed in the constructor, decides how many inputs gravityPath waits for.
 */
#include "odometry/init/vio_init.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "odometry/init/accelerometer_smoother.hpp"
#include "odometry/init/gravity_alignment.hpp"
#include "odometry/init/take_off_init.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/pose_sample.hpp"

namespace odometry {

VioInit::~VioInit() = default;

namespace {

// The conjugate of a unit quaternion is its inverse. It turns the orientation of a pose sample
// into the world-to-IMU form that the take-off module and the initial state use.
Eigen::Vector4d conjugateWxyz(const Eigen::Vector4d &q) {
  return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

// An all-zero quaternion marks a pose sample that carries a position only.
bool hasOrientation(const slam::PoseSample &pose) { return (pose.orientation.array() != 0).any(); }

class VioInitImplementation : public VioInit {
 public:
  VioInitImplementation(const Parameters &parameters,
                        const std::optional<Eigen::Vector3d> &handedOverPosition,
                        const std::optional<Eigen::Vector4d> &handedOverOrientation,
                        bool takeOffAllowed, bool handedOverInitialized)
      : parameters_(parameters),
        smoother_(AccelerometerSmoother::create(parameters)),
        handedOverInitialized_(handedOverInitialized) {
    const ParametersOdometry &o = parameters.odometry;
    // Mode 0 starts without waiting for a heading, mode 1 waits for a heading source, and mode 2
    // also waits for a velocity when useVelocity is on.
    if (o.forceVioInitMode2) {
      mode_ = 2;
    } else if (o.vioInitModeSwitch || (o.useVps && !o.alignHeadingFromGlobalPoses)) {
      mode_ = 1;
    }
    // A handed-over pose needs both parts and is stored only in mode 0. With take-off or
    // global-pose alignment enabled, its presence merely sets the mode to 2 and its values are not
    // kept.
    if (handedOverPosition && handedOverOrientation) {
      if (o.useTakeOffInitialization || o.alignHeadingFromGlobalPoses) {
        mode_ = 2;
      } else if (mode_ == 0) {
        handedOverPosition_ = handedOverPosition;
        handedOverOrientation_ = handedOverOrientation;
      }
    }
    if (o.useTakeOffInitialization && takeOffAllowed) {
      // mode_ has to be final here, as it tells the module whether to hold detection back until
      // both references exist.
      takeOff_ = TakeOffInit::create(parameters, mode_ != 0);
    }
    // Heading from velocity turns the forward axis onto the velocity, which a zero axis cannot
    // support, so construction fails early.
    if (o.headingFromVelocity && (parameters.imuForward.array().abs() <= 1e-12).all()) {
      util::throwError(
          "`headingFromVelocity: true` requires `imuForward` in `calibration.json`.\n"
          "See the user manual on how to set it.");
    }
  }

  // The take-off module is not created again, so later process calls take one of the other two
  // ways. The last pose, magnetometer and heading samples survive a reset; the velocity does not.
  void reset() override {
    takeOff_.reset();
    velocity_.reset();
    smoother_->clear();
    initialized_ = false;
  }

  bool isInitialized() const override { return initialized_; }

  void addPose(const slam::PoseSample &pose) override {
    const bool withOrientation = hasOrientation(pose);
    // With external orientations switched off, such a pose is dropped whole, its position
    // included.
    if (withOrientation && !parameters_.odometry.useExternalPoseOrientation) return;
    pose_ = pose;
    if (!takeOff_) return;
    if (withOrientation) {
      takeOff_->addPose(pose.time, pose.position, conjugateWxyz(pose.orientation),
                        pose.positionCovariance);
    } else {
      takeOff_->addPosition(pose.time, pose.position, pose.positionCovariance);
    }
  }

  void addMagnetometer(double time, const Eigen::Vector3d &field,
                       double declinationDegrees) override {
    if (!magnetometerHeadingEnabled()) return;
    magnetometer_ = MagnetometerReading{time, field, declinationDegrees};
    if (takeOff_) takeOff_->addMagnetometer(time, field, declinationDegrees);
  }

  void addHeading(const HeadingSample &heading) override {
    if (!parameters_.odometry.useHeading) return;
    heading_ = HeadingReading{heading.time, static_cast<double>(heading.heading)};
    if (takeOff_) takeOff_->addHeading(heading.time, heading_->headingDegrees);
  }

  // Not forwarded, since the take-off module integrates a velocity of its own.
  void addVelocity(const VelocitySample &velocity) override {
    if (!parameters_.odometry.useVelocity) return;
    velocity_ = velocity;
  }

  void setPoseInitialization(bool enabled) override { poseInitialization_ = enabled; }

  // Returns 0 while waiting, 1 when a state is ready but its heading or position is not known, 2
  // when both are, and 3 when there is a velocity too. A take-off state without a known position
  // gives 1 despite its velocity.
  int process(const SyncedSample &sample, InitialState &state) override {
    const ParametersOdometry &o = parameters_.odometry;
    const double time = sample.imu.time;
    state.ready = false;
    if (o.useVelocity && sample.velocity) velocity_ = *sample.velocity;
    // The smoother and the age check on the velocity serve only the ways without take-off.
    if (!takeOff_) {
      smoother_->addSample(sample);
      if (sample.frameSet) forgetOldSamples(time);
    }

    bool positionKnown = false;
    if (takeOff_) {
      // The IMU sample goes first: the module ignores frame sets that precede all IMU data, and
      // its integral has to reach the frame's time before it is recorded.
      takeOff_->addImu(time, sample.imu.accelerometer, sample.imu.gyroscope);
      if (sample.frameSet) takeOff_->addFrameSet(time, sample.frameSet);
      const TakeOffInit::Result result = takeOff_->result();
      if (!result.valid) return 0;
      state = InitialState();
      state.ready = true;
      state.position = result.position;
      state.orientation = result.orientation;
      state.velocity = result.velocity;
      state.hasVelocity = true;
      state.headingKnown = result.headingKnown;
      positionKnown = result.positionKnown;
    } else {
      if (!sample.frameSet) return 0;
      // In mode 2 a full pose without the required velocity also goes to gravityPath, which cannot
      // succeed then and records what is missing.
      if (!pose_ || !hasOrientation(*pose_) || (mode_ == 2 && o.useVelocity && !velocity_)) {
        if (!gravityPath(time, state, positionKnown)) return 0;
      } else {
        state = InitialState();
        state.ready = true;
        state.position = pose_->position;
        state.orientation = conjugateWxyz(pose_->orientation);
        state.headingKnown = true;
        positionKnown = true;
      }
    }

    // The velocity is in world axes, so it is used only once the heading is known. A measured
    // sample goes before initialVelocity, which counts only with exactly three values.
    if (!state.hasVelocity && state.headingKnown) {
      if (velocity_) {
        state.velocity = velocity_->velocity;
        state.hasVelocity = true;
      } else if (o.initialVelocity.size() == 3) {
        state.velocity =
            Eigen::Vector3d(o.initialVelocity[0], o.initialVelocity[1], o.initialVelocity[2]);
        state.hasVelocity = true;
      }
    }
    state.poseInitialized = poseInitialization_;
    if (poseInitialization_) state.velocityStd = o.vioInitValueA;
    initialized_ = true;
    reason_ = WAITING_NONE;
    smoother_->clear();
    if (state.headingKnown && positionKnown) return state.hasVelocity ? 3 : 2;
    return 1;
  }

  bool takeOffOutput(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                     Eigen::Matrix3d &covariance) const override {
    return takeOff_ && takeOff_->takeOffOutput(position, orientation, covariance);
  }

  void setDebugPublisher(DebugPublisher *publisher) override {
    debugPublisher_ = publisher;
    if (takeOff_) takeOff_->setDebugPublisher(publisher);
  }

  WaitingReason waitingReason() const override { return reason_; }

 private:
  bool magnetometerHeadingEnabled() const {
    return parameters_.odometry.useMagnetometer && parameters_.odometry.magnetometerHeadingInit;
  }

  // An old velocity sample is dropped; old poses and compass samples stay
  // usable.
  void forgetOldSamples(double time) {
    // The limit applies both ways: with a delay of 0.5 at time 10, samples at 9.4 and 10.6 go,
    // while one at 9.5 stays.
    if (velocity_ && std::abs(velocity_->time - time) > parameters_.odometry.maxSideSampleDelay) {
      velocity_.reset();
    }
  }

  // Returns false so that gravityPath can record the reason and leave in one statement.
  bool waitFor(WaitingReason reason) {
    reason_ = reason;
    return false;
  }

  // Orientation from gravity and a heading source; false while an input the
  // mode needs is missing.
  bool gravityPath(double time, InitialState &state, bool &positionKnown) {
    const ParametersOdometry &o = parameters_.odometry;
    const Eigen::Vector4d gravity = gravityOrientation(smoother_->acceleration(time, true));
    Eigen::Vector2d forward;
    const bool forwardUsable = heading_ && forwardDirection(parameters_, gravity, forward);

    // The order of these checks settles which reason is reported when several inputs are missing.
    // `state` is not written before all of them pass.
    if (!smoother_->isReady(time)) return waitFor(WAITING_IMU);
    if (o.headingFromVelocity) {
      if (!pose_) return waitFor(WAITING_POSITION);
      if (!velocity_) return waitFor(WAITING_VELOCITY);
      // The direction of a slow velocity says little about where the device points.
      if (velocity_->velocity.norm() < 1.0) return waitFor(WAITING_SPEED);
    }
    // odometryFlag180: a position is required before initialising.
    if (mode_ != 0 && o.odometryFlag180 && !pose_) return waitFor(WAITING_POSITION);
    if (mode_ == 2 && o.useVelocity && !velocity_) return waitFor(WAITING_VELOCITY);
    if (mode_ != 0) {
      const bool headingSource = (o.useHeading && forwardUsable) || handedOverOrientation_ ||
                                 (magnetometerHeadingEnabled() && magnetometer_) ||
                                 (o.useVelocity && o.headingFromVelocity && velocity_);
      // A nonzero initialHeadingDegrees serves as a source by itself; exactly 0 counts as not set.
      if (!headingSource && o.initialHeadingDegrees == 0.0f) return waitFor(WAITING_HEADING);
    }

    state = InitialState();
    state.ready = true;
    state.orientation = gravity;
    if (o.headingFromVelocity) {
      const Eigen::Matrix3d R = quaternionToRotationMatrix(gravity);
      const Eigen::Vector3d &v = velocity_->velocity;
      const Eigen::Vector3d w = R.transpose() * parameters_.imuForward;
      // The turn about the vertical that brings the forward axis, as gravity alone orients it,
      // onto the horizontal velocity: v = (0, 2, 0) and w = (1, 0, 0) give 90° − 0° = 90°. The
      // angle is negated below because these matrices map world to IMU.
      const double yaw = std::atan2(v.y(), v.x()) - std::atan2(w.y(), w.x());
      const Eigen::Matrix3d turn =
          Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
      state.orientation = transferHeading(rotationToQuaternion(turn), gravity);
      state.headingKnown = true;
    } else {
      state.headingKnown = alignHeading(parameters_, magnetometer_ ? &*magnetometer_ : nullptr,
                                        heading_ ? &*heading_ : nullptr, state.orientation);
    }
    // An external position goes before a handed-over one, which counts as known only when
    // handedOverInitialized_ is set. The configured initialPosition below overrides both if it has
    // three values.
    if (pose_) {
      state.position = pose_->position;
      positionKnown = true;
    } else if (handedOverPosition_) {
      state.position = *handedOverPosition_;
      positionKnown = handedOverInitialized_;
    }
    if (o.initialPosition.size() == 3) {
      state.position =
          Eigen::Vector3d(o.initialPosition[0], o.initialPosition[1], o.initialPosition[2]);
      positionKnown = true;
    }
    // Comes after the other heading sources, so the handed-over heading replaces theirs while the
    // tilt stays with gravity.
    if (handedOverOrientation_) {
      state.orientation = transferHeading(*handedOverOrientation_, state.orientation);
      if (handedOverInitialized_) state.headingKnown = true;
    }
    return true;
  }

  // A reference, unlike the copy inside the take-off module: the parameters must outlive this
  // object.
  const Parameters &parameters_;
  WaitingReason reason_ = WAITING_NOT_STARTED;
  std::unique_ptr<AccelerometerSmoother> smoother_;
  std::unique_ptr<TakeOffInit> takeOff_;
  std::optional<slam::PoseSample> pose_;
  std::optional<VelocitySample> velocity_;
  std::optional<MagnetometerReading> magnetometer_;
  std::optional<HeadingReading> heading_;
  bool initialized_ = false;
  std::optional<Eigen::Vector3d> handedOverPosition_;
  std::optional<Eigen::Vector4d> handedOverOrientation_;
  bool handedOverInitialized_;
  int mode_ = 0;
  bool poseInitialization_ = false;
  DebugPublisher *debugPublisher_ = nullptr;
};

}  // namespace

std::unique_ptr<VioInit> VioInit::create(
    const Parameters &parameters, const std::optional<Eigen::Vector3d> &handedOverPosition,
    const std::optional<Eigen::Vector4d> &handedOverOrientation, bool takeOffAllowed,
    bool handedOverInitialized) {
  return std::make_unique<VioInitImplementation>(
      parameters, handedOverPosition, handedOverOrientation, takeOffAllowed, handedOverInitialized);
}

}  // namespace odometry
