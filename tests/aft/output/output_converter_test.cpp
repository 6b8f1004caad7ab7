/*
 * Checks the output converter by turning small maps of key frames into an odometry output and
 * comparing the fields. Window builds the map and owns the converter together with the track table
 * it consults; observe() adds points to the newest key frame, and convert() resets the output and
 * fills it from the map and one fixed inertial reading. The tests cover the failed, non-tracking
 * and tracking cases, the pose trail and point cloud, and the limit on trails in use.
 */
#include "aft/output/output_converter.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include "aft/key_frames/key_frame_creator.hpp"
#include "odometry/output/output.hpp"
#include "parameters/parameters.hpp"
#include "slam/camera/camera.hpp"
#include "slam/map/map.hpp"
#include "support/test_support.hpp"
#include "tracker/test_frames.hpp"

namespace aft_output_converter_test {
namespace {

// Answers trackIdOfMapPoint from a table; nothing else is used.
class TrackTable : public aft::KeyFrameCreator {
 public:
  absl::flat_hash_map<int32_t, int32_t> tracks;
  bool processSample(slam::Map &, const aft::VioSample &) override { return false; }
  void completeKeyFrame(slam::Map &, const aft::VioFrameInput &) override {}
  bool addMapPoints(slam::Map &, const tracker::FrameSet &) override { return false; }
  bool isMapPointMarked(int32_t) const override { return false; }
  int32_t trackIdOfMapPoint(int32_t id) const override {
    const auto it = tracks.find(id);
    return it == tracks.end() ? -1 : it->second;
  }
};

// A deliberately non-symmetric orientation: each component distinct.
const Eigen::Quaterniond ORIENTATION = Eigen::Quaterniond(0.9, 0.1, -0.2, 0.3).normalized();

// Tests fill the track table after the converter exists and expect it to see the entries, so
// tracks must be declared first and outlive the converter.
struct Window {
  odometry::Parameters parameters;
  TrackTable tracks;
  std::unique_ptr<aft::OutputConverter> converter = aft::createOutputConverter(tracks);
  std::unique_ptr<slam::Map> map = slam::createMap();
  odometry::Output output;

  // Key frames 1..count at x = id, time 10 + id, frame number 100 + id; the
  // newest has the given orientation and an inertial state.
  explicit Window(int count) {
    // With this camera a model point (x, y) lands on pixel (320 + 400x, 240 + 400y), which is
    // where the expected pixels come from: (0.1, -0.05) gives (360, 220).
    map->addCamera(0).model =
        slam::Camera::Model::fromTrackerCamera(parameters.slam, tracker_test::makePinhole(400.0));
    for (int32_t id = 1; id <= count; ++id) {
      slam::KeyFrame &kf = map->addKeyFrame(id);
      kf.time = 10.0 + id;
      kf.frameTag = 100 + id;
      kf.pose.translation = Eigen::Vector3d(id, 0, 0);
      kf.pose.rotation = Eigen::Quaterniond(aft_test_rotation(id));
    }
    // Replaces the rotation the loop gave; count must be at least 1 for this key frame to exist.
    slam::KeyFrame &newest = map->keyFrame(count);
    newest.pose.rotation = ORIENTATION;
    slam::KeyFrameImuState &state = map->addKeyFrameImuState(count);
    state.velocity = Eigen::Vector3d(1, 2, 3);
    state.gyroscopeBias = Eigen::Vector3d(0.01, 0.02, 0.03);
    state.accelerometerBias = Eigen::Vector3d(0.1, 0.2, 0.3);
  }

