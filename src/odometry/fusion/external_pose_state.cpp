/*
 * Turns external pose and position samples into instructions for the filter, and into samples for
 * SLAM. The state tracks whether position and heading already agree with the external frame: until
 * they do, samples set the filter's pose directly, and afterwards they become measurements with
 * rate-scaled variances. Results are only filled in here; applying them is left to the caller.
 * Accepted samples also enter a short queue that is drained by time. The SLAM conversion is
 * separate, uses none of this state and reads the pose trail to move a sample to the time of a
 * trail pose.
 */
#include "odometry/fusion/external_pose_state.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>

#include <Eigen/Geometry>

#include "odometry/fusion/ekf_update_uncertainty.hpp"
#include "odometry/tracking/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/pose_sample.hpp"
#include "util/se3.hpp"

namespace odometry {
namespace {

constexpr std::size_t EXTERNAL_POSE_QUEUE_LENGTH = 30;
constexpr double EXTERNAL_POSE_SCALER_PERIOD = 1.0;
constexpr double EXTERNAL_POSE_RECENT_SECONDS = 5.0;

// Stored orientations are w, x, y, z, the order this Eigen constructor takes. Normalizing lets
// slightly non-unit input through.
Eigen::Quaterniond externalPoseQuaternion(const Eigen::Vector4d &wxyz) {
  return Eigen::Quaterniond(wxyz(0), wxyz(1), wxyz(2), wxyz(3)).normalized();
}

Eigen::Vector4d externalPoseWxyz(const Eigen::Quaterniond &q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Vector4d externalPoseConjugate(const Eigen::Vector4d &wxyz) {
  return Eigen::Vector4d(wxyz(0), -wxyz(1), -wxyz(2), -wxyz(3));
}

// The kind indexes the two-element scaler arrays, so it is checked before any state changes.
void checkExternalPoseKind(int32_t kind) {
  if (kind != 0 && kind != 1) {
    throw std::out_of_range(util::formatMessage("Quorvex error: invalid pose sample kind %d", kind));
  }
}

class ExternalPoseStateImplementation final : public ExternalPoseState {
 public:
  ExternalPoseStateImplementation(const Parameters &parameters, bool alignedAtStart)
      : o_(parameters.odometry),
        positionAligned_(alignedAtStart),
        headingAligned_(alignedAtStart),
        altitudeScaler_(EkfUpdateUncertainty::create(
            EXTERNAL_POSE_SCALER_PERIOD, o_.globalAltitudeNoise * o_.globalAltitudeNoise)) {
    // One scaler pair per sample kind, so that samples of one kind do not inflate the variance of
    // the other through their arrival rate.
    for (int s = 0; s < 2; ++s) {
      const double position = parameters.positionUncertaintyScale(s);
      const double orientation = parameters.orientationUncertaintyScale(s);
      positionScalers_[s] =
          EkfUpdateUncertainty::create(EXTERNAL_POSE_SCALER_PERIOD, position * position);
      orientationScalers_[s] =
          EkfUpdateUncertainty::create(EXTERNAL_POSE_SCALER_PERIOD, orientation * orientation);
    }
  }

  // Handles a sample with orientation. An aligned state yields measurement updates; otherwise the
  // sample sets position and heading at once and thereby aligns both.
  Result addPose(const slam::PoseSample &sample, const VioAdapter &adapter) override {
    checkExternalPoseKind(sample.kind);
    Result result;
    result.time = sample.time;
    // A sample with no trail pose near its time is dropped entirely and does not reach the queue.
    const TrailLookup lookup = adapter.nearestTrailPose(sample.time, 0);
    if (!lookup.found) return result;
    enqueue(sample);
    if (!o_.useGlobalPoses) return result;

    // Samples map IMU to world; the filter keeps world to IMU.
    const Eigen::Vector4d worldToImu = externalPoseConjugate(sample.orientation);
    // With position updates disabled, even an aligned state falls through, so each sample sets the
    // pose directly.
    if (isAligned() && !o_.disableGlobalPositionUpdates) {
      positionUpdate(result, sample);
      if (o_.useExternalPoseOrientation) {
        const double k = orientationScalers_[sample.kind]->uncertainty(sample.time);
        result.orientationUpdate = true;
        result.updateOrientation = worldToImu;
        // A variance that is not positive means none was given, and the scaled parameter variance
        // then stands alone.
        result.orientationVariance =
            sample.orientationVariance > 0 ? k * sample.orientationVariance : k;
      }
      return result;
    }

    // Set the pose directly: the trail pose's tilt with the sample's heading.
    const Eigen::Matrix3d r =
        externalPoseQuaternion(adapter.trailOrientation(lookup.index)).toRotationMatrix();
    const Eigen::Matrix3d rq = externalPoseQuaternion(worldToImu).toRotationMatrix();
    // rq.transpose() * r leads from the filter's world to the sample's world. Keeping only its yaw
    // and undoing that on the world side of r changes the heading but leaves the tilt, which the
    // filter keeps. If r is the identity and rq a pure yaw, the result is rq itself.
    const Eigen::Matrix3d transferred = r * util::yawOnlyRotation(rq.transpose() * r).transpose();
    result.setOrientation = true;
    result.orientation = externalPoseWxyz(Eigen::Quaterniond(transferred).normalized());
    setPositionOf(result, sample);
    positionAligned_ = headingAligned_ = true;
    return result;
  }

  // Handles a sample without orientation. The first one can fix the position, but heading has to
  // come from comparing travelled paths, so it needs two fixes that lie far enough apart.
  Result addPosition(const slam::PoseSample &sample, const VioAdapter &adapter) override {
    checkExternalPoseKind(sample.kind);
    Result result;
    result.time = sample.time;
    if (!o_.useGlobalPoses || !adapter.nearestTrailPose(sample.time, 0).found) return result;

    if (!positionAligned_) {
      setPositionOf(result, sample);
      positionAligned_ = true;
    }
    if (o_.alignHeadingFromGlobalPoses && !headingCorrectionDone_) {
      const Eigen::Vector3d filterPosition = adapter.trailPosition(-1);
      if (!hasFirstFix_) {
        hasFirstFix_ = true;
        firstFix_ = sample.position;
        firstFilterPosition_ = filterPosition;
      } else {
        // Only the horizontal baseline counts. Close fixes are skipped while the first one is
        // kept, so the baseline can grow from call to call.
        const Eigen::Vector2d b = (sample.position - firstFix_).head<2>();
        if (b.norm() >= o_.globalHeadingAlignmentDistance) {
          const Eigen::Vector2d a = (filterPosition - firstFilterPosition_).head<2>();
          result.headingCorrection = true;
          // The angle of the filter's travel minus that of the fixes. Travel of (0, 10) in the
          // filter against (10, 0) in the fixes gives 90 degrees minus 0, a yaw of pi/2.
          result.yaw = std::atan2(a.y(), a.x()) - std::atan2(b.y(), b.x());
          setPositionOf(result, sample);
          headingAligned_ = headingCorrectionDone_ = true;
          hasFirstFix_ = false;
        }
      }
      // Altitude does not depend on heading, so it can be used while the horizontal axes still
      // wait for alignment.
      if (!o_.globalPositionsHorizontalOnly && !headingAligned_) {
        result.altitudeUpdate = true;
        result.altitude = sample.position.z();
        // The scaled noise variance multiplies the sample's own. With noise 2 and a sample
        // variance of 9, the result is sqrt(4 * 9) = 6 at full period and sqrt(16 * 9) = 12 when
        // samples come 0.25 s apart.
        result.altitudeStd = std::sqrt(altitudeScaler_->uncertainty(sample.time) *
                                       sample.positionCovariance(2, 2));
      }
    }
    // Also reached in the call that has just completed the alignment, so one result can hold both
    // a correction and an update.
    if (isAligned()) {
      positionUpdate(result, sample);
      result.horizontalOnly = true;
    }
    enqueue(sample);
    return result;
  }

  bool isAligned() const override { return positionAligned_ && headingAligned_; }

  void setAligned() override { positionAligned_ = headingAligned_ = true; }

  void reset() override {
    positionAligned_ = headingAligned_ = headingCorrectionDone_ = hasFirstFix_ = false;
    recentUpdate_ = false;
    queue_.clear();
  }

  // Returns the last queued sample not later than t and discards those before it. With samples at
  // 1.0, 1.1 and 1.2, t = 1.15 yields 1.1 and leaves 1.2. The scan stops at the first later
  // sample, so it relies on samples arriving in time order.
  std::optional<slam::PoseSample> takeSamplesUpTo(double t) override {
    std::optional<slam::PoseSample> taken;
    while (!queue_.empty() && static_cast<float>(t - queue_.front().time) >= 0.0f) {
      taken = queue_.front();
      queue_.pop_front();
    }
    return taken;
  }

  bool hasRecentUpdate(double t) const override {
    // The flag keeps the initial lastUpdateTime_ of 0 from passing for a real update when t is
    // small.
    return recentUpdate_ && t - lastUpdateTime_ < EXTERNAL_POSE_RECENT_SECONDS;
  }

 private:
  void enqueue(const slam::PoseSample &sample) {
    queue_.push_back(sample);
    // The oldest sample gives way, which bounds the queue when nobody drains it.
    if (queue_.size() > EXTERNAL_POSE_QUEUE_LENGTH) queue_.pop_front();
  }

  void setPositionOf(Result &result, const slam::PoseSample &sample) const {
    if (o_.globalPositionsHorizontalOnly) {
      result.setHorizontalPosition = true;
      result.horizontalPosition = sample.position.head<2>();
    } else {
      result.setPosition = true;
      result.position = sample.position;
    }
  }

  void positionUpdate(Result &result, const slam::PoseSample &sample) {
    // Querying the scaler also records the time, so it must happen once per sample. With a scale
    // of 2 and samples 0.1 s apart, k is 4 * 1 / 0.1 = 40.
    const double k = positionScalers_[sample.kind]->uncertainty(sample.time);
    result.positionUpdate = true;
    result.updatePosition = sample.position;
    result.updateCovariance = sample.positionCovariance * k;
    recentUpdate_ = true;
    lastUpdateTime_ = sample.time;
  }

  // Declared before altitudeScaler_, whose initializer reads it. It is a reference, so the
  // parameters must outlive this object.
  const ParametersOdometry &o_;
  std::deque<slam::PoseSample> queue_;
  bool positionAligned_;
  bool headingAligned_;
  bool headingCorrectionDone_ = false;
  bool recentUpdate_ = false;
  double lastUpdateTime_ = 0;
  std::unique_ptr<EkfUpdateUncertainty> altitudeScaler_;
  std::unique_ptr<EkfUpdateUncertainty> positionScalers_[2];
  std::unique_ptr<EkfUpdateUncertainty> orientationScalers_[2];
  // The first fix of a heading-correction pair and the filter position then.
  bool hasFirstFix_ = false;
  Eigen::Vector3d firstFix_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d firstFilterPosition_ = Eigen::Vector3d::Zero();
};

// IMU-to-world transform of a trail pose (the trail keeps world to IMU).
util::SE3d externalPoseTrailImuToWorld(const Eigen::Vector3d &position,
                                       const Eigen::Quaterniond &worldToImu) {
  return util::SE3d(position, worldToImu.conjugate());
}

}  // namespace

ExternalPoseState::~ExternalPoseState() = default;

std::unique_ptr<ExternalPoseState> ExternalPoseState::create(const Parameters &parameters,
                                                             bool alignedAtStart) {
  return std::make_unique<ExternalPoseStateImplementation>(parameters, alignedAtStart);
}

// An all-zero quaternion is no rotation and marks a sample that carries a position only.
bool poseSampleHasOrientation(const slam::PoseSample &sample) {
  return (sample.orientation.array() != 0.0).any();
}

ExternalPoseState::Result addPoseSample(ExternalPoseState &state, const slam::PoseSample &sample,
                                        const VioAdapter &adapter) {
  return poseSampleHasOrientation(sample) ? state.addPose(sample, adapter)
                                          : state.addPosition(sample, adapter);
}

// Moves a sample along the filter's own relative motion to a trail pose's time. The result stays
// invalid when the sample is newer than the reference time or not newer than the oldest trail
// pose.
ExternalPoseSlamSample externalPoseToSlamSample(const slam::PoseSample &sample,
                                                const VioAdapter &adapter, bool useTrailTimes,
                                                const Eigen::Matrix4d &imuToCamera,
                                                const Parameters &parameters) {
  checkExternalPoseKind(sample.kind);
  ExternalPoseSlamSample out;
  const bool hasOrientation =
      !sample.orientation.isZero(0) && parameters.slam.absolutePoseOrientation;
  const double x = sample.time;

  // The interval (newer, older) of the trail, current pose first, holding x.
  double reference = adapter.trailTime(-1);
  // -1 is the current pose and thus a valid index, so -2 stands for "not found".
  int newer = -2;
  for (int i = -1; i + 1 < adapter.trailSize(); ++i) {
    if (useTrailTimes) reference = adapter.trailTime(i);
    if (reference < x) return out;
    // Strict, so a sample exactly at a trail time falls into the next interval, as its newer end.
    // With times 10.0, 9.5 and 9.0, a sample at 9.2 gives newer = 0.
    if (x > adapter.trailTime(i + 1)) {
      newer = i;
      break;
    }
  }
  if (newer == -2) return out;

  const double positionScale = parameters.positionUncertaintyScale(sample.kind);
  out.valid = true;
  out.time = reference;
  out.positionCovariance = sample.positionCovariance * (positionScale * positionScale);
  out.hasOrientation = hasOrientation;
  if (!hasOrientation) {
    // Without orientation the position is passed on unmoved. The identity rotation is a
    // placeholder, and its infinite covariance gives it no weight.
    out.position = sample.position;
    out.orientation = Eigen::Vector4d(0, 0, 0, 1);
    out.orientationCovariance =
        Eigen::Matrix3d::Identity() * std::numeric_limits<double>::infinity();
    return out;
  }

  const int older = newer + 1;
  const double olderTime = adapter.trailTime(older);
  // Weight of the newer pose. With useTrailTimes, a sample at 9.2 between 9.0 and 9.5 gives 0.4.
  // The guard avoids dividing by zero when both times coincide.
  const double w = reference > olderTime ? (x - olderTime) / (reference - olderTime) : 0.0;
  const Eigen::Quaterniond qOlder = externalPoseQuaternion(adapter.trailOrientation(older));
  const Eigen::Quaterniond qNewer = externalPoseQuaternion(adapter.trailOrientation(newer));
  const Eigen::Vector3d pOlder = adapter.trailPosition(older);
  const Eigen::Vector3d pNewer = adapter.trailPosition(newer);
  const util::SE3d interpolated =
      externalPoseTrailImuToWorld((1 - w) * pOlder + w * pNewer, qOlder.slerp(w, qNewer));
  const util::SE3d newerPose = externalPoseTrailImuToWorld(pNewer, qNewer);
  // The newer pose seen from the interpolated one: carries the sample from
  // its own time to the newer pose's.
  const util::SE3d newerInInterpolated = interpolated.inverse() * newerPose;

  const util::SE3d samplePose(sample.position,
                              externalPoseQuaternion(sample.orientation));
  // The relative motion goes on the right because it is expressed in the IMU frame of the sample's
  // time.
  util::SE3d moved = (samplePose * newerInInterpolated).normalized();
  if (!useTrailTimes) {
    // Appending camera-to-IMU turns the IMU-to-world pose into a camera-to-world one, so the two
    // modes return poses of different frames.
    moved = (moved * util::SE3d::fromMatrix(imuToCamera).inverse()).normalized();
  }
  out.position = moved.translation;
  // Eigen's coeffs() order is x, y, z, w, unlike the sample's w-first order; the placeholder above
  // follows it too.
  out.orientation = moved.rotation.coeffs();
  const double orientationScale = parameters.orientationUncertaintyScale(sample.kind);
  out.orientationCovariance = Eigen::Matrix3d::Identity() * (orientationScale * orientationScale *
                                                             sample.orientationVariance);
  return out;
}

}  // namespace odometry
