// The EKF adapter over a filter and a state index that hold a synthetic trail
// of camera poses looking at known world points.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "odometry/ekf.hpp"
#include "odometry/state/ekf_state_index.hpp"
#include "odometry/tracking/ekf_vio_adapter.hpp"
#include "odometry/triangulation/triangulation_scene.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"

namespace {

using odometry::EKFStateIndex;
using odometry::EKFVioAdapter;
using triangulation_test::imuToCamera;
using triangulation_test::Rig;

constexpr int FRAMES = 5;

// Entry e of the index (0 newest) is frame number 20 - e at time 1.0 - 0.1 e
// (input time 50 s later); the filter's trail pose e - 1 is that frame's pose.
class EkfVioAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    ekf = odometry::EKF::create(parameters);
    store = std::make_unique<EKFStateIndex>(parameters);
    for (int e = 0; e < FRAMES; ++e) {
      const Eigen::Vector3d centre(0.3 * (FRAMES - e), 0.05 * e, -0.1 * e);
      Eigen::Vector3d p;
      Eigen::Vector4d q;
      triangulation_test::imuPose(centre, triangulation_test::lookAlong(target - centre), rigs[0],
                                  p, q);
      positions.push_back(p);
      orientations.push_back(q);
    }
    // Oldest first, as the session adds them; every entry but the newest
    // also becomes a time-stamped trail pose.
    for (int e = FRAMES - 1; e >= 0; --e) {
      store->addFrame(20 - e, time(e), time(e) + 50.0);
      ekf->setTime(time(e));
      if (e > 0) ekf->augmentTrail(-1);
    }
    const odometry::EkfStateLayout &layout = ekf->stateIndex();
    Eigen::VectorXd mean = ekf->mean();
    for (int e = 0; e < FRAMES; ++e) {
      mean.segment<3>(layout.posePositionIndex(e - 1)) = positions[e];
      mean.segment<4>(layout.poseOrientationIndex(e - 1)) = orientations[e];
    }
    mean.segment<3>(layout.index(odometry::EkfVariable::VEL)) = Eigen::Vector3d(0.5, -0.25, 2.0);
    ekf->setMean(mean);

    for (int c = 0; c < 2; ++c) {
      entries[c].index = c;
      entries[c].imuToCamera = imuToCamera(rigs[c]);
      frameStore[c] = tracker::Frame::create();
      frameStore[c]->cameraEntry = &entries[c];
      frames.push_back(frameStore[c].get());
    }
    adapter = EKFVioAdapter::create(*ekf, *store);
  }

  static double time(int e) { return 1.0 - 0.1 * e; }

  odometry::TrailCameraPose cameraPose(int e, int camera) const {
    return triangulation_test::cameraPose(positions[e], orientations[e], rigs[camera]);
  }

  // The point's view in entry e through the camera, with a stereo point when
  // one is given (in that camera's frame, Cartesian).
  void observe(int e, int track, const Eigen::Vector3d &X, int camera = 0,
               const Eigen::Vector3d *stereo = nullptr) {
    EKFStateIndex::TrackObservation observation;
    observation.cameraIndex = {camera, -1};
    observation.views[0].normalized = triangulation_test::project(cameraPose(e, camera), X);
    observation.views[0].rawNormalized = observation.views[0].normalized;
    if (stereo) {
      observation.stereoPoint = Eigen::Vector3d(stereo->x(), stereo->y(), 1.0) / stereo->z();
      observation.stereoValid = true;
    }
    store->frame(e).observations[track] = observation;
  }

  odometry::Parameters parameters;
  const Rig rigs[2] = {triangulation_test::defaultRig(), triangulation_test::secondRig()};
  const Eigen::Vector3d target = Eigen::Vector3d(0.6, 0.2, 4.0);
  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Vector4d> orientations;
  std::unique_ptr<odometry::EKF> ekf;
  std::unique_ptr<EKFStateIndex> store;
  tracker::FrameSetConfig::CameraEntry entries[2];
  std::unique_ptr<tracker::Frame> frameStore[2];
  std::vector<const tracker::Frame *> frames;
  std::unique_ptr<EKFVioAdapter> adapter;
};

