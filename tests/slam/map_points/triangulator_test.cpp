/*
 * Checks that triangulation puts map points where known geometry says they are, from two key
 * frames, a depth source or a stereo image pair. A scene struct owns the parameters, map rig and
 * frame set; a test fills a descriptor source, by hand or with a detector, and runs the
 * triangulator on it. Results are read back from the map through the ids returned or by walking
 * its points. The epipolar match search is also run by itself. Tests that expect new points end
 * with a full consistency check of the map.
 */
#include "slam/map_points/triangulator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "map_points_fixture.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map_points/mono_epipolar_search.hpp"
#include "tracker/euroc_stereo.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/tracking_scene.hpp"
#include "util/point_cloud.hpp"

namespace triangulator_test {
namespace {

using map_points_test::Rig;

// Takes the low byte of each draw. Two independent 256-bit results differ in about 128 bits on
// average, so a descriptor is close only to its own copy.
std::array<std::uint8_t, 32> randomDescriptor(std::mt19937 &random) {
  std::array<std::uint8_t, 32> d;
  for (auto &b : d) b = static_cast<std::uint8_t>(random() & 0xff);
  return d;
}

// Adds the key point and its descriptor together, so that index i means the same feature in both
// lists.
void addKeyPoint(slam::SingleCameraDescriptorSource &source, const Eigen::Vector2f &pixel,
                 const std::array<std::uint8_t, 32> &descriptor) {
  slam::SourceKeyPoint k;
  k.x = pixel.x();
  k.y = pixel.y();
  source.addKeyPoint(k);
  source.addDescriptor(descriptor.data(), 32);
}

// A still one-camera frame set; the mono way reads no pixels.
struct MonoScene {
  // Members initialise in declaration order: the builder needs the parameters and rig, the frame
  // set needs the builder, and the triangulator needs the frame set and counter. The depth test
  // changes a field here after the triangulator exists, and its expectations hold only if the
  // triangulator sees that change.
  odometry::Parameters parameters;
  Rig rig;
  tracker_test::SceneBuilder builder{{rig.camera}, {Eigen::Matrix4d::Identity()}, parameters};
  std::shared_ptr<tracker::FrameSet> frameSet =
      builder.make({cv::Mat(480, 640, CV_8UC1, cv::Scalar(0))}, 0.0, 0);
  std::uint32_t counter = 1;
  std::unique_ptr<slam::Triangulator> triangulator =
      slam::createTriangulator(*frameSet, &counter, parameters);
  slam::SingleCameraDescriptorSource previous, current;
  std::vector<Eigen::Vector3d> points;

  // Key frame 1 (previous) at the origin and 2 at `motion`; world points in
  // front of both, each with one descriptor of its own, listed in reverse
  // order in the current key frame.
  explicit MonoScene(const Eigen::Vector3d &motion, int count = 40) {
    rig.addKeyFrame(1, {0, 0, 0});
    rig.addKeyFrame(2, motion, 1);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::array<std::uint8_t, 32>> descriptors;
    for (int i = 0; i < count; ++i) {
      // Depth runs from 3 to 6 m. Scaling x and y by z bounds the pixel offset in key frame 1: 400
      // * 0.35 = 140 across and 400 * 0.3 = 120 down, well inside the 640x480 image.
      const double z = 3.0 + 1.5 * (u(random) + 1.0);
      points.emplace_back(0.35 * z * u(random), 0.3 * z * u(random), z);
      descriptors.push_back(randomDescriptor(random));
      addKeyPoint(previous, rig.project(1, 0, points.back()), descriptors.back());
    }
    // Reversing makes the indices disagree: with 40 points, point 0 is key point 0 in `previous`
    // but 39 in `current`. Pairing by equal index would therefore give wrong points.
    for (int i = count - 1; i >= 0; --i) {
      addKeyPoint(current, rig.project(2, 0, points[i]), descriptors[i]);
    }
  }

