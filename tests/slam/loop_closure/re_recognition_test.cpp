// Loop-closure RANSAC and re-recognition on a synthetic revisit map.
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/loop_closure/loop_closure_ransac.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/loop_closure/revisit_map.hpp"

namespace re_recognition_test {

using revisit_test::makeRevisit;
using revisit_test::Revisit;
using revisit_test::RevisitOptions;

class RecordingPublisher : public slam::DebugPublisher {
 public:
  void setReRecognitionState(int state) override { states.push_back(state); }
  std::vector<int> states;
};

// The ground-truth matches (new point, old point) with distance i % 7.
std::vector<cv::DMatch> trueMatches(const Revisit &r, size_t count) {
  std::vector<cv::DMatch> matches;
  for (size_t i = 0; i < count && i < r.newPoints.size(); ++i) {
    matches.emplace_back(r.newPoints[i], r.oldPoints[i], -1, static_cast<float>(i % 7));
  }
  return matches;
}

TEST(LoopClosureRansac, InliersUniquenessAndMinimum) {
  odometry::Parameters parameters;
  const Revisit r = makeRevisit();
  const slam::KeyFrame &kf = r.map->keyFrame(r.lastKeyFrame);
  const slam::Camera &camera = r.map->camera(0);
  RecordingPublisher publisher;
  auto ransac = slam::createLoopClosureRansac(parameters, &publisher);
  slam::LoopClosureRansac::Result result;

  std::vector<cv::DMatch> matches = trueMatches(r, 60);
  // A wrong partner for old point 0 with a larger distance, and a gross outlier.
  matches.emplace_back(r.newPoints[30], r.oldPoints[0], -1, 20.0f);
  matches.emplace_back(r.newPoints[40], r.oldPoints[55], -1, 1.0f);
  ransac->estimatePose(*r.map, kf, camera, matches, result);
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.solvedByPnp || result.solvedByAlignment);
  EXPECT_GE(matches.size(), 55u);
  EXPECT_LE(matches.size(), 60u);
  for (size_t i = 1; i < matches.size(); ++i)
    EXPECT_LE(matches[i - 1].distance, matches[i].distance);
  int usesOldZero = 0;
  for (const cv::DMatch &m : matches) {
    if (m.trainIdx == r.oldPoints[0]) {
      ++usesOldZero;
      EXPECT_EQ(m.queryIdx, r.newPoints[0]);
    }
    EXPECT_FALSE(m.queryIdx == r.newPoints[40] && m.trainIdx == r.oldPoints[55]);
  }
  EXPECT_EQ(usesOldZero, 1);
  // The estimate is the true map-to-camera transform.
  const util::SE3d expected = r.truePose.inverse();
  EXPECT_LT((result.pose.translation - expected.translation).norm(), 0.03);
  EXPECT_LT(result.pose.rotation.angularDistance(expected.rotation), 0.005);
  EXPECT_FALSE(result.debugMatches.empty());

  // 14 correspondences, one short of the default minimum of 15.
  matches = trueMatches(r, 14);
  ransac->estimatePose(*r.map, kf, camera, matches, result);
  EXPECT_TRUE(matches.empty());
  EXPECT_FALSE(result.success);

  matches.clear();
  ransac->estimatePose(*r.map, kf, camera, matches, result);
  EXPECT_TRUE(matches.empty());
  EXPECT_FALSE(result.success);

  // Measurements of another camera give no correspondence.
  Revisit other = makeRevisit();
  const double pinhole[4] = {400, 400, 320, 240};
  other.map->addCamera(1).model = slam::Camera::Model::create(1, pinhole, 4);
  matches = trueMatches(other, 60);
  ransac->estimatePose(*other.map, other.map->keyFrame(other.lastKeyFrame), other.map->camera(1),
                       matches, result);
  EXPECT_TRUE(matches.empty());
}

// More correspondences than the minimum of 15, of which exactly 15 or 14
// agree: the inlier count alone decides, and at 15 every agreeing match
// stays.
TEST(LoopClosureRansac, TheInlierCountDecidesAtTheMinimum) {
  odometry::Parameters parameters;
  RevisitOptions options;
  options.pixelNoise = 0.0;
  const Revisit r = makeRevisit(options);
  const slam::KeyFrame &kf = r.map->keyFrame(r.lastKeyFrame);
  for (const size_t agreeing : {15u, 14u}) {
    SCOPED_TRACE(agreeing);
    std::vector<cv::DMatch> matches = trueMatches(r, agreeing);
    // New points paired with the old points of other landmarks.
    for (int k = 0; k < 6; ++k) {
      matches.emplace_back(r.newPoints[static_cast<size_t>(60 + k)],
                           r.oldPoints[static_cast<size_t>(100 + 3 * k)], -1, 30.0f);
    }
    slam::LoopClosureRansac::Result result;
    slam::createLoopClosureRansac(parameters, nullptr)
        ->estimatePose(*r.map, kf, r.map->camera(0), matches, result);
    if (agreeing == 15) {
      EXPECT_TRUE(result.success);
      ASSERT_EQ(matches.size(), 15u);
      for (const cv::DMatch &m : matches) {
        EXPECT_EQ(m.queryIdx - r.newPoints[0], m.trainIdx - r.oldPoints[0]);
      }
    } else {
      EXPECT_FALSE(result.success);
      EXPECT_TRUE(matches.empty());
    }
  }
}

