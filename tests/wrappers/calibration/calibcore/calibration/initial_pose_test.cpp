/*
 * Checks how a target's pose is estimated from its detected corners. The corners are made by
 * projecting the target's 3D corners through a known camera and pose, so no image or detector is
 * involved and the estimate can be compared with the exact answer. The tests cover three camera
 * models, the least corner count for acceptance, and input that is refused or too small.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibcore/calibration/initial_pose.hpp"
#include "wrappers/calibration/calibcore/calibration/target_renderer.hpp"

namespace initial_pose_test {
namespace {

using namespace calibcore;

// A 6 x 6 grid with four corners per tag gives 144 corners with ids 0 to 143, the numbers the
// tests below count on.
const char *GRID_JSON =
    R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.04, "tagSpacing": 0.3})";

// A name other than "pinhole" and "kb4" falls through to the 12-parameter camera, so a misspelt
// name raises no error here.
CameraVariant makeCamera(const std::string &name) {
  if (name == "pinhole")
    return CameraVariant::fromParameters(5, Eigen::Vector4d(500, 505, 320, 240));
  Eigen::VectorXd p;
  if (name == "kb4") {
    p.resize(8);
    p << 380, 382, 322, 241, 0.02, -0.01, 0.004, -0.001;
    return CameraVariant::fromParameters(2, p);
  }
  p.resize(12);
  p << 500, 498, 318, 242, -0.2, 0.05, 0.001, -0.0005, 0.01, 0.02, -0.01, 0.003;
  return CameraVariant::fromParameters(6, p);
}

// Noise-free corners of a tilted view, projected with the camera itself.
CornerDetections projectedDetection(const CameraVariant &camera, const CalibrationPattern &pattern,
                                    const Eigen::Matrix4d &T_camera_target) {
  const auto pixels =
      calibration_test::projectCorners(pattern.corner_points_3d, camera, T_camera_target);
  CornerDetections d;
  // Corners that do not project are skipped, but the id stays the index into the 3D corners, so
  // the remaining ones still match the pattern.
  for (size_t i = 0; i < pixels.size(); ++i)
    if (pixels[i].allFinite()) d.add(pixels[i], static_cast<int32_t>(i), 2.0);
  return d;
}

class NoiseFreePoses : public ::testing::TestWithParam<std::string> {};

TEST_P(NoiseFreePoses, RecoverPoseInliersAndReprojections) {
  CalibrationPattern pattern(GRID_JSON);
  Calibration<double> calib;
  // The camera under test sits at index 1 behind a different one, so for the two distorted models
  // using the wrong camera would spoil the pose.
  calib.intrinsics = {makeCamera("pinhole"), makeCamera(GetParam())};
  const Eigen::Matrix4d T = calibration_test::viewOfTarget({0.15, 0.15}, 0.5, 0.3, -0.25);
  CornerDetectionMap corners;
  const CornerDetections d = projectedDetection(calib.intrinsics[1], pattern, T);
  ASSERT_EQ(d.size(), 144u);
  corners[{1000, 1}] = d;

  InitialPoseMap poses;
  // A stale entry: the size check after the call shows that old poses are cleared.
  poses[{5, 5}] = InitialPose();
  computeInitialPoses(calib, pattern, corners, poses, 9);
  ASSERT_EQ(poses.size(), 1u);
  const InitialPose &p = poses.at({1000, 1});
  EXPECT_EQ(p.inlier_count, 144u);
  // T takes target points into the camera, while target_pose is the camera's pose in the target
  // frame, hence the inverse.
  const SE3d truth(Eigen::Matrix4d(T.inverse()));
  EXPECT_LT((p.target_pose.translation() - truth.translation()).norm(), 1e-6);
  EXPECT_LT(p.target_pose.unitQuaternion().angularDistance(truth.unitQuaternion()), 1e-6);
  ASSERT_EQ(p.reprojections.size(), pattern.corner_points_3d.size());
  // Index i serves both lists only because all 144 corners were projected, which makes position
  // and corner id equal.
  for (size_t i = 0; i < d.size(); ++i)
    EXPECT_LT((p.reprojections[i] - d.corners[i]).norm(), 1e-4) << i;

  // A fixed seed: the same input gives the same pose.
  InitialPoseMap again;
  computeInitialPoses(calib, pattern, corners, again, 9);
  EXPECT_EQ(again.at({1000, 1}).target_pose.matrix(), p.target_pose.matrix());
}

INSTANTIATE_TEST_SUITE_P(Models, NoiseFreePoses,
                         ::testing::Values("pinhole", "kb4", "pinhole_radtan8"));

TEST(InitialPoses, LeastCountDecidesAcceptance) {
  CalibrationPattern pattern(GRID_JSON);
  Calibration<double> calib;
  calib.intrinsics = {makeCamera("pinhole")};
  const Eigen::Matrix4d T = calibration_test::viewOfTarget({0.15, 0.15}, 0.6, 0.2, 0.1);
  const CornerDetections all = projectedDetection(calib.intrinsics[0], pattern, T);
  CornerDetectionMap corners;
  CornerDetections eight, nine;
  // Corners spread over the board, not all on one line.
  for (size_t i = 0; i < 9; ++i) {
    // Gives ids 0, 17, 34, 51, 64 and so on up to 128, each on another tag. Using the id as an
    // index into `all` requires that no corner was dropped by the projection.
    const size_t id = i * 16 + (i % 4);
    if (i < 8) eight.add(all.corners[id], all.corner_ids[id], 1.0);
    nine.add(all.corners[id], all.corner_ids[id], 1.0);
  }
  corners[{1, 0}] = eight;
  corners[{2, 0}] = nine;
  InitialPoseMap poses;
  computeInitialPoses(calib, pattern, corners, poses, 9);
  // A rejected detection still gets an entry, with no inliers, no reprojections and an identity
  // pose.
  const InitialPose &rejected = poses.at({1, 0});
  EXPECT_EQ(rejected.inlier_count, 0u);
  EXPECT_TRUE(rejected.reprojections.empty());
  EXPECT_EQ(rejected.target_pose.matrix(), Eigen::Matrix4d::Identity());
  const InitialPose &accepted = poses.at({2, 0});
  EXPECT_EQ(accepted.inlier_count, 9u);
  // Reprojections cover the whole board, not just the nine corners used.
  EXPECT_EQ(accepted.reprojections.size(), 144u);
}

TEST(InitialPoses, BadInputIsRefused) {
  CalibrationPattern pattern(GRID_JSON);
  Calibration<double> calib;
  calib.intrinsics = {makeCamera("pinhole")};
  CornerDetectionMap corners;
  CornerDetections d;
  for (int i = 0; i < 10; ++i) d.add(Eigen::Vector2d(10 * i, 5 * i), i, 1.0);
  // Camera 3 does not exist in a calibration with one camera. Ten corners are above the least
  // count of 9, so that count cannot be the reason for a refusal.
  corners[{1, 3}] = d;
  InitialPoseMap poses;
  EXPECT_THROW(computeInitialPoses(calib, pattern, corners, poses, 9), std::runtime_error);
  // The first id past the end, since valid ones stop at 143.
  d.corner_ids[4] = 144;
  SE3d pose;
  EXPECT_THROW(estimateInitialPose(calib.intrinsics[0], d.corners, d.corner_ids, pattern, pose),
               std::runtime_error);
  // Too few corners for a sample: no model, pose untouched.
  d.corners.resize(3);
  // Cutting both lists to three keeps them the same length and also drops the bad id at index 4,
  // so only the count is tested.
  d.corner_ids.resize(3);
  EXPECT_EQ(estimateInitialPose(calib.intrinsics[0], d.corners, d.corner_ids, pattern, pose), 0u);
  EXPECT_EQ(pose.matrix(), Eigen::Matrix4d::Identity());
}

}  // namespace
}  // namespace initial_pose_test
