/*
 * Runs VisualUpdate::processTracks on hand-made feature tracks and checks what it leaves behind.
 * Accepted tracks become observations in the store's current frame, keyed by track id, and their
 * indices go into the scene's candidate list. The call also edits the tracks in place, sets the
 * output's focal length and can fill a visualization record, so the tests look at all of these.
 * Most tests build a scene, adjust its parameters, wrap it in a OneFrame, change single fields of
 * projected stereo tracks and then run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Dense>

#include "odometry/triangulation/inverse_depth.hpp"
#include "odometry/visual/frame_visualization.hpp"
#include "odometry/visual/visual_scene.hpp"

namespace process_tracks_test {

using odometry::EKFStateIndex;
using odometry::VisualUpdate;
using visual_test::Scene;

// One stored frame holding the tracks of entry 0 of the scene.
struct OneFrame {
  // The store is built from the parameters here, so tests that change them do so before
  // constructing a OneFrame. The scene is held by reference: it must outlive this object, and
  // later edits to its frames or output still reach run().
  explicit OneFrame(Scene &scene) : scene(scene), store(scene.parameters) {
    store.addFrame(0, scene.times[0], scene.times[0]);
  }
  void run(std::vector<tracker::Feature> &tracks, odometry::FrameVisualization *vis = nullptr) {
    VisualUpdate::processTracks(store, tracks, scene.output, scene.candidates, scene.frames,
                                scene.parameters, vis);
  }
  const EKFStateIndex::TrackObservation &stored(int id) const {
    // at() throws when the id was not stored, so tests for dropped tracks use count() instead.
    return store.current().observations.at(id);
  }
  Scene &scene;
  EKFStateIndex store;
};

// Projects X into both cameras of entry 0 and marks both points as tracked. Pixels are narrowed to
// float, which is why later comparisons with the exact geometry need loose tolerances.
tracker::Feature stereoTrackOf(const Scene &scene, const Eigen::Vector3d &X, int id) {
  tracker::Feature t;
  t.id = id;
  Eigen::Vector2d p0, p1;
  EXPECT_TRUE(scene.project(0, 0, X, p0));
  EXPECT_TRUE(scene.project(0, 1, X, p1));
  t.cameraIndex = {0, 1};
  t.status = {1, 1};
  t.point[0] = {float(p0.x()), float(p0.y())};
  t.point[1] = {float(p1.x()), float(p1.y())};
  return t;
}

// The point in camera 0 of entry 0.
Eigen::Vector3d inCamera(const Scene &scene, const Eigen::Vector3d &X) {
  return scene.rotations[0] * (X - scene.positions[0]);
}

TEST(ProcessTracks, StoresMonoAndStereoObservations) {
  Scene scene;
  OneFrame frame(scene);
  const Eigen::Vector3d X(0.4, 4.0, 0.3);
  std::vector<tracker::Feature> tracks = {stereoTrackOf(scene, X, 1), stereoTrackOf(scene, X, 2),
                                          stereoTrackOf(scene, X, 3)};
  // Track 2: the second camera index is set but the point state is 0.
  tracks[1].status[1] = 0;
  // Track 3 has a depth from the tracker.
  tracks[2].depth = 7.5f;
  // An impossible value, so the check below can pass only if the call sets the focal length.
  scene.output.focalLength = -1;
  frame.run(tracks);

  // Candidates are positions in the track vector, not track ids: ids 1, 2 and 3 give 0, 1 and 2.
  EXPECT_EQ(scene.candidates, (std::vector<size_t>{0, 1, 2}));
  EXPECT_FLOAT_EQ(scene.output.focalLength, visual_test::kFocal);

  const auto &stereo = frame.stored(1);
  EXPECT_EQ(stereo.cameraIndex, (std::array<int32_t, 2>{0, 1}));
  ASSERT_TRUE(stereo.stereoValid);
  EXPECT_TRUE(odometry::inverseDepth(stereo.stereoPoint).isApprox(inCamera(scene, X), 1e-3));
  // Without a tracker depth the track gets its two-ray distance.
  EXPECT_NEAR(tracks[0].depth, inCamera(scene, X).norm(), 1e-3);
  // A depth that the tracker supplied must survive unchanged. 7.5 is exact in binary, so a
  // tolerance of zero works.
  EXPECT_NEAR(tracks[2].depth, 7.5f, 0);

  const auto &mono = frame.stored(2);
  // The point status decides, not the camera index: the track still names camera 1, but the
  // observation stores -1 for it.
  EXPECT_EQ(mono.cameraIndex, (std::array<int32_t, 2>{0, -1}));
  EXPECT_FALSE(mono.stereoValid);
  const Eigen::Vector3d p = inCamera(scene, X);
  EXPECT_TRUE(mono.views[0].normalized.isApprox(p.head<2>() / p.z(), 1e-6));
  EXPECT_TRUE(mono.views[0].rawNormalized.isApprox(mono.views[0].normalized));
  EXPECT_NEAR(mono.views[0].rowFraction, tracks[1].point[0].y / visual_test::kHeight, 1e-6);
}

TEST(ProcessTracks, DistantStereoPointTurnsTheTrackMono) {
  Scene scene;
  scene.parameters.odometry.twoRayTrackMode = true;
  OneFrame frame(scene);
  // 25 m ahead of the camera, beyond the default 20 m limit; the near one
  // stays stereo.
  const Eigen::Vector3d far =
      scene.positions[0] + scene.rotations[0].transpose() * Eigen::Vector3d(1.0, 0.5, 25.0);
  const Eigen::Vector3d near(0.4, 4.0, 0.3);
  std::vector<tracker::Feature> tracks = {stereoTrackOf(scene, far, 1),
                                          stereoTrackOf(scene, near, 2)};
  frame.run(tracks);
  // The change to mono must reach both the stored observation and the track itself, whose second
  // status is cleared and whose depth becomes -1 instead of about 25 m. The track remains a
  // candidate.
  EXPECT_EQ(frame.stored(1).cameraIndex[1], -1);
  EXPECT_FALSE(frame.stored(1).stereoValid);
  EXPECT_EQ(tracks[0].cameraIndex[1], -1);
  EXPECT_EQ(tracks[0].status[1], 0);
  EXPECT_EQ(tracks[0].depth, -1.0f);
  EXPECT_EQ(frame.stored(2).cameraIndex[1], 1);
  EXPECT_EQ(tracks[1].status[1], 1);
  EXPECT_EQ(scene.candidates.size(), 2u);
}

TEST(ProcessTracks, RepeatedIdRefinesTheFirstObservation) {
  Scene scene;
  OneFrame frame(scene);
  std::vector<tracker::Feature> tracks = {stereoTrackOf(scene, {0.4, 4.0, 0.3}, 5),
                                          stereoTrackOf(scene, {-0.5, 3.5, -0.2}, 5)};
  frame.run(tracks);
  // Both tracks stay candidates although they share one observation, which keeps the first track's
  // pixel.
  EXPECT_EQ(scene.candidates, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(frame.store.current().observations.size(), 1u);
  EXPECT_FLOAT_EQ(float(frame.stored(5).views[0].pixel.x()), tracks[0].point[0].x);
}

TEST(ProcessTracks, RayVarianceScaleStretchesOnlyAlongTheRay) {
  const Eigen::Vector3d X(0.4, 4.0, 0.3);
  Eigen::Matrix3d cartesian[2];
  Eigen::Vector3d ray;
  for (int run = 0; run < 2; ++run) {
    Scene scene;
    scene.parameters.odometry.triangulationNoiseScale = run == 0 ? 1.0f : 2.0f;
    OneFrame frame(scene);
    std::vector<tracker::Feature> tracks = {stereoTrackOf(scene, X, 1)};
    frame.run(tracks);
    const auto &o = frame.stored(1);
    const Eigen::Matrix3d G = odometry::inverseDepthJacobian(o.stereoPoint);
    // The stored covariance is in inverse-depth coordinates; the Jacobian carries it to Cartesian
    // ones, where stretching along the ray can be checked directly.
    cartesian[run] = G * o.stereoCovariance * G.transpose();
    const Eigen::Vector2d n = o.views[0].normalized;
    ray = Eigen::Vector3d(n.x(), n.y(), 1.0).normalized();
  }
  const double sigma2 = static_cast<float>(ray.dot(cartesian[0] * ray));
  // The scale multiplies the standard deviation along the ray, so a scale of 2 turns the variance
  // sigma2 into 4 sigma2. The added part is (2 * 2 - 1) sigma2 = 3 sigma2 times the ray's outer
  // product, which vanishes in directions perpendicular to the ray.
  const Eigen::Matrix3d expected = cartesian[0] + 3.0 * sigma2 * ray * ray.transpose();
  EXPECT_TRUE(cartesian[1].isApprox(expected, 1e-6));
  // Nothing changes across the ray.
  const Eigen::Vector3d across = ray.cross(Eigen::Vector3d::UnitX()).normalized();
  EXPECT_NEAR(across.dot(cartesian[1] * across), across.dot(cartesian[0] * across),
              1e-9 * cartesian[0].norm());
}

TEST(ProcessTracks, UnprojectableAndFramelessTracksAreDropped) {
  Scene scene;
  OneFrame frame(scene);
  std::vector<tracker::Feature> tracks = {stereoTrackOf(scene, {0.4, 4.0, 0.3}, 1),
                                          stereoTrackOf(scene, {0.4, 4.0, 0.3}, 2),
                                          stereoTrackOf(scene, {0.4, 4.0, 0.3}, 3)};
  // A camera the frame set does not have, and rays that do not meet.
  tracks[1].cameraIndex[1] = 4;
  tracks[2].point[1] = {tracks[2].point[0].x + 80.0f, tracks[2].point[0].y};
  frame.run(tracks);
  // A dropped track must leave neither a candidate index nor an observation, and must not stop the
  // valid track beside it.
  EXPECT_EQ(scene.candidates, (std::vector<size_t>{0}));
  EXPECT_EQ(frame.store.current().observations.count(2), 0u);
  EXPECT_EQ(frame.store.current().observations.count(3), 0u);
}

TEST(ProcessTracks, NoFrameZeroKeepsTheFocalLength) {
  Scene scene;
  OneFrame frame(scene);
  std::vector<tracker::Feature> tracks = {stereoTrackOf(scene, {0.4, 4.0, 0.3}, 1)};
  tracks[0].cameraIndex = {1, -1};
  tracks[0].status = {1, 0};
  // Slot 0 now names camera 1, so it needs the pixel seen by that camera.
  tracks[0].point[0] = tracks[0].point[1];
  scene.frames[0] = nullptr;
  scene.output.focalLength = 123.0f;
  odometry::FrameVisualization vis;
  // A record already present must keep its normalised values, because without frame 0 they are not
  // turned into pixels. The track's trail is still recorded.
  vis.rollingShutterPoints.push_back({0.1, 0.2, 0.1, 0.2, 0.5, 0.5});
  frame.run(tracks, &vis);
  EXPECT_EQ(scene.output.focalLength, 123.0f);
  EXPECT_EQ(scene.candidates, (std::vector<size_t>{0}));
  ASSERT_EQ(vis.rollingShutterPoints.size(), 1u);
  EXPECT_EQ(vis.rollingShutterPoints[0][0], 0.1);
  EXPECT_EQ(vis.trackTrails.count(1), 1u);
}

TEST(ProcessTracks, RollingShutterPointsBecomePixels) {
  Scene scene;
  scene.cameraEntries[0].rollingShutterTime = 0.02;
  EKFStateIndex store(scene.parameters);
  odometry::FrameVisualization vis;
  // Counts down so that the older entry 1 is added first and entry 0 ends up as the current frame.
  // Only that last pass receives the visualization.
  for (int f = 1; f >= 0; --f) {
    store.addFrame(1 - f, scene.times[f], scene.times[f]);
    std::vector<tracker::Feature> tracks = scene.tracksAt(f, false);
    VisualUpdate::processTracks(store, tracks, scene.output, scene.candidates, scene.frames,
                                scene.parameters, f == 0 ? &vis : nullptr);
  }
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(vis.rollingShutterPoints.empty());
  for (const auto &record : vis.rollingShutterPoints) {
    // Raw pixels are the tracked pixels, inside the image.
    EXPECT_GT(record[0], 0);
    EXPECT_LT(record[0], visual_test::kWidth);
    EXPECT_GT(record[1], 0);
  }
  // The correction moved the stored coordinates.
  const auto &o = store.current().observations.begin()->second;
  // The tight tolerance lets even a small shift count, in contrast to the mono case above, where
  // both coordinates agree.
  EXPECT_FALSE(o.views[0].normalized.isApprox(o.views[0].rawNormalized, 1e-12));
}

}  // namespace process_tracks_test
