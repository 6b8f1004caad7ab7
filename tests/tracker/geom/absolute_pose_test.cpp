/*
 * Runs the calibrated absolute pose estimator on synthetic 2D-3D correspondences and checks the
 * pose, the inlier indices, the iteration count and the confidence it reports. A scene is drawn
 * from a fixed seed, options carry a separately seeded generator, and an estimator created from
 * those options writes its answer into a caller-owned pose and summary. Expected values come from
 * the scene's ground truth or from hand-computed projections. Further cases cover repeatability,
 * early stopping and refused input.
 */
#include "tracker/geom/absolute_pose.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "geom_test_scenes.hpp"

namespace absolute_pose_test {

namespace {

using Indices = std::vector<std::int32_t>;

// 60 correspondences of which every third-and-a-bit (30 %) is replaced by an
// observation at least 0.05 away from the true projection.
struct Scene {
  // Keeps the unspoiled observations, since the outliers are written only into the copy in data.
  geom_test::AbsoluteScene truth;
  std::vector<geom::FeatureCorrespondence2D3D> data;
  Indices clean;
};

Scene makeScene(std::uint32_t seed) {
  std::mt19937 engine(seed);
  Scene scene;
  scene.truth = geom_test::makeAbsoluteScene(engine, 60);
  scene.data = scene.truth.correspondences;
  for (int i = 0; i < 60; ++i) {
    // Indices 0-2, 10-12 and so on up to 50-52 are spoiled: 18 outliers, leaving 42 clean.
    if (i % 10 < 3) {
      Eigen::Vector2d outlier;
      // The feature still holds the true projection here, so a draw that lands too close is
      // repeated. The 0.05 gap means a squared error of at least 0.0025 under the true pose, far
      // above the 1e-8 threshold, so no outlier can pass as an inlier by chance.
      do {
        outlier = Eigen::Vector2d(geom_test::uniform(engine, -1.0, 1.0),
                                  geom_test::uniform(engine, -1.0, 1.0));
      } while ((outlier - scene.data[i].feature).norm() < 0.05);
      scene.data[i].feature = outlier;
    } else {
      // Pushed in ascending order; the tests compare this list with the reported inliers element
      // by element, so order matters.
      scene.clean.push_back(i);
    }
  }
  return scene;
}

geom::SampleConsensusOptions makeOptions(std::uint32_t seed) {
  geom::SampleConsensusOptions options;
  options.rng = std::make_shared<geom::RandomNumberGenerator>(seed);
  // The error is a squared image distance, so 1e-8 accepts observations up to 1e-4 away.
  options.errorThreshold = 1e-8;
  return options;
}

TEST(AbsolutePose, RecoversThePoseAndExactlyTheCleanSet) {
  for (auto type : {geom::SampleConsensusType::RANSAC, geom::SampleConsensusType::PROSAC}) {
    for (bool useMle : {false, true}) {
      // Both seeds are fixed inside the loops, so all four combinations face the same scene and
      // start from the same generator seed.
      const Scene scene = makeScene(31u);
      geom::SampleConsensusOptions options = makeOptions(5u);
      options.useMle = useMle;
      auto estimator = geom::ReusableCalibratedAbsolutePoseEstimator::create(options, type);
      geom::CalibratedAbsolutePose pose;
      geom::SampleConsensusSummary summary;
      ASSERT_TRUE(estimator->estimate(scene.data, &pose, &summary));
      EXPECT_EQ(summary.inliers, scene.clean);
      EXPECT_EQ(summary.numInputData, 60);
      EXPECT_GE(summary.numIterations, 100);
      EXPECT_LT((pose.rotation - scene.truth.rotation).norm(), 1e-8);
      // The scene stores x = R * X + t, while the estimator reports the camera centre, the X for
      // which x is zero: -R^T * t. With R the identity and t = (0, 0, 1) that is (0, 0, -1).
      const Eigen::Vector3d position = -scene.truth.rotation.transpose() * scene.truth.translation;
      EXPECT_LT((pose.position - position).norm(), 1e-8);
    }
  }
}

TEST(AbsolutePose, SameSeedSameResult) {
  const Scene scene = makeScene(32u);
  geom::SampleConsensusOptions options = makeOptions(17u);
  options.errorThreshold = 1e-4;  // loose enough for several near-equal best models
  auto estimator = geom::ReusableCalibratedAbsolutePoseEstimator::create(
      options, geom::SampleConsensusType::RANSAC);
  geom::CalibratedAbsolutePose first, second;
  geom::SampleConsensusSummary firstSummary, secondSummary;
  ASSERT_TRUE(estimator->estimate(scene.data, &first, &firstSummary));
  // The estimator is not given this generator, so its construction alone has to make the second
  // run repeat the first.
  geom::RandomNumberGenerator reseed(17u);
  ASSERT_TRUE(estimator->estimate(scene.data, &second, &secondSummary));
  // Compared exactly, without a tolerance, because a repeated run must follow the same samples to
  // the same bits.
  EXPECT_EQ(first.rotation, second.rotation);
  EXPECT_EQ(first.position, second.position);
  EXPECT_EQ(firstSummary.inliers, secondSummary.inliers);
  EXPECT_EQ(firstSummary.numIterations, secondSummary.numIterations);
}

TEST(AbsolutePose, ExactDataStopAtMinIterations) {
  std::mt19937 engine(33u);
  const geom_test::AbsoluteScene scene = geom_test::makeAbsoluteScene(engine, 20);
  geom::SampleConsensusOptions options = makeOptions(1u);
  options.minIterations = 30;
  auto estimator = geom::ReusableCalibratedAbsolutePoseEstimator::create(
      options, geom::SampleConsensusType::RANSAC);
  geom::CalibratedAbsolutePose pose;
  geom::SampleConsensusSummary summary;
  ASSERT_TRUE(estimator->estimate(scene.correspondences, &pose, &summary));
  EXPECT_EQ(summary.numIterations, 30);
  EXPECT_EQ(summary.inliers.size(), 20u);
  // When all points are inliers, a sample of three is sure to be clean, so the usual confidence 1
  // - (1 - w^3)^n with w = 1 is exactly 1.
  EXPECT_DOUBLE_EQ(summary.confidence, 1.0);
}

// With no iterations the caller's pose is scored, which shows the error itself.
TEST(AbsolutePose, ErrorIsTheSquaredImageDistanceWithoutDepthTest) {
  geom::SampleConsensusOptions options = makeOptions(1u);
  options.maxIterations = 0;
  options.errorThreshold = 0.01;  // distance 0.1
  auto estimator = geom::ReusableCalibratedAbsolutePoseEstimator::create(
      options, geom::SampleConsensusType::RANSAC);
  geom::CalibratedAbsolutePose pose;  // identity at the origin
  const std::vector<geom::FeatureCorrespondence2D3D> data = {
      {Eigen::Vector2d(0.5, 0.25), Eigen::Vector3d(1.0, 0.5, 2.0)},     // exact
      {Eigen::Vector2d(0.5, 0.25), Eigen::Vector3d(-1.0, -0.5, -2.0)},  // behind, same projection
      {Eigen::Vector2d(0.5, 0.34), Eigen::Vector3d(1.0, 0.5, 2.0)},     // 0.09 away
      {Eigen::Vector2d(0.5, 0.36), Eigen::Vector3d(1.0, 0.5, 2.0)},     // 0.11 away
      {Eigen::Vector2d(0.0, 0.0), Eigen::Vector3d(1.0, 0.5, 0.0)},      // in the camera plane
      {Eigen::Vector2d(0.0, 0.0), Eigen::Vector3d(0.0, 0.0, 0.0)},      // at the centre
  };
  geom::SampleConsensusSummary summary;
  ASSERT_TRUE(estimator->estimate(data, &pose, &summary));
  // Index 2 has error 0.09^2 = 0.0081, below 0.01, and index 3 has 0.11^2 = 0.0121, above it.
  // Index 1 counts because (-1, -0.5) / -2 is again (0.5, 0.25). Indices 4 and 5 have zero depth
  // and so no finite projection, and must be left out.
  EXPECT_EQ(summary.inliers, (Indices{0, 1, 2}));
  EXPECT_EQ(pose.rotation, Eigen::Matrix3d::Identity());
}

TEST(AbsolutePose, UnusableRequestsFailCleanly) {
  std::mt19937 engine(34u);
  const geom_test::AbsoluteScene scene = geom_test::makeAbsoluteScene(engine, 10);
  geom::SampleConsensusOptions options = makeOptions(1u);
  {
    auto estimator = geom::ReusableCalibratedAbsolutePoseEstimator::create(
        options, geom::SampleConsensusType::RANSAC);
    const std::vector<geom::FeatureCorrespondence2D3D> two(scene.correspondences.begin(),
                                                           scene.correspondences.begin() + 2);
    geom::CalibratedAbsolutePose pose;
    geom::SampleConsensusSummary summary;
    // A stale entry, so that the check after the call proves a failed estimate clears old inliers.
    summary.inliers = {0};
    EXPECT_FALSE(estimator->estimate(two, &pose, &summary));
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_FALSE(estimator->estimate({}, &pose, &summary));
  }
  {
    // The exhaustive search draws pairs and cannot serve three-point samples.
    testing::internal::CaptureStdout();
    // Capturing starts before this call because the message is expected at creation. An object is
    // still returned, and the refusal shows only when estimate is called.
    auto estimator = geom::ReusableCalibratedAbsolutePoseEstimator::create(
        options, geom::SampleConsensusType::EXHAUSTIVE);
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
    geom::CalibratedAbsolutePose pose;
    geom::SampleConsensusSummary summary;
    EXPECT_FALSE(estimator->estimate(scene.correspondences, &pose, &summary));
    EXPECT_EQ(pose.rotation, Eigen::Matrix3d::Identity());
  }
}

}  // namespace

}  // namespace absolute_pose_test
