// Robust relative pose of two calibrated views: five-point essential matrices,
// each turned into the pose with most points in front of both cameras, scored by
// the squared Sampson distance inside the sample-consensus loop.
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/geom/correspondence.hpp"
#include "tracker/geom/sample_consensus.hpp"

namespace geom {

struct RelativePose {
  // x2^T E x1 = 0 for x1 = (feature1, 1), x2 = (feature2, 1).
  Eigen::Matrix3d essentialMatrix = Eigen::Matrix3d::Zero();
  // First-camera directions to second-camera directions.
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  // Second camera's centre in the first camera's frame: a first-camera point X
  // has second-camera coordinates rotation * (X - position).
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// The minimal-model estimator of the loop: five-point essential matrices, each
// with the pose that puts most of the sample in front of both cameras.
class RelativePoseEstimator : public Estimator<FeatureCorrespondence, RelativePose> {
 public:
  RelativePoseEstimator();
  double sampleSize() const override { return 5.0; }
  bool estimateModel(const std::vector<FeatureCorrespondence> &sample,
                     std::vector<RelativePose> *poses) const override;
  // Squared Sampson distance, or the largest double behind either camera.
  double error(const FeatureCorrespondence &correspondence,
               const RelativePose &pose) const override;
  double scoringError(const FeatureCorrespondence &correspondence, const RelativePose &pose,
                      double threshold) const override;

 private:
  // Per-sample scratch, reused so that no sample allocates.
  mutable std::vector<Eigen::Vector2d> points1_;
  mutable std::vector<Eigen::Vector2d> points2_;
  mutable std::vector<Eigen::Matrix3d> essentials_;
};

// Runs one estimation; nothing survives between calls (with an empty `rng`
// every call reseeds the calling thread's engine from the clock). `pose` is the
// starting value and the result. The error is the squared Sampson distance, or
// the largest double for a correspondence behind either camera. Needs at least
// 5 correspondences; fewer, or the exhaustive pair search, return false.
bool estimateRelativePose(const SampleConsensusOptions &options, const SampleConsensusType &type,
                          const std::vector<FeatureCorrespondence> &correspondences,
                          RelativePose *pose, SampleConsensusSummary *summary);

// The same estimation for a caller that runs many: the loop, its sampler and
// its work lists are kept between calls, so that repeated calls allocate
// nothing once the lists have grown. With a generator in the options each call
// gives what estimateRelativePose gives (without one the clock seeds the
// engine once, when this is built). `options` is kept by pointer and must
// outlive the estimator.
class ReusableRelativePoseEstimator {
 public:
  ReusableRelativePoseEstimator(const SampleConsensusOptions &options,
                                const SampleConsensusType &type);
  bool estimate(const std::vector<FeatureCorrespondence> &correspondences, RelativePose *pose,
                SampleConsensusSummary *summary);

 private:
  // Declared first: built before and destroyed after the loop that points to it.
  RelativePoseEstimator estimator_;
  std::unique_ptr<SampleConsensusEstimator<RelativePoseEstimator>> consensus_;
};

// First-order geometric distance of (f1, f2) to the epipolar constraint of E,
// squared, in normalised image units. Not guarded: vanishing epipolar lines give
// a value that is infinite or not a number.
double squaredSampsonDistance(const Eigen::Matrix3d &essential, const Eigen::Vector2d &feature1,
                              const Eigen::Vector2d &feature2);

}  // namespace geom
