// Start-up of the EKF from a stereo camera: for the first frames of a run it
// takes the place of the visual update. It anchors the stereo points of one
// reference frame in world coordinates, then solves each later frame's camera
// pose against those anchors and hands the resulting IMU pose to the filter
// as position and orientation measurements of very small variance
// (ekfInitUpdateVariance). After cameraTrailLength / 2 successful updates it
// is finished and the session returns to the ordinary visual update.
//
// States: first call (a frame set without an overlapping camera pair
// finishes it for good) -> anchoring (at least 20 stereo points of camera 0
// in the current frame take the reference) <-> tracking (fewer than 3
// usable matches restart the success count and re-anchor; a reference frame
// that left the state index re-anchors and keeps the count; a failed solve
// keeps the reference).
//
// Owned by the odometry session; the parameters must outlive it; the debug
// publisher is borrowed. Runs on the session's thread.
#pragma once

#include <memory>
#include <vector>

#include "odometry/tracking/tracker_control.hpp"

namespace tracker {
class Camera;
class Frame;
class FrameSet;
}  // namespace tracker

namespace odometry {

class DebugPublisher;
class EKF;
class EKFStateIndex;
struct Parameters;

class EkfInit {
 public:
  virtual ~EkfInit();

  // Null disconnects.
  virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
  // No stereo pair was found, or enough pose updates succeeded.
  virtual bool isFinished() const = 0;
  // One frame's step. `store` is the state index whose entry 0 holds this
  // frame's observations; `camera` is the camera of frames[0]; of the
  // tracker output only the track ids are read; `frames` (the frame set's
  // tracking frames, frames[0] present) supply the camera pair and the
  // IMU-to-camera transform; the frame set supplies the frame number under
  // which the state index files the frame. True when the filter received a
  // pose update, and on a first call that finds no stereo pair.
  virtual bool update(EKF &ekf, const EKFStateIndex &store, const tracker::Camera &camera,
                      const TrackerControl::Output &trackerOutput,
                      const std::vector<const tracker::Frame *> &frames,
                      const tracker::FrameSet &frameSet) = 0;

  // Null when useStereoEkfInit is off; "EkfInit requires -useStereo." when
  // the tracker's useStereo is off.
  static std::unique_ptr<EkfInit> create(const Parameters &parameters);
};

}  // namespace odometry
