/*
 * Rates how well tracking is going as a product of six factors between 0 and 1 and derives a state
 * from it: INIT, TRACKING, DEGRADED or LOST. Visual updates, pose trails and IMU samples raise or
 * lower penalties as they arrive; updateStatus() then evaluates the product and moves the state. A
 * global position too far off only sets a flag, which the next updateStatus() turns into LOST and
 * which holds until reset(). Timing is taken from the timestamps passed in, not from a clock.
 */
#include "odometry/fusion/tracking_quality.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/debug_publisher.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/se3.hpp"

namespace odometry {
namespace {

constexpr std::size_t QUALITY_RING_CAPACITY = 1000;
// A data gap of this fraction of trackingQualityGapScale or more costs quality.
constexpr float QUALITY_GAP_RATIO_LIMIT = 0.3f;
// After setLost, tracking resumes no sooner than this many seconds.
constexpr double QUALITY_MIN_LOST_SECONDS = 0.5;
constexpr double QUALITY_DEGREES_PER_RADIAN = 57.29577951308232;

// Fixed-capacity ring of the newest values.
class QualityRing {
 public:
  explicit QualityRing(std::size_t capacity) : values_(capacity) {
    QUORVEX_ASSERT(capacity > 0);
  }
  void push(float value) {
    values_[write_] = value;
    write_ = (write_ + 1) % values_.size();
    count_ = std::min(count_ + 1, values_.size());
  }
  std::size_t size() const { return count_; }
  // Mean of the newest n values (n <= size()).
  double meanOfNewest(std::size_t n) const {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Adding the size before subtracting keeps the unsigned index from wrapping below zero. With
      // capacity 1000 and write_ = 2 the order is 1, 0, 999, 998. An n of 0 would divide by zero,
      // so callers pass at least 1.
      sum += values_[(write_ + values_.size() - 1 - i) % values_.size()];
    }
    return sum / static_cast<double>(n);
  }
  // The old values stay in place; count_ alone marks them as invalid.
  void clear() { write_ = count_ = 0; }

 private:
  std::vector<float> values_;
  std::size_t write_ = 0;
  std::size_t count_ = 0;
};

Eigen::Matrix3d qualityRotation(const Eigen::Vector4d &wxyz) {
  return Eigen::Quaterniond(wxyz(0), wxyz(1), wxyz(2), wxyz(3)).normalized().toRotationMatrix();
}

class TrackingQualityEstimatorImpl final : public TrackingQualityEstimator {
 public:
  explicit TrackingQualityEstimatorImpl(const Parameters &parameters)
      : parameters_(parameters),
        o_(parameters.odometry),
        trailFrameCount_(o_.cameraTrailLength +
                         (o_.trailPoseReplacementStride - 1) * o_.trailPoseReplacementB -
                         o_.trailPoseReplacementA),
        deficits_(QUALITY_RING_CAPACITY),
        accelerometer_{QualityRing(QUALITY_RING_CAPACITY), QualityRing(QUALITY_RING_CAPACITY),
                       QualityRing(QUALITY_RING_CAPACITY)} {}

  // TRACKING and DEGRADED both report 2; use isGood() or statusLabel() to tell them apart.
  int trackingState() const override {
    switch (state_) {
      case INIT:
        return 0;
      case TRACKING:
      case DEGRADED:
        return 2;
      case LOST:
        return 3;
    }
    util::throwError("invalid state %d", state_);
  }

  bool isGood() const override { return state_ == TRACKING; }
  bool isTracking() const override { return state_ == TRACKING || state_ == DEGRADED; }

  // Evaluates afresh, so penalties added since the last updateStatus() already show. LOST
  // overrides the product with 0.
  float quality() override {
    if (state_ == LOST) return 0;
    return evaluate();
  }

  // The penalty set here is worked off by addVisualUpdate(), which subtracts its elapsed time on
  // each call.
  void startInitialisationPenalty() override { p0_ = o_.initialTrackingPenalty; }

