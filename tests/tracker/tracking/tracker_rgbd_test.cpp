// The colour-plus-depth tracker, on its own and through the driver: a
// textured plane 2 m in front of a colour camera, seen by a depth camera
// 5 cm to its right; the depth map is registered to the colour camera.
#include <cmath>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/tracking/tracker.hpp"
#include "tracker/tracking/tracker_rgbd.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "tracker/tracking_scene.hpp"

namespace {

using quorvex_test::errorOf;
using tracker::Camera;
using tracker::Feature;
using tracker::Tracker;
using tracker::TrackerRgbd;
using tracker_test::isValidStatus;

constexpr double DEPTH_SCALE = 0.001;
constexpr double PLANE_Z = 2.0;

std::shared_ptr<const Camera> pinhole(double f, int width, int height) {
  Camera::Definition d;
  d.focalLengthX = d.focalLengthY = f;
  d.principalPointX = width / 2.0;
  d.principalPointY = height / 2.0;
  d.model = tracker::CameraModel::PINHOLE;
  return Camera::create(d, width, height);
}

struct RgbdScene {
  odometry::Parameters parameters;
  std::shared_ptr<const Camera> colourCamera = pinhole(400.0, 640, 480);
  // Of the colour camera's size the layout pairs the cameras as its second
  // pair, of another size as its first.
  std::shared_ptr<const Camera> depthCamera;
  const Eigen::Matrix4d depthFromImu =
      tracker_test::makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.05, 0, 0));
  cv::Mat texture = tracker_test::makeTexture(900, 700, 11);
  // Colour pixels without depth.
  cv::Rect hole = cv::Rect(300, 200, 60, 60);
  bool attachDepth = true;
  std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
  tracker::FlowPredictor predictor = tracker_test::identityPredictor();
  std::vector<tracker::OverlapRect> pairs;

  explicit RgbdScene(bool equalSizes = true)
      : depthCamera(equalSizes ? pinhole(300.0, 640, 480) : pinhole(150.0, 320, 240)) {
    parameters.tracker.cameraOverlapLayout = 1;
  }

  // The colour camera sees the texture window at (x, y).
  std::shared_ptr<tracker::FrameSet> make(int index, int x, int y) {
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(2);
    set->reset(0.05 * index, index, config);
    set->index = index;
    tracker::Frame &colour = *set->frames[0];
    colour.camera = colourCamera;
    colour.present = true;
    const cv::Mat image = tracker_test::window(texture, x, y);
    colour.bitmap = util::Bitmap::createLike(image);
    image.copyTo(colour.bitmap->asOpenCvMat());

    int w = 0, h = 0;
    depthCamera->imageSize(w, h);
    tracker::Frame &depth = *set->frames[1];
    depth.camera = depthCamera;
    depth.present = true;
    depth.hasDepth = true;
    depth.depthScale = DEPTH_SCALE;
    depth.bitmap = util::Bitmap::createZeroed(w, h, quorvex::ColorFormat::GRAY16);
    config->buildFrameSet(*set, {0, 1}, {Eigen::Matrix4d::Identity(), depthFromImu}, {},
                          parameters);

    if (attachDepth) {
      std::shared_ptr<util::Bitmap> registered =
          util::Bitmap::create(640, 480, 1, util::Bitmap::DataType::UINT16);
      registered->asOpenCvMat().setTo(static_cast<std::uint16_t>(PLANE_Z / DEPTH_SCALE));
      registered->asOpenCvMat()(hole).setTo(0);
      std::shared_ptr<tracker::DepthFrame> depthFrame = tracker::DepthFrame::create(parameters);
      depthFrame->configure(640, 480, DEPTH_SCALE, true, colourCamera, colourCamera,
                            Eigen::Matrix4d::Identity(), &depthFromImu);
      depthFrame->setDepthBitmap(registered, nullptr);
      depth.depthFrame = depthFrame;
    }
    return set;
  }

  Tracker::Input input(const std::shared_ptr<tracker::FrameSet> &set) const {
    Tracker::Input in;
    in.frameSet = set;
    in.cameraPairs = &pairs;
    in.flowPredictor = &predictor;
    return in;
  }

  bool inHole(const Feature::Point &p) const {
    return hole.contains(cv::Point(static_cast<int>(p.x), static_cast<int>(p.y)));
  }

  // Where the plane point seen at colour pixel p (read at the integer pixel,
  // as a registered depth map is) appears in the depth camera.
  Feature::Point expectedSecond(const Feature::Point &p) const {
    Eigen::Vector3d ray;
    EXPECT_TRUE(colourCamera->pixelToRay(Eigen::Vector2d(std::floor(p.x), std::floor(p.y)), ray));
    const Eigen::Vector3d point = ray * (PLANE_Z / ray.z());
    Eigen::Vector2d pixel;
    EXPECT_TRUE(depthCamera->rayToPixel((depthFromImu * point.homogeneous()).head<3>(), pixel));
    return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
  }
};

