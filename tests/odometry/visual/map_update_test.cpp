#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Dense>

#include "odometry/output/pose_helpers.hpp"
#include "odometry/visual/visual_scene.hpp"
#include "util/se3.hpp"

namespace map_update_test {

using odometry::KeyFrameReference;
using odometry::SlamResult;
using visual_test::RecordingEkf;
using visual_test::Scene;

// A SLAM result over the scene whose map frame is the odometry frame: key
// frames at the true camera poses of the listed entries, map points at the
// true points, observed in each key frame that sees them.
struct Fixture {
  Fixture() : scene(8, false, 40, 5) {}

  void prepare(int mode, const Eigen::Vector3d &offset = Eigen::Vector3d(0.06, -0.04, 0.03)) {
    scene.parameters.slam.mapUpdateMode = mode;
    store = std::make_unique<odometry::EKFStateIndex>(scene.parameters);
    scene.fillStore(*store, false);
    ekf = scene.makeEkf(offset);
    update = odometry::VisualUpdate::create(scene.parameters);
  }

  Eigen::Matrix4d truePose(int entry) const {
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    M.topLeftCorner<3, 3>() = scene.rotations[static_cast<size_t>(entry)];
    M.topRightCorner<3, 1>() =
        -scene.rotations[static_cast<size_t>(entry)] * scene.positions[static_cast<size_t>(entry)];
    return M;
  }

  // Key frames at store entries `entries`, in order; map points with track
  // ids when `withTracks`.
  void makeResult(const std::vector<int> &entries, bool withTracks) {
    result = SlamResult();
    keyFrames.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
      SlamResult::KeyFrame k;
      k.frameNumber = store->frameNumberAt(entries[i]);
      k.pose = truePose(entries[i]);
      result.keyFrames.push_back(k);
      keyFrames.push_back({entries[i], i, k.frameNumber});
    }
    for (size_t m = 0; m < scene.points.size(); ++m) {
      SlamResult::MapPoint point;
      point.id = static_cast<int32_t>(m + 1);
      point.trackId = withTracks ? static_cast<int32_t>(m) : -1;
      point.position = scene.points[m];
      for (size_t i = 0; i < entries.size(); ++i) {
        Eigen::Vector2d pixel;
        if (!scene.project(entries[i], 0, scene.points[m], pixel)) continue;
        const Eigen::Vector4d c = result.keyFrames[i].pose * scene.points[m].homogeneous();
        auto &observations = result.keyFrames[i].observations;
        observations.push_back({static_cast<int64_t>(m), static_cast<float>(c.x() / c.z()),
                                static_cast<float>(c.y() / c.z())});
        point.observations.emplace_back(static_cast<int64_t>(i),
                                        static_cast<int64_t>(observations.size() - 1));
      }
      result.mapPoints.push_back(point);
    }
  }

  void run() { update->mapUpdate(*ekf, *store, scene.frames, result, keyFrames); }
  double positionError() const { return (ekf->position() - scene.positions[0]).norm(); }

  Scene scene;
  std::unique_ptr<odometry::EKFStateIndex> store;
  std::unique_ptr<RecordingEkf> ekf;
  std::unique_ptr<odometry::VisualUpdate> update;
  SlamResult result;
  std::vector<KeyFrameReference> keyFrames;
};

TEST(MapUpdate, MapPointsCorrectTheFilterAtMostTheLimit) {
  struct Case {
    int mode;
    bool withTracks;
    int expectedUpdates;
  };
  // Mode 1 uses every map point, mode 2 only those without an odometry track.
  const Case cases[] = {{1, true, 10}, {2, false, 10}, {2, true, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " tracks " << c.withTracks);
    Fixture f;
    f.prepare(c.mode);
    f.makeResult({0, 2, 4}, c.withTracks);
    const double before = f.positionError();
    f.run();
    ASSERT_EQ(f.ekf->updates.size(), static_cast<size_t>(c.expectedUpdates));
    for (const auto &u : f.ekf->updates) {
      EXPECT_NEAR(u.noise, 0.05 / visual_test::kFocal, 1e-9);
    }
    for (const auto &g : f.ekf->gates) {
      EXPECT_NEAR(g.noise, 8.0 / visual_test::kFocal, 1e-9);
      EXPECT_LT(g.rmsLimit, 0);
    }
    if (c.expectedUpdates > 0) {
      EXPECT_LT(f.positionError(), 0.3 * before);
      // Mode 1 measures every listed key frame.
      if (c.mode == 1) {
        EXPECT_EQ(f.ekf->updates.front().rows, 6);
      }
    }
  }
}

