/*
 * Bootstraps the filter's pose from stereo by measuring camera motion against fixed world points.
 * One call stores the current stereo points as anchors along with the camera pose that placed
 * them; later calls match tracks to those anchors by id, solve for the camera pose and feed the
 * IMU pose back as filter updates. The anchors, the stored reference pose and the reference frame
 * number belong together and are replaced together. Losing the matches or the reference frame
 * sends the next call back to anchoring.
 */
#include "odometry/fusion/ekf_init.hpp"

#include <absl/container/flat_hash_map.h>

#include "odometry/debug_publisher.hpp"
#include "odometry/ekf.hpp"
#include "odometry/output/pose_helpers.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/geom/find_pose.hpp"
#include "tracker/image/frame.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// Stereo points of the reference frame needed to take it.
constexpr size_t MIN_ANCHORS = 20;
// Matches needed to attempt a solve.
constexpr size_t MIN_CORRESPONDENCES = 3;

class EkfInitImplementation : public EkfInit {
 public:
  explicit EkfInitImplementation(const Parameters &parameters)
      : finder_(util::FindPose::create(parameters, parameters.odometry.ekfInitMinInliers, false)),
        parameters_(parameters) {}

  void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher_ = publisher; }

  bool isFinished() const override {
    // A trail length of 20 asks for 10 successes. They need not be consecutive, since a failed
    // solve leaves the count alone.
    return noStereo_ || successCount_ >= parameters_.odometry.cameraTrailLength / 2;
  }

  bool update(EKF &ekf, const EKFStateIndex &store, const tracker::Camera &camera,
              const TrackerControl::Output &trackerOutput,
              const std::vector<const tracker::Frame *> &frames,
              const tracker::FrameSet &frameSet) override {
    QUORVEX_ASSERT(!frames.empty() && frames[0] != nullptr);
    // The search for a camera pair runs on the first frame set alone; its result is not looked at
    // again.
    if (firstCall_) {
      firstCall_ = false;
      tracker::FrameSet::getOverlappingFramePairs(frames, overlaps_);
      if (overlaps_.empty()) {
        noStereo_ = true;
        return true;
      }
    }
    const Eigen::Matrix4d imuToCamera = frames[0]->imuToCamera();
    // The frame that becomes the reference is not solved as well: its anchors come from the
    // filter's own pose, so solving against them would only return that pose.
    if (!hasReference_) {
      anchor(ekf, store, trackerOutput, imuToCamera, frameSet.index);
      return false;
    }
    return poseUpdate(ekf, store, camera, trackerOutput, imuToCamera);
  }

 private:
  // Carries the current frame's stereo points into the world with the filter's present pose. While
  // too few are found the reference stays untaken, and the next call overwrites both pose and
  // anchors with those of its own frame.
  void anchor(const EKF &ekf, const EKFStateIndex &store,
              const TrackerControl::Output &trackerOutput, const Eigen::Matrix4d &imuToCamera,
              int frameNumber) {
    referenceCameraToWorld_ =
        poseMatrixWithExtrinsics(ekf.position(), ekf.orientation(), imuToCamera);
    debugPoints_.clear();
    anchors_.clear();
    for (const tracker::Feature &track : trackerOutput.tracks) {
      Eigen::Vector3d X;
      if (!stereoPointInCurrentFrame(store, track.id, X)) continue;
      anchors_[track.id] = (referenceCameraToWorld_ * X.homogeneous()).head<3>();
    }
    if (anchors_.size() >= MIN_ANCHORS) {
      // An entry's place in the state index shifts as frames come and go, so the frame is
      // remembered by number and looked up again in poseUpdate.
      referenceFrameNumber_ = frameNumber;
      hasReference_ = true;
    }
  }

  // Pairs each anchored track with its pixel and stereo point in the current frame, solves for the
  // world-to-camera pose and turns it into two filter updates. Returns false without touching the
  // filter when any stage fails.
  bool poseUpdate(EKF &ekf, const EKFStateIndex &store, const tracker::Camera &camera,
                  const TrackerControl::Output &trackerOutput, const Eigen::Matrix4d &imuToCamera) {
    if (debugPublisher_) debugPublisher_->publishPoints(debugPoints_);
    // Published once: the list holds the matches of one solve only.
    debugPoints_.clear();
    correspondences_.clear();
    stereoPoints_.clear();
    for (const tracker::Feature &track : trackerOutput.tracks) {
      const auto anchor = anchors_.find(track.id);
      if (anchor == anchors_.end()) continue;
      Eigen::Vector2f pixel;
      size_t index = 0;
      int cameraIndex = -1;
      if (!store.recentPixelOfTrack(track.id, pixel, index, cameraIndex)) continue;
      // Only an observation by camera 0 in the current frame fits `camera` and the extrinsics used
      // below.
      if (index != 0 || cameraIndex != 0) continue;
      Eigen::Vector2d normalized;
      if (!camera.pixelToNormalized(pixel.cast<double>(), normalized)) continue;
      Eigen::Vector3d X;
      if (!stereoPointInCurrentFrame(store, track.id, X)) continue;
      // Pushed together with the correspondence and only after all checks, so both lists stay
      // parallel for the solver.
      stereoPoints_.push_back(X);
      correspondences_.push_back({normalized, anchor->second});
      if (debugPublisher_) debugPoints_.push_back(anchor->second.cast<float>());
    }
    if (correspondences_.size() < MIN_CORRESPONDENCES) {
      hasReference_ = false;
      successCount_ = 0;
      return false;
    }
    const Eigen::Matrix4d prior =
        worldToLocalMatrix(ekf.position(), ekf.orientation(), imuToCamera);
    if (!finder_->find(correspondences_, stereoPoints_, prior, poseResult_, 0)) return false;
    // Entry 0 is the current frame, so entry k is trail pose k - 1. The filter may have corrected
    // that pose since anchoring, which is why it is read afresh. If it has not moved, it cancels
    // referenceCameraToWorld_ in the product below and the solved pose is used as it is.
    const int k = store.indexOfFrame(referenceFrameNumber_);
    if (k == -1) {
      hasReference_ = false;
      return false;
    }
    // The filter's present estimate of the reference camera.
    const Eigen::Matrix4d referenceWorldToCamera =
        worldToLocalMatrix(ekf.trailPosition(k - 1), ekf.trailOrientation(k - 1), imuToCamera);
    // The motion from the reference camera to the current one, measured
    // against the anchors, re-based on that estimate.
    const Eigen::Matrix4d worldToCamera =
        (poseResult_.pose * referenceCameraToWorld_) * referenceWorldToCamera;
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    // The filter estimates the IMU, not the camera, so the extrinsics are taken out before the
    // updates.
    poseFromMatrices(worldToCamera, imuToCamera, p, q);
    const double variance = parameters_.odometry.ekfInitUpdateVariance;
    ekf.isotropicPositionUpdate(p, variance, -1);
    ekf.orientationUpdate(q, variance, -1);
    if (debugPublisher_) debugPublisher_->publishPose(worldToCamera.inverse().cast<float>());
    ++successCount_;
    return true;
  }

  // The track's stereo point in the current frame (entry 0), observed first
  // by camera 0, in that camera's coordinates.
  static bool stereoPointInCurrentFrame(const EKFStateIndex &store, int trackId,
                                        Eigen::Vector3d &X) {
    size_t index = 0;
    int cameraIndex = -1;
    return store.stereoPointOfTrack(trackId, index, cameraIndex, X, 0, 1) && cameraIndex == 0;
  }

  std::unique_ptr<util::FindPose> finder_;
  const Parameters &parameters_;
  DebugPublisher *debugPublisher_ = nullptr;
  bool hasReference_ = false;
  bool firstCall_ = true;
  bool noStereo_ = false;
  int referenceFrameNumber_ = -1;
  // Must be the pose that placed anchors_: poseUpdate uses it to undo that placement.
  Eigen::Matrix4d referenceCameraToWorld_ = Eigen::Matrix4d::Identity();
  int successCount_ = 0;
  std::vector<Eigen::Vector3f> debugPoints_;
  absl::flat_hash_map<int, Eigen::Vector3d> anchors_;
  util::FindPose::Result poseResult_;
  std::vector<geom::FeatureCorrespondence2D3D> correspondences_;
  std::vector<Eigen::Vector3d> stereoPoints_;
  std::vector<tracker::FrameOverlap> overlaps_;
};

}  // namespace

EkfInit::~EkfInit() = default;

std::unique_ptr<EkfInit> EkfInit::create(const Parameters &parameters) {
  if (!parameters.odometry.useStereoEkfInit) return nullptr;
  if (!parameters.tracker.useStereo) util::throwError("EkfInit requires -useStereo.");
  return std::make_unique<EkfInitImplementation>(parameters);
}

}  // namespace odometry
