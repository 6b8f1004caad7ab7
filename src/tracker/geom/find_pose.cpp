/*
 * Finds a camera pose from image-to-world correspondences in stages. Sample consensus gives a
 * first pose and its inliers; a PnP solve over those inliers may then replace the pose, and
 * failing that, a rigid alignment of world points to camera points may. Parameters switch the last
 * two stages on, and Result carries the inliers and the current pose from one stage to the next.
 * Consensus settings and PnP share one random generator, seeded from the parameters.
 */
#include "tracker/geom/find_pose.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "parameters/parameters.hpp"
#include "tracker/geom/absolute_pose.hpp"
#include "tracker/geom/pnp.hpp"
#include "util/logging.hpp"

namespace util {

namespace {

// Floor for a distance before it is inverted: a point at the origin then adds 1000 to the sum
// instead of infinity.
constexpr double MIN_POINT_DISTANCE = 0.001;

class FindPoseImplementation : public FindPose {
 public:
  FindPoseImplementation(const odometry::Parameters &parameters, uint32_t minInliers,
                         bool fixedRatio)
      : parameters_(parameters), minInliers_(minInliers) {
    settings_.rng = std::make_shared<geom::RandomNumberGenerator>(
        static_cast<uint32_t>(parameters.odometry.randomSeed));
    const auto &tracker = parameters.tracker;
    settings_.errorThreshold = tracker.stereoPoseErrorThreshold;
    settings_.failureProbability = tracker.stereoPoseFailureProbability;
    settings_.useMle = tracker.stereoPoseUseMle;
    settings_.maxIterations = tracker.stereoPoseMaxIterations;
    settings_.minIterations = tracker.stereoPoseMinIterations;
    settings_.minInlierRatio = fixedRatio ? 0.01 : tracker.ransacMinInlierRatio;
  }

  bool find(const std::vector<geom::FeatureCorrespondence2D3D> &correspondences,
            const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &prior,
            Result &result, uint8_t kind) override {
    // This return leaves `result` as the caller passed it. Past the next line it has been reset,
    // and a later failure can leave it partly filled.
    if (correspondences.size() < minInliers_) return false;
    result = Result();
    // The minimal solver needs three points, even when minInliers_ is smaller.
    if (correspondences.size() < 3) return false;
    // Built on first use and then kept, so `kind` takes effect only in the call that builds it.
    if (!estimator_) {
      estimator_ = geom::ReusableCalibratedAbsolutePoseEstimator::create(
          settings_, static_cast<geom::SampleConsensusType>(kind));
    }
    geom::CalibratedAbsolutePose absolute;
    geom::SampleConsensusSummary summary;
    if (!estimator_->estimate(correspondences, &absolute, &summary)) return false;
    result.inliers = summary.inliers;
    if (result.inliers.size() < minInliers_) return false;

    result.pose.topLeftCorner<3, 3>() = absolute.rotation;
    // The consensus pose stores the camera centre c, while the matrix needs the translation of R X
    // + t, hence t = -R c.
    result.pose.block<3, 1>(0, 3) = -absolute.rotation * absolute.position;
    // Taken before any refinement, so it remains the consensus result even when result.pose is
    // replaced below.
    result.ransacPoseInverse = result.pose.inverse().cast<float>();

    const bool pnpRefinement = parameters_.odometry.findPosePnpRefinement;
    if (pnpRefinement && result.inliers.size() >= 4 &&
        refineByPnp(correspondences, prior, result)) {
      return true;
    }
    if (parameters_.odometry.findPose3dAlignment) {
      return alignIn3d(correspondences, cameraPoints, result);
    }
    // Reached with alignment switched off. The consensus pose is good enough only if PnP
    // refinement was not asked for; with refinement on and just three inliers, for example, the
    // call fails.
    return !pnpRefinement;
  }

 private:
  // Solves PnP on the inliers alone, drops each solution that puts a point behind the camera, and
  // picks among the rest the one nearest to the prior. On failure the consensus pose in `result`
  // is untouched, so the caller can still go on to the alignment.
  bool refineByPnp(const std::vector<geom::FeatureCorrespondence2D3D> &correspondences,
                   const Eigen::Matrix4d &prior, Result &result) {
    candidates_.clear();
    features_.clear();
    points_.clear();
    quaternions_.clear();
    translations_.clear();
    for (int32_t i : result.inliers) {
      features_.push_back(correspondences[i].feature);
      points_.push_back(correspondences[i].worldPoint);
    }
    geom::solvePnp(features_, points_, settings_.rng->randomVector4(), quaternions_, translations_);
    for (size_t k = 0; k < quaternions_.size(); ++k) {
      Eigen::Matrix4d candidate = Eigen::Matrix4d::Identity();
      candidate.topLeftCorner<3, 3>() = quaternions_[k].toRotationMatrix();
      candidate.block<3, 1>(0, 3) = translations_[k];
      bool inFront = true;
      for (const Eigen::Vector3d &p : points_) {
        // A single point with negative depth rules the candidate out; a depth of exactly zero
        // passes.
        if ((candidate.topLeftCorner<3, 3>() * p + translations_[k]).z() < 0.0) {
          inFront = false;
          break;
        }
      }
      if (inFront) candidates_.push_back(candidate);
    }
    if (candidates_.empty()) return false;
    const Eigen::Vector3d priorTranslation = prior.block<3, 1>(0, 3);
    double best = std::numeric_limits<double>::infinity();
    for (const Eigen::Matrix4d &candidate : candidates_) {
      // Only translations are compared, so the prior must map world to camera as the candidates
      // do; its rotation has no influence. On equal distances the earlier candidate stays.
      const double distance = (candidate.block<3, 1>(0, 3) - priorTranslation).squaredNorm();
      if (distance < best) {
        best = distance;
        result.pose = candidate;
      }
    }
    result.refinedByPnp = true;
    return true;
  }

