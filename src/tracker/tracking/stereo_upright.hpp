// Upright pose check of stereo tracks: points triangulated from the earlier
// stereo pair against rays of the current first camera, both turned by the
// odometry's orientations into a frame where the unknown rotation is about z.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tracker/geom/sample_consensus.hpp"
#include "tracker/tracking/feature.hpp"
#include "tracker/tracking/ransac_result.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

struct UprightCorrespondence {
  // A 3-D point in the common frame.
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  // The observed unit ray in the common frame.
  Eigen::Vector3d bearing = Eigen::Vector3d::Zero();
};

// A point X is seen along rotation * X + translation.
struct UprightPose {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// Minimal estimator of an upright pose from two correspondences; the error is
// 1 - cos of the angle between the bearing and the predicted direction.
class UprightEstimator : public geom::Estimator<UprightCorrespondence, UprightPose> {
 public:
  explicit UprightEstimator(const Eigen::Vector3d &axis) : axis(axis) {}
  double sampleSize() const override { return 2.0; }
  bool estimateModel(const std::vector<UprightCorrespondence> &sample,
                     std::vector<UprightPose> *models) const override;
  double error(const UprightCorrespondence &datum, const UprightPose &pose) const override;

  // The known rotation axis.
  Eigen::Vector3d axis;
};

class StereoUpright2p {
 public:
  // Sample consensus with the upright* settings; seeds the calling thread's
  // engine with `randomSeed`.
  static std::unique_ptr<StereoUpright2p> create(const odometry::Parameters &parameters);

  virtual ~StereoUpright2p() = default;

  // `previousFrames` and `currentFrames` hold the pair's first and second
  // camera. On success sets the mask bit of every agreeing point, writes
  // `result.kind` (STEREO_UPRIGHT) and `result.inlierCount`, and returns true.
  // Returns false, writing nothing, when fewer than 2 points can be
  // triangulated and observed. `mask` is sized by the caller (one bit per
  // earlier point of camera one) and all false.
  virtual bool estimate(const std::vector<const Frame *> &previousFrames,
                        const std::vector<const Frame *> &currentFrames,
                        const StereoPointLists &pointLists, const CameraPosePair &cameraPoses,
                        RansacResult &result, std::vector<bool> &mask) = 0;
};

}  // namespace tracker