  void addVisualUpdate(int r, int u, double t, double frameRate) override {
    if (!frameSeen_) {
      frameSeen_ = true;
      firstFrameTime_ = t;
    }
    // Limits the time one update may count for to two frame periods, 0.067 s at 30 frames per
    // second, or to 1 s when the rate is not positive.
    const double cap = frameRate > 0 ? 2 / frameRate : 1;
    const double elapsed = std::min(cap, std::max(0.0, t - firstFrameTime_));

    // Nothing is collected in INIT unless an earlier penalty survived reset() and still has to be
    // worked off.
    if (visualTracksOn() && (state_ != INIT || p1_ != 0)) {
      deficits_.push(static_cast<float>(r - u));
      // Number of recent updates to average. For example, 30 frames per second, an interval of 3,
      // a scale of 0.5 and a base of 5 give 10. The penalty stays unchanged until that many are
      // stored, so a window beyond the ring's 1000 entries would never act.
      const double window = std::floor(frameRate / o_.visualUpdateFrameInterval *
                                           o_.trackingQualityFeatureWindowScale +
                                       o_.trackingQualityFeatureWindowBase);
      const std::size_t k = static_cast<std::size_t>(std::max(1.0, window));
      if (deficits_.size() >= k) {
        const double mean = deficits_.meanOfNewest(k);
        // With a margin of 0.25 and 20 tracks per frame, the mean may reach 15 before it costs
        // quality.
        const double limit =
            (1 - o_.trackingQualityFeatureMargin) * static_cast<double>(o_.maxUpdateTracksPerFrame);
        if (mean > limit || u == 0) {
          addPenalty(p1_, elapsed * o_.trackingQualityFeaturePenalty);
        } else {
          // Recovery runs at half the elapsed time.
          addPenalty(p1_, -0.5 * elapsed);
        }
      }
    }
    if (o_.trackingQualityUseTimeGaps) gapUpdate(FRAMES, t);
    addPenalty(p0_, -elapsed);
  }

  void updateStatus(const TrackerControl::Output &trackerOutput, double t) override {
    if (!started_) {
      started_ = true;
      // The start delay counts from the first status update, unless setLost() has already fixed a
      // time.
      earliestTrackingTime_ = o_.trackingStartDelay + t;
    }
    if (lostByGlobalPosition_) {
      state_ = LOST;
      return;
    }
    // While the picture stands still the penalties are wiped and evaluate() returns 1. The flag
    // lasts until the next updateStatus(), so quality() sees it as well.
    resetQuality_ = trackerOutput.visuallyStationary;
    if (resetQuality_) {
      clearTrailLists();
      p0_ = p1_ = p2_ = p3_ = p4_ = 0;
      deficits_.clear();
    }
    const float q = evaluate();

    const int old = state_;
    const float lost = o_.trackingLostThreshold;
    const float degraded = o_.trackingLimitedThreshold;
    bool check = true;
    // INIT and LOST leave only when the quality reaches the start threshold and the delay has
    // passed. DEGRADED goes on to the checks below in either case, so it can return to TRACKING
    // without reaching the start threshold.
    if (old != TRACKING) {
      if (q >= o_.trackingStartThreshold && t > earliestTrackingTime_) {
        state_ = TRACKING;
      } else if (old != DEGRADED) {
        check = false;
      }
    }
    bool degradedFromTracking = false;
    if (check) {
      if (q < lost) {
        state_ = LOST;
      } else if (q < degraded) {
        // INIT and LOST rise only once the quality reaches the DEGRADED threshold.
        if (old == TRACKING || old == DEGRADED) {
          state_ = DEGRADED;
          degradedFromTracking = true;
        } else {
          // Undoes the provisional TRACKING above. With a start threshold of 0.4 and a limited
          // threshold of 0.5, a LOST tracker at quality 0.45 passes the first test and still stays
          // LOST.
          state_ = old;
        }
      } else {
        state_ = TRACKING;
      }
    }

    if (debugPublisher_) {
      const std::array<float, 6> components = components_;
      // Captured by value, so the callback does not depend on this object or on later changes to
      // the components.
      debugPublisher_->publish([components, q, t, degradedFromTracking](DebugPublisher::Output &out) {
        out.trackingQualityComponents = components;
        out.trackingQuality = q;
        out.trackingQualityTime = t;
        out.trackingDegraded = degradedFromTracking;
      });
    }
  }