  // Key frame poses map key frame to world, so this takes previous coordinates to current ones.
  // With no rotation the translation is the negated motion: moving by (0.3, 0, 0) gives (-0.3, 0,
  // 0).
  util::SE3d previousInCurrent() const {
    return rig.map->keyFrame(2).pose.inverse() * rig.map->keyFrame(1).pose;
  }
  std::size_t run(int32_t previousId = 1) {
    return triangulator->triangulateMono(*rig.map, rig.map->camera(0), 400.0f, previousId, 2,
                                         previous, current, previousInCurrent());
  }
};

TEST(TriangulateMono, RecoversPointsSeenFromTwoKeyFrames) {
  MonoScene scene({0.3, 0.05, 0.1});
  const std::size_t made = scene.run();
  // Allows up to four of the 40 points to be rejected.
  EXPECT_GE(made, 36u);
  EXPECT_EQ(scene.rig.map->mapPointCount(), made);
  for (const auto &entry : scene.rig.map->mapPoints()) {
    const slam::MapPointObservation &o = scene.rig.map->observation(2, entry.first);
    ASSERT_EQ(o.keyPoints.size(), 1u);
    // A map point does not say which true point it came from, so it is compared with the nearest
    // one.
    double best = 1e9;
    for (const Eigen::Vector3d &X : scene.points) {
      best = std::min(best, (entry.second.position - X).norm());
    }
    EXPECT_LT(best, 1e-3);
    // Depth here is the straight-line distance from the camera centre, not z. Camera 0 sits at the
    // key frame origin, so that centre is the motion itself.
    EXPECT_NEAR(o.depth, (entry.second.position - Eigen::Vector3d(0.3, 0.05, 0.1)).norm(), 1e-3);
    EXPECT_TRUE(scene.rig.map->hasObservation(1, entry.first));
    EXPECT_TRUE(scene.rig.map->hasDescriptors(entry.first));
  }
  slam::createMapSearch()->fullConsistencyCheck(*scene.rig.map);
}

TEST(TriangulateMono, NoMotionAndMissingPreviousKeyFrame) {
  // At 3 m this motion shifts a pixel by 400 * 1e-7 / 3, about 1.3e-5, which is below float
  // spacing for coordinates above 256. There is no usable parallax, although the motion is not
  // exactly zero.
  MonoScene still({1e-7, 0, 0});
  EXPECT_EQ(still.run(), 0u);
  EXPECT_EQ(still.rig.map->mapPointCount(), 0u);

  // A previous key frame that left the map: only the current observation.
  MonoScene moved({0.3, 0, 0}, 10);
  // Id 9 was never added to the map, while the relative pose still comes from key frame 1. The
  // geometry is solvable, but only key frame 2 can receive an observation, hence the observer
  // count of 1 below.
  const std::size_t made = moved.triangulator->triangulateMono(
      *moved.rig.map, moved.rig.map->camera(0), 400.0f, 9, 2, moved.previous, moved.current,
      moved.previousInCurrent());
  EXPECT_GT(made, 5u);
  for (const auto &entry : moved.rig.map->mapPoints()) {
    EXPECT_EQ(moved.rig.map->observerCount(entry.first), 1u);
  }
  slam::createMapSearch()->fullConsistencyCheck(*moved.rig.map);
}

TEST(EpipolarSearch, HypothesisDepthsAndUniquePairs) {
  // The steps are even in inverse depth: 1 / 0.25 = 4 down to 1e-6 gives about 4, 3, 2, 1 and 0,
  // so the depths are 1/4, 1/3, 1/2, 1 and 1e6. The tolerances absorb the 1e-6 at the far end.
  const std::vector<double> depths =
      slam::MonoEpiploarReprojectionErrorSearch::hypothesisDepths(0.25, 1e6);
  ASSERT_EQ(depths.size(), 5u);
  EXPECT_DOUBLE_EQ(depths[0], 0.25);
  EXPECT_NEAR(depths[1], 1.0 / 3.0, 1e-6);
  EXPECT_NEAR(depths[2], 0.5, 1e-6);
  EXPECT_NEAR(depths[3], 1.0, 1e-5);
  EXPECT_NEAR(depths[4], 1e6, 1e-3);

  // A small motion: several hypotheses of one key point fall within the
  // search angle of its match; the pair is reported once.
  MonoScene scene({0.05, 0, 0}, 1);
  const odometry::Parameters parameters;
  slam::MonoEpiploarReprojectionErrorSearch search(parameters);
  const std::vector<cv::DMatch> &matches =
      search.computeMatches(*scene.rig.map, 2, scene.previous, scene.current,
                            scene.rig.map->camera(0), 400.0f, scene.previousInCurrent());
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].trainIdx, 0);
  EXPECT_EQ(matches[0].queryIdx, 0);
  // Both key frames hold the same descriptor for the point, so the distance is exactly zero.
  EXPECT_EQ(matches[0].distance, 0.0f);
  // The caller's map is not touched.
  EXPECT_EQ(scene.rig.map->mapPointCount(), 0u);
}

