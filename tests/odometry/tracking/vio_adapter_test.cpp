// The adapters' pose and trail interface: nearest-trail lookup, camera poses
// from trail poses and extrinsics, the configured landmark query, the
// factor-graph adapter over its latest output, and the disabled predictor.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/output/output.hpp"
#include "odometry/tracking/aft_vio_adapter.hpp"
#include "odometry/tracking/disabled_optical_flow_predictor.hpp"
#include "odometry/tracking/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace vio_adapter_test {

namespace {

using odometry::Output;
using odometry::TrailLookup;

// Checks the adapters' derived calls against values worked out by hand or with Eigen. A fake
// adapter supplies raw trail poses, so the base class's lookup, camera-pose and landmark helpers
// run on known data. The factor-graph adapter is instead fed whole outputs through setOutput() and
// read back by the same interface, where index -1 is the latest pose and 0 the first trail pose.
// Quaternions are passed as (w, x, y, z) vectors that rotate world into IMU axes.
Eigen::Vector4d quaternion(double angle, const Eigen::Vector3d &axis) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
  // Copied by component because Eigen stores a quaternion's coefficients as x, y, z, w, while the
  // adapters' vectors start with w.
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// World-to-IMU rotation of a (w, x, y, z) quaternion, by Eigen.
Eigen::Matrix3d worldToImu(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
}

Eigen::Matrix4d rigid(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = t;
  return T;
}

// A trail of given poses; index -1 is the latest pose. Records the last
// landmark query.
class TrailAdapter : public odometry::VioAdapter {
 public:
  struct Pose {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // Identity rotation, so a pose given by its time alone, as in {t}, is still well formed.
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  };
  Pose latest;
  std::vector<Pose> trail;
  struct Query {
    int id = 0;
    bool allowTriangulation = false;
    double minDistance = 0, minRange = 0, maxRange = 0;
  };
  // Mutable because landmarkPosition() is const in the interface but has to leave a record.
  mutable Query lastQuery;

  bool isTracking() const override { return true; }
  Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
  int trailSize() const override { return static_cast<int>(trail.size()); }
  Eigen::Vector3d trailPosition(int i) const override { return at(i).position; }
  Eigen::Vector4d trailOrientation(int i) const override { return at(i).orientation; }
  double trailTime(int i) const override { return at(i).time; }
  double trailInputTime(int i) const override { return at(i).time; }
  int trailFrameNumber(int) const override { return 0; }
  bool landmarkPosition(int id, bool allowTriangulation, double minDistance, double minRange,
                        double maxRange, Eigen::Vector3d &point) const override {
    // Any id gets the same point: the fake is there to show which arguments arrive, not to look
    // anything up.
    lastQuery = {id, allowTriangulation, minDistance, minRange, maxRange};
    point = Eigen::Vector3d(1, 2, 3);
    return true;
  }

