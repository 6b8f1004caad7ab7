// The map-point update: a SLAM result fed back into the filter, as
// reprojection measurements of its map points on the trail poses of its key
// frames (mapUpdateMode 1 and 2), as new landmarks (4), or as pose
// measurements of the key frames (5 and 6). When no map point could be
// applied in modes 1 and 2, the pose of the first key frame takes SLAM's
// position and heading instead.
#include <algorithm>
#include <map>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "odometry/debug_publisher.hpp"
#include "odometry/ekf.hpp"
#include "odometry/init/gravity_alignment.hpp"
#include "odometry/output/pose_helpers.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "odometry/visual/trail_cameras.hpp"
#include "odometry/visual/visual_measurement.hpp"
#include "odometry/visual/visual_update_implementation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/shuffle.hpp"
#include "util/logging.hpp"
#include "util/se3.hpp"

namespace odometry {

namespace {

// Normalises a copy first, so the length of q does not affect the result.
Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
  return quaternionToRotationMatrix(Eigen::Vector4d(q.normalized()));
}

}  // namespace

void VisualUpdateImplementation::mapUpdate(EKF &ekf, EKFStateIndex &store,
                                           const std::vector<const tracker::Frame *> &frames,
                                           const SlamResult &result,
                                           const std::vector<KeyFrameReference> &keyFrames) {
  if (keyFrames.empty()) return;
  const ParametersSlam &s = parameters_.slam;
  const bool hasFirstFrame = !frames.empty() && frames[0];
  // Only mode 4 works without a first frame, because it never reads the frames; the other modes
  // take the camera or the IMU-to-camera transform from entry 0.
  if (!hasFirstFrame && s.mapUpdateMode != 4) return;
  switch (s.mapUpdateMode) {
    case 4:
      for (const MapPointRecord &point : result.mapPoints) {
        if (point.trackId < 0) continue;
        const int slot = store.assignTrackSlot(point.trackId);
        // A negative slot ends the loop, so later points are not tried; landmarks already added
        // stay.
        if (slot < 0) break;
        ekf.initializeLandmark(slot, point.position);
      }
      return;
    case 1:
    case 2:
      // Zero means that no point existed, qualified or passed the outlier test. A single applied
      // point is enough to skip the reset.
      if (mapPointUpdate(ekf, frames, result, keyFrames) == 0) {
        resetToMapPose(ekf, frames, result, keyFrames.front());
      }
      return;
    case 5:
    case 6:
      mapPoseUpdate(ekf, frames, result, keyFrames);
      return;
    default:
      return;
  }
}

