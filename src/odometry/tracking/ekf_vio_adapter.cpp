/*
 * Answers pose and landmark queries by combining the filter's pose trail with the state index,
 * whose entry numbers run one ahead of the trail indices. Landmark lookups also need cameraPoses_,
 * a cache by camera and then by entry that updateTrailCameraPoses fills. Before the first fill
 * every landmark lookup fails; once the index or the filter has moved on, the cache must be filled
 * again, or entries are paired with old poses.
 */
#include "odometry/tracking/ekf_vio_adapter.hpp"

#include <cmath>

#include "odometry/ekf.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/triangulation/trail_triangulation.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "odometry/visual/trail_cameras.hpp"

namespace odometry {

namespace {

class EKFVioAdapterImpl : public EKFVioAdapter {
 public:
  EKFVioAdapterImpl(const EKF &ekf, const EKFStateIndex &store) : ekf_(ekf), store_(store) {}

  bool isTracking() const override { return true; }

  Eigen::Vector3d velocity() const override { return ekf_.velocity(); }

  TrailLookup nearestTrailPose(double time, double maxTimeDifference) const override {
    TrailLookup lookup;
    const std::optional<int> entry = store_.frameIndexCovering(time);
    if (!entry) return lookup;
    const int index = *entry - 1;
    // The limit is measured against the filter's time of the pose, not the time stored in the
    // index. With a limit of 0.05, a query at 1.00 and a filter time of 1.08 the lookup stays not
    // found.
    if (maxTimeDifference > 0 && std::abs(time - ekf_.trailTime(index)) > maxTimeDifference) {
      return lookup;
    }
    lookup.found = true;
    lookup.index = index;
    return lookup;
  }

  int trailSize() const override {
    // Entry 0 is the current frame and not part of the trail, so 4 entries give 3 trail poses.
    // Without the separate empty case the result would be -1.
    return store_.size() == 0 ? 0 : static_cast<int>(store_.size()) - 1;
  }

  Eigen::Vector3d trailPosition(int index) const override { return ekf_.trailPosition(index); }

  Eigen::Vector4d trailOrientation(int index) const override {
    return ekf_.trailOrientation(index);
  }

  double trailTime(int index) const override { return ekf_.trailTime(index); }

  double trailInputTime(int index) const override { return store_.trailTimeAt(index + 1); }

  int trailFrameNumber(int index) const override { return store_.frameNumberAt(index + 1); }

  bool landmarkPosition(int trackId, bool allowTriangulation, double minDistance, double minRange,
                        double maxRange, Eigen::Vector3d &worldPoint) const override {
    size_t entry = 0;
    int camera = -1;
    Eigen::Vector3d p;
    // A stored stereo point skips the two tests inside this block; they apply to triangulated
    // points only.
    if (!store_.stereoPointOfTrack(trackId, entry, camera, p)) {
      if (!allowTriangulation || !triangulate(trackId, entry, camera, p)) return false;
      // The negated comparison also rejects a NaN depth, which p.z() <= 0 would let through.
      if (!(p.z() > 0)) return false;
      if (minDistance > 0 && p.squaredNorm() < minDistance * minDistance) return false;
    }
    const double squaredDistance = p.squaredNorm();
    // The sign of each bound is tested before squaring, which would lose it: a maxRange of -1
    // would otherwise act as a limit of 1.
    if (minRange > 0 && squaredDistance < minRange * minRange) return false;
    if (maxRange > 0 && squaredDistance > maxRange * maxRange) return false;
    const TrailCameraPose *pose = cameraPose(camera, entry);
    if (!pose) return false;
    // The pose's rotation maps world to camera, so its transpose turns p into world axes before
    // the camera centre is added. worldPoint is written only here, after the last possible
    // failure.
    worldPoint = pose->rotation.transpose() * p + pose->centre;
    return true;
  }

  void updateTrailCameraPoses(const std::vector<const tracker::Frame *> &frames) override {
    cameraPoses_.resize(frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
      if (!frames[k]) continue;
      pairs_.clear();
      // Entries are listed in index order, because cameraPose looks a pose up by its entry number.
      for (size_t i = 0; i < store_.size(); ++i) {
        pairs_.push_back({static_cast<int32_t>(i), static_cast<int64_t>(k)});
      }
      computeTrailCameraPoses(ekf_, frames, pairs_, cameraPoses_[k]);
    }
  }

 private:
  // The two-ray point of the track's newest and oldest observations, in the
  // newest one's camera frame; entry and camera name that observation.
  bool triangulate(int trackId, size_t &entry, int &camera, Eigen::Vector3d &p) const {
    // First and last follow entry order, which runs from newest to oldest: firstPoint belongs to
    // entry, lastPoint to the older entry last. The newest pose goes in as firstPose because p is
    // wanted in that camera's frame.
    size_t last = 0;
    Eigen::Vector2d firstPoint, lastPoint;
    if (!store_.trackEndpoints(trackId, entry, last, camera, firstPoint, lastPoint)) return false;
    const TrailCameraPose *firstPose = cameraPose(camera, entry);
    const TrailCameraPose *lastPose = cameraPose(camera, last);
    if (!firstPose || !lastPose) return false;
    TrailTriangulationInput input;
    input.firstPose = firstPose;
    input.secondPose = lastPose;
    input.firstPoint = &firstPoint;
    input.secondPoint = &lastPoint;
    return triangulateFromTrail(input, p, nullptr);
  }

  // Null while the poses of that camera and entry are not computed (also for
  // an observation without a camera).
  const TrailCameraPose *cameraPose(int camera, size_t entry) const {
    if (camera < 0 || static_cast<size_t>(camera) >= cameraPoses_.size()) return nullptr;
    const std::vector<TrailCameraPose> &poses = cameraPoses_[static_cast<size_t>(camera)];
    return entry < poses.size() ? &poses[entry] : nullptr;
  }

  const EKF &ekf_;
  const EKFStateIndex &store_;
  // Scratch list, kept as a member so that its storage is reused across cameras and calls.
  std::vector<EKFStateIndex::FramePair> pairs_;
  // Per camera, one pose per index entry.
  std::vector<std::vector<TrailCameraPose>> cameraPoses_;
};

}  // namespace

std::unique_ptr<EKFVioAdapter> EKFVioAdapter::create(const EKF &ekf, const EKFStateIndex &store) {
  return std::make_unique<EKFVioAdapterImpl>(ekf, store);
}

}  // namespace odometry
