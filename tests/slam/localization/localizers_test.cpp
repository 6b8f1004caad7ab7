// The landmark and single-shot localisers with scripted collaborators.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/localization/landmark_localizer.hpp"
#include "slam/localization/localizer.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"

namespace localizers_test {
namespace {

using Stats = slam::DebugPublisher::CurrentLoopClosureStats;

// Answers optimizeWithLandmarks from a script (true when it runs out).
class ScriptedOptimizer : public slam::LoopClosureOptimizer {
 public:
  // Read by call index, so entry 0 answers the first call. An empty script makes each call
  // succeed.
  std::vector<bool> answers;
  int calls = 0;
  // It touches neither the map nor the statistics, so a pose that changes during a test was
  // changed by the localiser itself. `calls` goes on counting after the script has run out.
  bool optimizeWithLandmarks(slam::Map &, const slam::KeyFrame &, Stats &) override {
    const std::size_t i = static_cast<std::size_t>(calls++);
    return i < answers.size() ? answers[i] : true;
  }
  bool closeLoop(slam::Map &, slam::KeyFrame &, slam::KeyFrame &, const util::SE3d *,
                 const std::vector<cv::DMatch> &, bool, int, Stats &) override {
    return false;
  }
};

// The height is fixed at 0.5 and the rotation is about z only, so poses built here differ in x, y
// and heading.
util::SE3d pose(double x, double y, double yawDegrees) {
  return util::SE3d(Eigen::Vector3d(x, y, 0.5),
                    Eigen::Quaterniond(Eigen::AngleAxisd(yawDegrees * M_PI / 180.0,
                                                         Eigen::Vector3d::UnitZ())));
}

// Committed key frames 1, 2, 3, each with `usablePerKeyFrame` usable
// observations of landmark 7, and a pending key frame 4 observing landmark 7
// with camera 0 (usable as asked).
std::unique_ptr<slam::Map> markerMap(int usablePerKeyFrame, bool pendingUsable) {
  auto map = slam::createMap();
  slam::Landmark &landmark = map->addLandmark(7);
  landmark.id = 7;
  landmark.pose = pose(5, 1, 90);
  for (int32_t k = 1; k <= 3; ++k) {
    slam::KeyFrame &kf = map->addKeyFrame(k);
    kf.pose = pose(k, 0, 10 * k);
    // Key frame 1 starts the chain and has no previous key frame.
    if (k > 1) map->setPreviousKeyFrame(k, k - 1);
    for (int32_t c = 0; c < 2; ++c) {
      // Both cameras get an observation, but only those below the limit are usable: 1 gives 3
      // usable observations over the three key frames, 2 gives 6.
      map->addLandmarkObservation(k, 7, c).usable = c < usablePerKeyFrame;
    }
  }
  slam::KeyFrame *pending = map->beginKeyFrame(4);
  pending->pose = pose(4, 0.5, 40);
  map->setPreviousKeyFrame(4, 3);
  slam::LandmarkObservation &o = map->addLandmarkObservation(4, 7, 0);
  o.usable = pendingUsable;
  // The product is a translation of (0, 0, -1.5) without rotation. Applied to the landmark at (5,
  // 1, 0.5) with yaw 90, it puts the pending key frame at (5, 1, -1) with yaw 90.
  o.pose = pose(0, 0, 0) * util::SE3d(Eigen::Vector3d(0, 0, -2), Eigen::Quaterniond::Identity());
  return map;
}

TEST(LandmarkLocalizer, RefusesWithoutUsableObservations) {
  odometry::Parameters parameters;
  ScriptedOptimizer optimizer;
  auto localizer = slam::createLandmarkLocalizer(parameters.slam, optimizer);

  // The pending key frame's only observation is not usable.
  auto unusable = markerMap(2, false);
  slam::ReRecognition::Result result;
  slam::KeyFrame other;
  // Starts non-null so that the check below can see localize() clear it even when it refuses.
  result.keyFrame = &other;
  EXPECT_FALSE(localizer->localize(*unusable, result));
  EXPECT_EQ(result.keyFrame, nullptr);
  // The committed key frames hold 3 usable observations; with 4 required the
  // first alignment waits.
  parameters.slam.markerLocalizationMinObservations = 4;
  // The pending key frame's own usable observation would make a fourth, so this also checks that
  // it does not count towards the minimum.
  auto few = markerMap(1, true);
  const util::SE3d before = few->keyFrame(2).pose;
  EXPECT_FALSE(localizer->localize(*few, result));
  // Covers both refusals: each came before the optimiser was asked.
  EXPECT_EQ(optimizer.calls, 0);
  EXPECT_EQ(few->keyFrame(2).pose.translation, before.translation);
  EXPECT_FALSE(localizer->isLocalized());
  // Neither counted as a failure.
  parameters.slam.markerRelocalizationInterval = 1;
  EXPECT_FALSE(localizer->failureLimitReached(*few));
}

TEST(LandmarkLocalizer, FirstAlignmentMovesEveryKeyFrameByTheCorrection) {
  odometry::Parameters parameters;
  ScriptedOptimizer optimizer;
  auto localizer = slam::createLandmarkLocalizer(parameters.slam, optimizer);
  auto map = markerMap(1, true);
  slam::KeyFrame &pending = *map->pendingKeyFrame();
  const slam::LandmarkObservation &o = map->landmarkObservation(4, 7, 0);
  const util::SE3d target = map->landmark(7).pose * o.pose;
  // Takes the pending pose to the target, a turn from yaw 40 to yaw 90. The same 50 degrees
  // applied from the left bring key frame 2 from yaw 20 to yaw 70. It must be computed before
  // localize(), which overwrites the poses it is made from.
  const util::SE3d correction = target * pending.pose.inverse();
  const util::SE3d second = correction * map->keyFrame(2).pose;
  const Eigen::Vector3d odometry = map->keyFrame(2).odometryPose.translation;

  slam::ReRecognition::Result result;
  ASSERT_TRUE(localizer->localize(*map, result));
  EXPECT_TRUE(localizer->isLocalized());
  EXPECT_LT((pending.pose.translation - target.translation).norm(), 1e-12);
  EXPECT_LT(pending.pose.rotation.angularDistance(target.rotation), 1e-9);
  EXPECT_LT((map->keyFrame(2).pose.translation - second.translation).norm(), 1e-12);
  // The alignment moves `pose` only. The odometry pose has to keep its exact value.
  EXPECT_EQ(map->keyFrame(2).odometryPose.translation, odometry);

  // Localised: later calls only optimise.
  const util::SE3d after = map->keyFrame(2).pose;
  EXPECT_TRUE(localizer->localize(*map, result));
  EXPECT_EQ(map->keyFrame(2).pose.translation, after.translation);
  // One call for each localize(), so the first alignment is followed by an optimisation too.
  EXPECT_EQ(optimizer.calls, 2);
}

TEST(LandmarkLocalizer, FailureLimit) {
  odometry::Parameters parameters;
  ScriptedOptimizer optimizer;
  // Exactly the number of localize() calls below: 10 + 10 + 5. One more call would run past the
  // script and succeed.
  optimizer.answers.assign(25, false);
  auto localizer = slam::createLandmarkLocalizer(parameters.slam, optimizer);
  auto map = markerMap(2, true);
  slam::ReRecognition::Result result;
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(localizer->localize(*map, result));
    // Asking below the limit must not reset the count, otherwise the tenth failure would not reach
    // it.
    EXPECT_FALSE(localizer->failureLimitReached(*map));
  }
  EXPECT_FALSE(localizer->localize(*map, result));
  EXPECT_TRUE(localizer->failureLimitReached(*map));
  EXPECT_FALSE(localizer->failureLimitReached(*map));  // the count started again