Feature track(int id, Feature::Point first, std::array<int32_t, 2> status,
              Feature::Point second = {5.0f, 5.0f}) {
  Feature f;
  f.id = id;
  f.cameraIndex = {{0, isValidStatus(status[1]) ? 1 : -1}};
  f.status = status;
  f.point = {{first, second}};
  return f;
}

// New corners: the second observation is the plane point projected into the
// depth camera; in a depth hole it stays at the corner with status 3, which
// discards the candidate when mono tracks are not kept.
TEST(TrackerRgbd, CandidatesCarryTheirDepthCameraObservation) {
  for (const bool keepMono : {true, false}) {
    SCOPED_TRACE(keepMono);
    RgbdScene scene;
    scene.parameters.tracker.keepMonoTracks = keepMono;
    auto rgbd = TrackerRgbd::create(scene.parameters, true);
    const auto set = scene.make(0, 100, 100);
    set->visualization = std::make_unique<tracker::TrackerVisualization>();
    const std::vector<Feature> existing = {track(1, {200, 150}, {{1, 1}})};
    std::vector<Feature> candidates = {Feature()};
    rgbd->createCandidates(scene.input(set), existing, candidates, 20, set->visualization.get());
    EXPECT_EQ(set->visualization->detectionMasks.size(), 2u);

    ASSERT_GT(candidates.size(), 50u);
    int inHole = 0;
    for (const Feature &c : candidates) {
      const Feature::Point &p = c.point[0];
      EXPECT_FALSE(std::abs(p.x - 200.0f) < 20.0f && std::abs(p.y - 150.0f) < 20.0f);
      EXPECT_EQ(c.id, -1);
      EXPECT_EQ(c.age, 0u);
      if (scene.inHole(p)) {
        ++inHole;
        EXPECT_EQ(c.point[1].x, p.x);
        EXPECT_EQ(c.point[1].y, p.y);
        if (keepMono) {
          EXPECT_EQ(c.status, (std::array<int32_t, 2>{{1, 3}}));
          EXPECT_EQ(c.cameraIndex, (std::array<int32_t, 2>{{0, 1}}));
        } else {
          EXPECT_EQ(c.status, (std::array<int32_t, 2>{{3, 0}}));
          EXPECT_EQ(c.cameraIndex, (std::array<int32_t, 2>{{0, -1}}));
        }
        continue;
      }
      const Feature::Point expected = scene.expectedSecond(p);
      EXPECT_EQ(c.status, (std::array<int32_t, 2>{{1, 1}}));
      EXPECT_EQ(c.cameraIndex, (std::array<int32_t, 2>{{0, 1}}));
      EXPECT_NEAR(c.point[1].x, expected.x, 1e-3f);
      EXPECT_NEAR(c.point[1].y, expected.y, 1e-3f);
    }
    EXPECT_GT(inHole, 0);
  }
}

