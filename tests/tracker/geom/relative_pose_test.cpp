/*
 * Tests how an essential matrix is turned into a pose, and the sample consensus estimator that
 * builds on it. Scenes map first-camera points X to R X + t, while a recovered pose holds the
 * rotation and the second camera's position -R^T t, known only up to length. The first tests check
 * decomposition and candidate choice, partly against a slower reference in this file. The later
 * ones mix wrong matches into a scene and compare the estimate with the true pose, or compare two
 * ways of running the loop. Such comparisons need equal random draws, so the generator is seeded
 * anew before each of the paired runs.
 */
#include "tracker/geom/relative_pose.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "geom_test_scenes.hpp"
#include "tracker/geom/essential.hpp"

namespace relative_pose_test {

namespace {

using Indices = std::vector<std::int32_t>;

TEST(Essential, ChoosePoseRecoversRotationAndDirection) {
  std::mt19937 engine(41u);
  for (int trial = 0; trial < 20; ++trial) {
    const geom_test::TwoViewScene scene = geom_test::makeTwoViewScene(engine, 30);
    const Eigen::Matrix3d e = geom_test::essentialFromPose(scene.rotation, scene.translation);
    // The second camera's centre in first-camera coordinates, scaled to length one because an
    // essential matrix does not carry the length of the translation.
    const Eigen::Vector3d direction =
        -scene.rotation.transpose() * scene.translation / scene.translation.norm();
    // Any non-zero scale or sign of E gives the same pose.
    for (double scale : {1.0, -1.0, 3e-4}) {
      Eigen::Matrix3d rotation;
      Eigen::Vector3d position;
      // The return value counts the correspondences in front of both cameras. A negative scale
      // only flips the sign of the translation, and the candidates hold both signs, so all 30 must
      // still be counted.
      EXPECT_EQ(
          geom::choosePoseFromEssential(scale * e, scene.correspondences, &rotation, &position),
          30);
      EXPECT_LT((rotation - scene.rotation).norm(), 1e-9);
      EXPECT_LT((position - direction).norm(), 1e-9);
    }
  }
}

TEST(Essential, DecompositionGivesRotationsAndAUnitDirection) {
  std::mt19937 engine(42u);
  // Neither zero nor the identity is an essential matrix, and the random ones added below are not
  // either. The decomposition must still give proper rotations and a unit vector for them.
  std::vector<Eigen::Matrix3d> inputs = {Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Identity()};
  for (int i = 0; i < 5; ++i) {
    Eigen::Matrix3d m;
    for (int k = 0; k < 9; ++k) m(k) = geom_test::uniform(engine, -1.0, 1.0);
    inputs.push_back(m);
  }
  for (const Eigen::Matrix3d &e : inputs) {
    Eigen::Matrix3d r1, r2;
    Eigen::Vector3d t;
    geom::decomposeEssential(e, &r1, &r2, &t);
    for (const Eigen::Matrix3d &r : {r1, r2}) {
      // A determinant of 1 excludes reflections, which singular vectors can produce and which the
      // orthogonality check below would accept.
      EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
      EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    }
    EXPECT_NEAR(t.norm(), 1.0, 1e-12);
  }
}

TEST(Essential, InFrontTestAndTies) {
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  const Eigen::Vector3d position(1.0, 0.0, 0.0);
  // A point at (0, 0, 4): seen at (0, 0) first and at (-0.25, 0) from x = 1.
  const geom::FeatureCorrespondence front{Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(-0.25, 0.0)};
  EXPECT_TRUE(geom::inFrontOfBothCameras(front, identity, position));
  // With the second camera at x = -1 the same rays meet where -1 - 0.25 z = 0, at z = -4, which is
  // behind both cameras.
  EXPECT_FALSE(geom::inFrontOfBothCameras(front, identity, -position));
  // Parallel rays: a point at infinity is in front of neither camera.
  const geom::FeatureCorrespondence parallel{Eigen::Vector2d(0.1, 0.2), Eigen::Vector2d(0.1, 0.2)};
  EXPECT_FALSE(geom::inFrontOfBothCameras(parallel, identity, position));

  // With no correspondences every count is 0 and the first candidate is chosen.
  std::mt19937 engine(43u);
  const geom_test::TwoViewScene scene = geom_test::makeTwoViewScene(engine, 5);
  const Eigen::Matrix3d e = geom_test::essentialFromPose(scene.rotation, scene.translation);
  Eigen::Matrix3d r1, r2, rotation;
  Eigen::Vector3d t, position1;
  geom::decomposeEssential(e, &r1, &r2, &t);
  EXPECT_EQ(geom::choosePoseFromEssential(e, {}, &rotation, &position1), 0);
  // Compared exactly: on a tie at zero the result has to be the first candidate itself, r1 with
  // the position -r1^T t.
  EXPECT_EQ(rotation, r1);
  EXPECT_EQ(position1, Eigen::Vector3d(-r1.transpose() * t));
}

// The reference choice: the four candidates of the singular value
// decomposition in their order, the first with the largest count.
int referenceChoice(const Eigen::Matrix3d &e, const std::vector<geom::FeatureCorrespondence> &data,
                    Eigen::Matrix3d *rotation, Eigen::Vector3d *position) {
  Eigen::Matrix3d r1, r2;
  Eigen::Vector3d t;
  geom::decomposeEssential(e, &r1, &r2, &t);
  // Each rotation goes with both signs of t. The order matters, because it decides ties.
  const Eigen::Matrix3d rotations[4] = {r1, r1, r2, r2};
  const Eigen::Vector3d positions[4] = {-r1.transpose() * t, r1.transpose() * t,
                                        -r2.transpose() * t, r2.transpose() * t};
  // Starting below zero lets the first candidate win even with a count of 0, so the outputs are
  // written for any data, an empty list included.
  int best = -1;
  for (int i = 0; i < 4; ++i) {
    int count = 0;
    for (const auto &c : data) count += geom::inFrontOfBothCameras(c, rotations[i], positions[i]);
    // The strict comparison keeps the earlier candidate when counts are equal.
    if (count > best) {
      best = count;
      *rotation = rotations[i];
      *position = positions[i];
    }
  }
  return best;
}

// The choice skips the iterative decomposition for matrices of rank two and
// must pick what the singular vectors pick: the five-point solutions of clean,
// noisy, near-rotation and unrelated samples (ties included), and matrices of
// full rank, of rank one and zero, which take the decomposition itself. (Rays
// parallel to rounding, as of an exact pure rotation, are decided by the
// rounding of the rotation in either way, and are left out.)
TEST(Essential, ChoiceMatchesTheSingularVectors) {
  std::mt19937 engine(44u);
  int chosen = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // Kind 0 leaves the sample exact, 1 adds noise, 2 shrinks the baseline and 3 replaces the
    // second view by unrelated points. Each kind gets 100 of the 400 trials.
    const int kind = trial % 4;
    geom_test::TwoViewScene scene = geom_test::makeTwoViewScene(engine, 5);
    std::vector<geom::FeatureCorrespondence> sample = scene.correspondences;
    for (auto &c : sample) {
      // Three numbers are drawn although two are used; drawing fewer would change every later
      // scene of this engine.
      if (kind == 1) c.feature2 += geom_test::uniformVector(engine, -1e-3, 1e-3).head<2>();
      if (kind == 3) c.feature2 = geom_test::uniformVector(engine, -0.6, 0.6).head<2>();
    }
    if (kind == 2) {  // nearly a pure rotation: the solutions approach a continuum
      for (std::size_t k = 0; k < sample.size(); ++k) {
        // The second view is projected again with a thousandth of the translation, so that little
        // more than the rotation separates the two views.
        sample[k].feature2 =
            (scene.rotation * scene.points[k] + 1e-3 * scene.translation).hnormalized();
      }
    }
    std::vector<Eigen::Vector2d> points1, points2;
    for (const auto &c : sample) {
      points1.push_back(c.feature1);
      points2.push_back(c.feature2);
    }
    std::vector<Eigen::Matrix3d> essentials;
    geom::solveFivePoint(points1, points2, &essentials);
    Eigen::Matrix3d arbitrary;
    for (int k = 0; k < 9; ++k) arbitrary(k) = geom_test::uniform(engine, -1.0, 1.0);
    // Three matrices that the five-point solver did not produce follow its solutions: a random one
    // of full rank, the product of a column and a row, which has rank one, and zero.
    essentials.push_back(arbitrary);
    essentials.push_back(arbitrary.col(0) * arbitrary.row(1));
    essentials.push_back(Eigen::Matrix3d::Zero());
    for (const Eigen::Matrix3d &e : essentials) {
      Eigen::Matrix3d expectedRotation, rotation;
      Eigen::Vector3d expectedPosition, position;
      const int expected = referenceChoice(e, sample, &expectedRotation, &expectedPosition);
      // The counts must agree exactly, whereas the poses below may differ by rounding, as the two
      // ways compute them differently.
      ASSERT_EQ(geom::choosePoseFromEssential(e, sample, &rotation, &position), expected) << trial;
      EXPECT_LT((rotation - expectedRotation).norm(), 1e-7) << trial;
      EXPECT_LT((position - expectedPosition).norm(), 1e-7) << trial;
      // A caller that needs 4 gets the same pose whenever it reaches 4.
      Eigen::Matrix3d neededRotation;
      Eigen::Vector3d neededPosition;
      // The count returned must be the full one even where it stays below 4. Only the pose is left
      // unchecked in that case.
      ASSERT_EQ(geom::choosePoseFromEssential(e, sample, &neededRotation, &neededPosition, 4),
                expected);
      if (expected >= 4) {
        EXPECT_EQ(neededRotation, rotation);
        EXPECT_EQ(neededPosition, position);
        ++chosen;
      }
    }
  }
  // Guards against an empty check: enough matrices must reach a count of 4 for the comparison
  // inside the branch to mean something.
  EXPECT_GT(chosen, 300);
}

// 100 correspondences, 30 % replaced by second-view points far from their epipolar line.
struct Scene {
  // Keeps the exact correspondences and the pose, untouched by the replacements made in data.
  geom_test::TwoViewScene truth;
  std::vector<geom::FeatureCorrespondence> data;
  // Indices of the pairs that were not replaced, in ascending order.
  Indices clean;
};

// Equal seeds and counts build equal scenes. Replacing i % 10 < 3 spoils the first three of every
// ten pairs, so 100 pairs leave 70 clean ones.
Scene makeScene(std::uint32_t seed, int count) {
  std::mt19937 engine(seed);
  Scene scene;
  scene.truth = geom_test::makeTwoViewScene(engine, count);
  scene.data = scene.truth.correspondences;
  const Eigen::Matrix3d e =
      geom_test::essentialFromPose(scene.truth.rotation, scene.truth.translation);
  for (int i = 0; i < count; ++i) {
    if (i % 10 < 3) {
      Eigen::Vector2d outlier;
      do {
        // Drawn again until the squared distance under the true pose is at least 1e-4. A random
        // point that happens to fall near its epipolar line would otherwise fit the true pose, and
        // the clean set would no longer be the only right answer.
        outlier = Eigen::Vector2d(geom_test::uniform(engine, -0.6, 0.6),
                                  geom_test::uniform(engine, -0.6, 0.6));
      } while (geom::squaredSampsonDistance(e, scene.data[i].feature1, outlier) < 1e-4);
      scene.data[i].feature2 = outlier;
    } else {
      scene.clean.push_back(i);
    }
  }
  return scene;
}

TEST(RelativePose, RecoversThePoseAndExactlyTheCleanSet) {
  for (std::uint32_t seed : {51u, 52u, 53u}) {
    const Scene scene = makeScene(seed, 100);
    geom::SampleConsensusOptions options;
    options.rng = std::make_shared<geom::RandomNumberGenerator>(seed);
    // Lies far above the rounding errors of clean pairs, which are held below 1e-18 further down,
    // and far below the 1e-4 that makeScene() demands of replaced ones.
    options.errorThreshold = 1e-10;
    geom::RelativePose pose;
    geom::SampleConsensusSummary summary;
    ASSERT_TRUE(geom::estimateRelativePose(options, geom::SampleConsensusType::RANSAC, scene.data,
                                           &pose, &summary));
    // Compares order as well as content, so the inliers have to be reported in ascending order.
    EXPECT_EQ(summary.inliers, scene.clean) << seed;
    EXPECT_LT((pose.rotation - scene.truth.rotation).norm(), 1e-7) << seed;
    const Eigen::Vector3d direction = -scene.truth.rotation.transpose() * scene.truth.translation /
                                      scene.truth.translation.norm();
    EXPECT_LT((pose.position - direction).norm(), 1e-7) << seed;
    const Eigen::Matrix3d e =
        geom_test::essentialFromPose(scene.truth.rotation, scene.truth.translation);
    for (std::int32_t i : scene.clean) {
      // The bound is looser than the one for the true matrix below, because the estimated matrix
      // also carries the rounding of its own computation.
      EXPECT_LT(geom::squaredSampsonDistance(pose.essentialMatrix, scene.data[i].feature1,
                                             scene.data[i].feature2),
                1e-18);
      EXPECT_LT(geom::squaredSampsonDistance(e, scene.data[i].feature1, scene.data[i].feature2),
                1e-25);
    }

    // The same seed gives the same result.
    geom::RandomNumberGenerator reseed(seed);
    geom::SampleConsensusOptions again = options;
    geom::RelativePose secondPose;
    geom::SampleConsensusSummary secondSummary;
    ASSERT_TRUE(geom::estimateRelativePose(again, geom::SampleConsensusType::RANSAC, scene.data,
                                           &secondPose, &secondSummary));
    EXPECT_EQ(secondPose.essentialMatrix, pose.essentialMatrix);
    EXPECT_EQ(secondPose.rotation, pose.rotation);
    EXPECT_EQ(secondPose.position, pose.position);
    EXPECT_EQ(secondSummary.inliers, summary.inliers);
  }
}

// With no iterations the caller's pose is scored, which shows the error itself.
TEST(RelativePose, PointsBehindACameraAreNeverInliers) {
  const Scene scene = makeScene(54u, 20);
  geom::RelativePose pose;
  pose.rotation = scene.truth.rotation;
  // Left at its full length: scaling the baseline by a positive factor does not change the sign of
  // any depth.
  pose.position = -scene.truth.rotation.transpose() * scene.truth.translation;
  pose.essentialMatrix =
      geom_test::essentialFromPose(scene.truth.rotation, scene.truth.translation);
  // Taken from the exact correspondences, since the first three entries of scene.data are replaced
  // pairs.
  std::vector<geom::FeatureCorrespondence> data(scene.truth.correspondences.begin(),
                                                scene.truth.correspondences.begin() + 6);
  // Both rays reversed: the epipolar constraint still holds, but the point lies
  // behind both cameras.
  const Eigen::Vector3d behind = -scene.truth.points[5];
  // The point itself is negated before the pose is applied, and not the second ray afterwards, so
  // both projections belong to one real point and stay on the epipolar geometry.
  const Eigen::Vector3d behindSecond = scene.truth.rotation * behind + scene.truth.translation;
  data[5] = {behind.hnormalized(), behindSecond.hnormalized()};
  // Makes sure that the distance alone would accept this pair, so that only the in-front test can
  // be what removes it.
  ASSERT_LT(geom::squaredSampsonDistance(pose.essentialMatrix, data[5].feature1, data[5].feature2),
            1e-20);
  geom::SampleConsensusOptions options;
  options.rng = std::make_shared<geom::RandomNumberGenerator>(1u);
  options.errorThreshold = 1e-10;
  // Without iterations no sample replaces the pose set above, which is therefore the one that gets
  // scored.
  options.maxIterations = 0;
  geom::SampleConsensusSummary summary;
  ASSERT_TRUE(geom::estimateRelativePose(options, geom::SampleConsensusType::RANSAC, data, &pose,
                                         &summary));
  EXPECT_EQ(summary.inliers, (Indices{0, 1, 2, 3, 4}));
}

// The loop scores with the Sampson distance first and skips the in-front test
// where the distance already decides; with the plain error it must find
// exactly the same model, inliers and iteration count.
class PlainScoring : public geom::RelativePoseEstimator {
 public:
  // Ignores the last argument and returns the full error for every correspondence, so nothing is
  // skipped.
  double scoringError(const geom::FeatureCorrespondence &correspondence,
                      const geom::RelativePose &pose, double) const override {
    return error(correspondence, pose);
  }
};

// Drives the loop directly so that the estimator type can be exchanged; initialize() has to
// succeed before estimate() is called. A failing ASSERT leaves only this helper, and the calling
// test goes on.
template <class ModelEstimator>
void runLoop(const geom::SampleConsensusOptions &options,
             const std::vector<geom::FeatureCorrespondence> &data, geom::RelativePose *pose,
             geom::SampleConsensusSummary *summary) {
  const ModelEstimator estimator;
  geom::Ransac<ModelEstimator> loop(options, estimator);
  ASSERT_TRUE(loop.initialize());
  ASSERT_TRUE(loop.estimate(data, pose, summary));
}

TEST(RelativePose, ShortcutScoringMatchesThePlainError) {
  std::mt19937 engine(57u);
  for (int trial = 0; trial < 24; ++trial) {
    const geom_test::TwoViewScene scene = geom_test::makeTwoViewScene(engine, 60);
    std::vector<geom::FeatureCorrespondence> data = scene.correspondences;
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Of the 60 pairs, 12 become gross outliers and 7 lie behind the cameras, since the indices
      // 0 and 35 already fall to the first branch. The other 41 get slight noise in the first
      // view.
      if (i % 5 == 0) {  // gross outlier
        data[i].feature2 = Eigen::Vector2d(geom_test::uniform(engine, -0.6, 0.6),
                                           geom_test::uniform(engine, -0.6, 0.6));
      } else if (i % 7 == 0) {  // on the epipolar geometry, behind both cameras
        const Eigen::Vector3d behind = -scene.points[i];
        data[i] = {behind.hnormalized(),
                   (scene.rotation * behind + scene.translation).hnormalized()};
      } else {
        data[i].feature1 += Eigen::Vector2d(geom_test::uniform(engine, -1e-3, 1e-3),
                                            geom_test::uniform(engine, -1e-3, 1e-3));
      }
    }
    geom::SampleConsensusOptions options;
    // The threshold cycles with period three and useMle with period two, so the 24 trials run each
    // of the six combinations four times.
    options.errorThreshold = trial % 3 == 0 ? 1e-6 : (trial % 3 == 1 ? 5e-5 : 1e-3);
    options.useMle = trial % 2 == 0;
    // A gap between the two limits leaves room for the loop to stop early, which makes the
    // comparison of iteration counts below meaningful.
    options.minIterations = 20;
    options.maxIterations = 60;
    options.failureProbability = 1e-4;
    geom::RelativePose shortcutPose, plainPose;
    geom::SampleConsensusSummary shortcut, plain;
    options.rng = std::make_shared<geom::RandomNumberGenerator>(trial + 1u);
    runLoop<geom::RelativePoseEstimator>(options, data, &shortcutPose, &shortcut);
    // A new generator with the same seed; carrying on with the used one would give the second run
    // other samples.
    options.rng = std::make_shared<geom::RandomNumberGenerator>(trial + 1u);
    runLoop<PlainScoring>(options, data, &plainPose, &plain);
    // Exact equality is required, because both runs should take the same decisions on the same
    // samples and so end with the same model.
    EXPECT_EQ(shortcutPose.essentialMatrix, plainPose.essentialMatrix) << trial;
    EXPECT_EQ(shortcutPose.rotation, plainPose.rotation) << trial;
    EXPECT_EQ(shortcutPose.position, plainPose.position) << trial;
    EXPECT_EQ(shortcut.inliers, plain.inliers) << trial;
    EXPECT_EQ(shortcut.numIterations, plain.numIterations) << trial;
    EXPECT_EQ(shortcut.confidence, plain.confidence) << trial;
    // Two runs that both found nothing would agree as well, so an empty result counts as a
    // failure.
    EXPECT_FALSE(shortcut.inliers.empty()) << trial;
  }
}

