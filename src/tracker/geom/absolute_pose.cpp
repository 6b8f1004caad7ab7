/*
 * Plugs a three-point solver into the sample-consensus loop: one method turns a sample into
 * candidate poses, another scores a correspondence against a pose. The reusable wrapper owns both
 * the estimator and the loop, and each estimate call passes straight through to that loop.
 */
#include "tracker/geom/absolute_pose.hpp"

#include <array>

#include "tracker/geom/p3p.hpp"

namespace geom {

namespace {

class CalibratedAbsolutePoseEstimator
    : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
 public:
  ~CalibratedAbsolutePoseEstimator() override = default;

  double sampleSize() const override { return 3.0; }

  // Reads the first three entries, so the sample must hold at least that many. Solutions are
  // appended to `poses` without clearing it. Though const, the method writes the mutable work
  // lists, so one estimator must not serve two threads at once.
  bool estimateModel(const std::vector<FeatureCorrespondence2D3D> &sample,
                     std::vector<CalibratedAbsolutePose> *poses) const override {
    const std::array<Eigen::Vector2d, 3> features = {sample[0].feature, sample[1].feature,
                                                     sample[2].feature};
    const std::array<Eigen::Vector3d, 3> points = {sample[0].worldPoint, sample[1].worldPoint,
                                                   sample[2].worldPoint};
    rotations_.clear();
    translations_.clear();
    if (!solveP3p(features, points, &rotations_, &translations_)) return false;
    const std::size_t first = poses->size();
    for (std::size_t i = 0; i < rotations_.size(); ++i) {
      CalibratedAbsolutePose pose;
      pose.rotation = rotations_[i];
      // The solver's form R X + t becomes R (X - c), which gives c = -R^T t. With R the identity
      // and t = (0, 0, 2), the position is (0, 0, -2).
      pose.position = -rotations_[i].transpose() * translations_[i];
      poses->push_back(pose);
    }
    // Compared with the size at entry, because poses already in the list do not count as a success
    // of this sample.
    return poses->size() > first;
  }

  double error(const FeatureCorrespondence2D3D &correspondence,
               const CalibratedAbsolutePose &pose) const override {
    // For p = (1, 2, 4) the projection is (0.25, 0.5); against an observation of (0.25, 0.4) the
    // error is 0.1 squared, or 0.01.
    const Eigen::Vector3d p = pose.rotation * (correspondence.worldPoint - pose.position);
    const double dx = p.x() / p.z() - correspondence.feature.x();
    const double dy = p.y() / p.z() - correspondence.feature.y();
    return dx * dx + dy * dy;
  }

 private:
  // Solver output, reused from sample to sample so that no sample allocates.
  mutable std::vector<Eigen::Matrix3d> rotations_;
  mutable std::vector<Eigen::Vector3d> translations_;
};

class ReusableCalibratedAbsolutePoseEstimatorImpl : public ReusableCalibratedAbsolutePoseEstimator {
 public:
  ReusableCalibratedAbsolutePoseEstimatorImpl(const SampleConsensusOptions &options,
                                              const SampleConsensusType &type)
      : consensus_(createSampleConsensusEstimator(type, options, estimator_)) {}

  bool estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences,
                CalibratedAbsolutePose *pose, SampleConsensusSummary *summary) override {
    return consensus_->estimate(correspondences, pose, summary);
  }

 private:
  // Declared first: built before and destroyed after the loop that points to it.
  CalibratedAbsolutePoseEstimator estimator_;
  std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> consensus_;
};

}  // namespace

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator>
ReusableCalibratedAbsolutePoseEstimator::create(const SampleConsensusOptions &options,
                                                const SampleConsensusType &type) {
  return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(options, type);
}

}  // namespace geom