// Depth from a callable over pixels.
class StubDepth : public tracker::DepthFrame {
 public:
  explicit StubDepth(std::function<float(const Eigen::Vector2f &)> depth)
      : depth_(std::move(depth)) {}
  // Configuration and bitmaps are ignored, so nothing can replace the callable as the source of
  // depth.
  void configure(int, int, double, bool, std::shared_ptr<const tracker::Camera>,
                 std::shared_ptr<const tracker::Camera>, const Eigen::Matrix4d &,
                 const Eigen::Matrix4d *) override {}
  void setDepthBitmap(std::shared_ptr<const util::Bitmap>,
                      const tracker::StereoDisparity *) override {}
  float getDepth(const Eigen::Vector2f &pixel) const override { return depth_(pixel); }
  const util::PointCloud &getPointCloud() const override { return cloud_; }
  bool hasDepth() const override { return true; }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
  std::shared_ptr<const util::Bitmap> getSharedDepthBitmap() const override { return nullptr; }
  double getDepthScale() const override { return 1.0; }
  // The point lookups return -1 and leave the output unwritten; depth values come only from
  // getDepth.
  float getPointAtPixel(int, int, Eigen::Vector3f &) const override { return -1.0f; }
  float getDepthPixelPoint(int, int, Eigen::Vector3f &) const override { return -1.0f; }
  float getPoint(const Eigen::Vector2f &, Eigen::Vector3d &) const override { return -1.0f; }
  std::shared_ptr<const tracker::Camera> getDepthCamera() const override { return nullptr; }

 private:
  std::function<float(const Eigen::Vector2f &)> depth_;
  // Stays empty; it is a member because getPointCloud returns a reference.
  util::PointCloud cloud_;
};