TEST_F(EkfVioAdapter, TrailReadsFollowTheFilterAndTheIndex) {
  EXPECT_TRUE(adapter->isTracking());
  EXPECT_EQ(adapter->trailSize(), FRAMES - 1);
  EXPECT_EQ(adapter->velocity(), Eigen::Vector3d(0.5, -0.25, 2.0));
  for (int k = -1; k < FRAMES - 1; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(adapter->trailPosition(k), positions[k + 1]);
    EXPECT_EQ(adapter->trailOrientation(k), orientations[k + 1]);
    EXPECT_DOUBLE_EQ(adapter->trailTime(k), time(k + 1));
    EXPECT_DOUBLE_EQ(adapter->trailInputTime(k), time(k + 1) + 50.0);
    EXPECT_EQ(adapter->trailFrameNumber(k), 20 - (k + 1));
  }
  EXPECT_THROW(adapter->trailFrameNumber(FRAMES - 1), std::out_of_range);
  // The camera poses of the shared helpers.
  const Eigen::Matrix4d M = imuToCamera(rigs[0]);
  const odometry::TrailCameraPose previous = cameraPose(1, 0);
  const Eigen::Matrix4d cameraToWorld = adapter->previousCameraPose(M);
  const Eigen::Matrix3d rotation = cameraToWorld.topLeftCorner<3, 3>();
  const Eigen::Vector3d centre = cameraToWorld.topRightCorner<3, 1>();
  EXPECT_TRUE(rotation.isApprox(previous.rotation.transpose(), 1e-12));
  EXPECT_TRUE(centre.isApprox(previous.centre, 1e-12));
}

TEST_F(EkfVioAdapter, NearestTrailPoseLooksUpTheFrames) {
  // Three frames at 1.0, 0.9 and 0.8 s: trail indices -1, 0 and 1.
  ekf = odometry::EKF::create(parameters);
  store = std::make_unique<EKFStateIndex>(parameters);
  for (double t : {0.8, 0.9, 1.0}) {
    store->addFrame(0, t, t);
    ekf->setTime(t);
    if (t < 1.0) ekf->augmentTrail(-1);
  }
  adapter = EKFVioAdapter::create(*ekf, *store);
  struct Case {
    double time, maxDifference;
    bool found;
    int index;
  };
  const Case cases[] = {
      {0.84, 0, true, 1},
      // The nearest frame is the oldest one, and it is newer than the time.
      {0.7, 0, false, 0},
      {1.2, 0, true, -1},
      {1.2, 0.05, false, 0},
      {1.2, -1, true, -1},
      {0.93, 0.05, true, 0},
      {0.8, 0, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.time << " max " << c.maxDifference);
    const odometry::TrailLookup lookup = adapter->nearestTrailPose(c.time, c.maxDifference);
    EXPECT_EQ(lookup.found, c.found);
    EXPECT_EQ(lookup.index, c.index);
  }
  const EKFStateIndex empty(parameters);
  EXPECT_FALSE(EKFVioAdapter::create(*ekf, empty)->nearestTrailPose(1.0, 0).found);
  EXPECT_EQ(EKFVioAdapter::create(*ekf, empty)->trailSize(), 0);
}

TEST_F(EkfVioAdapter, LandmarkFromAStoredDepthOrTheTrail) {
  const Eigen::Vector3d X(0.5, 0.1, 4.2);
  Eigen::Vector3d world;
  // Triangulated from noise-free views in every entry.
  for (int e = 0; e < FRAMES; ++e) observe(e, 1, X);
  // No trail camera poses yet.
  EXPECT_FALSE(adapter->landmarkPosition(1, true, 0, -1, -1, world));
  adapter->updateTrailCameraPoses(frames);
  ASSERT_TRUE(adapter->landmarkPosition(1, true, 0, -1, -1, world));
  EXPECT_LT((world - X).norm(), 1e-9);
  EXPECT_FALSE(adapter->landmarkPosition(1, false, 0, -1, -1, world));

  // A stored stereo point wins over the triangulation, from the first entry
  // that has one; the current frame may lack the track.
  const Eigen::Vector3d stored(0.7, 0.0, 3.0);
  const Eigen::Vector3d storedInCamera =
      cameraPose(2, 0).rotation * (stored - cameraPose(2, 0).centre);
  for (int e = 1; e < FRAMES; ++e) observe(e, 2, X, 0, e == 2 ? &storedInCamera : nullptr);
  for (bool triangulate : {false, true}) {
    ASSERT_TRUE(adapter->landmarkPosition(2, triangulate, 0, -1, -1, world));
    EXPECT_LT((world - stored).norm(), 1e-12);
  }

  // The scan stops at the first entry other than entry 0 without the track.
  for (int e : {0, 1, 3, 4}) observe(e, 3, X, 0, e == 3 ? &storedInCamera : nullptr);
  EXPECT_FALSE(adapter->landmarkPosition(3, false, 0, -1, -1, world));
  ASSERT_TRUE(adapter->landmarkPosition(3, true, 0, -1, -1, world));
  EXPECT_LT((world - X).norm(), 1e-9);

  // Observations of a camera whose poses were never computed.
  for (int e = 0; e < FRAMES; ++e) observe(e, 4, X, 1);
  adapter->updateTrailCameraPoses({frames[0]});
  EXPECT_FALSE(adapter->landmarkPosition(4, true, 0, -1, -1, world));
  // A null frame keeps the camera's poses.
  adapter->updateTrailCameraPoses(frames);
  adapter->updateTrailCameraPoses({frames[0], nullptr});
  ASSERT_TRUE(adapter->landmarkPosition(4, true, 0, -1, -1, world));
  EXPECT_LT((world - X).norm(), 1e-9);
  EXPECT_FALSE(adapter->landmarkPosition(99, true, 0, -1, -1, world));
}