  // A map without committed key frames never reports.
  for (int i = 0; i < 10; ++i) localizer->localize(*map, result);
  auto empty = slam::createMap();
  EXPECT_FALSE(localizer->failureLimitReached(*empty));
  EXPECT_TRUE(localizer->failureLimitReached(*map));

  // 0 never reports.
  parameters.slam.markerRelocalizationInterval = 0;
  for (int i = 0; i < 5; ++i) localizer->localize(*map, result);
  EXPECT_FALSE(localizer->failureLimitReached(*map));
}

// Re-recognition that reports `matches` and `pose`.
class ScriptedReRecognition : public slam::ReRecognition {
 public:
  std::vector<cv::DMatch> matches;
  util::SE3d pose;
  void matchMapPointsOutsideLocalMap(slam::Map &, const slam::KeyFrame &, const slam::Camera &,
                                     bool, bool, Result &) override {}
  // Fills in just the matches and the pose, and leaves the other fields of the result as the
  // caller passed them.
  void matchAllMapPoints(slam::Map &, const slam::KeyFrame &, const slam::Camera &,
                         Result &result) override {
    result.matches = matches;
    result.keyFramePose = pose;
  }
  bool wasMapPointMatched(int32_t) const override { return false; }
  cv::Mat visualize(const cv::Mat &image) override { return image; }
};

TEST(SingleShotLocalizer, PutsTheKeyFrameAtTheRecognisedPose) {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 320, 240};
  slam::Camera &camera = map->addCamera(0);
  camera.model = slam::Camera::Model::create(1, pinhole, 4);
  map->addKeyFrame(1);
  slam::KeyFrame *pending = map->beginKeyFrame(2);
  map->setPreviousKeyFrame(2, 1);
  for (int32_t m : {10, 11, 12}) {
    // A position that no expected result shares, so a point still at (9, 9, 9) was not moved.
    map->addMapPoint(m).position = Eigen::Vector3d(9, 9, 9);
    slam::MapPointObservation &o = map->addObservation(2, m);
    o.depth = m == 12 ? -1.0f : 4.0f;  // 12: unknown depth
    // This is the principal point, so the viewing ray runs straight along the optical axis.
    o.keyPoints.push_back({0, 320.0f, 240.0f});
  }
  map->addObservation(1, 11);  // 11 is seen twice