  void setLost(double t) override {
    state_ = LOST;
    // Marks the delay as running, so that the next updateStatus() does not replace the time set
    // below with its own.
    started_ = true;
    earliestTrackingTime_ =
        std::max(QUALITY_MIN_LOST_SECONDS, static_cast<double>(o_.trackingStartDelay)) + t;
  }

  void checkGlobalPosition(const Eigen::Vector3d &y, const Eigen::Matrix3d &covariance,
                           const Eigen::Vector3d &x) override {
    const double sigmaLimit = o_.globalPositionSigmaLimit;
    // A limit of zero, a negative one or NaN turns the check off.
    if (!(sigmaLimit > 0)) return;
    const double distance = (x - y).norm();
    const double minDistance = o_.globalPositionMinDistance;
    if (minDistance > 0 && distance < minDistance) return;
    const Eigen::Vector2d d = (x - y).head<2>();
    const Eigen::Matrix2d c2 = covariance.topLeftCorner<2, 2>();
    // Squared horizontal distance in units of the covariance. An offset of (3, 4) m with a
    // variance of 4 on both axes gives 25 / 4 = 6.25, or 2.5 sigmas: a limit of 2 trips, a limit
    // of 3 does not. Height counts only in the minimum distance test above.
    const double s2 = d.dot(c2.inverse() * d);
    if (sigmaLimit * sigmaLimit > s2) return;
    util::logWarn("Setting LOST tracking status due to distance of %.1f sigmas to global position (%.1fm).",
                  std::sqrt(s2), distance);
    lostByGlobalPosition_ = true;
  }

  void addPoseTrail(const Output::PoseTrail &trail, double a, double b,
                    const tracker::FrameSet *frameSet) override {
    (void)frameSet;
    if (trail.empty()) return;
    const double newestTime = trail[0].time;
    // Time since the previous trail, zero for the first one, so a first trail cannot add a
    // penalty. Expects the newest pose at trail[0].
    const double dt = hasPreviousTrail_ ? std::max(0.0, newestTime - previousTrailTime_) : 0.0;
    hasPreviousTrail_ = true;
    previousTrailTime_ = newestTime;

    if (o_.trackingQualityUsePoseTrail) computePoseTrailMatchQuality(trail, dt);

    if (o_.trackingQualityUseMotion && a > 0 && b > 0) {
      largestSupport_ = std::max(largestSupport_, a);
      // With a largest value of 40, 24 trail frames and b = 0.5, the bound is min(40, 48) = 40; a
      // factor of 0.25 then penalises an `a` of 10 or less. A better value clears the penalty at
      // once instead of letting it decay.
      const double bound = std::min(largestSupport_, trailFrameCount_ / b);
      if (a <= bound * o_.trackingQualityMotionFactor) {
        addPenalty(p3_, dt);
      } else {
        p3_ = 0;
      }
    }

    if (o_.trackingQualityUseAngle) {
      const std::size_t n = std::min(accelerometerWindow_, accelerometer_[0].size());
      if (n > 0) {
        const Eigen::Vector3d mean(accelerometer_[0].meanOfNewest(n),
                                   accelerometer_[1].meanOfNewest(n),
                                   accelerometer_[2].meanOfNewest(n));
        // The trail orientation maps world into IMU coordinates.
        const Eigen::Vector3d v = qualityRotation(trail[0].orientation).transpose() * mean;
        // Angle between the averaged acceleration and the world's vertical, near zero at rest with
        // a correct orientation. A zero mean gives 0 / 0, which the finiteness test skips.
        const double angle = std::acos(v.z() / v.norm()) * QUALITY_DEGREES_PER_RADIAN;
        if (std::isfinite(angle)) {
          // The sign follows the limit: with a limit of 10 degrees and a factor of 0.2, an angle
          // of 15 over 0.1 s adds 0.1, and an angle of 5 takes 0.1 away.
          addPenalty(p4_, (angle - o_.trackingQualityAngleLimit) *
                              o_.trackingQualityAnglePenalty * dt);
        }
      }
    }
  }

