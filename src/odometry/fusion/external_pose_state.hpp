// What the EKF back end does with the global pose samples of a synchronised
// sample: external poses (position and orientation) and position fixes such
// as GNSS (position only). Before the filter is aligned to the global frame
// the first samples set the pose directly (or, with
// alignHeadingFromGlobalPoses, two fixes far enough apart give a heading
// correction); once aligned, samples become position (and orientation)
// updates whose covariances are scaled per source and inflated when samples
// come faster than once per second. The state never touches the filter: each
// sample gives a Result that the session applies. It also keeps the latest 30
// samples for the SLAM side (takeSamplesUpTo, externalPoseToSlamSample).
//
// Pose samples carry IMU-to-world orientations (w, x, y, z; all zero = none);
// the filter keeps world-to-IMU orientations, so a Result's orientations are
// world to IMU. A sample's kind is its source: 0 GNSS, 1 external.
//
// Created lazily by the EKF session, which owns it; the parameters are
// borrowed. The adapter is borrowed for each call. Runs on the session's
// thread; no locks.
#pragma once

#include <memory>
#include <optional>

#include <Eigen/Core>

namespace slam {
struct PoseSample;
}

namespace odometry {

struct Parameters;
class VioAdapter;

class ExternalPoseState {
 public:
  // Applied by the session in this order, at the trail pose nearest `time`.
  struct Result {
    double time = -1.0;
    // Position of that trail pose (its orientation kept).
    bool setPosition = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // x and y only, the current height kept.
    bool setHorizontalPosition = false;
    Eigen::Vector2d horizontalPosition = Eigen::Vector2d::Zero();
    // World to IMU, (w, x, y, z).
    bool setOrientation = false;
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    // Rotation about the vertical (radians) applied to that trail orientation.
    bool headingCorrection = false;
    double yaw = 0;
    bool positionUpdate = false;
    Eigen::Vector3d updatePosition = Eigen::Vector3d::Zero();
    Eigen::Matrix3d updateCovariance = Eigen::Matrix3d::Zero();
    // Set for position fixes: with globalPositionsHorizontalOnly the session
    // applies a horizontal update.
    bool horizontalOnly = false;
    bool altitudeUpdate = false;
    double altitude = 0;
    double altitudeStd = 0;
    // World to IMU, (w, x, y, z).
    bool orientationUpdate = false;
    Eigen::Vector4d updateOrientation = Eigen::Vector4d(1, 0, 0, 0);
    double orientationVariance = 0;
  };

  virtual ~ExternalPoseState();

  // A sample with orientation / without (position fix). Samples outside the
  // adapter's trail are ignored (empty result, not queued). A kind other
  // than 0 or 1 is std::out_of_range.
  virtual Result addPose(const slam::PoseSample &sample, const VioAdapter &adapter) = 0;
  virtual Result addPosition(const slam::PoseSample &sample, const VioAdapter &adapter) = 0;
  // Position and heading aligned to the global frame.
  virtual bool isAligned() const = 0;
  virtual void setAligned() = 0;
  // Unaligned, queue emptied.
  virtual void reset() = 0;
  // Removes every queued sample not after t and returns the newest of them.
  virtual std::optional<slam::PoseSample> takeSamplesUpTo(double t) = 0;
  // An update was applied less than 5 s before t.
  virtual bool hasRecentUpdate(double t) const = 0;

  static std::unique_ptr<ExternalPoseState> create(const Parameters &parameters,
                                                   bool alignedAtStart);
};

// A sample carries an orientation unless all four of its values are zero.
bool poseSampleHasOrientation(const slam::PoseSample &sample);
// addPose for a sample with orientation, addPosition otherwise.
ExternalPoseState::Result addPoseSample(ExternalPoseState &state, const slam::PoseSample &sample,
                                        const VioAdapter &adapter);

// An external pose moved onto a key frame for the SLAM side.
struct ExternalPoseSlamSample {
  bool valid = false;
  // Time of the pose it refers to.
  double time = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  bool hasOrientation = false;
  // Frame to world, (x, y, z, w).
  Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
  Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
};

// Finds the trail interval (newer, older pose) containing the sample time and
// moves the sample pose to the newer pose's time along the filter's motion.
// The reference time is the current filter time, or with useTrailTimes the
// newer pose's time. Without useTrailTimes the result is the pose of the
// camera whose IMU-to-camera transform is given (a key frame's first camera).
// Orientation is used only with slam.absolutePoseOrientation; without it the
// position is passed unchanged with an unknown orientation (infinite
// variance). Invalid when the time lies outside the trail.
ExternalPoseSlamSample externalPoseToSlamSample(const slam::PoseSample &sample,
                                                const VioAdapter &adapter, bool useTrailTimes,
                                                const Eigen::Matrix4d &imuToCamera,
                                                const Parameters &parameters);

}  // namespace odometry