// Applies the points one at a time and returns how many were applied. Each point is measured,
// tested and applied before the next is looked at, so later points see the state that earlier ones
// corrected.
int VisualUpdateImplementation::mapPointUpdate(EKF &ekf,
                                               const std::vector<const tracker::Frame *> &frames,
                                               const SlamResult &result,
                                               const std::vector<KeyFrameReference> &keyFrames) {
  const ParametersSlam &s = parameters_.slam;
  const int mode = s.mapUpdateMode;
  // The measurements below are normalised coordinates (x / z), so the noise settings are divided
  // by the focal length: with 500, a setting of 2 becomes 0.004.
  const double U = 1.0 / frames.at(0)->camera->meanFocalLength();
  const double testNoise = U * s.mapUpdateNoiseA;
  const double updateNoise = U * s.mapUpdateNoiseB;

  TrackBuffers &b = track_;
  // These buffers are shared. The map point comes from SLAM and not from triangulating these trail
  // poses, so derivatives left by an earlier track must not enter its Jacobian.
  b.velocities.clear();
  b.result.positionDerivatives.clear();
  b.result.orientationDerivatives.clear();
  b.result.timeShiftDerivative.setZero();
  // Mode 2 finds each observation's key frame among the listed ones.
  std::map<size_t, size_t> listed;
  // In mode 1 every point is measured in all listed key frames, so one pair list serves the whole
  // loop; mode 2 rebuilds the list for each point.
  if (mode == 1) {
    b.pairs.clear();
    for (const KeyFrameReference &k : keyFrames) b.pairs.push_back({k.frameIndex, 0});
  } else {
    for (size_t i = 0; i < keyFrames.size(); ++i) listed[keyFrames[i].keyFrameIndex] = i;
  }

  mapOrder_.resize(result.mapPoints.size());
  for (size_t i = 0; i < mapOrder_.size(); ++i) mapOrder_[i] = i;
  // The loop below can stop at mapUpdateMaxPoints, so shuffling keeps the choice from favouring
  // the points listed first.
  tracker::shuffle(mapOrder_, generator_);

  int applied = 0;
  for (const size_t m : mapOrder_) {
    const MapPointRecord &point = result.mapPoints[m];
    if (mode == 1) {
      // Mode 1 uses no detected image points: it projects the map point through SLAM's own key
      // frame poses and takes the result as measured, two rows per key frame.
      b.measured.resize(static_cast<Eigen::Index>(2 * keyFrames.size()));
      bool inFront = true;
      for (size_t i = 0; i < keyFrames.size(); ++i) {
        const Eigen::Matrix4d &M = result.keyFrames.at(keyFrames[i].keyFrameIndex).pose;
        const Eigen::Vector4d c = M * point.position.homogeneous();
        const Eigen::Vector3d x = c.head<3>() / c(3);
        // A point behind the newest key frame has no measurement there.
        if (i == 0 && !(x.z() > 0)) {
          // The negated comparison also rejects a depth of zero or not-a-number.
          inFront = false;
          break;
        }
        b.measured(static_cast<Eigen::Index>(2 * i)) = x.x() / x.z();
        b.measured(static_cast<Eigen::Index>(2 * i + 1)) = x.y() / x.z();
      }
      if (!inFront) continue;
    } else {
      // Mode 2 takes only points with a negative track id, the ones that mode 4 skips.
      if (point.trackId >= 0) continue;
      b.pairs.clear();
      b.points.clear();
      for (const std::pair<int64_t, int64_t> &observation : point.observations) {
        // An observation holds a key frame index and a position in that key frame's observation
        // list. Key frames that are not listed have no trail pose to correct here, so their
        // observations are dropped.
        const auto it = listed.find(static_cast<size_t>(observation.first));
        if (it == listed.end()) continue;
        const KeyFrameReference &k = keyFrames[it->second];
        const auto &stored = result.keyFrames.at(k.keyFrameIndex).observations;
        if (observation.second < 0 || static_cast<size_t>(observation.second) >= stored.size()) {
          continue;
        }
        const auto &o = stored[static_cast<size_t>(observation.second)];
        // Pair and point are appended together, so rows 2 i and 2 i + 1 of the measurement belong
        // to pair i.
        b.pairs.push_back({k.frameIndex, 0});
        b.points.emplace_back(o.x, o.y);
      }
      b.measured.resize(static_cast<Eigen::Index>(2 * b.points.size()));
      for (size_t i = 0; i < b.points.size(); ++i) {
        b.measured.segment<2>(static_cast<Eigen::Index>(2 * i)) = b.points[i];
      }
    }
    if (b.pairs.empty()) continue;

    // Recomputed for each point, because the previous point's update may have moved the trail
    // poses.
    computeTrailCameraPoses(ekf, frames, b.pairs, b.poses);
    b.result.point = point.position;
    const VisualMeasurementRequest request{b.result,        b.velocities, b.poses, b.pairs,
                                           ekf.stateSize(), true,         -1,      false};
    if (buildVisualMeasurement(request, H_, predicted_, ekf.stateIndex()) != 0) continue;
    if (ekf.outlierTestIsotropic(H_, predicted_, b.measured, testNoise, -1) != 0) continue;
    ekf.updateIsotropic(H_, predicted_, b.measured, updateNoise);
    // Only applied points count towards the limit; skipped and rejected ones do not use it up.
    if (++applied >= s.mapUpdateMaxPoints) break;
  }
  return applied;
}

