// Geometric check of putative map-point matches between a new key frame and
// older map points: estimates the key frame's camera pose from the new key
// frame's 2-D measurements and the older points' 3-D positions (the shared
// robust pose solver in its loop-closure mode), keeps only the matches that
// agree with it, and keeps each map point in at most one match.
//
// Owned by re-recognition; used from one thread. The parameter block and the
// optional debug publisher must outlive it.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;
class Map;
struct Camera;
struct KeyFrame;

class LoopClosureRansac {
 public:
  struct DebugMatch {
    Eigen::Vector3f olderPosition = Eigen::Vector3f::Zero();
    Eigen::Vector3f newPosition = Eigen::Vector3f::Zero();
    Eigen::Vector3f olderMapped = Eigen::Vector3f::Zero();
    bool inlier = false;
  };

  struct Result {
    // Map to camera coordinates; written only when the estimate is accepted.
    util::SE3d pose;
    // The solver reported a solution (either flag).
    bool success = false;
    // Filled only with a debug publisher.
    std::vector<DebugMatch> debugMatches;
    // The solution, the sample-consensus pose inverse and the aligned pose
    // inverse (identity unless a debug publisher is set).
    std::array<Eigen::Matrix4f, 3> debugMatrices = {
        Eigen::Matrix4f::Identity(), Eigen::Matrix4f::Identity(), Eigen::Matrix4f::Identity()};
    bool solvedByPnp = false;
    bool solvedByAlignment = false;
  };

  virtual ~LoopClosureRansac();
  // `matches`: queryIdx a map point observed by `keyFrame`, trainIdx the older
  // map point. Sorted by ascending distance (stable), then filtered in place:
  // accepted, only unique inliers remain; otherwise it is emptied.
  virtual void estimatePose(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                            std::vector<cv::DMatch> &matches, Result &result) = 0;
};

std::unique_ptr<LoopClosureRansac> createLoopClosureRansac(const odometry::Parameters &parameters,
                                                           DebugPublisher *debugPublisher);

}  // namespace slam