  ScriptedReRecognition reRecognition;
  auto localizer = slam::createLocalizer(reRecognition);
  slam::ReRecognition::Result result;
  const util::SE3d before = pending->pose;
  // The script has no matches yet, so the localiser must refuse and leave the pose and the key
  // frame's variables as they were.
  EXPECT_FALSE(localizer->localize(*map, camera, result));
  EXPECT_EQ(pending->pose.translation, before.translation);
  EXPECT_TRUE(map->keyFrameVariables(2).empty());

  // A single match is enough to accept the pose.
  reRecognition.matches = {cv::DMatch(10, 100, 1.0f)};
  reRecognition.pose = util::SE3d(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond::Identity());
  ASSERT_TRUE(localizer->localize(*map, camera, result));
  EXPECT_EQ(pending->pose.translation, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(pending->odometryPose.translation, Eigen::Vector3d(1, 2, 3));
  // Depth 4 on the optical axis is (0, 0, 4) in the camera. With the key frame at (1, 2, 3) and no
  // rotation, that becomes (1, 2, 7).
  EXPECT_LT((map->mapPoint(10).position - Eigen::Vector3d(1, 2, 7)).norm(), 1e-6);
  // Point 11 stays because key frame 1 observes it too, and point 12 because it has no depth to
  // place it with.
  EXPECT_EQ(map->mapPoint(11).position, Eigen::Vector3d(9, 9, 9));
  EXPECT_EQ(map->mapPoint(12).position, Eigen::Vector3d(9, 9, 9));
  ASSERT_EQ(map->keyFrameVariables(2).size(), 1u);
  EXPECT_EQ(map->keyFrameVariables(2)[0].type, 3);
  EXPECT_TRUE(localizer->localize(*map, camera, result));
  // Localising the same key frame again must not add a second variable.
  EXPECT_EQ(map->keyFrameVariables(2).size(), 1u);
}

}  // namespace
}  // namespace localizers_test