  void addImu(double imuRate, const SyncedSample &sample) override {
    if (o_.trackingQualityUseAngle) {
      for (int i = 0; i < 3; ++i) {
        accelerometer_[i].push(static_cast<float>(sample.imu.accelerometer(i)));
      }
      // Samples in the averaging window, for example 200 per second over 2 s = 400. The upper
      // bound keeps the cast in range; addPoseTrail() cuts the count further to what the ring
      // holds.
      const double w = std::floor(imuRate * o_.trackingQualityAngleWindow);
      accelerometerWindow_ = w > 0 ? static_cast<std::size_t>(std::min(w, 1e9)) : 0;
    }
    if (o_.trackingQualityUseTimeGaps) gapUpdate(IMU, sample.imu.time);
  }

  // Also called when the previous trail turns out to have jumped, in the middle of
  // computePoseTrailMatchQuality(), which therefore has to cope with emptied lists.
  void resetPoseTrailComparison() override {
    clearTrailLists();
    p2_ = 0;
  }

  std::string statusLabel() const override {
    switch (state_) {
      case INIT:
        return "INIT";
      case TRACKING:
        return "";
      case DEGRADED:
        return "DEGRADED";
      case LOST:
        return "LOST";
    }
    util::throwError("invalid state %d", state_);
  }

  void reset() override {
    state_ = INIT;
    started_ = resetQuality_ = lostByGlobalPosition_ = frameSeen_ = hasPreviousTrail_ = false;
    deficits_.clear();
    for (QualityRing &ring : accelerometer_) ring.clear();
    accelerometerWindow_ = 0;
    previousTrail_.clear();
    largestSupport_ = -std::numeric_limits<double>::infinity();
    for (GapStream &stream : gaps_) stream = GapStream();

    // Penalties survive a reset but are limited. With a limited threshold of 0.4, a penalty cap of
    // 5 and no offset, the limit is 3, and one such penalty alone leaves a quality of 1 - 3 / 5 =
    // 0.4. p0_ is left untouched.
    const double cap = static_cast<float>((1 - o_.trackingLimitedThreshold) *
                                          o_.trackingQualityPenaltyCap) +
                       o_.trackingResetPenaltyOffset;
    for (double *p : {&p1_, &p2_, &p3_, &p4_}) *p = std::min(*p, cap);
    g5_ = std::max(g5_, static_cast<double>(o_.trackingLimitedThreshold));
  }

  void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher_ = publisher; }

 private:
  enum GapStreamIndex { IMU = 0, FRAMES = 1 };
  struct GapStream {
    bool seen = false;
    double last = 0;
  };
  struct TrailRecord {
    int32_t frameNumber;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
  };
  struct MatchedPair {
    Eigen::Vector3d currentPosition;
    Eigen::Vector3d previousPosition;
    Eigen::Vector4d currentOrientation;
    Eigen::Vector4d previousOrientation;
  };

  // The factor graph back end switches this factor off; p1_ is then neither updated by visual
  // updates nor counted.
  bool visualTracksOn() const {
    return o_.trackingQualityUseFeatures && !parameters_.slam.useFactorGraphBackEnd;
  }

  void addPenalty(double &p, double delta) const {
    // Holds each penalty between 0 and the cap, so that penaltyQuality() stays between 1 and 0.
    p = std::min(o_.trackingQualityPenaltyCap, std::max(0.0, p + delta));
  }

  float penaltyQuality(double p) const {
    return static_cast<float>(1 - p / o_.trackingQualityPenaltyCap);
  }

  // Recomputes the six components; 1 right after a quality reset.
  float evaluate() {
    // A factor that is switched off counts as 1. The components are filled even when the quality
    // is forced to 1, so the debug output shows the real values.
    components_ = {penaltyQuality(p0_),
                   visualTracksOn() ? penaltyQuality(p1_) : 1.0f,
                   o_.trackingQualityUsePoseTrail ? penaltyQuality(p2_) : 1.0f,
                   o_.trackingQualityUseMotion ? penaltyQuality(p3_) : 1.0f,
                   o_.trackingQualityUseAngle ? penaltyQuality(p4_) : 1.0f,
                   o_.trackingQualityUseTimeGaps ? static_cast<float>(g5_) : 1.0f};
    if (resetQuality_) return 1.0f;
    float q = 1;
    // As the factors are multiplied, a single one at 0 makes the whole quality 0.
    for (float c : components_) q *= c;
    return q;
  }

