// First estimates of where each camera stood relative to the calibration
// target, one per detection: the detected corners are turned into bearings
// by the camera model and an absolute-pose sample consensus (P3P on samples
// of four) over bearings and target corners gives the pose and its inliers.
// The consensus uses a fixed seed, so equal input gives equal poses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "calibcore/calibration.hpp"
#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/calibration/corner_detections.hpp"
#include "calibcore/calibration/corner_key.hpp"
#include "calibcore/calibration/detect_corners.hpp"
#include "calibcore/camera/camera_variant.hpp"
#include "calibcore/lie/se3.hpp"

namespace calibcore {

struct InitialPose {
  // Camera pose in the target frame (maps camera to target coordinates).
  SE3d target_pose;
  // Consensus inliers; 0 marks a detection without a usable pose.
  uint64_t inlier_count = 0;
  // Every target corner, in id order, projected with the camera through the
  // inverse of target_pose (failed projections keep what the model gave);
  // empty when inlier_count is 0.
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> reprojections;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

using InitialPoseMap = std::map<CornerKey, InitialPose, std::less<CornerKey>,
                                Eigen::aligned_allocator<std::pair<const CornerKey, InitialPose>>>;

using Corners2d = std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>;

// The pose of one detection with `camera`: the inlier count, 0 when the
// consensus found no model (then `pose` is left as it was). Corners the model
// cannot unproject are dropped first. Ids must be target corner ids.
uint64_t estimateInitialPose(const CameraVariant &camera, const Corners2d &corners,
                             const std::vector<int32_t> &corner_ids,
                             const CalibrationPattern &pattern, SE3d &pose);

// Clears `poses` and fills one record per detection with the intrinsics of
// its camera; detections with fewer than min_count corners or inliers get
// inlier count 0 and no reprojections. A camera index without intrinsics is a
// tool error. The stop check (utils/stop_check.hpp) is called before each
// detection.
void computeInitialPoses(const Calibration<double> &calib, const CalibrationPattern &pattern,
                         const CornerDetectionMap &corners, InitialPoseMap &poses,
                         uint64_t min_count);

}  // namespace calibcore
