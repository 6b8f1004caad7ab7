/*
 * Plugs the five-point relative-pose solver into the generic sample-consensus loop. For each
 * sample the loop calls estimateModel for candidate poses, ranks them with scoringError, and lists
 * the final inliers from residuals built on error. The scratch lists are mutable members that the
 * const estimateModel overwrites, so one estimator must not serve two threads at once. The
 * one-shot function and the reusable class run the same loop and differ in how long the estimator
 * and the loop live.
 */
#include "tracker/geom/relative_pose.hpp"

#include <limits>

#include "tracker/geom/essential.hpp"
#include "tracker/geom/five_point.hpp"

namespace geom {

namespace {

// Sampled correspondences that a pose must place in front of both cameras.
constexpr int kNeededInFront = 4;

// The distance, inlined into the scoring (the exported function may be interposed).
inline double sampsonDistance(const Eigen::Matrix3d &essential, const Eigen::Vector2d &feature1,
                              const Eigen::Vector2d &feature2) {
  const Eigen::Vector3d x1 = feature1.homogeneous();
  const Eigen::Vector3d x2 = feature2.homogeneous();
  const Eigen::Vector3d a = essential * x1;
  const Eigen::Vector3d b = essential.transpose() * x2;
  const double constraint = x2.dot(a);
  // Numerator and denominator are both quadratic in E, so the scale of E cancels. For E = [t]x
  // with t = (1, 0, 0), feature1 = (0, 0) and feature2 = (0, 0.1), the constraint is -0.1 and the
  // result 0.01 / (1 + 1) = 0.005.
  return constraint * constraint / (a.x() * a.x() + a.y() * a.y() + b.x() * b.x() + b.y() * b.y());
}

}  // namespace

RelativePoseEstimator::RelativePoseEstimator() {
  // Five points have at most ten real essential matrices, so these capacities cover a whole
  // sample.
  points1_.reserve(5);
  points2_.reserve(5);
  essentials_.reserve(10);
}

bool RelativePoseEstimator::estimateModel(const std::vector<FeatureCorrespondence> &sample,
                                          std::vector<RelativePose> *poses) const {
  points1_.clear();
  points2_.clear();
  for (const FeatureCorrespondence &correspondence : sample) {
    points1_.push_back(correspondence.feature1);
    points2_.push_back(correspondence.feature2);
  }
  essentials_.clear();
  if (!solveFivePoint(points1_, points2_, &essentials_)) return false;
  // Poses are appended, so the size on entry is what tells whether this sample added any.
  const std::size_t first = poses->size();
  poses->reserve(first + 4 * essentials_.size());
  for (const Eigen::Matrix3d &essential : essentials_) {
    RelativePose pose;
    pose.essentialMatrix = essential;
    // With a sample of five, one correspondence may fail the in-front test and the pose is still
    // kept.
    if (choosePoseFromEssential(essential, sample, &pose.rotation, &pose.position,
                                kNeededInFront) >= kNeededInFront) {
      poses->push_back(pose);
    }
  }
  return poses->size() > first;
}

double RelativePoseEstimator::error(const FeatureCorrespondence &correspondence,
                                    const RelativePose &pose) const {
  if (!inFrontOfBothCameras(correspondence, pose.rotation, pose.position)) {
    // No finite threshold lies above this value, so the strict comparison makes the datum an
    // outlier, and the MLE cost truncates it before summing.
    return std::numeric_limits<double>::max();
  }
  return sampsonDistance(pose.essentialMatrix, correspondence.feature1, correspondence.feature2);
}

// The distance alone decides a datum that it puts at or past the threshold (or
// makes NaN): error() is then the same distance or the maximum, both outliers,
// so the triangulation of the in-front test is skipped.
double RelativePoseEstimator::scoringError(const FeatureCorrespondence &correspondence,
                                           const RelativePose &pose, double threshold) const {
  const double distance =
      sampsonDistance(pose.essentialMatrix, correspondence.feature1, correspondence.feature2);
  // The negated form matters: a plain distance >= threshold would be false for NaN and let it go
  // on to the in-front test.
  if (!(distance < threshold)) return distance;
  if (!inFrontOfBothCameras(correspondence, pose.rotation, pose.position)) {
    return std::numeric_limits<double>::max();
  }
  return distance;
}

double squaredSampsonDistance(const Eigen::Matrix3d &essential, const Eigen::Vector2d &feature1,
                              const Eigen::Vector2d &feature2) {
  return sampsonDistance(essential, feature1, feature2);
}

bool estimateRelativePose(const SampleConsensusOptions &options, const SampleConsensusType &type,
                          const std::vector<FeatureCorrespondence> &correspondences,
                          RelativePose *pose, SampleConsensusSummary *summary) {
  // The loop keeps only a pointer to this local, so it is declared first and destroyed last.
  const RelativePoseEstimator estimator;
  const auto consensus = createSampleConsensusEstimator(type, options, estimator);
  return consensus->estimate(correspondences, pose, summary);
}

// The loop stores the address of the member estimator_, so this object has to stay where it was
// built.
ReusableRelativePoseEstimator::ReusableRelativePoseEstimator(const SampleConsensusOptions &options,
                                                             const SampleConsensusType &type)
    : consensus_(createSampleConsensusEstimator(type, options, estimator_)) {}

bool ReusableRelativePoseEstimator::estimate(
    const std::vector<FeatureCorrespondence> &correspondences, RelativePose *pose,
    SampleConsensusSummary *summary) {
  // The loop initializes its sampler again on each call, so the number of correspondences may
  // change between calls.
  return consensus_->estimate(correspondences, pose, summary);
}

}  // namespace geom
