// The EKF back end's VioAdapter: reads the filter's current pose and pose
// trail, the frames of the EKF state index, and the world positions of
// tracked features (a stored stereo depth, or a triangulation of the track's
// first and last observations in the trail).
//
// Trail pose k is state-index entry k + 1; index -1 is the current pose.
// trailInputTime is the frame set's own time that the index stored with the
// entry. The adapter borrows the filter and the index (both owned by the
// session, which creates one adapter and keeps it for its lifetime) and keeps
// per camera the camera poses of every index entry, valid from one
// updateTrailCameraPoses call to the next. Used on the session's thread only.
#pragma once

#include <memory>
#include <vector>

#include "odometry/tracking/vio_adapter.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class EKFStateIndex;

class EKFVioAdapter : public VioAdapter {
 public:
  // isTracking is always true. landmarkPosition: the first stereo point of
  // the track in the index (scanning from entry 0 over consecutive entries
  // holding it); failing that, with allowTriangulation, the two-ray point of
  // its newest and oldest observations in the newest one's camera, which
  // must lie in front of that camera and no nearer than minDistance. Then the
  // point's distance from its camera must lie within [minRange, maxRange]
  // (bounds <= 0 off), and the camera poses of its entry must have been
  // computed. Failures return false and change nothing.
  //
  // nearestTrailPose answers the index entry nearest in time (the lower one
  // on ties) as trail index entry - 1, so -1 when it is the current frame;
  // not found for an empty index or a time before the oldest entry when that
  // entry is the nearest, and, with maxTimeDifference > 0, when the filter's
  // time of that pose is further away than maxTimeDifference.

  // Recomputes, for every camera k with a frame (frames[k] not null), the
  // camera poses of all index entries from the filter's poses and the
  // frame's IMU-to-camera transform. A camera without a frame keeps its
  // previous poses; cameras beyond frames.size() are forgotten.
  virtual void updateTrailCameraPoses(const std::vector<const tracker::Frame *> &frames) = 0;

  // The filter and the index must outlive the adapter.
  static std::unique_ptr<EKFVioAdapter> create(const EKF &ekf, const EKFStateIndex &store);
};

}  // namespace odometry
