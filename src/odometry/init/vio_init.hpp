// Decides when the EKF back end may start and with which state.
//
// Until `process` reports success the back end runs no filter: it feeds the
// initialiser every synchronised sample and the pose, magnetometer, heading
// and velocity samples that come with it. The initial orientation comes from
// gravity (the averaged accelerometer reading) with the heading from a
// magnetometer, a compass heading, the direction of a velocity, the fixed
// initialHeadingDegrees or an orientation handed over from a previous back
// end; a pose sample with orientation gives the whole pose directly. With
// useTakeOffInitialization a take-off initialiser may do the whole job.
//
// Alignment modes, fixed at construction: 0 any heading will do; 1 an
// absolute heading source is required (and a position, with the
// position-required switch); 2 also a velocity sample.
//
// Owned by the odometry session, one at a time; the parameters are borrowed
// and must outlive it. Orientations are (w, x, y, z), world to IMU. Runs on
// the sample-processing thread; no locking.
#pragma once

#include <memory>
#include <optional>

#include <Eigen/Core>

namespace slam {
struct PoseSample;
}

namespace odometry {

class DebugPublisher;
struct HeadingSample;
struct Parameters;
struct SyncedSample;
struct VelocitySample;

class VioInit {
 public:
  struct InitialState {
    // Set whenever process filled the state.
    bool ready = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // R·(0, 0, 1) is the upward direction seen by the IMU.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    bool hasVelocity = false;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // -1: the filter's default.
    double velocityStd = -1.0;
    // The heading comes from an absolute source.
    bool headingKnown = false;
    // setPoseInitialization was called with true.
    bool poseInitialized = false;
  };

  // What the initialiser last waited for (diagnostics only).
  enum WaitingReason {
    WAITING_NONE = 0,
    WAITING_IMU = 1,
    WAITING_VELOCITY = 2,
    WAITING_POSITION = 3,
    WAITING_HEADING = 4,
    WAITING_SPEED = 5,
    WAITING_NOT_STARTED = 6,
  };

  virtual ~VioInit();
  // Back to not initialised: drops the take-off initialiser for good, the
  // velocity sample and the accelerometer readings.
  virtual void reset() = 0;
  virtual bool isInitialized() const = 0;
  // Local-frame pose (orientation IMU to world, all zero when absent). One
  // with orientation is ignored unless useExternalPoseOrientation is set.
  virtual void addPose(const slam::PoseSample &pose) = 0;
  // Used with useMagnetometer and magnetometerHeadingInit only.
  virtual void addMagnetometer(double time, const Eigen::Vector3d &field,
                               double declinationDegrees) = 0;
  // Used with useHeading only.
  virtual void addHeading(const HeadingSample &heading) = 0;
  // Used with useVelocity only.
  virtual void addVelocity(const VelocitySample &velocity) = 0;
  virtual void setPoseInitialization(bool enabled) = 0;
  // 0 not ready; 1 ready; 2 ready with heading and position from absolute
  // sources; 3 as 2 with a velocity. Fills `state` when ready.
  virtual int process(const SyncedSample &sample, InitialState &state) = 0;
  // The take-off initialiser's references; false without one.
  virtual bool takeOffOutput(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                             Eigen::Matrix3d &covariance) const = 0;
  // Borrowed; handed on to the take-off initialiser.
  virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
  virtual WaitingReason waitingReason() const = 0;

  // Raises "Quorvex error: ..." for headingFromVelocity without imuForward.
  // `parameters` is borrowed: it must outlive the initialiser.
  static std::unique_ptr<VioInit> create(
      const Parameters &parameters, const std::optional<Eigen::Vector3d> &handedOverPosition,
      const std::optional<Eigen::Vector4d> &handedOverOrientation, bool takeOffAllowed,
      bool handedOverInitialized);
};

}  // namespace odometry
