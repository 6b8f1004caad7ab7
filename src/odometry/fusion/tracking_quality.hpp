// Tracking quality of a running back end: a handful of health signals become
// one quality number in [0, 1] and a tracking state (INIT, TRACKING, DEGRADED,
// LOST) that the back end reports in every output and uses for its own
// decisions.
//
// The quality is the product of six component qualities: the initialisation
// penalty, visual tracks (the averaged shortfall of tracks used by the visual
// update), pose-trail consistency (how much the recent trail changed shape
// since the previous frame), track support (the observed time span against
// the trail's), tilt (the averaged specific force against the vertical) and
// data gaps (gaps between IMU samples or frames). The first five are
// penalties p in [0, trackingQualityPenaltyCap] entering as 1 - p / cap; the
// last is kept directly in [0, 1]. A component switched off counts as 1.
//
// Each back end owns one and resets it when it restarts. The parameters and
// the debug publisher are borrowed. Runs on the back end's thread; no locks.
#pragma once

#include <memory>
#include <string>

#include <Eigen/Core>

#include "odometry/output/output.hpp"
#include "odometry/tracking/tracker_control.hpp"

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugPublisher;
struct Parameters;
struct SyncedSample;

class TrackingQualityEstimator {
 public:
  enum State { INIT = 0, TRACKING = 1, DEGRADED = 2, LOST = 3 };

  virtual ~TrackingQualityEstimator();

  // The output's tracking state: INIT 0, TRACKING and DEGRADED 2, LOST 3.
  virtual int trackingState() const = 0;
  // TRACKING.
  virtual bool isGood() const = 0;
  // TRACKING or DEGRADED.
  virtual bool isTracking() const = 0;
  // 0 when LOST; else the product of the components (1 right after a
  // stationary frame reset the quality).
  virtual float quality() = 0;
  // Sets the initialisation penalty (after an initialisation from a given pose).
  virtual void startInitialisationPenalty() = 0;
  // Per visual update: r - u is the track deficit (tracks reported minus
  // tracks used), t the frame time and frameRate the frame rate (Hz).
  virtual void addVisualUpdate(int r, int u, double t, double frameRate) = 0;
  // The state machine, once per frame. A visually stationary frame resets
  // the penalties (the image gives no evidence either way).
  virtual void updateStatus(const TrackerControl::Output &trackerOutput, double t) = 0;
  // LOST now; TRACKING again only after max(0.5, trackingStartDelay) seconds.
  virtual void setLost(double t) = 0;
  // Forces LOST until reset when the horizontal distance of the filter
  // position from a global position exceeds globalPositionSigmaLimit standard
  // deviations (skipped while globalPositionMinDistance > 0 and the two are
  // closer than that, and when the limit is not positive).
  virtual void checkGlobalPosition(const Eigen::Vector3d &globalPosition,
                                   const Eigen::Matrix3d &covariance,
                                   const Eigen::Vector3d &filterPosition) = 0;
  // Per output with a pose trail (newest first): the trail-consistency,
  // track-support and tilt components. a is the observed time span of the
  // tracks and b the frame rate; frameSet may be null.
  virtual void addPoseTrail(const Output::PoseTrail &trail, double a, double b,
                            const tracker::FrameSet *frameSet) = 0;
  // Per IMU sample with the IMU rate (Hz): the tilt and data-gap components.
  virtual void addImu(double imuRate, const SyncedSample &sample) = 0;
  // Forgets the trails compared and the trail-consistency penalty (after the
  // pose was set from outside).
  virtual void resetPoseTrailComparison() = 0;
  // "INIT", "" for TRACKING, "DEGRADED", "LOST".
  virtual std::string statusLabel() const = 0;
  // Back to INIT with short memory; penalties are capped so that tracking
  // can resume soon. The initialisation penalty is kept.
  virtual void reset() = 0;
  virtual void setDebugPublisher(DebugPublisher *publisher) = 0;

  static std::unique_ptr<TrackingQualityEstimator> create(const Parameters &parameters);
};

}  // namespace odometry