TEST(LoopClosureRansac, EqualInputsGiveEqualResults) {
  odometry::Parameters parameters;
  const Revisit r = makeRevisit();
  std::vector<cv::DMatch> first = trueMatches(r, 80), second = first;
  for (auto &m : first) m.distance = 1.0f;
  for (auto &m : second) m.distance = 1.0f;
  slam::LoopClosureRansac::Result a, b;
  slam::createLoopClosureRansac(parameters, nullptr)
      ->estimatePose(*r.map, r.map->keyFrame(r.lastKeyFrame), r.map->camera(0), first, a);
  slam::createLoopClosureRansac(parameters, nullptr)
      ->estimatePose(*r.map, r.map->keyFrame(r.lastKeyFrame), r.map->camera(0), second, b);
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].queryIdx, second[i].queryIdx);
    EXPECT_EQ(first[i].trainIdx, second[i].trainIdx);
  }
  EXPECT_TRUE(a.pose.translation.isApprox(b.pose.translation));
}

struct Outcome {
  slam::ReRecognition::Result result;
  std::vector<int> states;
};

Outcome recognise(const Revisit &r, const odometry::Parameters &parameters, bool posePrior = false,
                  bool global = true) {
  RecordingPublisher publisher;
  auto reRecognition = slam::createReRecognition(parameters, &publisher);
  Outcome run;
  reRecognition->matchMapPointsOutsideLocalMap(*r.map, r.map->keyFrame(r.lastKeyFrame),
                                               r.map->camera(0), posePrior, global, run.result);
  run.states = publisher.states;
  return run;
}

TEST(ReRecognition, FindsTheLoopStartAndRemovesTheDrift) {
  odometry::Parameters parameters;
  const Revisit r = makeRevisit();
  const util::SE3d drifted = r.map->keyFrame(r.lastKeyFrame).pose;
  ASSERT_GT((drifted.translation - r.truePose.translation).norm(), 0.2);

  auto reRecognition = slam::createReRecognition(parameters, nullptr);
  slam::ReRecognition::Result result;
  reRecognition->matchMapPointsOutsideLocalMap(*r.map, r.map->keyFrame(r.lastKeyFrame),
                                               r.map->camera(0), false, true, result);
  ASSERT_FALSE(result.matches.empty());
  ASSERT_NE(result.keyFrame, nullptr);
  EXPECT_EQ(result.keyFrame->id, 1);
  EXPECT_FALSE(result.foundWithPosePrior);
  EXPECT_LT((result.keyFramePose.translation - r.truePose.translation).norm(), 0.03);
  EXPECT_LT(result.keyFramePose.rotation.angularDistance(r.truePose.rotation), 0.005);
  EXPECT_GE(result.matches.size(), 100u);
  // Matches pair each new point with its own landmark's old point.
  size_t right = 0;
  for (const cv::DMatch &m : result.matches) {
    if (m.queryIdx - r.newPoints[0] == m.trainIdx - r.oldPoints[0]) ++right;
  }
  EXPECT_EQ(right, result.matches.size());
  // Without a debug publisher no statistics are kept.
  EXPECT_EQ(result.stats.candidateMapPoints, 0);
  EXPECT_FALSE(reRecognition->wasMapPointMatched(r.oldPoints[0]));

  // Relocalisation against the whole map finds the same place.
  slam::ReRecognition::Result all;
  reRecognition->matchAllMapPoints(*r.map, r.map->keyFrame(r.lastKeyFrame), r.map->camera(0), all);
  ASSERT_NE(all.keyFrame, nullptr);
  EXPECT_EQ(all.keyFrame->id, 1);
}

