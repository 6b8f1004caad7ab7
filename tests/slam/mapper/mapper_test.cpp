// The mapper over a scripted SLAM map: what each output reports, the camera
// poses it derives, markers, images that go out once, and the final hand-over.
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "reconstruction/mesh/mesh.hpp"
#include "slam/map/map.hpp"
#include "slam/mapper/data_wrappers.hpp"
#include "slam/mapper/mapper.hpp"
#include "slam/mapper/mapping_test_rig.hpp"
#include "support/test_support.hpp"

namespace mapper_test {
namespace {

using quorvex::mapping::MapperOutput;
using OutputPtr = std::shared_ptr<const MapperOutput>;

// A std::map iterates in ascending key order, so the result is sorted and one comparison against a
// literal list checks the exact set of ids, with none missing and none extra.
std::vector<int64_t> keysOf(const std::map<int64_t, std::shared_ptr<quorvex::mapping::KeyFrame>> &m) {
  std::vector<int64_t> keys;
  for (const auto &entry : m) keys.push_back(entry.first);
  return keys;
}

// The same for the map points, whose values are plain positions rather than shared records.
std::vector<int64_t> keysOf(const std::map<int64_t, quorvex::Vector3d> &m) {
  std::vector<int64_t> keys;
  for (const auto &entry : m) keys.push_back(entry.first);
  return keys;
}

// A SLAM map with two plain pinhole cameras (model coordinates are pixels)
// and a mapper over a rig of matching layout that records every output.
struct Scene {
  // The rig takes one camera per transform, while the map gets two cameras whatever the rig holds,
  // so tests that pass a single transform leave map camera 1 without a frame. The listener
  // captures this, so a Scene has to stay where it was built and must not be copied or moved.
  explicit Scene(std::vector<Eigen::Matrix4d> imuToCameras = {Eigen::Matrix4d::Identity(),
                                                               Eigen::Matrix4d::Identity()})
      : rig(std::move(imuToCameras)) {
    for (int i = 0; i < 2; ++i) {
      slam::Camera &camera = map->addCamera(i);
      // Focal length 400 and the centre of a 640 x 480 image, the same values the rig's cameras
      // are built with.
      const double p[4] = {400, 400, 320, 240};
      camera.model = slam::Camera::Model::create(1, p, 4);
    }
    // The listener reads listenerMesh anew on each call, so a test can change what is handed back
    // between two triggers.
    mapper = slam::createMapper(nullptr,
                                [this](OutputPtr o) {
                                  // Keeping the shared pointer is what lets tests hold references
                                  // into older outputs while later steps run.
                                  outputs.push_back(o);
                                  return listenerMesh;
                                },
                                *rig.frameSet());
  }

  // Time and x position both equal the id, so expected values can be read off it: key frame 5 has
  // time 5 and sits at (5, 0, 0). The returned reference points into the map, and tests use it to
  // override the pose.
  slam::KeyFrame &keyFrame(int32_t id) {
    slam::KeyFrame &k = map->addKeyFrame(id);
    k.time = id;
    k.pose.translation = Eigen::Vector3d(id, 0, 0);
    return k;
  }

  // There is one observation per pair of key frame and map point, and it collects the key points
  // of all cameras. Observing point 7 from key frame 2 with camera 0 and then camera 1 gives one
  // observation with two key points. A point is created at its first sighting at (id, 1, 2), so
  // its x identifies it later.
  void observe(int32_t keyFrame, int32_t mapPoint, int32_t camera, float x, float y) {
    if (!map->hasMapPoint(mapPoint)) {
      map->addMapPoint(mapPoint).position = Eigen::Vector3d(mapPoint, 1, 2);
    }
    slam::MapPointObservation *o = map->findObservation(keyFrame, mapPoint);
    if (o == nullptr) o = &map->addObservation(keyFrame, mapPoint);
    o->keyPoints.push_back({camera, x, y});
  }

  // The key frame must already be in the map. Without an explicit set a new one is made, so each
  // key frame gets bitmaps of its own.
  void add(int32_t id, std::shared_ptr<tracker::FrameSet> set = nullptr) {
    mapper->addKeyFrame(*map, map->keyFrame(id), set ? *set : *rig.frameSet());
  }

  // One full round in the order the tests depend on: key frames first, then the mesh, then the
  // output that reports both. The null mesh means no new one. The result is read right after the
  // trigger, so the listener must have run by then. The returned reference stays valid over later
  // steps because outputs keeps a shared pointer to the object, even when the vector itself
  // reallocates.
  const MapperOutput &step(bool final = false) {
    mapper->updateKeyFrames(*map);
    mapper->updateMesh(nullptr);
    mapper->triggerCallback(final);
    return *outputs.back();
  }

