/*
 * Detects take-off from the share of moving frames and rebuilds the motion since the oldest
 * buffered frame. IMU samples fill two histories and, once a frame exists, the running
 * `integral_`; a frame set closes that integral into a FrameRecord, together with the mean
 * readings and the pose or compass data pending since the last one. The oldest record then
 * supplies the references and the biases, and rebuildTrail chains the recorded integrals from
 * there to give the trail and the result. IMU samples must arrive before the frame set they lead
 * up to, or its integral ends too early.
 */
#include "odometry/init/take_off_init.hpp"

#include <optional>

#include "odometry/debug_publisher.hpp"
#include "odometry/init/gravity_alignment.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "odometry/tracking/disabled_optical_flow_predictor.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "odometry/tracking/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "util/quaternion_algebra.hpp"
#include "util/ring_buffer.hpp"

namespace odometry {

TakeOffInit::~TakeOffInit() = default;

// Position and S are stepped before velocity and T, so both sum the values from before the step.
// Two steps of 0.1 give T = 0.2 and S = 0.01, and a constant reading a without rotation gives
// velocity T·a and position S·a. That match lets gravity cancel in propagate for a resting device;
// reordering the lines for only one of the pair would leave a drift.
void TakeOffInit::ImuIntegral::advance(double dt, const Eigen::Vector3d &acceleration,
                                       const Eigen::Vector3d &angularVelocity) {
  Eigen::Matrix4d transition;
  quaternionTransitionMatrix(angularVelocity, dt, transition);
  const Eigen::Vector4d next = transition * rotation;
  const Eigen::Matrix3d R = quaternionToRotationMatrix(next);
  position += dt * velocity;
  S += dt * T;
  // The transpose brings the reading from the current IMU frame back to the start frame, where the
  // increments are summed.
  velocity += dt * (R.transpose() * acceleration);
  rotation = next;
  T += dt;
}

namespace {

// Hamilton product of (w, x, y, z) quaternions.
Eigen::Vector4d productWxyz(const Eigen::Vector4d &p, const Eigen::Vector4d &q) {
  // The utility takes and returns the scalar last, so w moves to the end and back.
  const Eigen::Vector4d xyzw = util::quaternionProduct<double>(
      Eigen::Vector4d(p(1), p(2), p(3), p(0)), Eigen::Vector4d(q(1), q(2), q(3), q(0)));
  return Eigen::Vector4d(xyzw(3), xyzw(0), xyzw(1), xyzw(2));
}

template <typename Buffer>
Eigen::Vector3d meanOf(const Buffer &buffer) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  // An empty buffer gives zero and avoids dividing by a size of 0.
  if (buffer.empty()) return sum;
  for (int i = 0; i < buffer.size(); ++i) sum += buffer[i];
  return sum / buffer.size();
}

// The copy of the parameters with the take-off stillness thresholds.
Parameters takeOffParameters(const Parameters &parameters) {
  // Only the copy changes, so the caller's tracker settings keep their own thresholds.
  Parameters copy = parameters;
  copy.tracker.visualStationarityAngle = parameters.odometry.takeOffStationarityAngle;
  copy.tracker.visualStationarityStillRatio =
      static_cast<float>(parameters.odometry.takeOffStillRatio);
  return copy;
}

class TakeOffInitImpl : public TakeOffInit {
 public:
  // Members are initialised in declaration order, so parameters_ has to stay ahead of
  // trackerControl_, which is built from the adjusted copy. alignmentRequired makes detection wait
  // for both references, positionRequired_ for the position alone.
  TakeOffInitImpl(const Parameters &parameters, bool alignmentRequired)
      : parameters_(takeOffParameters(parameters)),
        gravity_(0, 0, -parameters.odometry.gravity),
        alignmentRequired_(alignmentRequired),
        positionRequired_(parameters.odometry.globalPositionsHorizontalOnly &&
                          parameters.odometry.useVps),
        trackerControl_(TrackerControl::create(parameters_)),
        accelerometerHistory_(parameters.odometry.takeOffHistoryLength),
        gyroscopeHistory_(parameters.odometry.takeOffHistoryLength),
        frames_(parameters.odometry.takeOffWindow),
        visualizer_(createTakeOffTrailAdapter(trail_)) {}

  bool isTakeOffDetected() const override { return takeOffDetected_; }
  bool hasOrientationReference() const override { return hasOrientationReference_; }
  bool hasPositionReference() const override { return hasPositionReference_; }

  void addImu(double time, const Eigen::Vector3d &accelerometer,
              const Eigen::Vector3d &gyroscope) override {
    accelerometerHistory_.push(accelerometer);
    gyroscopeHistory_.push(gyroscope);
    // Before the first frame there is no interval to integrate, so only the time is kept;
    // integration later starts from the last sample seen before that frame set.
    if (frames_.empty()) {
      lastImuTime_ = time;
      return;
    }
    const double dt = time - lastImuTime_;
    // Written this way, the test also turns away a NaN step. A rejected sample leaves lastImuTime_
    // alone: after times 1.00 and 0.99, a sample at 1.02 integrates 0.02.
    if (!(dt > 0)) return;
    integral_.advance(dt, accelerometer - accelerometerBias_, gyroscope - gyroscopeBias_);
    lastImuTime_ = time;
  }