// A kept estimator gives, call after call, what a loop built for the call
// gives from the same draws.
TEST(RelativePose, ReusableEstimatorMatchesOneLoopPerCall) {
  geom::SampleConsensusOptions options;
  options.rng = std::make_shared<geom::RandomNumberGenerator>(5u);
  options.errorThreshold = 5e-5;
  options.useMle = true;
  options.minIterations = 30;
  options.maxIterations = 60;
  // Built once, before the scenes exist, and used for all of them, so state kept from one call
  // would show up in the next comparison.
  geom::ReusableRelativePoseEstimator reusable(options, geom::SampleConsensusType::RANSAC);
  for (std::uint32_t seed : {51u, 52u, 53u}) {
    // Scenes of different sizes: the kept lists shrink and grow.
    const Scene scene = makeScene(seed, seed == 52u ? 40 : 100);
    geom::RelativePose fresh, kept;
    geom::SampleConsensusSummary freshSummary, keptSummary;
    options.rng->seed(seed);
    ASSERT_TRUE(geom::estimateRelativePose(options, geom::SampleConsensusType::RANSAC, scene.data,
                                           &fresh, &freshSummary));
    // Seeded in place and not replaced, because the kept estimator was given this shared generator
    // when it was built. Without this second seeding it would continue where the fresh run
    // stopped.
    options.rng->seed(seed);
    ASSERT_TRUE(reusable.estimate(scene.data, &kept, &keptSummary));
    EXPECT_EQ(kept.essentialMatrix, fresh.essentialMatrix) << seed;
    EXPECT_EQ(kept.rotation, fresh.rotation) << seed;
    EXPECT_EQ(kept.position, fresh.position) << seed;
    EXPECT_EQ(keptSummary.inliers, freshSummary.inliers) << seed;
    EXPECT_EQ(keptSummary.numIterations, freshSummary.numIterations) << seed;
    // Only a lower bound, so replaced pairs may also be among the inliers at this wider threshold.
    EXPECT_GE(keptSummary.inliers.size(), scene.clean.size()) << seed;
  }
  // Too few data fail as they do per call.
  geom::RelativePose pose;
  geom::SampleConsensusSummary summary;
  const Scene scene = makeScene(55u, 10);
  // One pair fewer than the five-point solver needs. The earlier successful calls must not help
  // this one to succeed.
  const std::vector<geom::FeatureCorrespondence> few(scene.data.begin(), scene.data.begin() + 4);
  EXPECT_FALSE(reusable.estimate(few, &pose, &summary));
}

