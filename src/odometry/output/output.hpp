// The per-frame result of an odometry back end.
//
// The EKF session and the factor-graph session fill one Output per processed
// frame (or trigger); the front end and the control object pass it on; the
// API turns it into the public quorvex::VioOutput (and a
// quorvex::GnssVioOutput when a global pose is ready). Outputs are long-lived
// and refilled: outputInit resets what a producer writes anew and keeps the
// shared trail and point vectors, which come from named pools and stay alive
// as long as some output points to them. Copying an output copies every value
// and shares those vectors.
//
// Quaternions are (w, x, y, z); their rotation matrix maps world coordinates
// into the IMU frame. Used on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "quorvex/output.hpp"
#include "util/gnss_converter.hpp"

namespace odometry {

class EKF;
class EKFStateIndex;

// One feature point of an output, in world coordinates.
struct PointFeature {
  int32_t id = 0;
  // The producer's status code.
  int32_t status = 0;
  // -1, -1 when unknown.
  float pixelX = -1;
  float pixelY = -1;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

class Output {
 public:
  // A pose of the camera pose trail (or the current pose).
  struct PoseTrailPose {
    double time = -1;
    int32_t frameNumber = -1;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  };
  using PoseTrail = std::vector<PoseTrailPose>;

  // Height above ground. outputInit clears only the flag.
  struct AboveGroundLevel {
    bool known = false;
    double meters = 0;
  };

  // Output time: the back end's, replaced by the frame's input time (or the
  // trigger time) by the control object.
  double time = 0;
  // Trigger outputs: the trigger's tag; frame outputs: the frame number of
  // the frame set. -1 until a producer sets it; outputInit leaves it.
  int32_t tag = -1;
  // Mean focal length of the primary camera, pixels.
  float focalLength = -1;
  bool stationaryVisual = false;
  bool stationaryImu = false;
  // Internal tracking state 0 ... 3 (toApiTrackingStatus).
  int32_t trackingState = 0;
  // Internal global-positioning state 0 ... 3 (toApiGnssStatus).
  int32_t globalStatus = 0;
  float trackingQuality = 0;
  AboveGroundLevel aboveGroundLevel;
  // gnssConverter is the converter valid for this output.
  bool hasGlobalOutput = false;
  util::GnssConverter gnssConverter;
  // rad/s and m/s^2.
  Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
  Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
  // The sample in which the session became initialised; the front end does
  // not blend across it.
  bool justInitialized = false;
  // A global output is made only when this and hasGlobalOutput are set.
  bool globalOutputReady = false;
  std::shared_ptr<std::vector<PointFeature>> pointCloud;
  // The SLAM handler's latest result, passed on unchanged.
  std::shared_ptr<const void> slamOutput;
  // The camera pose trail, newest first.
  std::shared_ptr<PoseTrail> poseTrail;
  // The current IMU pose.
  PoseTrailPose pose;

  // --- Accessors (copies) ---
  Eigen::Vector3d position() const { return pose.position; }
  Eigen::Vector4d orientation() const { return pose.orientation; }
  Eigen::Vector3d velocity() const { return velocity_; }
  // Column-major 3x3.
  Eigen::Matrix3d positionCovariance() const { return positionCovariance_; }
  Eigen::Matrix3d velocityCovariance() const { return velocityCovariance_; }
  Eigen::Vector3d gyroscopeBias() const { return gyroscopeBias_; }
  Eigen::Vector3d accelerometerBias() const { return accelerometerBias_; }
  Eigen::Vector3d magnetometerBias() const { return magnetometerBias_; }
  // Multiplicative accelerometer term, (1, 1, 1) when the filter has none.
  Eigen::Vector3d accelerometerTransform() const { return accelerometerTransform_; }
  Eigen::Vector3d gyroscopeBiasVariance() const { return gyroscopeBiasVariance_; }
  Eigen::Vector3d accelerometerBiasVariance() const { return accelerometerBiasVariance_; }
  Eigen::Vector3d magnetometerBiasVariance() const { return magnetometerBiasVariance_; }
  Eigen::Vector3d accelerometerTransformVariance() const { return accelerometerTransformVariance_; }
  PoseTrailPose currentPose() const { return pose; }
  int32_t poseFrameNumber() const { return pose.frameNumber; }
  // The trail vector, or null.
  std::shared_ptr<PoseTrail> poseTrailVector() const { return poseTrail; }
  size_t poseTrailSize() const { return poseTrail ? poseTrail->size() : 0; }
  // Fields of trail entry i; std::out_of_range outside the trail.
  double poseTrailTime(size_t i) const;
  Eigen::Vector3d poseTrailPosition(size_t i) const;
  Eigen::Vector4d poseTrailOrientation(size_t i) const;
  int32_t poseTrailFrameNumber(size_t i) const;