TEST(MapUpdate, WithoutUsablePointsThePoseTakesSlamsPositionAndHeading) {
  Fixture f;
  f.prepare(1);
  f.makeResult({2, 4}, true);
  // SLAM puts entry 2 elsewhere, turned about the vertical; every map point
  // lies behind that key frame, so no point measurement applies.
  const Eigen::Vector3d slamPosition = f.scene.positions[2] + Eigen::Vector3d(0.5, -0.2, 0.1);
  const double yaw = 0.3;
  const Eigen::Matrix3d Rslam =
      f.scene.rotations[2] * Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
      Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()).toRotationMatrix();
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  M.topLeftCorner<3, 3>() = Rslam;
  M.topRightCorner<3, 1>() = -Rslam * slamPosition;
  f.result.keyFrames[0].pose = M;
  for (auto &point : f.result.mapPoints) {
    point.position = slamPosition - 3.0 * Rslam.row(2).transpose();
  }
  const Eigen::Vector4d q = f.ekf->trailOrientation(1);
  const Eigen::Matrix3d Re = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
  f.run();
  EXPECT_TRUE(f.ekf->updates.empty());
  EXPECT_LT((f.ekf->trailPosition(1) - slamPosition).norm(), 1e-9);
  const Eigen::Vector4d q2 = f.ekf->trailOrientation(1);
  const Eigen::Matrix3d R2 = Eigen::Quaterniond(q2(0), q2(1), q2(2), q2(3)).toRotationMatrix();
  // Roll and pitch stay: the vertical seen from the IMU is unchanged.
  EXPECT_LT((R2 * Eigen::Vector3d::UnitZ() - Re * Eigen::Vector3d::UnitZ()).norm(), 1e-9);
  // The heading is SLAM's: the same yaw part of the world-to-IMU difference.
  const Eigen::Matrix3d expectedYaw = util::yawOnlyRotation(Re.transpose() * Rslam);
  EXPECT_LT((Re.transpose() * R2 - expectedYaw).norm(), 1e-9);
}

TEST(MapUpdate, PointsBehindTheFirstKeyFrameAreSkipped) {
  Fixture f;
  f.prepare(1);
  f.makeResult({0, 2}, true);
  // One map point behind key frame 0 (stale) and the rest fine: the stale
  // one is never tested.
  const Eigen::Vector3d behind =
      f.scene.positions[0] - 2.0 * f.scene.rotations[0].row(2).transpose();
  f.result.mapPoints.resize(1);
  f.result.mapPoints[0].position = behind;
  f.run();
  EXPECT_TRUE(f.ekf->gates.empty());
}

TEST(MapUpdate, LandmarksAndEmptyListsAndPoses) {
  {
    SCOPED_TRACE("mode 4 fills landmark slots with the map points of odometry tracks");
    Fixture f;
    f.scene.parameters.odometry.landmarkSlots = 5;
    f.prepare(4);
    f.makeResult({0, 2}, true);
    f.result.mapPoints[0].trackId = -1;
    f.run();
    // Slots in map-point order, the first point having no track.
    ASSERT_FALSE(f.store->trackSlots().empty());
    EXPECT_EQ(f.store->trackSlots()[0], f.result.mapPoints[1].trackId);
    EXPECT_LT((f.ekf->landmarkPosition(0) - f.result.mapPoints[1].position).norm(), 1e-9);
    EXPECT_TRUE(f.ekf->updates.empty());
  }
  {
    SCOPED_TRACE("an empty key-frame list does nothing");
    Fixture f;
    f.prepare(1);
    f.makeResult({}, true);
    const Eigen::VectorXd mean = f.ekf->mean();
    f.run();
    EXPECT_EQ(f.ekf->mean(), mean);
  }
  {
    SCOPED_TRACE("mode 5 measures the key-frame poses");
    Fixture f;
    f.prepare(5);
    f.scene.parameters.slam.mapPoseUpdateAbsolute = true;
    f.makeResult({0, 2, 4}, true);
    const double before = f.positionError();
    f.run();
    EXPECT_LT(f.positionError(), 0.1 * before);
  }
  {
    SCOPED_TRACE("mode 6 needs the flag and ICP");
    Fixture f;
    f.prepare(6);
    f.scene.parameters.slam.mapPoseUpdateAbsolute = true;
    f.makeResult({0, 2}, true);
    const Eigen::VectorXd mean = f.ekf->mean();
    f.run();
    EXPECT_EQ(f.ekf->mean(), mean);
    f.scene.parameters.slam.mapPairUpdateNeedsFlag = true;
    f.result.icpApplied = true;
    f.run();
    EXPECT_NE(f.ekf->mean(), mean);
  }
}

}  // namespace map_update_test