TEST(TriangulateStereo, DepthModeWindowAndCandidates) {
  for (const bool restrict : {false, true}) {
    // No points and no motion: only the map, frame set and triangulator of the scene are used.
    MonoScene scene({0, 0, 0}, 0);
    scene.parameters.slam.stereoLocalMapSearch = restrict;
    // Pixel x selects the depth: none, exactly the minimum, exactly the
    // maximum, an ordinary one.
    const std::vector<float> depths = {0.0f, 0.25f, 1e6f, 2.0f};
    scene.frameSet->frames[0]->depthFrame =
        std::make_shared<StubDepth>([&](const Eigen::Vector2f &p) {
          // Key points at x = 20, 120, 220 and 320 truncate to indices 0 to 3. An x of 400 or more
          // would make at() throw.
          return depths.at(static_cast<std::size_t>(p.x() / 100.0f));
        });
    slam::SingleCameraDescriptorSource source, leftover;
    std::mt19937 random(1);
    for (int i = 0; i < 4; ++i) addKeyPoint(source, {100.0f * i + 20.0f, 240.0f}, randomDescriptor(random));
    std::vector<int32_t> ids;
    const std::size_t made = scene.triangulator->triangulateStereo(
        *scene.rig.map, *scene.frameSet, scene.rig.map->camera(0), scene.rig.map->camera(1),
        400.0f, source, leftover, ids, scene.rig.map->keyFrame(1));
    // The depth window is open below and closed above: exactly 0.25 is refused, exactly 1e6 is
    // accepted. `ids` runs parallel to the source, with -1 where no point was made.
    EXPECT_EQ(made, 2u) << restrict;
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], -1);
    EXPECT_EQ(ids[1], -1);
    EXPECT_GE(ids[2], 1);
    EXPECT_GE(ids[3], 1);
    // Only a restricted search leaves key points without depth to others.
    EXPECT_EQ(leftover.size(), restrict ? 1u : 0u);
    const slam::MapPointObservation &o = scene.rig.map->observation(1, ids[3]);
    EXPECT_TRUE(o.flag);
    EXPECT_EQ(o.keyPoints.size(), 1u);
    // Key point 3 lies at (320, 240), the principal point, so its ray is the optical axis and z
    // equals the distance from the camera.
    EXPECT_NEAR(o.depth, 2.0f, 1e-5);
    EXPECT_NEAR(scene.rig.map->mapPoint(ids[3]).position.norm(), 2.0, 1e-5);
    slam::createMapSearch()->fullConsistencyCheck(*scene.rig.map);
  }
}

// A fronto-parallel textured plane 4 m in front of a pinhole pair with a
// 0.1 m baseline: camera 1 sees it 10 pixels further left.
struct PlaneScene {
  odometry::Parameters parameters;
  Rig rig;
  tracker_test::SceneBuilder builder{
      {rig.camera, rig.camera},
      {Eigen::Matrix4d::Identity(),
       tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {-0.1, 0, 0})},
      parameters};
  cv::Mat texture = tracker_test::makeTexture(1000, 600, 3);
  std::uint32_t counter = 1;

  // `shift` slides both windows together, so the 10 pixel disparity, and with it the 4 m depth,
  // stays the same.
  std::shared_ptr<tracker::FrameSet> frameSet(int shift, int index) {
    return builder.make({tracker_test::window(texture, 100 + shift, 50),
                         tracker_test::window(texture, 110 + shift, 50)},
                        index, index);
  }
};

TEST(TriangulateStereo, TexturedPlaneAndKeyPointPairs) {
  for (const bool pairs : {false, true}) {
    PlaneScene scene;
    scene.parameters.slam.stereoKeyPointPairs = pairs;
    scene.rig.addKeyFrame(1, {0, 0, 0});
    const auto set = scene.frameSet(0, 1);
    auto triangulator = slam::createTriangulator(*set, &scene.counter, scene.parameters);
    auto detector = slam::createDescriptors(scene.parameters)
                        ->createDetector(640, 480, 300, 0.0f, scene.parameters);
    slam::SingleCameraDescriptorSource source, leftover;
    // Only camera 0 is given key points; in pair mode the camera 1 key point checked below has to
    // come from the stereo step.
    detector->detect(set->frames[0]->bitmap->asOpenCvMat(), source, nullptr);
    std::vector<int32_t> ids;
    const std::size_t made = triangulator->triangulateStereo(
        *scene.rig.map, *set, scene.rig.map->camera(0), scene.rig.map->camera(1), 400.0f, source,
        leftover, ids, scene.rig.map->keyFrame(1));
    EXPECT_GT(made, source.size() / 2) << pairs;
    EXPECT_EQ(leftover.size(), 0u);
    std::size_t onPlane = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] < 0) continue;
      const Eigen::Vector3d &p = scene.rig.map->mapPoint(ids[i]).position;
      // Depth is 40 / disparity, so 3.9 m and 4.1 m correspond to about 10.26 and 9.76 pixels: the
      // tolerance is roughly a quarter of a pixel.
      if (std::abs(p.z() - 4.0) < 0.1) ++onPlane;
      const slam::MapPointObservation &o = scene.rig.map->observation(1, ids[i]);
      // The flag marks observations that carry a single key point with a depth; in pair mode the
      // second key point takes that role and the flag is off.
      EXPECT_EQ(o.flag, !pairs);
      ASSERT_EQ(o.keyPoints.size(), pairs ? 2u : 1u);
      EXPECT_NEAR(o.keyPoints[0].x, source.keyPoint(i).x, 1e-3);
      if (pairs) {
        EXPECT_EQ(o.keyPoints[1].cameraId, 1);
      }
    }
    // Integer division rounds down: 150 points need 142 on the plane.
    EXPECT_GE(onPlane, made * 95 / 100) << pairs;
    slam::createMapSearch()->fullConsistencyCheck(*scene.rig.map);
  }
}

