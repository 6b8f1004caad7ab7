/*
 * Checks pose estimation from stereo matches when the odometry's heading is uncertain, and
 * separately the error measure and two-point solution of an upright pose solver. makeInput turns a
 * synthetic scene into frames, four parallel point lists and a pair of poses, with chosen points
 * shifted and the current heading turned. The estimator then has to mark exactly the unshifted
 * points, or fail and leave the caller's count and mask alone.
 */
#include "tracker/tracking/stereo_upright.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "parameters/parameters.hpp"
#include "tracker/stereo_test_scene.hpp"

namespace {

using tracker_test::StereoScene;

// Frames are held by address and come from the scene, so the scene must outlive the Input.
struct Input {
  std::vector<const tracker::Frame *> previous;
  std::vector<const tracker::Frame *> current;
  // Four lists in the order camera 0 before, camera 0 after, camera 1 before, camera 1 after.
  // Index i is the same scene point in each.
  tracker::StereoPointLists points;
  tracker::CameraPosePair poses;
};

Input makeInput(const StereoScene &scene, const std::vector<size_t> &outliers) {
  Input input;
  input.previous = {&scene.previous0.frame(), &scene.previous1.frame()};
  input.current = {&scene.current0.frame(), &scene.current1.frame()};
  for (size_t i = 0; i < scene.points.size(); ++i) {
    const tracker::Feature before = scene.track(i, 0, true);
    tracker::Feature after = scene.track(i, 1, true);
    // Only camera 0's later view is shifted, so an outlier still has an undisturbed earlier stereo
    // pair and has to be caught by its later observation.
    if (std::find(outliers.begin(), outliers.end(), i) != outliers.end()) after.point[0].x += 8.0f;
    input.points[0].push_back(before.point[0]);
    input.points[1].push_back(after.point[0]);
    input.points[2].push_back(before.point[1]);
    input.points[3].push_back(after.point[1]);
  }
  // The odometry's heading is off by 2 degrees; only the heading is free.
  const Eigen::Matrix3d headingError =
      Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // The error E multiplies the rotation R from the left. Since E turns about z, (E R)^T z equals
  // R^T z: the tilt against z is kept and only the heading changes.
  input.poses = {StereoScene::pose(scene.previousRotation, scene.previousCentre),
                 StereoScene::pose(headingError * scene.currentRotation, scene.currentCentre)};
  return input;
}

TEST(StereoUpright2p, MarksExactlyThePointsThatAgree) {
  const StereoScene scene(40, 5u);
  const std::vector<size_t> outliers = {2, 9, 10, 33};
  const Input input = makeInput(scene, outliers);
  const odometry::Parameters parameters;
  const auto estimator = tracker::StereoUpright2p::create(parameters);
  tracker::RansacResult result;
  // The caller sizes the mask to one entry per point; true will mean that the point agrees.
  std::vector<bool> mask(40, false);
  ASSERT_TRUE(
      estimator->estimate(input.previous, input.current, input.points, input.poses, result, mask));
  EXPECT_EQ(result.kind, tracker::RansacModelKind::STEREO_UPRIGHT);
  EXPECT_EQ(result.inlierCount, 36u);
  for (size_t i = 0; i < mask.size(); ++i) {
    const bool outlier = std::find(outliers.begin(), outliers.end(), i) != outliers.end();
    EXPECT_EQ(mask[i], !outlier) << i;
  }
}

TEST(StereoUpright2p, FailsWithoutTwoTriangulablePoints) {
  const StereoScene scene(10, 6u);
  Input input = makeInput(scene, {});
  const odometry::Parameters parameters;
  const auto estimator = tracker::StereoUpright2p::create(parameters);
  tracker::RansacResult result;
  // A marker value: finding it again at the end shows that a failed estimate does not write the
  // count.
  result.inlierCount = 77;
  std::vector<bool> mask(10, false);

  // Both earlier views from one camera: no baseline, nothing triangulates.
  const std::vector<const tracker::Frame *> noBaseline = {&scene.previous0.frame(),
                                                          &scene.previous0.frame()};
  EXPECT_FALSE(
      estimator->estimate(noBaseline, input.current, input.points, input.poses, result, mask));
  // One point left that the cameras can unproject.
  for (size_t i = 1; i < 10; ++i) input.points[1][i].x = NAN;
  // Points 1 to 9 have lost their later view in camera 0, which leaves point 0 alone where two are
  // needed.
  EXPECT_FALSE(
      estimator->estimate(input.previous, input.current, input.points, input.poses, result, mask));
  EXPECT_EQ(result.kind, tracker::RansacModelKind::NONE);
  EXPECT_EQ(result.inlierCount, 77u);
  EXPECT_EQ(mask, std::vector<bool>(10, false));
}

TEST(UprightEstimator, ErrorAndThreshold) {
  const tracker::UprightEstimator estimator(Eigen::Vector3d::UnitZ());
  tracker::UprightPose pose;
  pose.translation = Eigen::Vector3d(0.0, 0.0, 1.0);
  // Bearings are normalised; zero vectors are left as they are.
  EXPECT_DOUBLE_EQ(estimator.error({Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, 5)}, pose),
                   0.0);
  EXPECT_DOUBLE_EQ(estimator.error({Eigen::Vector3d(1, 0, -1), Eigen::Vector3d(0, 3, 0)}, pose),
                   1.0);
  EXPECT_DOUBLE_EQ(estimator.error({Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(1, 0, 0)}, pose),
                   1.0);

  // Two correspondences of a known pose give it back among the solutions.
  const Eigen::Quaterniond truth(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
  const Eigen::Vector3d t(0.2, -0.1, 0.05);
  std::vector<tracker::UprightCorrespondence> sample;
  for (const Eigen::Vector3d &p : {Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-2, 1, 4)}) {
    // The bearing keeps only the direction of the moved point; its distance is lost and has to be
    // recovered by the solver.
    sample.push_back({p, (truth * p + t).normalized()});
  }
  // Starts with three entries so that the size check below fails if solutions are appended instead
  // of replacing the old content.
  std::vector<tracker::UprightPose> models = {pose, pose, pose};
  ASSERT_TRUE(estimator.estimateModel(sample, &models));
  ASSERT_LE(models.size(), 2u);
  bool found = false;
  for (const auto &m : models) {
    // Two points can admit two upright poses, so it is enough that one matches. angularDistance
    // treats q and -q as the same rotation.
    found =
        found || (m.rotation.angularDistance(truth) < 1e-9 && (m.translation - t).norm() < 1e-9);
  }
  EXPECT_TRUE(found);
}

}  // namespace