  // A different angle per id, 0.1 rad for 1 and 0.2 rad for 2, so a trail entry with another key
  // frame's rotation fails the comparison.
  static Eigen::Matrix3d aft_test_rotation(int32_t id) {
    return Eigen::AngleAxisd(0.1 * id, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  }

  const slam::KeyFrame &newest() const { return map->keyFramesReversed().begin()->second; }

  void convert(bool tracking, bool failed) {
    converter->resetOutput(output);
    // Set after the reset so that 0.7 is still there when the conversion starts; a failed one must
    // turn it into 0 and a non-tracking one must leave it.
    output.trackingQuality = 0.7f;
    converter->convert(*map, newest(), {0.5f, 0.6f, 0.7f}, {1.0f, 2.0f, 10.0f}, tracking, failed,
                       output);
  }

  // An observation of a new map point by the newest key frame at model point
  // (x, y) of camera 0.
  void observe(int32_t mapPointId, float x, float y) {
    // The id doubles as the x coordinate, so a cloud entry can be matched to its map point by
    // position.
    map->addMapPoint(mapPointId).position = Eigen::Vector3d(mapPointId, 1, 2);
    slam::MapPointObservation &o = map->addObservation(newest().id, mapPointId);
    o.keyPoints.push_back({0, x, y});
  }
};

// For a unit quaternion the inverse is the conjugate, so x, y and z change sign and w stays. The
// negated quaternion would describe the same rotation but fails here.
void expectOrientation(const Eigen::Vector4d &wxyz, const Eigen::Quaterniond &bodyToWorld) {
  // The world-to-body rotation, stored w, x, y, z.
  EXPECT_NEAR(wxyz[0], bodyToWorld.w(), 1e-15);
  EXPECT_NEAR(wxyz[1], -bodyToWorld.x(), 1e-15);
  EXPECT_NEAR(wxyz[2], -bodyToWorld.y(), 1e-15);
  EXPECT_NEAR(wxyz[3], -bodyToWorld.z(), 1e-15);
}

TEST(AftOutputConverter, FailedAndNotTrackingWriteOnlyThePose) {
  // Failure takes precedence: the state is 3 whether or not tracking is set.
  for (const bool tracking : {true, false}) {
    Window w(3);
    w.convert(tracking, true);
    EXPECT_EQ(w.output.time, 13.0);
    EXPECT_EQ(w.output.position(), Eigen::Vector3d(3, 0, 0));
    expectOrientation(w.output.orientation(), ORIENTATION);
    EXPECT_EQ(w.output.trackingState, 3);
    EXPECT_EQ(w.output.trackingQuality, 0.0f);
    EXPECT_TRUE(w.output.velocity().isZero());
    EXPECT_EQ(w.output.poseTrail, nullptr);
    EXPECT_EQ(w.output.pointCloud, nullptr);
  }
  Window w(3);
  w.convert(false, false);
  EXPECT_EQ(w.output.trackingState, 0);
  EXPECT_EQ(w.output.trackingQuality, 0.7f);
  expectOrientation(w.output.orientation(), ORIENTATION);
  EXPECT_TRUE(w.output.velocity().isZero());
  EXPECT_EQ(w.output.poseTrail, nullptr);
}

TEST(AftOutputConverter, TrackingOutputCarriesStateTrailAndPoints) {
  Window w(3);
  w.tracks.tracks[7] = 70;
  w.tracks.tracks[9] = 0;  // a track id below 1 counts as none
  w.observe(7, 0.1f, -0.05f);
  w.observe(8, 0.0f, 0.0f);
  w.observe(9, -0.2f, 0.1f);
  w.observe(10, std::numeric_limits<float>::quiet_NaN(), 0.0f);  // no pixel: left out
  w.convert(true, false);
  const odometry::Output &o = w.output;

  EXPECT_EQ(o.trackingState, 2);
  EXPECT_EQ(o.velocity(), Eigen::Vector3d(1, 2, 3));
  EXPECT_TRUE(o.velocityCovariance().isZero());
  EXPECT_EQ(o.gyroscopeBias(), Eigen::Vector3d(0.01, 0.02, 0.03));
  EXPECT_EQ(o.accelerometerBias(), Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(o.accelerometerTransform(), Eigen::Vector3d::Ones());
  EXPECT_TRUE(o.gyroscopeBiasVariance().isZero());
  // The reading less the accelerometer bias, (1 - 0.1, 2 - 0.2, 10 - 0.3), with neither rotation
  // nor gravity applied.
  EXPECT_TRUE((o.acceleration - Eigen::Vector3f(0.9f, 1.8f, 9.7f)).isZero(1e-6f));
  // The gyroscope reading less its bias, 0.5 - 0.01 and so on, is then turned from body to world
  // axes.
  const Eigen::Vector3d expectedRate =
      ORIENTATION.toRotationMatrix() * Eigen::Vector3d(0.49, 0.58, 0.67);
  EXPECT_LT((o.angularVelocity.cast<double>() - expectedRate).norm(), 1e-5);

  // The trail: the older key frames, newest first.
  ASSERT_NE(o.poseTrail, nullptr);
  ASSERT_EQ(o.poseTrail->size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const odometry::Output::PoseTrailPose &pose = (*o.poseTrail)[static_cast<std::size_t>(i)];
    const int32_t id = 2 - i;
    EXPECT_EQ(pose.time, 10.0 + id);
    EXPECT_EQ(pose.frameNumber, 100 + id);
    EXPECT_EQ(pose.position, Eigen::Vector3d(id, 0, 0));
    expectOrientation(pose.orientation, w.map->keyFrame(id).pose.rotation);
  }

  ASSERT_NE(o.pointCloud, nullptr);
  ASSERT_EQ(o.pointCloud->size(), 3u);
  // Point 7 has track 70 and status 1; points 8 and 9 have no usable track, so they get the
  // negated map point id and status 3.
  const struct {
    int32_t id, status;
    float x, y;
    int32_t mapPoint;
  } expected[] = {{70, 1, 360.0f, 220.0f, 7}, {-8, 3, 320.0f, 240.0f, 8}, {-9, 3, 240.0f, 280.0f, 9}};
  for (std::size_t i = 0; i < 3; ++i) {
    const odometry::PointFeature &p = (*o.pointCloud)[i];
    EXPECT_EQ(p.id, expected[i].id);
    EXPECT_EQ(p.status, expected[i].status);
    EXPECT_NEAR(p.pixelX, expected[i].x, 1e-3);
    EXPECT_NEAR(p.pixelY, expected[i].y, 1e-3);
    EXPECT_EQ(p.position, Eigen::Vector3d(expected[i].mapPoint, 1, 2));
  }
}

TEST(AftOutputConverter, SingleKeyFrameGivesAnEmptyTrail) {
  Window w(1);
  w.convert(true, false);
  // An empty trail is still allocated, unlike the null trail of a failed or non-tracking
  // conversion.
  ASSERT_NE(w.output.poseTrail, nullptr);
  EXPECT_TRUE(w.output.poseTrail->empty());
  ASSERT_NE(w.output.pointCloud, nullptr);
  EXPECT_TRUE(w.output.pointCloud->empty());

  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  w.converter->currentPose(w.newest(), position, orientation);
  EXPECT_EQ(position, Eigen::Vector3d(1, 0, 0));
  expectOrientation(orientation, ORIENTATION);
}

TEST(AftOutputConverter, PoolsAreReusedAndBounded) {
  Window w(2);
  // Vectors no output holds any more are handed out again: far more
  // conversions than the pools' capacity.
  for (int i = 0; i < 250; ++i) w.convert(true, false);

  std::vector<odometry::Output> held(99, w.output);  // 100 trails in use with w.output
  // Each conversion takes a trail of its own, and the vector keeps all 99 alive, so none goes back
  // to the pool.
  for (odometry::Output &o : held) {
    w.converter->convert(*w.map, w.newest(), {}, {}, true, false, o);
  }
  const std::string error = quorvex_test::errorOf([&] { w.convert(true, false); });
  // The store's name in the message shows that the pose trails ran out, not another pool.
  EXPECT_NE(error.find("Allocator `AFT SLAM pose trail store` reached max capacity: 100."),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace aft_output_converter_test