TEST(ReRecognition, OutcomesAndThresholds) {
  const Revisit r = makeRevisit();
  odometry::Parameters parameters;
  const Outcome base = recognise(r, parameters);
  ASSERT_NE(base.result.keyFrame, nullptr);
  EXPECT_TRUE(base.states.empty());
  const auto &stats = base.result.stats;
  EXPECT_EQ(stats.keyFrameMapPointsWithDescriptors, 120);
  EXPECT_GE(stats.candidateMapPoints, 100);
  EXPECT_GE(stats.descriptorMatches, 100);
  EXPECT_GE(stats.reprojectionMatches, 200);
  EXPECT_GE(stats.bestVotes, 100);
  EXPECT_TRUE(stats.solvedByPnp || stats.solvedByAlignment);
  EXPECT_NEAR(stats.candidateDistance, r.map->keyFrame(r.lastKeyFrame).pose.translation.norm(),
              1e-9);

  // One reprojection match short of the minimum: outcome 3, and the second
  // estimate does not run.
  parameters.slam.reRecognitionMinMatches = static_cast<uint32_t>(stats.reprojectionMatches + 1);
  Outcome run = recognise(r, parameters);
  EXPECT_EQ(run.states, std::vector<int>({3}));
  EXPECT_TRUE(run.result.matches.empty());
  EXPECT_EQ(run.result.keyFrame, nullptr);
  EXPECT_EQ(run.result.stats.verifiedMatches, 0);
  parameters.slam.reRecognitionMinMatches = static_cast<uint32_t>(stats.reprojectionMatches);
  EXPECT_NE(recognise(r, parameters).result.keyFrame, nullptr);
  parameters = odometry::Parameters();

  // Too few verified matches: outcome 4.
  parameters.slam.reRecognitionMinInliers = static_cast<uint32_t>(stats.verifiedMatches + 1);
  EXPECT_EQ(recognise(r, parameters).states, std::vector<int>({4}));
  parameters = odometry::Parameters();

  // One vote short: outcome 5, even with every match verified.
  parameters.slam.loopClosureMinVotes = static_cast<uint32_t>(stats.bestVotes + 1);
  run = recognise(r, parameters);
  EXPECT_EQ(run.states, std::vector<int>({5}));
  EXPECT_TRUE(run.result.matches.empty());
  parameters.slam.loopClosureMinVotes = static_cast<uint32_t>(stats.bestVotes);
  EXPECT_NE(recognise(r, parameters).result.keyFrame, nullptr);
  parameters = odometry::Parameters();

  // Too few matches after the global estimate: outcome 2.
  parameters.slam.loopClosureRansacMinInliers = static_cast<uint32_t>(stats.descriptorMatches + 1);
  EXPECT_EQ(recognise(r, parameters).states, std::vector<int>({2}));
  parameters = odometry::Parameters();

  // Every key frame within the time gap: no candidates, outcome 1.
  parameters.slam.reRecognitionMinTimeGap = 100;
  EXPECT_EQ(recognise(r, parameters).states, std::vector<int>({1}));
  parameters = odometry::Parameters();

  // Neither search asked for: nothing found, nothing reported.
  run = recognise(r, parameters, false, false);
  EXPECT_TRUE(run.states.empty());
  EXPECT_TRUE(run.result.matches.empty());
}

TEST(ReRecognition, TimeGapWalkStopsAtTheFirstCloseKeyFrame) {
  const Revisit r = makeRevisit();
  odometry::Parameters parameters;
  // The oldest key frame by id lies within the gap: nothing is walked.
  r.map->keyFrame(1).time = r.map->keyFrame(r.lastKeyFrame).time - 1.0;
  EXPECT_EQ(recognise(r, parameters).states, std::vector<int>({1}));
}

// A key frame within the time gap gets no votes, even when it sees more of
// the matched map points than any other: here key frame 4, one second from
// the revisit's start, sees them all, while key frames 1 and 2 share them.
TEST(ReRecognition, KeyFramesWithinTheTimeGapDoNotVote) {
  const Revisit r = makeRevisit();
  slam::Map &map = *r.map;
  map.keyFrame(4).time = map.keyFrame(r.lastKeyFrame).time - 1.0;
  for (size_t i = 0; i < r.oldPoints.size(); ++i) {
    const int32_t point = r.oldPoints[i];
    const slam::MapPointObservation observation = map.observation(1, point);
    map.addObservation(4, point) = observation;
    // Moved only once another key frame sees the point: the map drops a
    // point left without observers.
    if (i >= 90) {
      map.addObservation(2, point) = observation;
      map.removeObservation(1, point);
    }
  }
  odometry::Parameters parameters;
  const Outcome run = recognise(r, parameters);
  ASSERT_NE(run.result.keyFrame, nullptr);
  EXPECT_EQ(run.result.keyFrame->id, 1);
}

TEST(ReRecognition, EqualVotesGoToTheLowerId) {
  RevisitOptions options;
  options.secondStartKeyFrame = true;
  const Revisit r = makeRevisit(options);
  odometry::Parameters parameters;
  const Outcome run = recognise(r, parameters);
  ASSERT_NE(run.result.keyFrame, nullptr);
  EXPECT_EQ(run.result.keyFrame->id, 1);
}

TEST(ReRecognition, PosePriorSuccessSkipsTheGlobalSearch) {
  RevisitOptions options;
  options.drift = Eigen::Vector3d::Zero();
  options.driftYawDegrees = 0.0;
  const Revisit r = makeRevisit(options);
  odometry::Parameters parameters;
  const Outcome run = recognise(r, parameters, true, true);
  ASSERT_NE(run.result.keyFrame, nullptr);
  EXPECT_TRUE(run.result.foundWithPosePrior);
  EXPECT_EQ(run.result.stats.descriptorMatches, 0);
  EXPECT_TRUE(run.states.empty());

  // A large drift defeats the prior (outcome 3) and the global search
  // then succeeds.
  const Revisit drifted = makeRevisit();
  const Outcome second = recognise(drifted, parameters, true, true);
  ASSERT_NE(second.result.keyFrame, nullptr);
  EXPECT_FALSE(second.result.foundWithPosePrior);
  EXPECT_EQ(second.states, std::vector<int>({3}));
}

}  // namespace re_recognition_test
