/*
 * Checks what a synchronous driver base refuses, names, numbers and aligns, through a subclass
 * that opens its members to the tests. Parameters are filled in before a driver is built, because
 * refusals, the name and the aligner already show right after construction. The numbering test
 * then sends one sample through the key-frame creator and commits the result, while the alignment
 * test fills the map by hand and calls the alignment before, during and after its one success.
 */
#include "aft/driver/sync_slam_base.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aft/key_frames/aft_rig.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "support/test_support.hpp"
#include "tracker/tracking/feature.hpp"

namespace aft_sync_slam_base_test {
namespace {

// The using declarations make inherited members public here, so the tests can read and drive them
// directly. The flag picks the VIO or the SLAM side.
class Driver : public aft::SyncSlamBase {
 public:
  Driver(const odometry::Parameters &parameters, bool vioSide)
      : aft::SyncSlamBase(parameters, nullptr, vioSide) {}
  using aft::SyncSlamBase::absolutePoseAligner;
  using aft::SyncSlamBase::alignToAbsolutePoses;
  using aft::SyncSlamBase::keyFrameCreator;
  using aft::SyncSlamBase::map;
  using aft::SyncSlamBase::name;
  using aft::SyncSlamBase::nextMapPointId;
};

std::string constructionError(bool landmarks, bool loadMap, bool icp) {
  odometry::Parameters parameters;
  parameters.slam.useLandmarks = landmarks;
  parameters.slam.mapLoadPath = loadMap ? "map.bin" : "";
  parameters.slam.icpEnabled = icp;
  // The driver is built and destroyed inside the lambda, so an error thrown by its constructor
  // reaches errorOf, which returns the text, or an empty string when nothing was thrown.
  return quorvex_test::errorOf([&] { Driver driver(parameters, true); });
}

TEST(AftSyncSlamBase, RefusesUnsupportedFeaturesInOrder) {
  const std::string landmarks = constructionError(true, false, false);
  const std::string loadMap = constructionError(false, true, false);
  const std::string icp = constructionError(false, false, true);
  for (const std::string *error : {&landmarks, &loadMap, &icp}) {
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(error->rfind("Quorvex error: x:", 0), 0u) << *error;
  }
  // The three texts must differ pairwise, or the cases below could not tell which refusal was
  // reported. The order they pin is landmarks, then map loading, then ICP.
  EXPECT_NE(landmarks, loadMap);
  EXPECT_NE(loadMap, icp);
  EXPECT_NE(landmarks, icp);
  // With several on, the first of the order is the one reported.
  struct Case {
    bool landmarks, loadMap, icp;
    const std::string *expected;
  };
  for (const Case &k : {Case{true, true, false, &landmarks}, Case{true, false, true, &landmarks},
                        Case{false, true, true, &loadMap}, Case{true, true, true, &landmarks}}) {
    EXPECT_EQ(constructionError(k.landmarks, k.loadMap, k.icp), *k.expected);
  }
  EXPECT_EQ(constructionError(false, false, false), "");
}

TEST(AftSyncSlamBase, NamesAndAligner) {
  odometry::Parameters parameters;
  EXPECT_EQ(Driver(parameters, true).name, nullptr);  // naming level 1
  parameters.instanceNamingLevel = 2;
  EXPECT_STREQ(Driver(parameters, true).name, "VIO");
  EXPECT_STREQ(Driver(parameters, false).name, "SLAM");

  EXPECT_EQ(Driver(parameters, true).absolutePoseAligner, nullptr);
  parameters.slam.useAbsolutePosePrior = true;
  Driver driver(parameters, true);
  ASSERT_NE(driver.absolutePoseAligner, nullptr);
  // The aligner exists as soon as the parameter is on, but an empty map gives it nothing to align
  // to.
  EXPECT_EQ(driver.absolutePoseAligner->align(*driver.map), aft::AbsolutePoseAligner::NO_SAMPLES);
}

TEST(AftSyncSlamBase, MapPointIdsPerSide) {
  for (const bool vioSide : {true, false}) {
    odometry::Parameters parameters;
    parameters.slam.simplifiedFactorHandling = true;
    parameters.slam.vioTrackMapPoints = true;
    Driver driver(parameters, vioSide);
    aft_test::AftRig rig;

    aft::VioSample sample;
    sample.time = 1.0;
    sample.hasFrame = true;
    // The order matters: the sample opens a pending key frame, completeKeyFrame adds the frame's
    // tracks to it, and the commit comes last.
    ASSERT_TRUE(driver.keyFrameCreator->processSample(*driver.map, sample));
    aft::VioFrameInput input;
    input.frameSet = rig.frameSet;
    tracker::Feature track;
    track.id = 5;
    track.cameraIndex = {{0, -1}};
    track.status = {{tracker::STATUS_TRACKED, 0}};
    track.point[0] = {300.0f, 250.0f};
    track.depth = 3.0f;
    input.tracks = {track};
    driver.keyFrameCreator->completeKeyFrame(*driver.map, input);
    driver.map->commitPendingKeyFrame();

    // The two sides number their points from starts far apart. Both starts fit into int32_t, the
    // type of the map's keys, although the counter is unsigned. After one point the counter stands
    // at 2 or 1000000001.
    const uint32_t first = vioSide ? 1u : 1000000000u;
    ASSERT_EQ(driver.map->mapPointCount(), 1u);
    EXPECT_EQ(driver.map->mapPoints().begin()->first, static_cast<int32_t>(first));
    EXPECT_EQ(driver.nextMapPointId, first + 1);
  }
}

TEST(AftSyncSlamBase, AlignmentMovesTheMapOnceAndDropsTheAligner) {
  odometry::Parameters parameters;
  parameters.slam.useAbsolutePosePrior = true;
  parameters.slam.absolutePoseOrientation = false;
  parameters.slam.absoluteAlignmentDistance = 1.0;
  Driver driver(parameters, true);
  EXPECT_FALSE(driver.alignToAbsolutePoses());  // no samples yet

  // Samples are the key-frame positions turned by 90 degrees and shifted.
  const util::SE3d truth(Eigen::Vector3d(5, 0, 1),
                         Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
  // The three positions do not lie on one line, so they fix the rotation as well as the shift. For
  // example (3, 1, 0) turns into (-1, 3, 0) and is shifted to (4, 3, 1).
  const Eigen::Vector3d positions[] = {{0, 0, 0}, {3, 1, 0}, {4, 5, 1}};
  for (int32_t id = 1; id <= 3; ++id) {
    slam::KeyFrame &kf = driver.map->addKeyFrame(id);
    kf.pose.translation = positions[id - 1];
    slam::AbsolutePoseSample sample;
    sample.position = truth.transformPoint(positions[id - 1]);
    driver.map->addKeyFrameVariable(id) = slam::KeyFrameVariable(sample);
  }
  // This point has no sample of its own. It can reach (5, 1, 1) only if the alignment moves the
  // whole map and not just the key frames.
  driver.map->addMapPoint(1).position = Eigen::Vector3d(1, 0, 0);

  ASSERT_TRUE(driver.alignToAbsolutePoses());
  EXPECT_TRUE(driver.map->isGloballyAligned());
  EXPECT_EQ(driver.absolutePoseAligner, nullptr);
  for (int32_t id = 1; id <= 3; ++id) {
    EXPECT_LT((driver.map->keyFrame(id).pose.translation - truth.transformPoint(positions[id - 1]))
                  .norm(),
              1e-9);
  }
  EXPECT_LT((driver.map->mapPoint(1).position - truth.transformPoint({1, 0, 0})).norm(), 1e-9);
  // False means only that nothing was aligned by this call: it is returned both before there are
  // samples and after the alignment is done.
  EXPECT_FALSE(driver.alignToAbsolutePoses());
}

}  // namespace
}  // namespace aft_sync_slam_base_test