  mapping_test::Rig rig;
  std::unique_ptr<slam::Map> map = slam::createMap();
  std::vector<OutputPtr> outputs;
  // What the listener hands back for each output.
  std::shared_ptr<const reconstruction::Mesh> listenerMesh;
  // Declared last, so it is destroyed first, while the outputs and the mesh its listener touches
  // still exist.
  std::unique_ptr<slam::Mapper> mapper;
};

// One scene runs through all the blocks below, and each block's expected changes are relative to
// the step before it, so inserting or reordering steps changes what the later ones should report.
TEST(Mapper, ReportsWhatChangedStepByStep) {
  Scene s;
  s.keyFrame(2);
  // Point 5 is seen by camera 0 only and point 7 by both, which is why the primary frame ends up
  // with two features and the secondary with one.
  s.observe(2, 5, 0, 100, 50);
  s.observe(2, 7, 0, 200, 60);
  s.observe(2, 7, 1, 190, 60);
  s.add(2);
  const MapperOutput &first = s.step();
  EXPECT_FALSE(first.finalMap);
  EXPECT_EQ(first.updatedKeyFrames, (std::vector<int64_t>{2}));
  EXPECT_EQ(first.updatedMapPoints, (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(keysOf(first.map->mapPoints), (std::vector<int64_t>{5, 7}));
  // The y that observe() gives each new point.
  EXPECT_EQ(first.map->mapPoints.at(7).y, 1.0);
  ASSERT_EQ(keysOf(first.map->keyFrames), (std::vector<int64_t>{2}));
  // This reference reaches into the first output and is used again after the next step, to show
  // that the later output did not alter it.
  const quorvex::mapping::FrameSet &frames = *first.map->keyFrames.at(2)->frameSet;
  ASSERT_EQ(frames.primaryFrame->sparseFeatures.size(), 2u);
  // Index 1 is point 7: the features are expected in the order the points were observed, which
  // here is also id order.
  EXPECT_EQ(frames.primaryFrame->sparseFeatures[1].id, 7);
  EXPECT_EQ(frames.primaryFrame->sparseFeatures[1].pixelCoordinates.x, 200.0f);
  EXPECT_EQ(frames.primaryFrame->sparseFeatures[1].position.x, 7.0);
  // The colour frame carries the same two features as the primary frame. Its pointer is read with
  // an atomic load, unlike the other frames of the set.
  EXPECT_EQ(std::atomic_load(&frames.rgbFrame)->sparseFeatures.size(), 2u);
  ASSERT_NE(frames.secondaryFrame, nullptr);
  ASSERT_EQ(frames.secondaryFrame->sparseFeatures.size(), 1u);
  EXPECT_EQ(frames.secondaryFrame->sparseFeatures[0].pixelCoordinates.x, 190.0f);
  EXPECT_NE(frames.primaryFrame->image, nullptr);

  // Nothing changed: still an output, and the images are gone from it.
  const MapperOutput &quiet = s.step();
  EXPECT_TRUE(quiet.updatedKeyFrames.empty());
  EXPECT_TRUE(quiet.updatedMapPoints.empty());
  EXPECT_EQ(keysOf(quiet.map->keyFrames), (std::vector<int64_t>{2}));
  EXPECT_EQ(quiet.map->keyFrames.at(2)->frameSet->primaryFrame->image, nullptr);
  EXPECT_EQ(quiet.map->keyFrames.at(2)->frameSet->secondaryFrame->image, nullptr);
  // The first output keeps its images for its holder.
  EXPECT_NE(frames.primaryFrame->image, nullptr);
  // The rig fills the bitmap of camera i with 10 + i, so 10 proves this is still camera 0's image.
  EXPECT_EQ(frames.primaryFrame->image->getData()[0], 10);

  s.keyFrame(5);
  // Key frame 5 sees point 5 again, while key frame 7 sees nothing. The next step should therefore
  // list point 5 as updated and leave out point 7.
  s.observe(5, 5, 0, 110, 50);
  s.keyFrame(7);
  s.add(5);
  s.add(7);
  const MapperOutput &added = s.step();
  // The lists are compared element by element, so the order 7 before 5 is part of the expectation,
  // unlike the sorted ids from keysOf.
  EXPECT_EQ(added.updatedKeyFrames, (std::vector<int64_t>{7, 5}));
  EXPECT_EQ(added.updatedMapPoints, (std::vector<int64_t>{5}));

  // One ulp moves a key frame; a bit-identical pose does not.
  double &x = s.map->keyFrame(5).pose.translation.x();
  // The reference x points at the pose inside the map, so this assignment moves the key frame from
  // 5.0 to the next double above it. A comparison with a tolerance would miss the change.
  x = std::nextafter(x, 10.0);
  // Key frame 7 already has x = 7.0, so the write leaves the same bits and must not count as a
  // move.
  s.map->keyFrame(7).pose.translation.x() = 7.0;
  const MapperOutput &moved = s.step();
  EXPECT_EQ(moved.updatedKeyFrames, (std::vector<int64_t>{5}));
  EXPECT_EQ(moved.map->keyFrames.at(5)->frameSet->primaryFrame->cameraPose.pose.position.x, x);
  // The position of point 5 was not touched. It is reported because the key frame that moved
  // observes it.
  EXPECT_EQ(moved.updatedMapPoints, (std::vector<int64_t>{5}));

  s.map->removeKeyFrame(2);
  // Key frame 2 was the only one observing point 7, so removing it may already have taken the
  // point along. The check makes the test hold either way.
  if (s.map->hasMapPoint(7)) s.map->removeMapPoint(7);
  const MapperOutput &removed = s.step();
  // Removed ids appear in the updated lists although the map of the same output no longer has
  // them, so a reader must look an id up to tell a change from a removal.
  EXPECT_EQ(removed.updatedKeyFrames, (std::vector<int64_t>{2}));
  // Point 5 also lost its observation from key frame 2, but key frame 5 still sees it and it is
  // not listed.
  EXPECT_EQ(removed.updatedMapPoints, (std::vector<int64_t>{7}));
  EXPECT_EQ(keysOf(removed.map->keyFrames), (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(keysOf(removed.map->mapPoints), (std::vector<int64_t>{5}));

  s.step(true);
  // Counting starts only after the wait, when the final output has been handed over. Exactly one
  // output may be marked final, and it has to be the last.
  s.mapper->waitForFinalOutput();
  int finals = 0;
  for (const OutputPtr &o : s.outputs) finals += o->finalMap ? 1 : 0;
  EXPECT_EQ(finals, 1);
  EXPECT_TRUE(s.outputs.back()->finalMap);
}

TEST(Mapper, AKeyFrameAddedAndRemovedInOneStepIsReportedGone) {
  Scene s;
  s.keyFrame(9);
  s.add(9);
  // The mapper got the key frame before it left the map, so the step finds an id that has no entry
  // in the map. It is still reported, with nothing stored for it.
  s.map->removeKeyFrame(9);
  const MapperOutput &out = s.step();
  EXPECT_EQ(out.updatedKeyFrames, (std::vector<int64_t>{9}));
  EXPECT_TRUE(out.map->keyFrames.empty());
}

TEST(Mapper, CameraPosesFollowTheRigAndTheKeyFrameMotion) {
  // The two rotations use different axes and do not commute, so a wrong multiplication order or a
  // missing inverse shows up in the expected matrix.
  const Eigen::Matrix3d r0 = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
  const Eigen::Matrix3d r1 = Eigen::AngleAxisd(-0.5, Eigen::Vector3d::UnitY()).toRotationMatrix();
  const Eigen::Matrix4d e0 = tracker_test::makeTransform(r0, {0.01, 0.02, 0.03});
  const Eigen::Matrix4d e1 = tracker_test::makeTransform(r1, {-0.1, 0.0, 0.02});
  Scene s({e0, e1});
  slam::KeyFrame &k = s.keyFrame(3);
  // A quarter turn about z takes the x axis to the y axis: the velocity (1, 0, 0) becomes (0, 1,
  // 0) and the angular velocity (0.1, 0.2, 0.3) becomes (-0.2, 0.1, 0.3). Checking velocity.y thus
  // shows that the rotation was applied.
  const Eigen::Quaterniond q(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  k.pose = util::SE3d(Eigen::Vector3d(1, 2, 3), q);
  slam::KeyFrameExtras &extras = s.map->addKeyFrameExtras(3);
  extras.angularVelocity = Eigen::Vector3d(0.1, 0.2, 0.3);
  extras.velocity = Eigen::Vector3d(1, 0, 0);
  s.add(3);
  const MapperOutput &out = s.step();

  const Eigen::Matrix3d r = q.toRotationMatrix();
  const Eigen::Vector3d w = r * extras.angularVelocity;
  const Eigen::Vector3d v = r * extras.velocity;
  const quorvex::mapping::KeyFrame &record = *out.map->keyFrames.at(3);
  EXPECT_NEAR(record.angularVelocity.z, w.z(), 1e-12);
  const quorvex::CameraPose &primary = record.frameSet->primaryFrame->cameraPose;
  // The primary camera sits exactly at the key frame's position. e0 is not applied to it, so the
  // key frame pose is the pose of camera 0 and not of the IMU.
  EXPECT_NEAR(primary.pose.position.y, 2.0, 1e-12);
  EXPECT_NEAR(primary.velocity.y, v.y(), 1e-12);

  // Camera 1 in primary-camera coordinates is e0 * e1^-1.
  Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
  p.topLeftCorner<3, 3>() = r;
  p.topRightCorner<3, 1>() = Eigen::Vector3d(1, 2, 3);
  // Read from right to left: camera 1 to IMU, IMU to camera 0, camera 0 to world.
  const Eigen::Matrix4d expected = p * e0 * e1.inverse();
  const quorvex::CameraPose &secondary = record.frameSet->secondaryFrame->cameraPose;
  const quorvex::Matrix4d actual = secondary.pose.asMatrix();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(actual[i][j], expected(i, j), 1e-9) << i << j;
  }
  const Eigen::Vector3d centre = expected.topRightCorner<3, 1>();
  // Rigid body motion: a point away from the primary camera moves with v plus the cross product of
  // w and its offset, so the two cameras have different velocities while the key frame turns.
  const Eigen::Vector3d velocity = v + w.cross(centre - Eigen::Vector3d(1, 2, 3));
  EXPECT_NEAR(secondary.velocity.x, velocity.x(), 1e-12);
  EXPECT_NEAR(secondary.velocity.y, velocity.y(), 1e-12);
  EXPECT_NEAR(secondary.velocity.z, velocity.z(), 1e-12);
  EXPECT_NE(record.frameSet->secondaryFrame->cameraPose.camera,
            record.frameSet->primaryFrame->cameraPose.camera);
}

TEST(Mapper, MarkersGoToTheFramesOfTheirCamera) {
  Scene s;
  s.keyFrame(1);
  // The rig has frames for cameras 0 and 1 only. The marker of camera 2, id 12, must turn up in no
  // frame, which the sizes of one below confirm.
  for (const int camera : {0, 1, 2}) {
    s.map->addLandmark(10 + camera);
    slam::LandmarkObservation &o = s.map->addLandmarkObservation(1, 10 + camera, camera);
    o.centre = Eigen::Vector2f(50, 60);
    o.cornerPixels = {{40, 70}, {60, 70}, {60, 50}, {40, 50}};
    o.markerSize = 0.2f;
    o.poseEstimated = true;
    o.pose.translation = Eigen::Vector3d(0, 0, 2);
  }
  s.add(1);
  const quorvex::mapping::FrameSet &frames = *s.step().map->keyFrames.at(1)->frameSet;
  ASSERT_EQ(frames.primaryFrame->visualMarkers.size(), 1u);
  ASSERT_EQ(std::atomic_load(&frames.rgbFrame)->visualMarkers.size(), 1u);
  ASSERT_EQ(frames.secondaryFrame->visualMarkers.size(), 1u);
  const quorvex::mapping::VisualMarker &m = frames.primaryFrame->visualMarkers[0];
  EXPECT_EQ(m.id, 10);
  EXPECT_EQ(frames.secondaryFrame->visualMarkers[0].id, 11);
  EXPECT_EQ(m.center.y, 60.0f);
  EXPECT_EQ(m.corners[2].x, 60.0f);
  EXPECT_FLOAT_EQ(m.size, 0.2f);
  EXPECT_TRUE(m.hasPose);
  EXPECT_EQ(m.pose.position.z, 2.0);
  // The marker pose takes the time of its key frame, which keyFrame() set to the id.
  EXPECT_EQ(m.pose.time, 1.0);
}

TEST(Mapper, ADepthFrameWithoutPixelsIsRefusedBeforeAnythingIsStored) {
  Scene s({Eigen::Matrix4d::Identity()});
  s.keyFrame(4);
  // The set has a depth frame but no depth bitmap, so add() throws.
  EXPECT_EQ(quorvex_test::errorOf([&] { s.add(4, s.rig.frameSet(true, true)); }),
            "Quorvex error: no depth frame available");
  // Had the mapper stored the key frame before throwing, its absence from the map would now be
  // reported as a removal, as in the test of a key frame added and removed in one step. Empty
  // lists show that nothing was kept.
  s.map->removeKeyFrame(4);
  const MapperOutput &out = s.step();
  EXPECT_TRUE(out.map->keyFrames.empty());
  EXPECT_TRUE(out.updatedKeyFrames.empty());
}

TEST(Mapper, DepthOnTheOnlyCameraTakesThePrimaryPose) {
  Scene s({tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {0.5, 0, 0})});
  // The camera is 0.5 away from the IMU along x. The depth pose is still expected at x = 1.0 and
  // not at 0.5 or 1.5, so the offset between IMU and camera does not enter.
  s.keyFrame(4).pose.translation = Eigen::Vector3d(1, 2, 3);
  s.add(4, s.rig.frameSet(true));
  const quorvex::mapping::FrameSet &frames = *s.step().map->keyFrames.at(4)->frameSet;
  ASSERT_NE(frames.depthFrame, nullptr);
  EXPECT_EQ(frames.secondaryFrame, nullptr);
  EXPECT_EQ(frames.depthFrame->cameraPose.pose.position.x, 1.0);
  // The scale the rig configures its depth frame with.
  EXPECT_EQ(frames.depthFrame->depthScale, 0.001);
  EXPECT_NE(frames.depthFrame->image, nullptr);
  EXPECT_TRUE(frames.depthFrame->sparseFeatures.empty());
}

TEST(Mapper, KeepsTheNewestMesh) {
  Scene s;
  EXPECT_EQ(s.step().mesh, nullptr);
  auto mesh = std::make_shared<reconstruction::Mesh>();
  s.mapper->updateMesh(mesh);
  s.mapper->triggerCallback(false);
  const std::shared_ptr<const quorvex::mapping::Mesh> first = s.outputs.back()->mesh;
  ASSERT_NE(first, nullptr);
  // Handing in the same mesh again must reuse the public object made for it, so the pointers are
  // compared and not the contents.
  s.mapper->updateMesh(mesh);
  s.mapper->triggerCallback(false);
  EXPECT_EQ(s.outputs.back()->mesh, first);
  EXPECT_EQ(s.step().mesh, first);  // null keeps the previous mesh
  // This mesh is as empty as the first but is another object, and that alone makes the output's
  // mesh a new one.
  s.mapper->updateMesh(std::make_shared<reconstruction::Mesh>());
  s.mapper->triggerCallback(false);
  EXPECT_NE(s.outputs.back()->mesh, first);
}

TEST(Mapper, AMeshFromTheListenerGoesOutWithThatOutput) {
  Scene s;
  const auto older = std::make_shared<reconstruction::Mesh>();
  s.mapper->updateMesh(older);
  s.listenerMesh = std::make_shared<reconstruction::Mesh>();
  // The listener stores the output before it returns its mesh, yet that same output ends up with
  // the mesh, in place of the older one given to updateMesh.
  s.mapper->triggerCallback(true);
  ASSERT_NE(s.outputs.back()->mesh, nullptr);
  const auto *carried = dynamic_cast<const slam::MeshWrapper *>(s.outputs.back()->mesh.get());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->mesh(), s.listenerMesh);
  // It is the newest mesh from then on.
  s.listenerMesh = nullptr;
  s.mapper->triggerCallback(false);
  // With no new mesh from the listener, this output shares the very object that the one before it
  // carries.
  EXPECT_EQ(s.outputs.back()->mesh, s.outputs[s.outputs.size() - 2]->mesh);
}

TEST(Mapper, AFailingListenerStillReleasesTheFinalOutput) {
  mapping_test::Rig rig({Eigen::Matrix4d::Identity()});
  const std::unique_ptr<slam::Mapper> mapper = slam::createMapper(
      nullptr,
      [](OutputPtr) -> std::shared_ptr<const reconstruction::Mesh> {
        throw std::runtime_error("listener failed");
      },
      *rig.frameSet());
  // The listener's exception passes through triggerCallback to the caller.
  EXPECT_THROW(mapper->triggerCallback(true), std::runtime_error);
  // The wait runs on its own thread so that it can be given a limit: if the failed listener had
  // left the final output pending, the future would not be ready after five seconds.
  auto waiting = std::async(std::launch::async, [&] { mapper->waitForFinalOutput(); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace mapper_test
