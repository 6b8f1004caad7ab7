// Rigid transform that carries known 3-D points into a calibrated camera, from
// their normalised observations: a sample-consensus absolute pose, optionally
// refined by a PnP solve over all inliers or replaced by a closed-form 3-D
// alignment against a second measurement of the points in the camera frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/geom/correspondence.hpp"

namespace odometry {
struct Parameters;
}

namespace util {

class FindPose {
 public:
  struct Result {
    // [R t; 0 0 0 1] mapping source-frame points into the camera: x_cam = R x + t.
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // Correspondences that the sample consensus accepted, ascending.
    std::vector<int32_t> inliers;
    // The pose comes from the PnP refinement.
    bool refinedByPnp = false;
    // The pose comes from the 3-D alignment.
    bool alignedIn3d = false;
    // Inverse of the sample-consensus pose.
    Eigen::Matrix4f ransacPoseInverse = Eigen::Matrix4f::Identity();
    // Inverse of the 3-D aligned pose.
    Eigen::Matrix4f alignedPoseInverse = Eigen::Matrix4f::Identity();
  };

  // Takes the odometry group's `randomSeed` (reseeding the calling thread's
  // engine), the `stereoPose*` settings of the tracker group and the minimum
  // inlier ratio 0.01 with `fixedRatio`, else `ransacMinInlierRatio`. The
  // parameter block must outlive the object.
  static std::unique_ptr<FindPose> create(const odometry::Parameters &parameters,
                                          uint32_t minInliers, bool fixedRatio);

  virtual ~FindPose() = default;

  // `correspondences` pair a normalised observation with its source-frame
  // point; `cameraPoints` (read only by the 3-D alignment, then at least as many
  // as correspondences) are the same points measured in the camera frame;
  // only the translation of `prior` is read, to choose among PnP solutions.
  // `kind` selects the sample consensus of the estimator created by the first
  // call (1 PROSAC, 3 exhaustive search, else RANSAC); later calls reuse it.
  // Returns true when `result` holds a usable pose. With fewer correspondences
  // than the minimum inlier count `result` is left untouched.
  virtual bool find(const std::vector<geom::FeatureCorrespondence2D3D> &correspondences,
                    const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &prior,
                    Result &result, uint8_t kind) = 0;
};

}  // namespace util