  // --- Setters ---
  void setPosition(const Eigen::Vector3d &position) { pose.position = position; }
  void setOrientation(const Eigen::Vector4d &orientation) { pose.orientation = orientation; }
  void setVelocity(const Eigen::Vector3d &velocity) { velocity_ = velocity; }
  void setPositionCovariance(const Eigen::Matrix3d &covariance) {
    positionCovariance_ = covariance;
  }
  void setVelocityCovariance(const Eigen::Matrix3d &covariance) {
    velocityCovariance_ = covariance;
  }
  void setGyroscopeBias(const Eigen::Vector3d &bias, const Eigen::Vector3d &variance);
  void setAccelerometerBias(const Eigen::Vector3d &bias, const Eigen::Vector3d &variance);
  void setAccelerometerTransform(const Eigen::Vector3d &value, const Eigen::Vector3d &variance);
  void setPoseTrail(std::shared_ptr<PoseTrail> trail) { poseTrail = std::move(trail); }
  // Grows the trail to k + 1 entries when shorter (new entries zero) and
  // writes the last entry; callers append k = 0, 1, ... to an emptied trail.
  // Nothing without a trail vector.
  void appendTrailPose(int k, double time, int frameNumber, const Eigen::Vector3d &position,
                       const Eigen::Vector4d &orientation);
  // Overwrites trail entry i (frame number -1); nothing without a trail or
  // for i beyond it; std::out_of_range for a negative i.
  void setTrailPose(int i, double time, const Eigen::Vector3d &position,
                    const Eigen::Vector4d &orientation);
  // Fills the filter-derived values from the EKF: velocity, covariances,
  // biases and their variances, position and orientation; empties `trail`
  // and makes it the pose trail; and the angular velocity from the rotation
  // between EKF trail pose 0 and the current orientation over the time
  // between store entries 1 and 0 (zero with fewer than two entries or a
  // time difference that is not positive).
  void setFromEkf(const EKF &ekf, const EKFStateIndex &store, std::shared_ptr<PoseTrail> trail);

 private:
  friend void outputInit(Output &output);

  Eigen::Vector3d velocity_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance_ = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d velocityCovariance_ = Eigen::Matrix3d::Zero();
  Eigen::Vector3d gyroscopeBias_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBias_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d magnetometerBias_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerTransform_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeBiasVariance_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBiasVariance_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d magnetometerBiasVariance_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerTransformVariance_ = Eigen::Vector3d::Zero();
};

// Resets what a producer writes anew: time, tracking and global state,
// angular velocity, acceleration, focal length (-1), stationarity flags,
// tracking quality, the above-ground flag, justInitialized, the pose (time
// -1, frame number -1, zeros) and every filter-derived value. Keeps tag, the
// above-ground value, hasGlobalOutput with gnssConverter, globalOutputReady
// and the three shared pointers.
void outputInit(Output &output);

// Internal tracking state 0, 1 -> INIT, 2 -> TRACKING, 3 -> LOST_TRACKING.
// Other values: "Quorvex error: invalid label".
quorvex::TrackingStatus toApiTrackingStatus(int state);
// Internal global state 0, 3 -> VIO, 1 -> GNSS, 2 -> VPS. Other values:
// "Quorvex error: invalid label".
quorvex::GnssVioOutputStatus toApiGnssStatus(int state);

}  // namespace odometry