void VisualUpdateImplementation::resetToMapPose(EKF &ekf,
                                                const std::vector<const tracker::Frame *> &frames,
                                                const SlamResult &result,
                                                const KeyFrameReference &first) {
  Eigen::Vector3d p;
  Eigen::Vector4d q;
  poseFromMatrices(result.keyFrames.at(first.keyFrameIndex).pose, frames.at(0)->imuToCamera(), p,
                   q);
  // Frame index 0 is the current pose, given as k = -1; frame index 1 is trail pose 0.
  const int k = first.frameIndex - 1;
  // Re.transpose() * rotationOf(q) is a turn within the world frame. Its yaw part is applied on
  // the world side of Re, so the heading changes while the tilt against the vertical stays.
  const Eigen::Matrix3d Re = rotationOf(k < 0 ? ekf.orientation() : ekf.trailOrientation(k));
  // The filter keeps its roll and pitch and takes SLAM's heading.
  const Eigen::Matrix3d R = Re * util::yawOnlyRotation(Re.transpose() * rotationOf(q));
  ekf.setPose(p, rotationToQuaternion(R), k);
}

// Turns the key frame poses into IMU pose records and hands them to the filter as one list: every
// listed key frame in mode 5, the first two in mode 6.
void VisualUpdateImplementation::mapPoseUpdate(EKF &ekf,
                                               const std::vector<const tracker::Frame *> &frames,
                                               const SlamResult &result,
                                               const std::vector<KeyFrameReference> &keyFrames) {
  const ParametersSlam &s = parameters_.slam;
  const bool pairMode = s.mapUpdateMode == 6;
  if (pairMode && !(s.mapPairUpdateNeedsFlag && result.icpApplied)) return;
  size_t count = keyFrames.size();
  if (pairMode) {
    for (size_t i = 0; i < keyFrames.size(); ++i) {
      // Pair mode requires key frame i at position i throughout the list, so a list 0, 2 ends the
      // update without touching the filter.
      if (keyFrames[i].keyFrameIndex != i) return;
    }
    count = std::min<size_t>(count, 2);
  }
  // A single key frame gives no motion between poses.
  if (count < 2) return;

  const Eigen::Matrix4d T = frames.at(0)->imuToCamera();
  if (debugPublisher_) debugPublisher_->clear();
  auto ekfCameraPose = [&](int k) {
    return worldToLocalMatrix(k < 0 ? ekf.position() : ekf.trailPosition(k),
                              k < 0 ? ekf.orientation() : ekf.trailOrientation(k), T);
  };
  auto slamPose = [&](size_t i) -> const Eigen::Matrix4d & {
    return result.keyFrames.at(keyFrames[i].keyFrameIndex).pose;
  };

  const size_t anchor = count - 1;
  // In relative mode the last key frame used keeps the filter's own pose, so SLAM contributes only
  // the motion from there. With equal orientations, SLAM positions 5 and 6 along an axis and a
  // filter anchor at 5.2 put the other key frame at 6.2.
  const Eigen::Matrix4d anchorPose =
      s.mapPoseUpdateRelative ? ekfCameraPose(keyFrames[anchor].frameIndex - 1) : slamPose(anchor);
  const Eigen::Matrix4d anchorSlamInverse = util::rigidInverse(slamPose(anchor));
  mapPoses_.resize(count);
  // Testing before decrementing lets the unsigned index reach 0 without wrapping in the body.
  // Records are stored by j, so the list keeps the key frame order although it is filled from the
  // back.
  for (size_t j = count; j-- > 0;) {
    Eigen::Matrix4d cameraPose;
    if (j == anchor) {
      cameraPose = anchorPose;
    } else if (s.mapPoseUpdateRelative) {
      // SLAM's motion from the anchor key frame to key frame j.
      cameraPose = slamPose(j) * anchorSlamInverse * anchorPose;
    } else {
      cameraPose = slamPose(j);
    }
    EKF::PoseRecord &record = mapPoses_[j];
    // The filter's poses are those of the IMU, so T is taken out of the camera pose again, the
    // reverse of ekfCameraPose.
    poseFromMatrices(cameraPose, T, record.position, record.orientation);
    record.trailIndex = keyFrames[j].frameIndex - 1;
    if (debugPublisher_) debugPublisher_->publishKeyFramePose(cameraPose);
  }
  // Independent of mapPoseUpdateRelative: that setting decides how the poses are formed, this one
  // whether they are applied as a list of poses or as pairs.
  if (s.mapPoseUpdateAbsolute) {
    ekf.poseListUpdate(mapPoses_, s.mapPoseUpdateVariance, s.mapPoseUpdateOrientation);
  } else {
    ekf.posePairsUpdate(mapPoses_, s.mapPoseUpdateVariance, s.mapPoseUpdateOrientation);
  }
}

}  // namespace odometry
