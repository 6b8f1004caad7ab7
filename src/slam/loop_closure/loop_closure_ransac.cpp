/*
 * Turns a list of putative matches into a camera pose and a cleaned list. The matches are sorted
 * by descriptor distance, those measured by the requested camera become 2-D to 3-D correspondences
 * plus a parallel list of camera-frame points, and the pose solver runs on both. Its inliers are
 * mapped back to the matches, which are then compacted in place. The working vectors are members
 * reused by each call, so one instance serves one call at a time.
 */
#include "slam/loop_closure/loop_closure_ransac.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/camera/camera.hpp"
#include "slam/map/map.hpp"
#include "tracker/geom/find_pose.hpp"

namespace slam {

LoopClosureRansac::~LoopClosureRansac() = default;

namespace {

// Sample consensus kind of the solver: progressive sampling, which favours
// the front of the list (the smallest descriptor distances).
constexpr uint8_t PROSAC = 1;

class LoopClosureRansacImpl : public LoopClosureRansac {
 public:
  LoopClosureRansacImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
      : parameters_(parameters.slam),
        debugPublisher_(debugPublisher),
        solver_(util::FindPose::create(parameters, parameters.slam.loopClosureRansacMinInliers,
                                       true)) {}

  void estimatePose(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                    std::vector<cv::DMatch> &matches, Result &result) override {
    // Stable, so that equal inputs give equal results.
    std::stable_sort(matches.begin(), matches.end(), [](const cv::DMatch &a, const cv::DMatch &b) {
      // The order matters twice: progressive sampling favours the front, and the uniqueness pass
      // below keeps the first match of a map point, so the closest descriptor wins.
      return a.distance < b.distance;
    });
    result.success = false;
    result.debugMatches.clear();
    for (auto &m : result.debugMatrices) m.setIdentity();
    result.solvedByPnp = false;
    result.solvedByAlignment = false;

    correspondences_.clear();
    cameraPoints_.clear();
    // Skipped matches stay at -1, so solver indices can be carried back: with three matches of
    // which the second is skipped, the entries are 0, -1, 1 and solver inlier 1 means the third
    // match.
    entryOfMatch_.assign(matches.size(), -1);
    // Map to camera under the current key frame pose: the inverse takes map to key frame,
    // camera.pose takes key frame to camera.
    const util::SE3d prior = camera.pose * keyFrame.pose.inverse();
    for (size_t i = 0; i < matches.size(); ++i) {
      const cv::DMatch &match = matches[i];
      const MapPoint &older = map.mapPoint(match.trainIdx);
      const MapPoint &current = map.mapPoint(match.queryIdx);
      const MapPointObservation &observation = map.observation(keyFrame.id, match.queryIdx);
      if (observation.keyPoints.empty() || observation.keyPoints[0].cameraId != camera.id) continue;
      const ObservationKeyPoint &k = observation.keyPoints[0];
      const Camera &keyPointCamera = map.camera(k.cameraId);
      Eigen::Vector2d normalised;
      if (!keyPointCamera.model ||
          !keyPointCamera.model->unproject(Eigen::Vector2f(k.x, k.y), normalised)) {
        continue;
      }
      entryOfMatch_[i] = static_cast<int32_t>(correspondences_.size());
      correspondences_.push_back({normalised, older.position});
      // The new point's own position seen from the prior camera, pushed together with the
      // correspondence so that both lists share one index.
      cameraPoints_.push_back(prior.rotation * current.position + prior.translation);
    }

    solverResult_ = util::FindPose::Result();
    const bool solved =
        solver_->find(correspondences_, cameraPoints_, prior.matrix(), solverResult_, PROSAC);
    result.success = solved && (solverResult_.refinedByPnp || solverResult_.alignedIn3d);

    inlier_.assign(correspondences_.size(), 0);
    for (int32_t e : solverResult_.inliers) {
      if (e >= 0 && static_cast<size_t>(e) < inlier_.size()) inlier_[static_cast<size_t>(e)] = 1;
    }
    if (debugPublisher_) {
      result.solvedByPnp = solverResult_.refinedByPnp;
      result.solvedByAlignment = solverResult_.alignedIn3d;
      result.debugMatrices[0] = solverResult_.pose.cast<float>();
      result.debugMatrices[1] = solverResult_.ransacPoseInverse;
      result.debugMatrices[2] = solverResult_.alignedPoseInverse;
      if (solved) {
        const util::SE3d estimate = util::SE3d::fromMatrix(solverResult_.pose);
        // The estimate takes an older point into the camera, and the unchanged key frame pose
        // takes it back to the map, so a right match lands close to its new counterpart.
        const util::SE3d toMap = keyFrame.pose * camera.pose.inverse() * estimate;
        for (size_t i = 0; i < matches.size(); ++i) {
          DebugMatch d;
          const Eigen::Vector3d older = map.mapPoint(matches[i].trainIdx).position;
          d.olderPosition = older.cast<float>();
          d.newPosition = map.mapPoint(matches[i].queryIdx).position.cast<float>();
          d.olderMapped = (toMap.rotation * older + toMap.translation).cast<float>();
          d.inlier = entryOfMatch_[i] >= 0 && inlier_[static_cast<size_t>(entryOfMatch_[i])];
          result.debugMatches.push_back(d);
        }
      }
    }

    // Stricter than the success flag: a solution with too few inliers leaves success true but
    // empties the matches and leaves the pose unwritten, so callers must look at the list as well.
    const bool accepted =
        solved && solverResult_.inliers.size() >= parameters_.loopClosureRansacMinInliers;
    if (!accepted) {
      matches.clear();
      return;
    }
    result.pose = util::SE3d::fromMatrix(solverResult_.pose);
    size_t kept = 0;
    used_.clear();
    for (size_t i = 0; i < matches.size(); ++i) {
      const int32_t e = entryOfMatch_[i];
      if (e < 0 || !inlier_[static_cast<size_t>(e)]) continue;
      const cv::DMatch match = matches[i];
      // An id is never both an older and a new map point of one list in
      // practice; one set keeps both kinds, as a map point is one point.
      if (used_.contains(match.trainIdx) || used_.contains(match.queryIdx)) continue;
      // With sorted matches (5, 9) then (5, 11), given as new and older id, the first marks 5 and
      // 9, and the second is dropped because 5 is taken.
      used_.insert(match.trainIdx);
      used_.insert(match.queryIdx);
      matches[kept++] = match;
    }
    matches.resize(kept);
  }

 private:
  const odometry::ParametersSlam &parameters_;
  DebugPublisher *debugPublisher_;
  std::unique_ptr<util::FindPose> solver_;
  std::vector<geom::FeatureCorrespondence2D3D> correspondences_;
  std::vector<Eigen::Vector3d> cameraPoints_;
  std::vector<int32_t> entryOfMatch_;
  std::vector<uint8_t> inlier_;
  util::FindPose::Result solverResult_;
  absl::flat_hash_set<int32_t> used_;
};

}  // namespace

std::unique_ptr<LoopClosureRansac> createLoopClosureRansac(const odometry::Parameters &parameters,
                                                           DebugPublisher *debugPublisher) {
  return std::make_unique<LoopClosureRansacImpl>(parameters, debugPublisher);
}

}  // namespace slam