  void addFrameSet(double time, const std::shared_ptr<tracker::FrameSet> &frameSet) override {
    if (accelerometerHistory_.empty() || !frameSet) return;
    const Eigen::Vector3d meanAcceleration = meanOf(accelerometerHistory_);
    // The publisher sees the trail of the last rebuild, as this frame set is not recorded yet.
    if (debugPublisher_) debugPublisher_->publishFrame(time, *visualizer_, *frameSet, nullptr);

    trackerControl_->apply(flowPredictor_, frameSet, TrackerControl::Input(), trackerOutput_);
    const bool moving = trackerOutput_.visualStationarity == 2;

    // Counts the records so far, without the current frame, which is pushed further down. With a
    // capacity of 10 and a threshold of 0.5, four moving records give 0.4 and do not fire; a fifth
    // does, but only when the frame set after it arrives.
    int movingFrames = 0;
    for (int i = 0; i < frames_.size(); ++i) movingFrames += frames_[i].moving ? 1 : 0;
    // The share of the whole window, not of the frames recorded so far.
    const float share = static_cast<float>(movingFrames) / static_cast<float>(frames_.capacity());
    // The references tested here come from earlier records or straight from addPose and
    // addPosition, since this frame's record can change them only below.
    if (share >= parameters_.odometry.takeOffThreshold &&
        (hasPositionReference_ || !positionRequired_) &&
        ((hasPositionReference_ && hasOrientationReference_) || !alignmentRequired_)) {
      takeOffDetected_ = true;
    }

    FrameRecord record;
    // A pending full orientation wins over gravity with a compass. Otherwise alignHeading turns
    // the gravity orientation in place and tells whether a heading was set.
    if (pendingOrientation_) {
      record.orientation = *pendingOrientation_;
      record.headingKnown = true;
    } else {
      record.orientation = gravityOrientation(meanAcceleration);
      record.headingKnown =
          alignHeading(parameters_, pendingMagnetometer_ ? &*pendingMagnetometer_ : nullptr,
                       pendingHeading_ ? &*pendingHeading_ : nullptr, record.orientation);
    }
    record.time = time;
    record.frameNumber = frameSet->number;
    record.meanAccelerometer = meanAcceleration;
    record.meanGyroscope = meanOf(gyroscopeHistory_);
    // The increments from the previous frame set to this one, integrated with the biases estimated
    // at that time.
    record.integral = integral_;
    record.hasPosition = pendingPosition_.has_value();
    if (pendingPosition_) record.position = *pendingPosition_;
    record.moving = moving;
    frames_.push(record);
    // A pending reading serves one record only, so an old compass value or pose is not attached to
    // a later frame.
    pendingMagnetometer_.reset();
    pendingHeading_.reset();
    pendingOrientation_.reset();
    pendingPosition_.reset();

    // The references follow the oldest record as the window moves on, but a record without heading
    // or position leaves the former values in force.
    const FrameRecord &oldest = frames_.oldest();
    if (oldest.headingKnown) {
      orientationReference_ = oldest.orientation;
      hasOrientationReference_ = true;
    }
    if (oldest.hasPosition) {
      positionReference_ = oldest.position;
      hasPositionReference_ = true;
    }
    // Readings of the oldest frame minus what gravity alone would give.
    accelerometerBias_ =
        oldest.meanAccelerometer + quaternionToRotationMatrix(oldest.orientation) * gravity_;
    // A resting gyroscope should read zero, so its mean is the bias. For the accelerometer, a
    // level device with gravity 9.81 and a mean of (0, 0, 9.9) gives (0, 0, 0.09). Both estimates
    // hold only while the oldest frame predates the motion, so the window has to reach back beyond
    // the moving frames that trigger detection.
    gyroscopeBias_ = oldest.meanGyroscope;
    // The record already holds its copy, so the next interval starts from zero with the new
    // biases.
    integral_.reset();
    rebuildTrail();
  }

  void addPose(double, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
               const Eigen::Matrix3d &covariance) override {
    addPosition(0, position, covariance);
    // Waits for the next frame set; a newer pose arriving before that replaces it.
    pendingOrientation_ = orientation;
    // The first orientation is usable at once, without waiting for its record to become the
    // oldest. Later ones act only through the window.
    if (!hasOrientationReference_) {
      orientationReference_ = orientation;
      hasOrientationReference_ = true;
    }
  }

  void addPosition(double, const Eigen::Vector3d &position,
                   const Eigen::Matrix3d &covariance) override {
    pendingPosition_ = position;
    if (!hasPositionReference_) {
      positionReference_ = position;
      positionCovariance_ = covariance;
      hasPositionReference_ = true;
    }
  }

  void addHeading(double time, double headingDegrees) override {
    pendingHeading_ = HeadingReading{time, headingDegrees};
  }

  void addMagnetometer(double time, const Eigen::Vector3d &field,
                       double declinationDegrees) override {
    pendingMagnetometer_ = MagnetometerReading{time, field, declinationDegrees};
  }