  // Least-squares rigid transform from world points to camera points, which must share the
  // indexing of `correspondences`. The pose is written only once enough inliers have passed the
  // distance limit.
  bool alignIn3d(const std::vector<geom::FeatureCorrespondence2D3D> &correspondences,
                 const std::vector<Eigen::Vector3d> &cameraPoints, Result &result) {
    QUORVEX_ASSERT(cameraPoints.size() >= correspondences.size());
    // Twice the harmonic mean of the point distances: farther points are
    // measured too poorly in the camera to take part.
    double inverseSum = 0.0;
    for (const auto &c : correspondences) {
      inverseSum += 1.0 / std::max(c.worldPoint.norm(), MIN_POINT_DISTANCE);
    }
    // The mean runs over all correspondences, not just inliers. Distances 1, 1 and 4 give an
    // inverse sum of 2.25 and a limit of 6 / 2.25 = 2.67, so the point at 4 is left out.
    const double d = 2.0 * static_cast<double>(correspondences.size()) / inverseSum;
    working_.clear();
    for (int32_t i : result.inliers) {
      // The larger of the two distances decides, so being far in either frame is enough to drop a
      // point.
      const double far =
          std::max(correspondences[i].worldPoint.squaredNorm(), cameraPoints[i].squaredNorm());
      if (!(far > d * d)) working_.push_back(i);
    }
    // An empty set has no alignment (its centroids would divide by zero).
    if (working_.size() < minInliers_ || working_.empty()) return false;

    Eigen::Vector3d pointMean = Eigen::Vector3d::Zero();
    Eigen::Vector3d cameraMean = Eigen::Vector3d::Zero();
    for (int32_t i : working_) {
      pointMean += correspondences[i].worldPoint;
      cameraMean += cameraPoints[i];
    }
    pointMean /= static_cast<double>(working_.size());
    cameraMean /= static_cast<double>(working_.size());
    Eigen::Matrix3d M = Eigen::Matrix3d::Zero();
    for (int32_t i : working_) {
      // Subtracting the centroids removes the translation, leaving the rotation to be solved
      // alone. World on the left and camera on the right makes V U^T below the world-to-camera
      // rotation; swapping them would give its inverse.
      M += (correspondences[i].worldPoint - pointMean) * (cameraPoints[i] - cameraMean).transpose();
    }
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d U = svd.matrixU();
    const Eigen::Matrix3d V = svd.matrixV();
    Eigen::Matrix3d R = V * U.transpose();
    // A negative determinant means a reflection, which can arise with coplanar or noisy points.
    // Eigen sorts singular values in decreasing order, so flipping the third axis gives the proper
    // rotation at the least cost in fit.
    if (R.determinant() < 0.0) R = V * Eigen::Vector3d(1.0, 1.0, -1.0).asDiagonal() * U.transpose();

    result.pose = Eigen::Matrix4d::Identity();
    result.pose.topLeftCorner<3, 3>() = R;
    // Makes the pose carry the world centroid exactly onto the camera centroid.
    result.pose.block<3, 1>(0, 3) = cameraMean - R * pointMean;
    result.alignedIn3d = true;
    result.alignedPoseInverse = result.pose.inverse().cast<float>();
    return true;
  }

  std::unique_ptr<geom::ReusableCalibratedAbsolutePoseEstimator> estimator_;
  // Held by reference, so the parameters must outlive this object. The refinement switches are
  // read from it on each find, whereas the values in settings_ were copied at construction.
  const odometry::Parameters &parameters_;
  uint32_t minInliers_;
  geom::SampleConsensusOptions settings_;
  std::vector<Eigen::Matrix4d> candidates_;
  std::vector<Eigen::Vector2d> features_;
  std::vector<Eigen::Vector3d> points_;
  std::vector<Eigen::Quaterniond> quaternions_;
  std::vector<Eigen::Vector3d> translations_;
  // Indices into `correspondences` and `cameraPoints`, not positions in the inlier list.
  std::vector<int32_t> working_;
};

}  // namespace

std::unique_ptr<FindPose> FindPose::create(const odometry::Parameters &parameters,
                                           uint32_t minInliers, bool fixedRatio) {
  return std::make_unique<FindPoseImplementation>(parameters, minInliers, fixedRatio);
}

}  // namespace util
