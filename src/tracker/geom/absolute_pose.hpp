// Robust pose of a calibrated camera from image-to-world correspondences:
// three-point minimal solves inside the sample-consensus loop.
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/geom/correspondence.hpp"
#include "tracker/geom/sample_consensus.hpp"

namespace geom {

// A world point X has camera coordinates rotation * (X - position).
struct CalibratedAbsolutePose {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Created once and called for every new set of correspondences; keeps its
// sampler and work lists, so repeated calls allocate nothing once the lists have
// grown. The error is the squared distance in normalised image coordinates
// between observation and projection, so `errorThreshold` is squared too.
class ReusableCalibratedAbsolutePoseEstimator {
 public:
  // `options` is kept by pointer and must outlive the estimator.
  static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> create(
      const SampleConsensusOptions &options, const SampleConsensusType &type);

  virtual ~ReusableCalibratedAbsolutePoseEstimator() = default;
  // `pose` is the starting value and the result. Needs at least 3
  // correspondences; fewer, or the exhaustive pair search, return false.
  virtual bool estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences,
                        CalibratedAbsolutePose *pose, SampleConsensusSummary *summary) = 0;
};

}  // namespace geom