  Result result() override {
    Result result;
    if (!takeOffDetected_) return result;
    // The samples since the last frame set are only in integral_, so the state comes from a fresh
    // rebuild and not from the last trail entry.
    const TrailState last = rebuildTrail();
    result.valid = true;
    result.position = last.position;
    result.orientation = last.orientation;
    result.velocity = last.velocity;
    result.headingKnown = hasOrientationReference_;
    result.positionKnown = hasPositionReference_;
    return result;
  }

  bool takeOffOutput(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                     Eigen::Matrix3d &covariance) const override {
    if (hasPositionReference_) {
      position = positionReference_;
      covariance = positionCovariance_;
    }
    if (hasOrientationReference_) orientation = orientationReference_;
    return hasPositionReference_ && hasOrientationReference_;
  }

  void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher_ = publisher; }

  const std::vector<TrailState> &trail() const override { return trail_; }

 private:
  // What was known at one frame set. The mean readings are kept because the biases are taken from
  // them once the record is the oldest.
  struct FrameRecord {
    double time = 0;
    int frameNumber = 0;
    Eigen::Vector3d meanAccelerometer = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanGyroscope = Eigen::Vector3d::Zero();
    ImuIntegral integral;
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    bool headingKnown = false;
    bool hasPosition = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    bool moving = false;
  };

  // The state after the interval of `integral`, which starts at `s`. The
  // increments are in the IMU frame at the start of the interval, so they
  // turn into world coordinates with the starting orientation.
  TrailState propagate(const TrailState &s, const ImuIntegral &integral, double time,
                       int frameNumber) const {
    TrailState next;
    next.time = time;
    next.frameNumber = frameNumber;
    next.orientation = productWxyz(integral.rotation, s.orientation);
    const Eigen::Matrix3d toWorld = quaternionToRotationMatrix(s.orientation).transpose();
    // For a level device at rest with gravity 9.81 and two steps of 0.1, integral.S * gravity_ is
    // −0.0981 along z and the integral's position +0.0981, so the device stays in place.
    next.position =
        s.position + integral.T * s.velocity + integral.S * gravity_ + toWorld * integral.position;
    next.velocity = s.velocity + integral.T * gravity_ + toWorld * integral.velocity;
    return next;
  }

  // Rebuilds the trail from the oldest frame's reference pose and returns
  // the state at the newest IMU sample.
  TrailState rebuildTrail() {
    trail_.clear();
    if (frames_.empty()) return TrailState();
    const FrameRecord &oldest = frames_.oldest();
    TrailState s;
    // The tilt comes from the oldest record and only the heading from the reference. The velocity
    // keeps its zero default, as the device is taken to be at rest there.
    s.orientation = hasOrientationReference_
                        ? transferHeading(orientationReference_, oldest.orientation)
                        : oldest.orientation;
    if (hasPositionReference_) s.position = positionReference_;
    for (int i = 0; i < frames_.size(); ++i) {
      s = propagate(s, frames_[i].integral, frames_[i].time, frames_[i].frameNumber);
      trail_.push_back(s);
    }
    // This state is not added to the trail, which holds frames only; neither caller reads its time
    // or frame number.
    return propagate(s, integral_, 0, 0);
  }

  Parameters parameters_;
  Eigen::Vector3d gravity_;
  bool takeOffDetected_ = false;
  bool alignmentRequired_;
  bool positionRequired_;
  std::unique_ptr<TrackerControl> trackerControl_;
  DisabledOpticalFlowPredictor flowPredictor_;
  util::RingBuffer<Eigen::Vector3d> accelerometerHistory_;
  util::RingBuffer<Eigen::Vector3d> gyroscopeHistory_;
  util::RingBuffer<FrameRecord> frames_;
  Eigen::Vector3d accelerometerBias_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeBias_ = Eigen::Vector3d::Zero();
  double lastImuTime_ = -1;
  // The latest readings since the last frame set; a newer one overwrites an unused one.
  std::optional<MagnetometerReading> pendingMagnetometer_;
  std::optional<HeadingReading> pendingHeading_;
  std::optional<Eigen::Vector4d> pendingOrientation_;
  std::optional<Eigen::Vector3d> pendingPosition_;
  bool hasPositionReference_ = false;
  Eigen::Vector3d positionReference_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance_ = Eigen::Matrix3d::Zero();
  bool hasOrientationReference_ = false;
  Eigen::Vector4d orientationReference_ = Eigen::Vector4d(1, 0, 0, 0);
  DebugPublisher *debugPublisher_ = nullptr;
  // Declared before the adapter that reads it.
  std::vector<TrailState> trail_;
  std::unique_ptr<VioAdapter> visualizer_;
  ImuIntegral integral_;
  TrackerControl::Output trackerOutput_;
};

}  // namespace

std::unique_ptr<TakeOffInit> TakeOffInit::create(const Parameters &parameters,
                                                 bool alignmentRequired) {
  return std::make_unique<TakeOffInitImpl>(parameters, alignmentRequired);
}

}  // namespace odometry
