// slam::ICP on maps of synthetic key frames with known poses: recovery of
// known motions, acceptance, messages, the cloud cache, chains and
// neighbourhoods, proximity detection and drift removal.
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/icp/icp.hpp"
#include "slam/icp/icp_scenes.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "support/test_support.hpp"

namespace {

using icp_test::Sample;
using quorvex_test::errorOf;

const char *const POINT_TO_PLANE_ERROR =
    "Quorvex error: Point to plane error minimizer requires normals: -pointCloudNormalsEnabled";
const char *const ANGLE_ERROR =
    "Quorvex error: Using icpMaxCorrespondenceAngle > 0 requires normals: "
    "-pointCloudNormalsEnabled";

struct Scene {
  std::unique_ptr<slam::Map> map = slam::createMap();
  std::unique_ptr<slam::MapSearch> search = slam::createMapSearch();
  odometry::ParametersSlam p;

  // A key frame at `pose` whose cloud is the world-frame sample expressed in
  // key-frame coordinates, linked to `previous` (when >= 0) through the
  // relative pose of the two map poses.
  slam::KeyFrame &add(int32_t id, const util::SE3d &pose, const Sample &world, double time = 0.0,
                      int32_t previous = -1, bool link = true, bool normals = true) {
    slam::KeyFrame &kf = map->addKeyFrame(id);
    kf.pose = pose;
    kf.time = time;
    kf.pointCloud = icp_test::toCloud(icp_test::moved(world, pose.inverse()), normals);
    if (previous >= 0) {
      map->setPreviousKeyFrame(id, previous);
      if (link) {
        slam::KeyFrameLink &l = map->addKeyFrameLink(previous, id);
        l.kind = slam::KeyFrameLink::ODOMETRY;
        l.pose = pose.inverse() * map->keyFrame(previous).pose;
        l.covariance.fill(0.5f);
      }
    }
    return kf;
  }