TEST(RelativePose, UnusableRequestsFailCleanly) {
  const Scene scene = makeScene(55u, 10);
  geom::SampleConsensusOptions options;
  options.rng = std::make_shared<geom::RandomNumberGenerator>(1u);
  options.errorThreshold = 1e-10;
  geom::RelativePose pose;
  geom::SampleConsensusSummary summary;
  for (std::size_t count : {0u, 1u, 4u}) {
    // Leftovers of an earlier use, which a failed call has to clear.
    summary.inliers = {1, 2};
    const std::vector<geom::FeatureCorrespondence> few(scene.data.begin(),
                                                       scene.data.begin() + count);
    EXPECT_FALSE(geom::estimateRelativePose(options, geom::SampleConsensusType::RANSAC, few, &pose,
                                            &summary));
    EXPECT_TRUE(summary.inliers.empty());
  }
  // Keeps anything printed about the sampling type out of the test log; the text itself is not
  // checked.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(geom::estimateRelativePose(options, geom::SampleConsensusType::EXHAUSTIVE,
                                          scene.data, &pose, &summary));
  testing::internal::GetCapturedStdout();
  // This test assigns no rotation itself, so after four failed calls the pose must hold the
  // identity and no partial result.
  EXPECT_EQ(pose.rotation, Eigen::Matrix3d::Identity());
}

TEST(RelativePose, SampsonDistance) {
  Eigen::Matrix3d e;  // pure translation along x: epipolar lines are horizontal
  e << 0, 0, 0,       //
      0, 0, -1,       //
      0, 1, 0;
  // x2^T E x1 = y1 - y2; |a_xy|^2 + |b_xy|^2 = 1 + 1.
  EXPECT_DOUBLE_EQ(
      geom::squaredSampsonDistance(e, Eigen::Vector2d(0.3, 0.1), Eigen::Vector2d(-0.2, 0.1)), 0.0);
  // Here y1 - y2 = 0.1 - 0.3 = -0.2, whose square 0.04 is divided by the gradient sum of 2, giving
  // 0.02. The x coordinates do not enter, as the lines are horizontal.
  EXPECT_DOUBLE_EQ(
      geom::squaredSampsonDistance(e, Eigen::Vector2d(0.3, 0.1), Eigen::Vector2d(-0.2, 0.3)),
      0.04 / 2.0);
}

}  // namespace

}  // namespace relative_pose_test