// A frame without a depth frame reprojects nothing.
TEST(TrackerRgbd, NoDepthFrameGivesNoSecondObservation) {
  RgbdScene scene;
  scene.attachDepth = false;
  auto rgbd = TrackerRgbd::create(scene.parameters, true);
  std::vector<Feature> candidates;
  rgbd->createCandidates(scene.input(scene.make(0, 100, 100)), {}, candidates, 20, nullptr);
  ASSERT_FALSE(candidates.empty());
  for (const Feature &c : candidates) EXPECT_EQ(c.status, (std::array<int32_t, 2>{{1, 3}}));
}

// Followed tracks: flow in the colour camera, depth reprojection for the
// depth camera, promotion of tracks that gain depth, and the mono-track rule.
TEST(TrackerRgbd, TracksFollowFlowAndDepth) {
  struct Case {
    bool keepMono, treatAsStereo, promote;
    std::array<int32_t, 2> gainsDepth, losesDepth;
  };
  const Case cases[] = {
      {true, true, true, {{2, 2}}, {{1, 3}}},
      {true, false, true, {{1, 3}}, {{1, 3}}},
      {true, true, false, {{1, 3}}, {{1, 3}}},
      {false, true, true, {{1, 1}}, {{3, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keepMono << c.treatAsStereo << c.promote);
    RgbdScene scene;
    scene.parameters.tracker.keepMonoTracks = c.keepMono;
    scene.parameters.tracker.treatMonoTracksAsStereo = c.treatAsStereo;
    scene.parameters.tracker.promoteMonoTracks = c.promote;
    auto rgbd = TrackerRgbd::create(scene.parameters, true);
    const auto previous = scene.make(0, 100, 100);
    // The texture moves by (-3, 2) pixels in the colour image.
    const auto current = scene.make(1, 103, 98);
    const std::vector<Feature> before = {
        track(1, {150, 150}, {{1, 1}}),    // stays on the plane
        track(2, {400, 300}, {{1, 3}}),    // had no depth, has it now
        track(3, {333, 230}, {{1, 1}}),    // moves into the hole
        track(4, {-200, -200}, {{1, 1}}),  // flow fails
    };
    std::vector<Feature> tracks = before;
    rgbd->track(scene.input(current), previous.get(), before, tracks, nullptr);
    ASSERT_EQ(tracks.size(), 4u);

    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(tracks[i].point[0].x, before[i].point[0].x - 3.0f, 0.2f) << i;
      EXPECT_NEAR(tracks[i].point[0].y, before[i].point[0].y + 2.0f, 0.2f) << i;
      EXPECT_EQ(tracks[i].id, before[i].id);
    }
    EXPECT_EQ(tracks[0].status, (std::array<int32_t, 2>{{1, 1}}));
    const Feature::Point expected = scene.expectedSecond(tracks[0].point[0]);
    EXPECT_NEAR(tracks[0].point[1].x, expected.x, 1e-3f);
    EXPECT_NEAR(tracks[0].point[1].y, expected.y, 1e-3f);
    EXPECT_EQ(tracks[0].cameraIndex, (std::array<int32_t, 2>{{0, 1}}));

    EXPECT_EQ(tracks[1].status, c.gainsDepth);

    EXPECT_EQ(tracks[2].status, c.losesDepth);
    if (c.keepMono) {
      EXPECT_EQ(tracks[2].point[1].x, tracks[2].point[0].x);
      EXPECT_EQ(tracks[2].point[1].y, tracks[2].point[0].y);
      EXPECT_EQ(tracks[2].cameraIndex, (std::array<int32_t, 2>{{0, 1}}));
    } else {
      EXPECT_EQ(tracks[2].cameraIndex, (std::array<int32_t, 2>{{0, -1}}));
    }

    // A lost track keeps no second observation, whatever depth says.
    EXPECT_FALSE(isValidStatus(tracks[3].status[0]));
    EXPECT_EQ(tracks[3].status[1], 0);
    EXPECT_EQ(tracks[3].cameraIndex, (std::array<int32_t, 2>{{0, -1}}));
    EXPECT_EQ(tracks[3].point[1].x, 5.0f);
  }
}

// Through the driver, with either pair of the layout: tracks start on the
// second frame set, reach the output on the third and carry depth-camera
// observations on the plane.
TEST(TrackerRgbd, DriverTracksColourPlusDepthFrameSets) {
  for (const bool equalSizes : {true, false}) {
    SCOPED_TRACE(equalSizes);
    RgbdScene scene(equalSizes);
    auto driver = Tracker::create(scene.parameters);
    std::vector<Feature> out;
    for (int k = 0; k < 2; ++k) {
      const auto set = scene.make(k, 100 + 2 * k, 100 + k);
      driver->process(scene.input(set), out);
      EXPECT_TRUE(out.empty());
    }
    if (equalSizes) {
      EXPECT_GE(scene.config->secondPair[0], 0);
    } else {
      EXPECT_GE(scene.config->firstPair[0], 0);
    }

    std::map<int, Feature> previous;
    for (int k = 2; k < 5; ++k) {
      const auto set = scene.make(k, 100 + 2 * k, 100 + k);
      driver->process(scene.input(set), out);
      ASSERT_GT(out.size(), 100u);
      int stereo = 0;
      for (const Feature &t : out) {
        ASSERT_TRUE(isValidStatus(t.status[0]));
        EXPECT_EQ(t.frameIndex, k);
        EXPECT_EQ(t.cameraIndex[0], 0);
        // The texture moved by (-2, -1); flow near the border is not exact.
        auto seen = previous.find(t.id);
        const Feature::Point &p = t.point[0];
        if (seen != previous.end() && p.x > 10 && p.y > 10 && p.x < 630 && p.y < 470) {
          EXPECT_NEAR(p.x, seen->second.point[0].x - 2.0f, 0.5f);
          EXPECT_NEAR(p.y, seen->second.point[0].y - 1.0f, 0.5f);
        }
        if (!isValidStatus(t.status[1])) {
          EXPECT_TRUE(scene.inHole(t.point[0]));
          continue;
        }
        ++stereo;
        EXPECT_EQ(t.cameraIndex[1], 1);
        const Feature::Point expected = scene.expectedSecond(t.point[0]);
        EXPECT_NEAR(t.point[1].x, expected.x, 1e-3f);
        EXPECT_NEAR(t.point[1].y, expected.y, 1e-3f);
      }
      EXPECT_GT(stereo, static_cast<int>(out.size()) * 3 / 4);
      previous.clear();
      for (const Feature &t : out) previous[t.id] = t;
    }
  }
}

TEST(TrackerRgbd, DriverRefusals) {
  // Partial frame sets are not for colour-plus-depth frames, every time.
  {
    RgbdScene scene;
    scene.parameters.tracker.allowPartialFrameSets = true;
    auto driver = Tracker::create(scene.parameters);
    std::vector<Feature> out;
    for (int k = 0; k < 2; ++k) {
      EXPECT_THAT(errorOf([&] { driver->process(scene.input(scene.make(k, 100, 100)), out); }),
                  testing::StartsWith("Quorvex error: x:"));
    }
  }

  // A frame set with caller features ends the colour-plus-depth tracking:
  // its tracks are not followed into it.
  RgbdScene scene;
  auto driver = Tracker::create(scene.parameters);
  std::vector<Feature> out;
  for (int k = 0; k < 3; ++k) driver->process(scene.input(scene.make(k, 100 + k, 100)), out);
  ASSERT_FALSE(out.empty());
  const auto withFeatures = scene.make(3, 103, 100);
  withFeatures->frames[0]->features = {{1, {10.0f, 10.0f}}};
  scene.config->buildFrameSet(*withFeatures, {0, 1},
                              {Eigen::Matrix4d::Identity(), scene.depthFromImu}, {},
                              scene.parameters);
  ASSERT_TRUE(withFeatures->hasFeatureFrame());
  ASSERT_TRUE(withFeatures->hasSecondFramePair());
  out.clear();
  const std::string error = errorOf([&] { driver->process(scene.input(withFeatures), out); });
  if (!error.empty()) {
    EXPECT_EQ(error, "Quorvex error: No tracker for frame sets with pre-tracked features.");
  }
  EXPECT_TRUE(out.empty());
}

}  // namespace