  // A long gap costs its ratio at once, while short ones slowly earn quality back. With a scale of
  // 1 s, a gap of 0.5 s takes 0.5 from g5_; with a gap time of 5 s, a step of 0.01 s returns
  // 0.001. The first sample of a stream counts as no gap.
  void gapUpdate(GapStreamIndex s, double t) {
    GapStream &stream = gaps_[s];
    if (!stream.seen) {
      stream.seen = true;
      stream.last = t;
    }
    const double gap = std::max(0.0, t - stream.last);
    stream.last = t;
    const float ratio = static_cast<float>(gap / o_.trackingQualityGapScale);
    if (ratio >= QUALITY_GAP_RATIO_LIMIT) {
      g5_ -= ratio;
      // One gap is paid once, not again by the other stream.
      GapStream &other = gaps_[s == IMU ? FRAMES : IMU];
      other.seen = true;
      other.last = t;
    } else {
      g5_ += gap * 0.5 / o_.trackingQualityGapTime;
    }
    g5_ = std::min(1.0, std::max(0.0, g5_));
  }

  void clearTrailLists() {
    previousTrail_.clear();
    currentTrail_.clear();
    matched_.clear();
  }

  void computePoseTrailMatchQuality(const Output::PoseTrail &trail, double dt) {
    if (trail.size() < 2) return;
    matched_.clear();
    currentTrail_.clear();
    const double window = o_.trackingQualityTrailWindow;
    // Both lists run oldest (lowest frame number) first; merge them in one pass.
    std::size_t j = 0;
    for (auto it = trail.rbegin(); it != trail.rend() && j < previousTrail_.size(); ++it) {
      if (trail[0].time - it->time > window) continue;
      while (j < previousTrail_.size() && previousTrail_[j].frameNumber < it->frameNumber) ++j;
      if (j == previousTrail_.size()) break;
      if (previousTrail_[j].frameNumber != it->frameNumber) continue;
      // Advancing j here means a previous record is matched at most once.
      const TrailRecord &previous = previousTrail_[j++];
      matched_.push_back(
          {it->position, previous.position, it->orientation, previous.orientation});
      currentTrail_.push_back({it->frameNumber, it->position, it->orientation});
    }
    // A frame enters the list as the newest one and stays while it keeps matching. If the newest
    // frames are 10, 11 and 12 in turn, the third call is the first with two matches, 10 and 11,
    // and so the first that can compare shapes.
    if (currentTrail_.empty() || currentTrail_.back().frameNumber != trail[0].frameNumber) {
      currentTrail_.push_back({trail[0].frameNumber, trail[0].position, trail[0].orientation});
    }

    double length = 0;
    for (std::size_t m = 1; m < matched_.size(); ++m) {
      length += (matched_[m].currentPosition - matched_[m - 1].currentPosition).norm();
    }
    // The lower bound keeps a device that hardly moves from turning small position noise into a
    // large relative error.
    length = std::max(o_.trackingQualityTrailMinLength, length);

    const std::size_t n = matched_.size();
    if (n >= 2 && (matched_[n - 1].previousPosition - matched_[n - 2].previousPosition).norm() /
                          length >=
                      o_.trackingQualityTrailJump) {
      // The previous trail jumped (the pose was set): nothing to compare with.
      resetPoseTrailComparison();
    }
    // Also taken after a jump, since the reset emptied matched_; both lists are then empty and
    // collecting starts again.
    if (matched_.size() < 2 || length < 0.001 || dt <= 0) {
      previousTrail_.swap(currentTrail_);
      return;
    }

    // Rotate the current trail about the vertical so that its newest matched
    // orientation takes the heading of the previous one.
    const MatchedPair &newest = matched_.back();
    const Eigen::Matrix3d rc = qualityRotation(newest.currentOrientation);
    const Eigen::Matrix3d rp = qualityRotation(newest.previousOrientation);
    // rc.transpose() * rp leads from the previous world frame to the current one, so its yaw part
    // is transposed to bring current positions into the previous frame.
    const Eigen::Matrix3d align = util::yawOnlyRotation(rc.transpose() * rp).transpose();

    double h = 0;
    Eigen::Vector3d newerResidual = Eigen::Vector3d::Zero();
    // Walks from newest to oldest and keeps the largest change of the residual between
    // neighbouring frames, relative to the path length. Residuals of 0, 0.1 and 0.4 m on a 2 m
    // path change by 0.1 and 0.3 m, so h = 0.15. An error spread evenly thus weighs less than a
    // sudden one.
    for (std::size_t m = matched_.size(); m-- > 0;) {
      const Eigen::Vector3d r =
          (matched_[m].previousPosition - newest.previousPosition) -
          align * (matched_[m].currentPosition - newest.currentPosition);
      h = std::max(h, (r - newerResidual).norm() / length);
      newerResidual = r;
    }

    if (debugPublisher_) {
      std::vector<Eigen::Matrix4f> poses;
      poses.reserve(2 * matched_.size());
      for (const MatchedPair &pair : matched_) {
        // Poses alternate, current then previous, for each matched frame.
        poses.push_back(imuToWorld(pair.currentPosition, pair.currentOrientation));
        poses.push_back(imuToWorld(pair.previousPosition, pair.previousOrientation));
      }
      debugPublisher_->publish([poses](DebugPublisher::Output &out) {
        out.poseTrailMatches = poses;
      });
    }

    if (h > o_.trackingQualityTrailMatchLimit) {
      addPenalty(p2_, dt);
    } else {
      // Recovery takes ten times as long as the mismatch that caused the penalty.
      addPenalty(p2_, -0.1 * dt);
    }
    // The current list becomes the reference for the next call; the old one is cleared there and
    // its memory reused.
    previousTrail_.swap(currentTrail_);
  }