TEST_F(EkfVioAdapter, DistanceLimitsAreInclusive) {
  adapter->updateTrailCameraPoses(frames);
  // A stored point exactly 2 m in front of the current camera.
  const Eigen::Vector3d inCamera(0.0, 0.0, 2.0);
  const odometry::TrailCameraPose pose = cameraPose(0, 0);
  observe(0, 5, Eigen::Vector3d(0, 0, 5), 0, &inCamera);
  struct Case {
    double minRange, maxRange;
    bool found;
  };
  const Case cases[] = {{2.0, 2.0, true}, {2.0000001, -1, false}, {-1, 1.9999999, false},
                        {0, 0, true},     {-5, -5, true},         {1.0, 3.0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.minRange << " " << c.maxRange);
    Eigen::Vector3d world;
    EXPECT_EQ(adapter->landmarkPosition(5, true, 0, c.minRange, c.maxRange, world), c.found);
    if (c.found) {
      EXPECT_LT((world - (pose.rotation.transpose() * inCamera + pose.centre)).norm(), 1e-12);
    }
  }
  // The minimum distance bounds triangulated points only.
  Eigen::Vector3d world;
  EXPECT_TRUE(adapter->landmarkPosition(5, true, 100.0, -1, -1, world));

  const Eigen::Vector3d X(0.5, 0.1, 4.2);
  for (int e = 0; e < FRAMES; ++e) observe(e, 6, X);
  const double distance = (cameraPose(0, 0).rotation * (X - cameraPose(0, 0).centre)).norm();
  EXPECT_TRUE(
      adapter->landmarkPosition(6, true, distance - 1e-6, distance - 1e-6, distance + 1e-6, world));
  EXPECT_FALSE(adapter->landmarkPosition(6, true, distance + 1e-6, -1, -1, world));
  EXPECT_FALSE(adapter->landmarkPosition(6, true, 0, distance + 1e-6, -1, world));
  EXPECT_FALSE(adapter->landmarkPosition(6, true, 0, -1, distance - 1e-6, world));
}

TEST_F(EkfVioAdapter, TriangulationNeedsTwoEntriesAndAPointInFront) {
  Eigen::Vector3d world;
  // One entry: never triangulated.
  EKFStateIndex single(parameters);
  single.addFrame(1, 1.0, 1.0);
  EKFStateIndex::TrackObservation observation;
  observation.cameraIndex = {0, -1};
  observation.views[0].normalized = Eigen::Vector2d(0.1, 0.1);
  single.current().observations[1] = observation;
  const auto lonely = EKFVioAdapter::create(*ekf, single);
  lonely->updateTrailCameraPoses(frames);
  EXPECT_FALSE(lonely->landmarkPosition(1, true, 0, -1, -1, world));

  // Rays that meet behind the cameras.
  adapter->updateTrailCameraPoses(frames);
  const Eigen::Vector3d behind =
      cameraPose(0, 0).centre - 3.0 * cameraPose(0, 0).rotation.row(2).transpose();
  for (int e = 0; e < FRAMES; ++e) {
    EKFStateIndex::TrackObservation o;
    o.cameraIndex = {0, -1};
    const Eigen::Vector3d p = cameraPose(e, 0).rotation * (behind - cameraPose(e, 0).centre);
    o.views[0].normalized = p.head<2>() / p.z();
    store->frame(e).observations[7] = o;
  }
  EXPECT_FALSE(adapter->landmarkPosition(7, true, 0, -1, -1, world));
}

}  // namespace
