// Multiway registration on a drifted synthetic room.
#include "slam/registration/multiway_registration.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/icp/icp_scenes.hpp"
#include "slam/map/map.hpp"

namespace multiway_registration_test {
namespace {

struct Room {
  std::unique_ptr<slam::Map> map;
  std::vector<util::SE3d> truth;  // by id, index 0 unused
};

// `count` key frames on a circle inside the room, each with the room's points
// within 4 m as its cloud; the odometry links turn `headingErrorDegrees` too
// far per step, so the stored poses drift around the circle.
Room makeRoom(int count, double headingErrorDegrees = 0.3, bool clouds = true) {
  Room r;
  r.map = slam::createMap();
  slam::Map &map = *r.map;
  const std::vector<icp_test::Surface> room = icp_test::room();
  r.truth.resize(static_cast<std::size_t>(count) + 1);
  const Eigen::Quaterniond error(
      Eigen::AngleAxisd(headingErrorDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
  for (int k = 1; k <= count; ++k) {
    const double angle = 2.0 * M_PI * (k - 1) / count;
    const util::SE3d truth(
        Eigen::Vector3d(3.0 + 1.2 * std::cos(angle), 2.5 + 1.2 * std::sin(angle), 1.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(angle + M_PI / 2, Eigen::Vector3d::UnitZ())));
    r.truth[static_cast<std::size_t>(k)] = truth;
    slam::KeyFrame &kf = map.addKeyFrame(k);
    kf.time = k;
    if (k == 1) {
      kf.pose = truth;
    } else {
      map.setPreviousKeyFrame(k, k - 1);
      const util::SE3d step = r.truth[static_cast<std::size_t>(k - 1)].inverse() * truth;
      const util::SE3d measured(step.translation, (step.rotation * error).normalized());
      kf.pose = (map.keyFrame(k - 1).pose * measured).normalized();
      slam::KeyFrameLink &link = map.addKeyFrameLink(k - 1, k);
      link.kind = slam::KeyFrameLink::ODOMETRY;
      link.pose = measured.inverse();
      for (int i = 0; i < 3; ++i) {
        link.covariance[static_cast<std::size_t>(i * 4)] = 1e-4f;
        link.covariance[static_cast<std::size_t>(9 + i * 4)] = 4e-3f;
      }
    }
    kf.odometryPose = kf.pose;
    if (!clouds) continue;
    const icp_test::Sample world = icp_test::sample(
        room, 300, static_cast<unsigned>(k), 0.0f, truth.translation.cast<float>(), 4.0f);
    const icp_test::Sample local = icp_test::moved(world, truth.inverse());
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->points = local.points;
    cloud->normals = local.normals;
    kf.pointCloud = cloud;
  }
  return r;
}

double error(const Room &r, int32_t k) {
  return (r.map->keyFrame(k).pose.translation - r.truth[static_cast<std::size_t>(k)].translation)
      .norm();
}

TEST(MultiwayRegistration, SegmentsOfTheStepWithTheRemainderLast) {
  struct Case {
    int keyFrames;
    std::vector<std::size_t> sizes;
  };
  for (const Case &c : std::vector<Case>{{0, {}},
                                         {9, {9}},
                                         {10, {10}},
                                         {25, {10, 15}},
                                         {30, {10, 10, 10}},
                                         {39, {10, 10, 19}}}) {
    Room r = makeRoom(c.keyFrames, 0.0, false);
    std::vector<std::size_t> sizes;
    int32_t expectedId = 1;
    for (const auto &segment : slam::segmentKeyFrames(*r.map, 10)) {
      sizes.push_back(segment.size());
      for (const slam::KeyFrame *k : segment) EXPECT_EQ(k->id, expectedId++);
    }
    EXPECT_EQ(sizes, c.sizes) << c.keyFrames;
  }
}

TEST(MultiwayRegistration, DriftedRoomIsClosed) {
  odometry::Parameters parameters;
  parameters.slam.solverMaxIterations = 50;
  auto registration = slam::createMultiwayRegistration(parameters);
  Room r = makeRoom(30, 0.5);
  const util::SE3d first = r.map->keyFrame(1).pose;
  double before = 0.0;
  for (int32_t k = 21; k <= 30; ++k) before += error(r, k);
  ASSERT_GT(before / 10, 0.25);

  ASSERT_TRUE(registration->run(*r.map));
  double after = 0.0;
  for (int32_t k = 21; k <= 30; ++k) after += error(r, k);
  EXPECT_LT(after, 0.5 * before);
  EXPECT_EQ(r.map->keyFrame(1).pose.translation, first.translation);
  EXPECT_EQ(r.map->keyFrame(1).pose.rotation.coeffs(), first.rotation.coeffs());
  // The registration of segment 2 against segment 0 joined the map.
  EXPECT_TRUE(r.map->hasLoopClosure(21, 1));

  // A second run on the corrected map still registers the same pair.
  EXPECT_TRUE(registration->run(*r.map));
}

TEST(MultiwayRegistration, NothingToRegister) {
  odometry::Parameters parameters;
  auto registration = slam::createMultiwayRegistration(parameters);
  // One segment; two neighbouring segments.
  for (int count : {9, 25}) {
    Room r = makeRoom(count);
    const util::SE3d last = r.map->keyFrame(count).pose;
    EXPECT_FALSE(registration->run(*r.map)) << count;
    EXPECT_EQ(r.map->keyFrame(count).pose.translation, last.translation);
  }

  // Segment 2's chain broken by a missing link, or by a missing previous key
  // frame: no cloud, no pair.
  Room unlinked = makeRoom(30);
  unlinked.map->removeKeyFrameLink(21, 22);
  EXPECT_FALSE(registration->run(*unlinked.map));
  Room detached = makeRoom(30);
  detached.map->keyFrame(22).previous = nullptr;
  EXPECT_FALSE(registration->run(*detached.map));

  // No covariance: segment 2's first key frame not linked in, and segment 0's
  // first key frame has no previous one.
  Room uncovered = makeRoom(30);
  uncovered.map->removeKeyFrameLink(20, 21);
  EXPECT_FALSE(registration->run(*uncovered.map));

  // Centres farther apart than the bound.
  parameters.slam.multiwayRegistrationMaxDistance = 0.01f;
  auto strict = slam::createMultiwayRegistration(parameters);
  Room far = makeRoom(30);
  EXPECT_FALSE(strict->run(*far.map));
}

}  // namespace
}  // namespace multiway_registration_test