  static Eigen::Matrix4f imuToWorld(const Eigen::Vector3d &position,
                                    const Eigen::Vector4d &orientation) {
    Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
    // Stored orientations map world into IMU axes, so the transpose gives the IMU-to-world
    // rotation.
    pose.topLeftCorner<3, 3>() = qualityRotation(orientation).transpose().cast<float>();
    pose.topRightCorner<3, 1>() = position.cast<float>();
    return pose;
  }

  const Parameters &parameters_;
  // Must stay declared before trailFrameCount_, whose initialiser reads it.
  const ParametersOdometry &o_;
  DebugPublisher *debugPublisher_ = nullptr;
  // Frames spanned by the dense part of the camera pose trail.
  const int trailFrameCount_;

  QualityRing deficits_;
  std::array<QualityRing, 3> accelerometer_;
  std::size_t accelerometerWindow_ = 0;

  int state_ = INIT;
  std::array<GapStream, 2> gaps_;
  bool started_ = false;
  double earliestTrackingTime_ = 0;
  bool resetQuality_ = false;
  bool lostByGlobalPosition_ = false;

  // Penalties from 0 (good) up to the cap; change them through addPenalty() to keep that range.
  double p0_ = 0, p1_ = 0, p2_ = 0, p3_ = 0, p4_ = 0;
  // Unlike the penalties this is a quality itself, from 0 to 1, where 1 is good.
  double g5_ = 1.0;

  bool frameSeen_ = false;
  double firstFrameTime_ = 0;
  bool hasPreviousTrail_ = false;
  double previousTrailTime_ = 0;
  // Minus infinity lets the first value win the maximum in addPoseTrail().
  double largestSupport_ = -std::numeric_limits<double>::infinity();

  std::vector<TrailRecord> previousTrail_;
  std::vector<TrailRecord> currentTrail_;
  std::vector<MatchedPair> matched_;
  std::array<float, 6> components_{{1, 1, 1, 1, 1, 1}};
};

}  // namespace

TrackingQualityEstimator::~TrackingQualityEstimator() = default;

std::unique_ptr<TrackingQualityEstimator> TrackingQualityEstimator::create(
    const Parameters &parameters) {
  return std::make_unique<TrackingQualityEstimatorImpl>(parameters);
}

}  // namespace odometry