TEST(TriangulateStereo, RealEurocPairGivesRoomScalePoints) {
  QUORVEX_REQUIRE_DATA(data, "euroc-v1-01-start");
  odometry::Parameters parameters;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  std::vector<Eigen::Matrix4d> imuToCameras;
  auto map = slam::createMap();
  for (int c = 0; c < 2; ++c) {
    const euroc_test::EurocCamera e = euroc_test::readCamera(data, c);
    cameras.push_back(tracker::Camera::create(e.definition, e.width, e.height));
    imuToCameras.push_back(e.imuToCamera);
    slam::Camera &camera = map->addCamera(c);
    camera.pose = util::SE3d::fromMatrix(e.imuToCamera);
    // The map camera is built from the same tracker camera that the frames use, so both sides
    // project with one calibration.
    camera.model = slam::Camera::Model::fromTrackerCamera(parameters.slam, cameras.back());
  }
  // The pose is left as created. The ray check below applies only the camera pose to world points,
  // which is right only while this key frame is at identity.
  map->addKeyFrame(1);
  tracker_test::SceneBuilder builder(cameras, imuToCameras, parameters);
  const auto set =
      builder.make({euroc_test::readImage(data, 0, 0), euroc_test::readImage(data, 1, 0)}, 0, 0);
  std::uint32_t counter = 1;
  auto triangulator = slam::createTriangulator(*set, &counter, parameters);
  auto detector = slam::createDescriptors(parameters)->createDetector(752, 480, 500, 0.0f, parameters);
  slam::SingleCameraDescriptorSource source, leftover;
  detector->detect(set->frames[0]->bitmap->asOpenCvMat(), source, nullptr);
  std::vector<int32_t> ids;
  const float focal = static_cast<float>(cameras[0]->meanFocalLength());
  const std::size_t made = triangulator->triangulateStereo(*map, *set, map->camera(0),
                                                           map->camera(1), focal, source, leftover,
                                                           ids, map->keyFrame(1));
  EXPECT_GT(made, 100u);
  const double e = parameters.slam.triangulationMaxRayError;
  std::size_t roomScale = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0) continue;
    const Eigen::Vector3d world = map->mapPoint(ids[i]).position;
    const slam::Camera &c0 = map->camera(0);
    const Eigen::Vector3d inCamera = c0.pose.transformPoint(world);
    Eigen::Vector3d ray;
    ASSERT_TRUE(cameras[0]->pixelToRay(
        Eigen::Vector2d(source.keyPoint(i).x, source.keyPoint(i).y), ray));
    // The difference of two unit vectors is nearly their angle in radians when small, so this
    // bounds the angle between the point and its key point's ray. The factor leaves 1% for
    // rounding.
    EXPECT_LE((inCamera.normalized() - ray).norm(), e * 1.01);
    if (inCamera.z() > 0.5 && inCamera.z() < 15.0) ++roomScale;
  }
  // One point in ten may fall outside 0.5 to 15 m, since real images give some poor matches.
  EXPECT_GE(roomScale, made * 9 / 10);
  slam::createMapSearch()->fullConsistencyCheck(*map);
}

}  // namespace
}  // namespace triangulator_test
