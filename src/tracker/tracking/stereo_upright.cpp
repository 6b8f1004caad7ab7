/*
 * Checks stereo tracks against a pose whose rotation is free only about the z axis. Each track is
 * triangulated from the earlier camera pair and turned by the earlier orientation, then matched
 * with the current first camera's ray turned by the current orientation. Sample consensus fits
 * poses to two such matches at a time through the estimator's solver and error function. Tracks
 * that yield no match are dropped, so an index list leads the inliers back to the caller's mask.
 */
#include "tracker/tracking/stereo_upright.hpp"

#include <cmath>

#include "parameters/parameters.hpp"
#include "tracker/geom/two_ray_triangulation.hpp"
#include "tracker/geom/upright_two_point.hpp"
#include "tracker/image/frame.hpp"
#include "util/logging.hpp"

namespace tracker {

// The solver may return several candidate poses, with room here for two; all are passed on for
// scoring, and false means the sample gave none.
bool UprightEstimator::estimateModel(const std::vector<UprightCorrespondence> &sample,
                                     std::vector<UprightPose> *models) const {
  Eigen::Quaterniond rotations[2];
  Eigen::Vector3d translations[2];
  const int count =
      geom::solveUprightTwoPoint(axis, sample[0].point, sample[1].point, sample[0].bearing,
                                 sample[1].bearing, rotations, translations);
  models->clear();
  for (int i = 0; i < count; ++i) models->push_back({rotations[i], translations[i]});
  return count > 0;
}

// Runs from 0 for the same direction through 1 at a right angle to 2 for opposite ones, so a point
// behind the viewer scores badly. A zero vector is left unnormalised and gives 1 instead of NaN.
double UprightEstimator::error(const UprightCorrespondence &datum, const UprightPose &pose) const {
  Eigen::Vector3d p = pose.rotation.toRotationMatrix() * datum.point + pose.translation;
  Eigen::Vector3d b = datum.bearing;
  if (p.squaredNorm() > 0.0) p.normalize();
  if (b.squaredNorm() > 0.0) b.normalize();
  return 1.0 - b.dot(p);
}

namespace {

class StereoUpright2pImplementation : public StereoUpright2p {
 public:
  explicit StereoUpright2pImplementation(const odometry::Parameters &parameters) {
    const auto &tracker = parameters.tracker;
    options_.rng = std::make_shared<geom::RandomNumberGenerator>(
        static_cast<uint32_t>(parameters.odometry.randomSeed));
    // Uses the same measure as UprightEstimator::error: 60 degrees gives 1 - 0.5 = 0.5.
    options_.errorThreshold = 1.0 - std::cos(tracker.uprightAngleThreshold * M_PI / 180.0);
    options_.failureProbability = tracker.uprightFailureProbability;
    options_.minInlierRatio = tracker.ransacMinInlierRatio;
    options_.minIterations = tracker.uprightMinIterations;
    options_.maxIterations = tracker.uprightMaxIterations;
    options_.useMle = tracker.uprightUseMle;
    options_.countExtraSample = false;
  }

  bool estimate(const std::vector<const Frame *> &previousFrames,
                const std::vector<const Frame *> &currentFrames, const StereoPointLists &pointLists,
                const CameraPosePair &cameraPoses, RansacResult &result,
                std::vector<bool> &mask) override {
    QUORVEX_ASSERT(previousFrames.size() >= 2 && !currentFrames.empty());
    const Frame &a0 = *previousFrames[0];
    const Frame &a1 = *previousFrames[1];
    const Frame &b0 = *currentFrames[0];
    QUORVEX_ASSERT(a0.camera && a1.camera && b0.camera);
    const size_t n = pointLists[0].size();
    // Lists 0, 1 and 2 share the index i; list 3, the second camera's current points, is not used.
    QUORVEX_ASSERT(pointLists[1].size() >= n && pointLists[2].size() >= n && mask.size() >= n);

    // Goes from the second camera to the IMU and on to the first camera.
    const Eigen::Matrix4d secondToFirst = a0.imuToCamera() * a1.imuToCamera().inverse();
    const Eigen::Matrix3d R1 = cameraPoses[0].topLeftCorner<3, 3>();
    const Eigen::Matrix3d R2 = cameraPoses[1].topLeftCorner<3, 3>();

    data_.clear();
    indices_.clear();
    for (size_t i = 0; i < n; ++i) {
      Eigen::Vector2d first, second;
      const Feature::Point &p0 = pointLists[0][i];
      const Feature::Point &p1 = pointLists[2][i];
      if (!a0.camera->pixelToNormalized(Eigen::Vector2d(p0.x, p0.y), first) ||
          !a1.camera->pixelToNormalized(Eigen::Vector2d(p1.x, p1.y), second)) {
        continue;
      }
      Eigen::Vector3d inverseDepth;
      if (!odometry::triangulateTwoRays(first, second, secondToFirst, inverseDepth)) continue;
      const double z = 1.0 / inverseDepth.z();
      // Written as a negation so that NaN is dropped along with negative depths.
      if (!(z > 0.0)) continue;
      const Feature::Point &c0 = pointLists[1][i];
      Eigen::Vector3d ray;
      if (!b0.camera->pixelToRay(Eigen::Vector2d(c0.x, c0.y), ray)) continue;
      // Undoes the inverse-depth form: (0.5, 0.25, 0.1) gives z = 10 and the point (5, 2.5, 10).
      const Eigen::Vector3d point(inverseDepth.x() * z, inverseDepth.y() * z, z);
      // Only rotations are applied, so the origin stays at the earlier first camera and the fitted
      // translation has to account for the movement.
      data_.push_back({R1 * point, R2 * ray});
      indices_.push_back(i);
    }
    if (data_.size() < 2) return false;

    const UprightEstimator estimator(Eigen::Vector3d::UnitZ());
    const auto consensus = geom::createSampleConsensusEstimator(geom::SampleConsensusType::RANSAC,
                                                                options_, estimator);
    UprightPose pose;
    if (!consensus->estimate(data_, &pose, &summary_)) return false;
    result.inlierCount = summary_.inliers.size();
    // Inliers are positions in data_, not track numbers: if track 1 of three was dropped, indices_
    // is {0, 2} and inlier 1 sets mask[2].
    for (int32_t k : summary_.inliers) mask[indices_[k]] = true;
    result.kind = RansacModelKind::STEREO_UPRIGHT;
    return true;
  }

 private:
  geom::SampleConsensusOptions options_;
  std::vector<UprightCorrespondence> data_;
  std::vector<size_t> indices_;
  geom::SampleConsensusSummary summary_;
};

}  // namespace

std::unique_ptr<StereoUpright2p> StereoUpright2p::create(const odometry::Parameters &parameters) {
  return std::make_unique<StereoUpright2pImplementation>(parameters);
}

}  // namespace tracker