  std::unique_ptr<slam::ICP> icp() { return slam::createICP(p, *search); }
};

const util::SE3d FIRST = icp_test::pose(0.0, 0.0, 0.3, {2.5, 2.0, 1.4});

Sample roomAround(const util::SE3d &pose, unsigned seed, int count = 6000) {
  return icp_test::sample(icp_test::room(), count, seed, 0.002f, pose.translation.cast<float>(),
                          4.0f);
}

struct MotionCase {
  const char *name;
  util::SE3d motion;  // true pose of the second key frame relative to the first
  util::SE3d error;   // error of its map pose
  bool use4Dof;
};

class IcpCompute : public testing::TestWithParam<MotionCase> {};

TEST_P(IcpCompute, RecoversTheTrueRelativePose) {
  const MotionCase &c = GetParam();
  Scene s;
  const util::SE3d truth = FIRST * c.motion;
  slam::KeyFrame &a = s.add(1, FIRST, roomAround(FIRST, 1));
  slam::KeyFrame &b = s.add(2, truth, roomAround(truth, 2));
  b.pose = (truth * c.error).normalized();
  slam::PoseCovariance covariance;
  covariance.fill(0.25f);
  const auto result = s.icp()->compute(a, b, covariance, 0.3f, 0.1f, c.use4Dof);
  ASSERT_TRUE(result.success);
  EXPECT_LT(icp_test::distance(result.relativePose, c.motion), 0.001);
  EXPECT_LT(icp_test::angleDegrees(result.relativePose, c.motion), 0.1);
  EXPECT_LT(icp_test::distance(result.priorRelativePose, c.motion * c.error), 1e-9);
  EXPECT_EQ(result.covariance, covariance);
  EXPECT_EQ(result.debugOutputs[0], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Motions, IcpCompute,
    testing::Values(MotionCase{"sixDof", icp_test::pose(0.02, -0.03, 0.2, {0.4, 0.1, 0.05}),
                               icp_test::pose(0.03, -0.02, 0.04, {0.08, -0.06, 0.04}), false},
                    MotionCase{"yawAndTranslation",
                               icp_test::pose(0.0, 0.0, -0.15, {0.3, -0.2, 0.0}),
                               icp_test::pose(0.0, 0.0, 0.05, {-0.1, 0.07, 0.05}), true}),
    [](const testing::TestParamInfo<MotionCase> &info) { return std::string(info.param.name); });

TEST(IcpAcceptance, OverlapConditioningAndPointCount) {
  {
    // Identical clouds overlap fully.
    Scene s;
    const Sample world = roomAround(FIRST, 3);
    const slam::KeyFrame &a = s.add(1, FIRST, world);
    const slam::KeyFrame &b = s.add(2, FIRST, world);
    EXPECT_TRUE(s.icp()->compute(a, b, {}, 1.0f, 0.1f, false).success);
  }
  {
    // A single plane leaves translations along it free.
    Scene s;
    const slam::KeyFrame &a =
        s.add(1, FIRST, icp_test::sample(icp_test::onePlane(), 3000, 4, 0.002f));
    const slam::KeyFrame &b =
        s.add(2, FIRST, icp_test::sample(icp_test::onePlane(), 3000, 5, 0.002f));
    auto icp = s.icp();
    EXPECT_FALSE(icp->compute(a, b, {}, 0.3f, 0.1f, false).success);
    EXPECT_TRUE(icp->compute(a, b, {}, 0.3f, 0.0f, false).success);
  }
  {
    // Without down-sampling, 99 points are too few and 100 enough.
    Scene s;
    s.p.icpOctreeMaxSize = 0.0f;
    const Sample world = icp_test::sample(icp_test::threePlanes(), 100, 6);
    Sample fewer = world;
    fewer.points.pop_back();
    fewer.normals.pop_back();
    const slam::KeyFrame &full = s.add(1, util::SE3d(), world);
    const slam::KeyFrame &short1 = s.add(2, util::SE3d(), fewer);
    auto icp = s.icp();
    EXPECT_TRUE(icp->compute(full, full, {}, 0.0f, 0.0f, false).success);
    EXPECT_FALSE(icp->compute(full, short1, {}, 0.0f, 0.0f, false).success);
    EXPECT_FALSE(icp->compute(short1, full, {}, 0.0f, 0.0f, false).success);
  }
}

TEST(IcpMessages, NormalRequirementsAndFourDofWarning) {
  // Dense enough that normals can be estimated after down-sampling.
  const Sample world = roomAround(FIRST, 7, 15000);
  struct Case {
    bool pointToPlane;
    float angle;
    bool computeNormals;
    bool spectral;
    const char *error;
  };
  const Case cases[] = {
      {true, 0.78f, false, false, POINT_TO_PLANE_ERROR},
      {true, 0.0f, false, false, POINT_TO_PLANE_ERROR},
      {false, 0.78f, false, false, ANGLE_ERROR},
      {false, 0.0f, false, false, ""},
      {true, 0.78f, true, false, ""},
      {true, 0.78f, false, true, ""},
  };
  for (const Case &c : cases) {
    Scene s;
    s.p.icpPointToPlane = c.pointToPlane;
    s.p.icpMaxCorrespondenceAngle = c.angle;
    s.p.icpComputeNormals = c.computeNormals;
    s.p.icpSpectralFilter = c.spectral;
    const slam::KeyFrame &a = s.add(1, FIRST, world, 0, -1, false, false);
    auto icp = s.icp();
    bool success = false;
    EXPECT_EQ(errorOf([&] { success = icp->compute(a, a, {}, 0.3f, 0.1f, false).success; }),
              c.error)
        << c.pointToPlane << c.angle << c.computeNormals << c.spectral;
    // Clouds without normals register once normals are estimated.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(success) << c.computeNormals << c.spectral;
    }
  }

  Scene s;
  s.p.icpPointToPlane = false;
  s.p.icpVio4Dof = true;
  s.add(1, FIRST, world);
  s.add(2, FIRST, roomAround(FIRST, 8, 2000), 0, 1);
  auto icp = s.icp();
  testing::internal::CaptureStderr();
  const auto result = icp->refineVioTransform(*s.map, s.map->keyFrame(1), s.map->keyFrame(2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n");
  EXPECT_TRUE(result.success);
}

TEST(IcpCache, EvictsTheSmallestIdBeyondCapacity) {
  Scene s;
  // Clouds below icpMinPoints: converted and cached, never registered.
  const Sample small = icp_test::sample(icp_test::threePlanes(), 10, 9);
  for (int32_t id = 1; id <= 201; ++id) s.add(id, util::SE3d(), small);
  auto icp = s.icp();
  auto touch = [&](int32_t id) {
    const slam::KeyFrame &kf = s.map->keyFrame(id);
    return errorOf([&] { icp->compute(kf, kf, {}, 0.3f, 0.1f, false); });
  };
  for (int32_t id = 1; id <= 200; ++id) ASSERT_EQ(touch(id), "");
  // A cloud changed after conversion is not seen while the entry is cached.
  const auto withoutNormals = icp_test::toCloud(small, false);
  s.map->keyFrame(1).pointCloud = withoutNormals;
  s.map->keyFrame(2).pointCloud = withoutNormals;
  EXPECT_EQ(touch(1), "");
  EXPECT_EQ(touch(201), "");
  EXPECT_EQ(touch(1), POINT_TO_PLANE_ERROR);
  EXPECT_EQ(touch(2), "");

  // A capacity of 0 keeps everything; caching off converts every time.
  Scene unlimited;
  unlimited.p.maxMapKeyframes = 0;
  for (int32_t id = 1; id <= 210; ++id) unlimited.add(id, util::SE3d(), small);
  auto icp2 = unlimited.icp();
  for (int32_t id = 1; id <= 210; ++id) {
    const slam::KeyFrame &kf = unlimited.map->keyFrame(id);
    icp2->compute(kf, kf, {}, 0.3f, 0.1f, false);
  }
  unlimited.map->keyFrame(1).pointCloud = withoutNormals;
  EXPECT_NO_THROW(
      icp2->compute(unlimited.map->keyFrame(1), unlimited.map->keyFrame(1), {}, 0.3f, 0.1f, false));

  Scene uncached;
  uncached.p.icpCacheClouds = false;
  const slam::KeyFrame &kf = uncached.add(1, util::SE3d(), small);
  auto icp3 = uncached.icp();
  icp3->compute(kf, kf, {}, 0.3f, 0.1f, false);
  uncached.map->keyFrame(1).pointCloud = withoutNormals;
  EXPECT_EQ(errorOf([&] { icp3->compute(kf, kf, {}, 0.3f, 0.1f, false); }), POINT_TO_PLANE_ERROR);
}

// Key frames 1..n at one place, each with its own sample of `points` points
// of the room, consecutive ones linked except where `missing` says. Without
// down-sampling, whether a registration runs tells how many points its sets
// hold: success with zero thresholds means both reached icpMinPoints.
struct ChainScene : Scene {
  ChainScene(int32_t n, int points, const std::vector<int32_t> &missing = {}) {
    p.icpOctreeMaxSize = 0.0f;
    for (int32_t id = 1; id <= n; ++id) {
      const bool link = std::find(missing.begin(), missing.end(), id) == missing.end();
      add(id, FIRST, roomAround(FIRST, 100 + static_cast<unsigned>(id), points), id,
          id > 1 ? id - 1 : -1, link);
    }
    p.icpRefineVioMinScore = 0.0f;
    p.icpRefineVioMinEigenRatio = 0.0f;
    p.icpLoopClosureMinScore = 0.0f;
    p.icpLoopClosureMinEigenRatio = 0.0f;
  }
};

TEST(IcpChains, ChainStopsAtTheFirstMissingLink) {
  struct Case {
    int32_t keyFrames;
    std::vector<int32_t> missing;  // no link into these key frames
    uint32_t minPoints;
    bool success;
  };
  // Key frames of 40 points; key frame 6 (the new one) has 400. The
  // reference is the chain of key frame 5.
  const Case cases[] = {
      {10, {}, 200, true},                          // 5, 4, 3, 2, 1: 200 points
      {10, {}, 201, false},  {10, {3}, 120, true},  // 5, 4, 3: the link 2 -> 3 is missing
      {10, {3}, 121, false}, {1, {}, 40, true},     // count 1: the key frame alone
      {1, {}, 41, false},    {3, {}, 120, true},    // count 3: two predecessors
      {3, {}, 121, false},
  };
  for (const Case &c : cases) {
    ChainScene s(5, 40, c.missing);
    s.add(6, FIRST, roomAround(FIRST, 99, 400), 6, 5);
    s.p.icpRefineVioKeyframes = c.keyFrames;
    s.p.icpMinPoints = c.minPoints;
    const auto result = s.icp()->refineVioTransform(*s.map, s.map->keyFrame(5), s.map->keyFrame(6));
    EXPECT_EQ(result.success, c.success) << c.keyFrames << " " << c.minPoints;
  }

  // Without a link from the first to the second key frame nothing is registered.
  ChainScene s(5, 40);
  s.add(6, FIRST, roomAround(FIRST, 99, 400), 6, 5, false);
  s.p.icpMinPoints = 10;
  const auto result = s.icp()->refineVioTransform(*s.map, s.map->keyFrame(5), s.map->keyFrame(6));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.relativePose.translation, Eigen::Vector3d::Zero());
}

TEST(IcpChains, NeighbourhoodTakesHalfBeforeAndHalfAfter) {
  // Key frames 1..20 of 10 points; the neighbourhood of 10 with count 10 is
  // itself, 5 predecessors and 5 followers: 110 points. The reading is the
  // chain of key frame 30 (300 points, its predecessors unlinked).
  for (const auto &[minPoints, success] :
       std::vector<std::pair<uint32_t, bool>>{{110, true}, {111, false}}) {
    ChainScene s(20, 10);
    s.add(30, FIRST, roomAround(FIRST, 98, 300), 30, 20, false);
    s.p.icpLoopClosureKeyframes = 10;
    s.p.icpMinPoints = minPoints;
    const auto result = s.icp()->refineLoopClosureTransform(*s.map, s.map->keyFrame(10),
                                                            s.map->keyFrame(30), FIRST);
    EXPECT_EQ(result.success, success) << minPoints;
  }
  // A follower without a link ends the followers: with the link 12 -> 13
  // missing only 11 and 12 join, 10 + 50 + 20 points.
  for (const auto &[minPoints, success] :
       std::vector<std::pair<uint32_t, bool>>{{80, true}, {81, false}}) {
    ChainScene s(20, 10, {13});
    s.add(30, FIRST, roomAround(FIRST, 98, 300), 30, 20, false);
    s.p.icpLoopClosureKeyframes = 10;
    s.p.icpMinPoints = minPoints;
    EXPECT_EQ(
        s.icp()
            ->refineLoopClosureTransform(*s.map, s.map->keyFrame(10), s.map->keyFrame(30), FIRST)
            .success,
        success)
        << minPoints;
  }
}

TEST(IcpChains, SetThatCannotBeMovedIsRefused) {
  // The new key frame's map pose is the identity, so its cloud in key-frame
  // coordinates already lies in the world: registering the unmoved set would
  // wrongly succeed.
  ChainScene s(3, 500);
  s.add(10, util::SE3d(),
        roomAround(util::SE3d(FIRST.translation, Eigen::Quaterniond::Identity()), 97, 1000), 10);
  auto icp = s.icp();
  util::SE3d broken = FIRST;
  broken.rotation.coeffs().setConstant(NAN);
  testing::internal::CaptureStderr();
  const auto refused =
      icp->refineLoopClosureTransform(*s.map, s.map->keyFrame(3), s.map->keyFrame(10), broken);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(refused.success);
  EXPECT_NE(
      warnings.find("Quorvex WARN: ICP::applyTransformation() failed! Invalid transformation: "),
      std::string::npos)
      << warnings;
  EXPECT_TRUE(
      icp->refineLoopClosureTransform(*s.map, s.map->keyFrame(3), s.map->keyFrame(10), util::SE3d())
          .success);
}

TEST(IcpProximity, TimeGapExclusionAndMatchedKeyFrame) {
  // Key frames 1..40 in a chain of `previous`; 40 is the query. Key frame 39 lies where 40
  // is, 5 lies 0.5 m away, all others more than 3 m away.
  auto build = [](Scene &s) {
    for (int32_t id = 1; id <= 40; ++id) {
      Eigen::Vector3d at(50.0 + 10.0 * id, 0.0, 1.4);
      if (id == 39 || id == 40) at = FIRST.translation;
      if (id == 5) at = FIRST.translation + Eigen::Vector3d(0.5, 0.0, 0.0);
      const util::SE3d pose(at, FIRST.rotation);
      // Far key frames see a copy of the room moved with them.
      const util::SE3d shift(at - FIRST.translation, Eigen::Quaterniond::Identity());
      const Sample world =
          id == 5 ? roomAround(pose, 205, 3000)
                  : icp_test::moved(roomAround(FIRST, 200 + static_cast<unsigned>(id), 3000),
                                    id >= 39 ? util::SE3d() : shift);
      // Only 39 -> 40 is linked: the far key frames take no part in the
      // chains and neighbourhoods.
      s.add(id, pose, world, 100.0 + id, id > 1 ? id - 1 : -1, id == 40);
    }
  };
  Scene s;
  build(s);
  auto icp = s.icp();
  slam::KeyFrame &query = s.map->keyFrame(40);
  slam::KeyFrame sentinel;
  slam::KeyFrame *matched = &sentinel;

  // The last successful time starts at 0: a key frame at 4.9 s is too early.
  query.time = 4.9;
  EXPECT_FALSE(icp->proximityDetection(*s.map, matched, query).success);
  EXPECT_EQ(matched, &sentinel);

  // The 30 predecessors 10..39 are excluded: 5 is found.
  query.time = 5.0;
  const auto found = icp->proximityDetection(*s.map, matched, query);
  EXPECT_EQ(matched, &s.map->keyFrame(5));
  EXPECT_TRUE(found.success);
  const util::SE3d truth = s.map->keyFrame(5).pose.inverse() * query.pose;
  EXPECT_LT(icp_test::distance(found.relativePose, truth), 0.01);

  // Within 5 s of that success nothing is searched.
  matched = &sentinel;
  query.time = 9.9;
  EXPECT_FALSE(icp->proximityDetection(*s.map, matched, query).success);
  EXPECT_EQ(matched, &sentinel);

  // Nothing within the radius: matched becomes null.
  query.time = 20.0;
  s.map->keyFrame(5).pose.translation.x() += 10.0;
  EXPECT_FALSE(icp->proximityDetection(*s.map, matched, query).success);
  EXPECT_EQ(matched, nullptr);

  // Excluding none finds the predecessor at the same place.
  Scene all;
  build(all);
  all.p.icpProximitySkipKeyframes = 0;
  all.map->keyFrame(40).time = 5.0;
  EXPECT_TRUE(all.icp()->proximityDetection(*all.map, matched, all.map->keyFrame(40)).success);
  EXPECT_EQ(matched, &all.map->keyFrame(39));
}

TEST(IcpDrift, RefineVioTransformRemovesMostOfTheDrift) {
  // Key frames along a path through the room, each cloud sampled from its own
  // true pose. The odometry link into each new key frame carries a drift of
  // yaw and translation; the earlier key frames are at their true poses.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<util::SE3d> truth;
  for (int i = 0; i < 12; ++i)
    truth.push_back(icp_test::pose(0.0, 0.0, 0.1 * i, {1.5 + 0.25 * i, 1.8 + 0.1 * i, 1.4}));
  double before = 0.0, after = 0.0, beforeAngle = 0.0, afterAngle = 0.0;
  int trials = 0;
  for (int k = 3; k < 12; ++k) {
    Scene s;
    for (int i = 0; i < k; ++i)
      s.add(i + 1, truth[i], roomAround(truth[i], 300 + i, 5000), i, i > 0 ? i : -1);
    const util::SE3d drift =
        icp_test::pose(0.0, 0.0, 0.02 * u(rng), {0.08 * u(rng), 0.08 * u(rng), 0.04 * u(rng)});
    slam::KeyFrame &b = s.add(k + 1, truth[k], roomAround(truth[k], 300 + k, 5000), k, k);
    b.pose = (truth[k] * drift).normalized();
    s.map->keyFrameLink(k, k + 1).pose = b.pose.inverse() * s.map->keyFrame(k).pose;
    const auto result = s.icp()->refineVioTransform(*s.map, s.map->keyFrame(k), b);
    ASSERT_TRUE(result.success) << k;
    const util::SE3d trueRelative = truth[k - 1].inverse() * truth[k];
    before += icp_test::distance(result.priorRelativePose, trueRelative);
    after += icp_test::distance(result.relativePose, trueRelative);
    beforeAngle += icp_test::angleDegrees(result.priorRelativePose, trueRelative);
    afterAngle += icp_test::angleDegrees(result.relativePose, trueRelative);
    ++trials;
  }
  EXPECT_LT(after, 0.15 * before) << before / trials << " m -> " << after / trials << " m";
  EXPECT_LT(afterAngle, 0.15 * beforeAngle)
      << beforeAngle / trials << " deg -> " << afterAngle / trials;
}

}  // namespace

namespace {

TEST(IcpBasin, ConvergesWithinTheBoundsAndRefusesBeyond) {
  struct Case {
    double yaw;
    Eigen::Vector3d translation;
    bool success;
  };
  // Bounds 0.35 m and 0.78 rad: the error of the second pose must be undone
  // within them.
  const Case cases[] = {
      {0.02, {0.05, 0.0, 0.0}, true},   {0.1, {0.15, -0.1, 0.05}, true},
      {-0.15, {-0.2, 0.15, 0.0}, true}, {0.0, {0.5, 0.0, 0.0}, false},
      {0.0, {0.0, 0.0, -0.45}, false},
  };
  for (const Case &c : cases) {
    Scene s;
    const slam::KeyFrame &a = s.add(1, FIRST, roomAround(FIRST, 31));
    slam::KeyFrame &b = s.add(2, FIRST, roomAround(FIRST, 32));
    b.pose = (FIRST * icp_test::pose(0.0, 0.0, c.yaw, c.translation)).normalized();
    const auto result = s.icp()->compute(a, b, {}, 0.3f, 0.1f, false);
    EXPECT_EQ(result.success, c.success) << c.yaw << " " << c.translation.transpose();
    if (c.success) {
      EXPECT_LT(icp_test::distance(result.relativePose, util::SE3d()), 0.002);
      EXPECT_LT(icp_test::angleDegrees(result.relativePose, util::SE3d()), 0.1);
    }
  }
}

TEST(IcpBasin, DegenerateCloudsAreRefused) {
  icp_test::Sample line, spot;
  for (int i = 0; i < 500; ++i) {
    line.points.emplace_back(0.004f * i, 0.0f, 0.0f);
    line.normals.emplace_back(0.0f, 0.0f, 1.0f);
    spot.points.emplace_back(1.0f, 2.0f, 3.0f);
    spot.normals.emplace_back(0.0f, 1.0f, 0.0f);
  }
  // Without down-sampling, 500 points on a line with one normal direction
  // leave two translations free.
  {
    Scene s;
    s.p.icpOctreeMaxSize = 0.0f;
    const slam::KeyFrame &a = s.add(1, FIRST, line);
    const slam::KeyFrame &b = s.add(2, FIRST, line);
    auto icp = s.icp();
    EXPECT_FALSE(icp->compute(a, b, {}, 0.3f, 0.1f, false).success);
    EXPECT_FALSE(icp->compute(a, b, {}, 0.3f, 0.1f, true).success);
  }
  // Points all at one place collapse to one octree leaf.
  for (const bool pointToPlane : {true, false}) {
    Scene s;
    s.p.icpPointToPlane = pointToPlane;
    const slam::KeyFrame &a = s.add(1, FIRST, spot);
    const slam::KeyFrame &b = s.add(2, FIRST, spot);
    EXPECT_FALSE(s.icp()->compute(a, b, {}, 0.3f, 0.1f, false).success) << pointToPlane;
  }
}

}  // namespace
