/*
 * Tests three operations that derive or rewrite map records: placing a world point from an
 * observation's depth, merging two consecutive key frame links into one, and merging duplicate map
 * points. Each test builds a small map in memory, runs the operation and reads the result back
 * through the map's public interface. The link and duplicate merges change the map they are given,
 * so cases that must not affect one another start from a fresh map. The numbers stored in the
 * records are chosen so that a result shows which input it came from.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/link_merging.hpp"
#include "slam/map/map.hpp"

namespace map_record_helpers_test {
namespace {

// Normalises the axis because AngleAxis expects a unit vector; callers can then pass a plain
// direction such as (0.1, 0.3, 1).
util::SE3d rotatedPose(const Eigen::Vector3d &t, double angle, const Eigen::Vector3d &axis) {
  return util::SE3d(t, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// Passes only if the call throws a std::runtime_error whose text starts with the fixed prefix. An
// exception of an unrelated type is not caught here and fails the test. FAIL returns from the
// enclosing function, which is why this helper has to return void.
void expectInternalError(const std::function<void()> &call) {
  try {
    call();
    FAIL() << "no error";
  } catch (const std::runtime_error &error) {
    EXPECT_THAT(std::string(error.what()), testing::StartsWith("Quorvex error: x:"))
        << error.what();
  }
}

std::unique_ptr<slam::Map> mapWithCamera() {
  auto map = slam::createMap();
  const double pinhole[4] = {400, 400, 320, 240};
  slam::Camera &camera = map->addCamera(0);
  camera.model = slam::Camera::Model::create(1, pinhole, 4);
  // Both an offset and a rotation, so that leaving out the camera pose or applying its inverse
  // would move the computed point.
  camera.pose = rotatedPose(Eigen::Vector3d(0.05, -0.02, 0.01), 0.3, {1, 0.2, 0});
  map->addCamera(1).model = slam::Camera::Model::create(1, pinhole, 4);
  return map;
}

TEST(WorldPointFromDepth, PlacesTheFirstKeyPointAtItsDepth) {
  auto map = mapWithCamera();
  const util::SE3d keyFramePose = rotatedPose(Eigen::Vector3d(1, 2, 3), 0.7, {0.1, 0.3, 1});
  const Eigen::Vector3d truth(1.5, 2.5, 7.0);
  const slam::Camera &camera = map->camera(0);
  // Runs the chain forwards, from world to key frame to camera. The key frame pose maps into the
  // world, hence the inverse, while the camera pose maps from the key frame into the camera. The
  // tested method has to undo both steps.
  const Eigen::Vector3d inCamera =
      camera.pose.transformPoint(keyFramePose.inverse().transformPoint(truth));
  Eigen::Vector2f pixel;
  ASSERT_TRUE(camera.model->bearingToModel(inCamera, pixel));

  slam::MapPointObservation observation;
  observation.keyPoints.push_back({0, pixel.x(), pixel.y()});
  // The second key point (another camera, nonsense pixel) is not used.
  observation.keyPoints.push_back({1, 5.0f, 5.0f});
  // A marker value that no correct result here equals, so a write to the output on the failing
  // path would be noticed.
  Eigen::Vector3d point(-1, -1, -1);
  // Unknown depth: false, the output untouched.
  EXPECT_FALSE(observation.worldPointFromDepth(keyFramePose, *map, point));
  EXPECT_EQ(point, Eigen::Vector3d(-1, -1, -1));

  // Depth is the distance along the viewing ray, not the z coordinate, so it is the norm of the
  // point in the camera. Pixel and depth are both floats, which is why the comparison below allows
  // a tolerance.
  observation.depth = static_cast<float>(inCamera.norm());
  ASSERT_TRUE(observation.worldPointFromDepth(keyFramePose, *map, point));
  EXPECT_TRUE(point.isApprox(truth, 1e-5));

  // Without key points only a known depth is an error.
  slam::MapPointObservation empty;
  // The unknown depth is reported before the lack of key points can matter, so an untouched
  // observation yields false and not an error.
  EXPECT_FALSE(empty.worldPointFromDepth(keyFramePose, *map, point));
  empty.depth = 1.0f;
  expectInternalError([&] { empty.worldPointFromDepth(keyFramePose, *map, point); });
}

TEST(MergeKeyFrameLinks, ComposesInChainOrderAndSumsCovariances) {
  struct Case {
    util::SE3d ab;
    util::SE3d bc;
  };
  // The first case has translations only, which give (1, 1, 0) in either order. The second rotates
  // about two different axes, so composing in the wrong order gives another matrix.
  const std::vector<Case> cases = {
      {util::SE3d(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity()),
       util::SE3d(Eigen::Vector3d(0, 1, 0), Eigen::Quaterniond::Identity())},
      {rotatedPose(Eigen::Vector3d(1, 0, 0), 0.5, {0, 0, 1}),
       rotatedPose(Eigen::Vector3d(0, 2, 0.5), -0.8, {1, 0.5, 0})}};
  for (const Case &c : cases) {
    auto map = slam::createMap();
    for (int32_t id = 1; id <= 3; ++id) {
      map->addKeyFrame(id);
      if (id > 1) map->setPreviousKeyFrame(id, id - 1);
    }
    slam::KeyFrameLink &first = map->addKeyFrameLink(1, 2);
    first.kind = slam::KeyFrameLink::ODOMETRY;
    first.pose = c.ab;
    slam::KeyFrameLink &second = map->addKeyFrameLink(2, 3);
    second.kind = slam::KeyFrameLink::IMU;  // its relative-pose part is used anyway
    second.pose = c.bc;
    // Entry i must become i + 100 * i = 101 * i, for example 3 + 300 = 303. The factor shows that
    // both inputs were added, and values this small are exact in float, so the check can use
    // equality.
    for (int i = 0; i < 18; ++i) {
      first.covariance[i] = static_cast<float>(i);
      second.covariance[i] = static_cast<float>(100 * i);
    }

    // The middle key frame 2 is dropped with both of its links, and 3 is attached directly to 1 so
    // that the previous chain stays whole.
    slam::mergeKeyFrameLinks(1, 2, 3, *map);
    EXPECT_FALSE(map->hasKeyFrameLink(1, 2));
    EXPECT_FALSE(map->hasKeyFrameLink(2, 3));
    EXPECT_EQ(map->findKeyFrame(2), nullptr);
    EXPECT_EQ(map->keyFrame(3).previous, &map->keyFrame(1));
    ASSERT_TRUE(map->hasKeyFrameLink(1, 3));
    const slam::KeyFrameLink &merged = map->keyFrameLink(1, 3);
    // The result is an odometry link even though the second input was an IMU link.
    EXPECT_EQ(merged.kind, slam::KeyFrameLink::ODOMETRY);
    // Links map the earlier key frame into the later one: a -> c = (b -> c)(a -> b).
    const Eigen::Matrix4d expected = c.bc.matrix() * c.ab.matrix();
    EXPECT_TRUE(merged.pose.matrix().isApprox(expected, 1e-12));
    for (int i = 0; i < 18; ++i) EXPECT_EQ(merged.covariance[i], 101.0f * i);
    EXPECT_EQ(merged.imuSample.gyroscope[0], 0.0f);
  }
  // The identity case gives (1, 1, 0) exactly.
  auto map = slam::createMap();
  for (int32_t id = 1; id <= 3; ++id) {
    map->addKeyFrame(id);
    if (id > 1) map->setPreviousKeyFrame(id, id - 1);
  }
  // The kinds stay at their default here, so the merge does not depend on them being set.
  map->addKeyFrameLink(1, 2).pose.translation = Eigen::Vector3d(1, 0, 0);
  map->addKeyFrameLink(2, 3).pose.translation = Eigen::Vector3d(0, 1, 0);
  slam::mergeKeyFrameLinks(1, 2, 3, *map);
  EXPECT_EQ(map->keyFrameLink(1, 3).pose.translation, Eigen::Vector3d(1, 1, 0));
}

// Key frames 1..3; map points 10..14. 10 is seen by 1, 2; 11 by 2, 3;
// 12 by 1; 13 by 3; 14 by 2.
std::unique_ptr<slam::Map> deduplicationMap() {
  auto map = slam::createMap();
  for (int32_t k = 1; k <= 3; ++k) map->addKeyFrame(k);
  for (int32_t m = 10; m <= 14; ++m) map->addMapPoint(m).position = Eigen::Vector3d(m, 0, 0);
  const std::vector<std::pair<int32_t, int32_t>> seen = {{1, 10}, {2, 10}, {2, 11}, {3, 11},
                                                         {1, 12}, {3, 13}, {2, 14}};
  for (const auto &[k, m] : seen) {
    slam::MapPointObservation &observation = map->addObservation(k, m);
    // 10 * k + m differs for each of the seven pairs, so a depth identifies the observation it was
    // copied from: (2, 10) gives 30, (2, 11) gives 31 and (3, 11) gives 41.
    observation.depth = static_cast<float>(10 * k + m);
    // True for even map points, so an observation moved from 11 to 10 can be told from one that
    // belonged to 10 by its flag too.
    observation.flag = m % 2 == 0;
    observation.keyPoints.push_back({0, static_cast<float>(k), static_cast<float>(m)});
  }
  return map;
}

TEST(Deduplicator, MovesObservationsAndRemovesDuplicates) {
  const odometry::Parameters parameters;
  auto deduplicator = slam::createDeduplicator(parameters.slam);
  auto map = deduplicationMap();
  // An empty match list is valid and leaves all five points in place.
  deduplicator->mergeDuplicates(*map, {});
  EXPECT_EQ(map->mapPointCount(), 5u);

  // 11 into 10: key frame 2 sees both and keeps one observation of 10; key
  // frame 3 gets a copy of its observation of 11.
  deduplicator->mergeDuplicates(*map, {{10, 11}});
  EXPECT_FALSE(map->hasMapPoint(11));
  // A match is written {keeper, duplicate}. Key frame 2 listed 10, 11 and 14; it loses 11 and does
  // not gain a second entry for 10.
  EXPECT_EQ(map->keyFrameMapPoints(2), (std::vector<int32_t>{10, 14}));
  EXPECT_EQ(map->observation(2, 10).depth, 30.0f);  // its own, unchanged
  ASSERT_TRUE(map->hasObservation(3, 10));
  const slam::MapPointObservation &moved = map->observation(3, 10);
  EXPECT_EQ(moved.mapPointId, 10);
  // 10 * 3 + 11: the values come from the old observation of 11, and only the map point id was
  // rewritten to 10.
  EXPECT_EQ(moved.depth, 41.0f);
  EXPECT_FALSE(moved.flag);
  ASSERT_EQ(moved.keyPoints.size(), 1u);
  EXPECT_EQ(moved.keyPoints[0].y, 11.0f);
  // The keeper's position is not averaged with that of the duplicate, which lay at (11, 0, 0).
  EXPECT_EQ(map->mapPoint(10).position, Eigen::Vector3d(10, 0, 0));

  // A self match is ignored; a missing keeper raises before anything changes.
  deduplicator->mergeDuplicates(*map, {{12, 12}});
  EXPECT_TRUE(map->hasMapPoint(12));
  // The valid pair comes first on purpose: if keepers were looked up pair by pair, 12 would
  // already be gone when the missing 99 is reached.
  EXPECT_THROW(deduplicator->mergeDuplicates(*map, {{13, 12}, {99, 13}}), std::out_of_range);
  EXPECT_TRUE(map->hasMapPoint(12) && map->hasMapPoint(13));
}

TEST(Deduplicator, ChainsEndAtTheirLastKeeper) {
  const odometry::Parameters parameters;
  auto deduplicator = slam::createDeduplicator(parameters.slam);
  // 12 replaced by 13, 13 by 14, in both orders: every observation reaches 14.
  for (const bool reversed : {false, true}) {
    auto map = deduplicationMap();
    // Key frame 1 sees 12, 3 sees 13 and 2 sees 14. The observation of key frame 1 therefore has
    // to travel two steps, which is where the order of the matches could matter.
    std::vector<slam::MapPointMatch> matches = {{13, 12}, {14, 13}};
    if (reversed) std::swap(matches[0], matches[1]);
    deduplicator->mergeDuplicates(*map, matches);
    EXPECT_FALSE(map->hasMapPoint(12));
    EXPECT_FALSE(map->hasMapPoint(13));
    ASSERT_TRUE(map->hasMapPoint(14));
    EXPECT_TRUE(map->hasObservation(1, 14));
    EXPECT_TRUE(map->hasObservation(2, 14));
    EXPECT_TRUE(map->hasObservation(3, 14));
    // One observer from each of the three points, with none lost or counted twice along the chain.
    EXPECT_EQ(map->observerCount(14), 3u);
  }
  // A cycle has no last keeper: both points stay with their observations.
  auto map = deduplicationMap();
  deduplicator->mergeDuplicates(*map, {{12, 13}, {13, 12}});
  ASSERT_TRUE(map->hasMapPoint(12) && map->hasMapPoint(13));
  EXPECT_TRUE(map->hasObservation(1, 12));
  EXPECT_TRUE(map->hasObservation(3, 13));
  // A second keeper of the same duplicate: both get its observations.
  map = deduplicationMap();
  // Only key frame 3 sees 13, so it must end up with an observation of each keeper. The
  // duplicate's observations have to stay available until both keepers have been served.
  deduplicator->mergeDuplicates(*map, {{10, 13}, {14, 13}});
  EXPECT_FALSE(map->hasMapPoint(13));
  EXPECT_TRUE(map->hasObservation(3, 14));
  EXPECT_TRUE(map->hasObservation(3, 10));
}

}  // namespace
}  // namespace map_record_helpers_test