 private:
  // Only -1 is special. Another negative index turns into a huge unsigned value in the cast, so
  // at() throws std::out_of_range for it just as for an index past the end.
  const Pose &at(int i) const { return i == -1 ? latest : trail.at(static_cast<std::size_t>(i)); }
};

TEST(VioAdapter, NearestTrailPose) {
  TrailAdapter adapter;
  // Newest first: index 0 is at 1.0 s and index 2, the oldest, at 0.8 s.
  for (double t : {1.0, 0.9, 0.8}) adapter.trail.push_back({t});
  struct Case {
    double time, maxDifference;
    bool found;
    std::int32_t index;
  };
  // A maximum difference of 0 sets no limit: 0.84 finds the pose at 0.8 although they are 0.04
  // apart. With a limit of 0.05, 0.93 accepts 0.9 (0.03 away), but 1.2 rejects 1.0 (0.2 away). A
  // time before the oldest pose fails, while one equal to it is found.
  const Case cases[] = {
      {0.84, 0, true, 2},
      // Nearest is the oldest pose, and it is newer than the time.
      {0.7, 0, false, 0},
      {1.2, 0, true, 0},
      {1.2, 0.05, false, 0},
      {0.93, 0.05, true, 1},
      {0.8, 0, true, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.time << " max " << c.maxDifference);
    const TrailLookup lookup = adapter.nearestTrailPose(c.time, c.maxDifference);
    EXPECT_EQ(lookup.found, c.found);
    // The index is checked for failed lookups too; they report 0, so callers must test found
    // first.
    EXPECT_EQ(lookup.index, c.index);
  }

  // Equal distances exactly: times 2 and 4 around 3.
  adapter.trail = {{4.0}, {2.0}};
  // On a tie the lower index wins, here the newer pose.
  EXPECT_EQ(adapter.nearestTrailPose(3.0, 0).index, 0);
  adapter.trail = {{2.0}, {4.0}, {3.5}};
  // These times are out of order. The pose at 3.5 is only 0.5 from 3.0 and the one at 2.0 is 1.0
  // away, yet index 0 is expected: the lookup gives the true nearest pose only for a trail sorted
  // by time.
  EXPECT_EQ(adapter.nearestTrailPose(3.0, 0).index, 0);
}

TEST(VioAdapter, CameraPosesFromTrailPosesAndExtrinsics) {
  TrailAdapter adapter;
  adapter.latest = {5.0, Eigen::Vector3d(1, -2, 0.5), quaternion(0.7, Eigen::Vector3d(1, 2, -1))};
  adapter.trail.push_back(
      {4.9, Eigen::Vector3d(0.9, -2, 0.4), quaternion(0.6, Eigen::Vector3d(0, 0, 1))});
  const Eigen::Matrix4d imuToCamera =
      rigid(worldToImu(quaternion(1.2, Eigen::Vector3d(0.3, -1, 0.2))),
            Eigen::Vector3d(0.05, 0.1, -0.02));

  // Index -1 goes with the "latest" calls and 0 with the "previous" calls, since the previous pose
  // is trail pose 0.
  for (int index : {-1, 0}) {
    SCOPED_TRACE(index);
    const TrailAdapter::Pose &pose = index == -1 ? adapter.latest : adapter.trail[0];
    // A world point in camera coordinates, by hand: into the IMU frame, then
    // through the extrinsics.
    const Eigen::Vector3d X(3, 1, -2);
    const Eigen::Vector3d imuPoint = worldToImu(pose.orientation) * (X - pose.position);
    const Eigen::Vector3d expected =
        imuToCamera.topLeftCorner<3, 3>() * imuPoint + imuToCamera.topRightCorner<3, 1>();
    const Eigen::Matrix4d worldToCamera = index == -1 ? adapter.latestWorldToCamera(imuToCamera)
                                                      : adapter.previousWorldToCamera(imuToCamera);
    EXPECT_TRUE((worldToCamera * X.homogeneous()).head<3>().isApprox(expected, 1e-12));
    const Eigen::Matrix4d cameraToWorld = index == -1 ? adapter.latestCameraPose(imuToCamera)
                                                      : adapter.previousCameraPose(imuToCamera);
    EXPECT_TRUE(cameraToWorld.isApprox(adapter.cameraPoseAt(imuToCamera, index), 1e-15));
    // Camera-to-world and world-to-camera must be inverses; the hand-made point above checks only
    // the second, and this ties the first to it.
    EXPECT_TRUE((cameraToWorld * worldToCamera).isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  }
  // The latest IMU pose takes the IMU origin to the position and IMU axes to
  // world axes by R(q)^T.
  const Eigen::Matrix4d imuPose = adapter.latestImuPose();
  EXPECT_TRUE((imuPose.topRightCorner<3, 1>().isApprox(adapter.latest.position)));
  EXPECT_TRUE(
      (imuPose.topLeftCorner<3, 3>().isApprox(worldToImu(adapter.latest.orientation).transpose())));
}

TEST(VioAdapter, ConfiguredLandmarkQuery) {
  TrailAdapter fake;
  // The helper is reached through the interface, as the callers hold it.
  const odometry::VioAdapter &adapter = fake;
  odometry::Parameters parameters;
  parameters.odometry.minTriangulationDistance = 0.4;
  parameters.odometry.maxTriangulationDistance = 80;
  struct Case {
    bool stereo, noTriangulation, allowTriangulation;
  };
  // All four combinations of the two flags: triangulation is allowed only when stereo is off and
  // the caller has not ruled it out.
  for (const Case &c : {Case{true, false, false}, Case{false, false, true},
                        Case{false, true, false}, Case{true, true, false}}) {
    parameters.tracker.useStereo = c.stereo;
    Eigen::Vector3d point;
    EXPECT_TRUE(adapter.landmarkPosition(17, parameters, c.noTriangulation, point));
    EXPECT_EQ(point, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(fake.lastQuery.id, 17);
    EXPECT_EQ(fake.lastQuery.allowTriangulation, c.allowTriangulation);
    EXPECT_EQ(fake.lastQuery.minDistance, 0.4);
    // The minimum triangulation distance is passed twice, as minimum distance and as lower end of
    // the range; the maximum becomes the upper end. Exact comparison works because the values are
    // handed on, not computed.
    EXPECT_EQ(fake.lastQuery.minRange, 0.4);
    EXPECT_EQ(fake.lastQuery.maxRange, 80);
  }
}

Output trackingOutput(double time, const Eigen::Vector3d &position,
                      const Eigen::Vector4d &orientation) {
  Output output;
  // With state 2 isTracking() returns true; the next test changes it to 3 to get false.
  output.trackingState = 2;
  output.time = time;
  // The pose time is set 0.01 s before the output time, so a test can tell which of the two a
  // reader returns.
  output.pose.time = time - 0.01;
  output.pose.frameNumber = 40;
  output.pose.position = position;
  output.pose.orientation = orientation;
  output.setVelocity(Eigen::Vector3d(0.1, 0.2, 0.3));
  return output;
}

TEST(AftVioAdapter, ReadsTheLatestOutput) {
  const auto adapter = odometry::AftVioAdapter::create(odometry::Parameters());
  // Before the first setOutput() the adapter must already answer: not tracking, and an empty
  // trail.
  EXPECT_FALSE(adapter->isTracking());
  EXPECT_EQ(adapter->trailSize(), 0);

  Output output =
      trackingOutput(2.0, Eigen::Vector3d(1, 2, 3), quaternion(0.3, Eigen::Vector3d::UnitZ()));
  // A new output has a null trail pointer, so the list is created before poses are appended.
  output.poseTrail = std::make_shared<Output::PoseTrail>();
  output.appendTrailPose(0, 1.9, 38, Eigen::Vector3d(0.9, 2, 3),
                         quaternion(0.2, Eigen::Vector3d::UnitZ()));
  output.appendTrailPose(1, 1.8, 37, Eigen::Vector3d(0.8, 2, 3),
                         quaternion(0.1, Eigen::Vector3d::UnitZ()));
  adapter->setOutput(output);
  EXPECT_TRUE(adapter->isTracking());
  EXPECT_EQ(adapter->trailSize(), 2);
  EXPECT_EQ(adapter->velocity(), Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(adapter->trailTime(1), 1.8);
  EXPECT_EQ(adapter->trailFrameNumber(0), 38);
  EXPECT_EQ(adapter->trailPosition(1), Eigen::Vector3d(0.8, 2, 3));
  // The latest time is the output's 2.0, not the pose's 1.99, whereas the frame number and
  // position below come from the pose.
  EXPECT_EQ(adapter->trailTime(-1), 2.0);
  EXPECT_EQ(adapter->trailFrameNumber(-1), 40);
  EXPECT_EQ(adapter->trailPosition(-1), Eigen::Vector3d(1, 2, 3));
  // With two trail poses the valid indices are -1, 0 and 1; both neighbours of that range throw.
  EXPECT_THROW(adapter->trailPosition(2), std::out_of_range);
  EXPECT_THROW(adapter->trailTime(-2), std::out_of_range);
  // 1.82 is 0.02 from the pose at 1.8 and 0.08 from the one at 1.9.
  EXPECT_EQ(adapter->nearestTrailPose(1.82, 0).index, 1);
  // The input times are not kept.
  EXPECT_THAT(quorvex_test::errorOf([&] { adapter->trailInputTime(0); }),
              testing::StartsWith("Quorvex error: x:"));

  // Not tracking: no trail, but the readers still see it.
  output.trackingState = 3;
  adapter->setOutput(output);
  EXPECT_FALSE(adapter->isTracking());
  EXPECT_EQ(adapter->trailSize(), 0);
  // Index 1 stays readable here although trailSize() is 0, so the size is not the bound the
  // readers check against.
  EXPECT_EQ(adapter->trailTime(1), 1.8);
}

TEST(AftVioAdapter, LandmarksFromThePointFeatures) {
  const auto adapter = odometry::AftVioAdapter::create(odometry::Parameters());
  Output output = trackingOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0));
  output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>();
  auto point = [](int id, double x) {
    odometry::PointFeature p;
    p.id = id;
    p.position = Eigen::Vector3d(x, 0, 0);
    return p;
  };
  *output.pointCloud = {point(3, 1), point(-1, 2), point(5, 3), point(3, 4)};
  adapter->setOutput(output);
  Eigen::Vector3d position;
  // The arguments beyond the id do not matter.
  ASSERT_TRUE(adapter->landmarkPosition(3, true, 100, 100, 0.1, position));
  EXPECT_EQ(position.x(), 4);  // the later feature of an id
  ASSERT_TRUE(adapter->landmarkPosition(5, false, 0, -1, -1, position));
  EXPECT_EQ(position.x(), 3);
  // The list does hold a feature with id -1, but it is not kept as a landmark; id 4 was never in
  // the list.
  EXPECT_FALSE(adapter->landmarkPosition(-1, false, 0, -1, -1, position));
  EXPECT_FALSE(adapter->landmarkPosition(4, false, 0, -1, -1, position));

  // An output without point features keeps the landmarks; one with an empty
  // list clears them.
  Output bare = trackingOutput(1.1, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0));
  adapter->setOutput(bare);
  // Id 5 came with the first output and survives the second, whose point cloud pointer is null.
  EXPECT_TRUE(adapter->landmarkPosition(5, false, 0, -1, -1, position));
  bare.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>();
  adapter->setOutput(bare);
  EXPECT_FALSE(adapter->landmarkPosition(5, false, 0, -1, -1, position));
}

TEST(AftVioAdapter, PredictedPoseKeepsTheEstimateAsPreviousPose) {
  const auto adapter = odometry::AftVioAdapter::create(odometry::Parameters());
  const Eigen::Matrix4d imuToCamera =
      rigid(worldToImu(quaternion(2.0, Eigen::Vector3d(1, 1, 0))), Eigen::Vector3d(0.1, 0, 0));

  // With an empty trail the previous pose is the latest one.
  const Eigen::Vector4d estimated = quaternion(0.5, Eigen::Vector3d(0, 1, 0));
  Output output = trackingOutput(3.0, Eigen::Vector3d(1, 1, 1), estimated);
  adapter->setOutput(output);
  EXPECT_TRUE(
      adapter->previousCameraPose(imuToCamera).isApprox(adapter->latestCameraPose(imuToCamera)));
  // Saved now because the prediction below replaces the latest pose.
  const Eigen::Matrix4d estimatedCamera = adapter->latestCameraPose(imuToCamera);

  const Eigen::Vector4d predicted = quaternion(0.6, Eigen::Vector3d(0, 1, 0));
  // The prediction becomes the latest pose and the estimate moves to trail pose 0, so the size
  // goes from 0 to 1.
  adapter->setPredictedPose(3.05, Eigen::Vector3d(1.1, 1, 1), predicted);
  EXPECT_EQ(adapter->trailSize(), 1);
  EXPECT_TRUE(adapter->previousCameraPose(imuToCamera).isApprox(estimatedCamera, 1e-15));
  EXPECT_EQ(adapter->trailTime(-1), 3.05);
  // Trail pose 0 keeps its pose time, not the output time.
  EXPECT_EQ(adapter->trailTime(0), 2.99);
  EXPECT_EQ(adapter->trailFrameNumber(0), 40);
  EXPECT_EQ(adapter->trailPosition(-1), Eigen::Vector3d(1.1, 1, 1));
  EXPECT_EQ(adapter->trailOrientation(-1), predicted);

  // A second prediction replaces the one-pose trail instead of growing it.
  adapter->setPredictedPose(3.1, Eigen::Vector3d(1.2, 1, 1), predicted);
  EXPECT_EQ(adapter->trailSize(), 1);
  // Trail pose 0 is now the first prediction (x = 1.1), no longer the estimate (x = 1): each call
  // moves whatever pose was latest into the trail.
  EXPECT_EQ(adapter->trailPosition(0), Eigen::Vector3d(1.1, 1, 1));
  // The output handed over earlier is not touched.
  EXPECT_FALSE(output.poseTrail);
  // The adapter's changes must stay in its own state, since the caller may still be using the
  // output it passed.
  EXPECT_EQ(output.pose.position, Eigen::Vector3d(1, 1, 1));

  // A new output with no trail: previous equals latest again.
  adapter->setOutput(trackingOutput(3.2, Eigen::Vector3d(2, 1, 1), estimated));
  // setOutput() drops both the predictions and the one-pose trail they made.
  EXPECT_EQ(adapter->trailSize(), 0);
  EXPECT_TRUE(
      adapter->previousCameraPose(imuToCamera).isApprox(adapter->latestCameraPose(imuToCamera)));
}

TEST(DisabledOpticalFlowPredictor, HasNoPose) {
  const auto predictor = odometry::createDisabledOpticalFlowPredictor();
  // Neither rotation nor translation is trivial, so getting identity back shows that the
  // extrinsics are ignored.
  const Eigen::Matrix4d M =
      rigid(worldToImu(quaternion(1, Eigen::Vector3d::UnitX())), Eigen::Vector3d(1, 2, 3));
  EXPECT_FALSE(predictor->isTracking());
  EXPECT_EQ(predictor->latestCameraPose(M), Eigen::Matrix4d::Identity());
  EXPECT_EQ(predictor->previousCameraPose(M), Eigen::Matrix4d::Identity());
  Eigen::Vector3d point(7, 7, 7);
  // Even with triangulation allowed, the lookup reports no landmark.
  EXPECT_FALSE(predictor->landmarkPosition(1, true, 0, -1, -1, point));
}

}  // namespace

}  // namespace vio_adapter_test
