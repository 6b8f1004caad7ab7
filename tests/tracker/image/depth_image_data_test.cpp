/*
 * Tests the data shared between depth images of a camera pair and the tracking of pixels from the
 * first view into the second through their depth. The shared data derives the transforms between
 * the two cameras from their extrinsics and keeps pools for depth frames and depth image copies.
 * Reprojection looks up a 3D point for each pixel, moves it by the shared transform and projects
 * it with the camera that the depth source supplies. A small fake depth source stands in for real
 * depth frames.
 */
#include <map>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/depth_image_data.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace {

using quorvex_test::errorOf;
using tracker::DepthFrameSharedData;
using tracker::DepthImageSharedData;
using tracker::Feature;
using tracker_test::makeTransform;

// A depth frame double: fixed points at whole pixels, and the camera of the
// second view.
class FakeDepthFrame : public tracker::DepthPointSource {
 public:
  explicit FakeDepthFrame(const odometry::Parameters *p = nullptr) : parameters(p) {}
  // The pool builds its frames through this factory, passing the parameters it was set up with;
  // the stored pointer lets a test verify which object arrived.
  static std::unique_ptr<FakeDepthFrame> create(const odometry::Parameters &p) {
    return std::make_unique<FakeDepthFrame>(&p);
  }

  float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const override {
    // The cast drops the fraction, so pixel (100.4, 120.9) finds the entry at (100, 120). On a
    // miss the output point is left as it was and -1 reports no depth.
    const auto it = points.find({static_cast<int>(pixel.x()), static_cast<int>(pixel.y())});
    if (it == points.end()) return -1.0f;
    point = it->second;
    return static_cast<float>(point.squaredNorm());
  }
  std::shared_ptr<const tracker::Camera> getDepthCamera() const override { return camera; }

  // Not owned, and null when the fake is built without parameters.
  const odometry::Parameters *parameters;
  std::map<std::pair<int, int>, Eigen::Vector3d> points;
  std::shared_ptr<const tracker::Camera> camera;
};

std::vector<Eigen::Matrix4d> stereoExtrinsics() {
  const Eigen::Matrix4d imuToFirst =
      makeTransform(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                    Eigen::Vector3d(0.05, 0.01, -0.02));
  const Eigen::Matrix4d secondFromFirst =
      makeTransform(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()).toRotationMatrix(),
                    Eigen::Vector3d(-0.1, 0.0, 0.0));
  // Composing the second extrinsic from a known relative pose fixes what secondFromFirst must come
  // out as: 0.02 rad about y and -0.1 along x.
  return {imuToFirst, secondFromFirst * imuToFirst};
}

TEST(DepthImageSharedData, TransformsBetweenTheCameras) {
  const odometry::Parameters parameters;
  const auto extrinsics = stereoExtrinsics();
  const DepthImageSharedData stereo(parameters, extrinsics);
  // The addresses match, so the shared data refers to the caller's parameters and these must
  // outlive it.
  EXPECT_EQ(&stereo.parameters, &parameters);
  ASSERT_EQ(stereo.imuToCameras.size(), 2u);
  // A point seen by the first camera lands where the second camera sees it.
  const Eigen::Vector3d inImu(0.3, -0.2, 2.0);
  const Eigen::Vector4d inFirst = extrinsics[0] * inImu.homogeneous();
  const Eigen::Vector4d inSecond = extrinsics[1] * inImu.homogeneous();
  EXPECT_LT((stereo.secondFromFirst * inFirst - inSecond).norm(), 1e-12);
  EXPECT_LT((stereo.firstFromSecond * inSecond - inFirst).norm(), 1e-12);
  EXPECT_FALSE(stereo.depthImagePool);

  // With fewer than two cameras there is no pair to relate, and the transforms stay identity.
  const DepthImageSharedData mono(parameters, {extrinsics[0]});
  EXPECT_EQ(mono.secondFromFirst, Eigen::Matrix4d::Identity());
  EXPECT_EQ(mono.firstFromSecond, Eigen::Matrix4d::Identity());
  const DepthImageSharedData none(parameters, {});
  EXPECT_EQ(none.secondFromFirst, Eigen::Matrix4d::Identity());
}

TEST(DepthImageSharedData, DepthFramePoolMakesFramesForTheParameters) {
  const odometry::Parameters parameters;
  DepthFrameSharedData<FakeDepthFrame> shared(parameters, stereoExtrinsics());
  EXPECT_EQ(shared.depthFramePool.name(), "depth frame");
  // The pool starts empty; asking for the next frame is what creates one.
  EXPECT_EQ(shared.depthFramePool.size(), 0u);
  const std::shared_ptr<FakeDepthFrame> frame = shared.depthFramePool.next();
  EXPECT_EQ(frame->parameters, &parameters);
}

TEST(DepthImageSharedData, DepthImageCopiesArePooled) {
  const odometry::Parameters parameters;
  DepthImageSharedData shared(parameters, stereoExtrinsics());
  auto depth = util::Bitmap::create(64, 48, 1, util::Bitmap::DataType::UINT16);
  cv::randu(depth->asOpenCvMat(), 0, 5000);

  std::shared_ptr<util::Bitmap> first = shared.copyDepthImage(*depth);
  // The image pool does not exist after construction; the first copy brings it into being.
  ASSERT_TRUE(shared.depthImagePool);
  EXPECT_EQ(shared.depthImagePool->name(), "depth image");
  EXPECT_EQ(cv::norm(first->asOpenCvMat(), depth->asOpenCvMat(), cv::NORM_INF), 0.0);
  // The caller's bitmap may change at once.
  depth->asOpenCvMat().setTo(7);
  const std::shared_ptr<util::Bitmap> second = shared.copyDepthImage(*depth);
  // The first copy is still held, so the second needs a bitmap of its own.
  EXPECT_NE(first, second);
  EXPECT_NE(cv::norm(first->asOpenCvMat(), second->asOpenCvMat(), cv::NORM_INF), 0.0);

  // A released copy's bitmap is handed out again.
  const util::Bitmap *released = first.get();
  first.reset();
  std::vector<std::shared_ptr<util::Bitmap>> held;
  bool reused = false;
  for (int i = 0; i < 5 && !reused; ++i) {
    // Holding each copy keeps its bitmap in use, which pushes the pool on towards the released
    // one.
    held.push_back(shared.copyDepthImage(*depth));
    reused = held.back().get() == released;
  }
  EXPECT_TRUE(reused);
  EXPECT_EQ(shared.depthImagePool->size(), 5u);

  // A bitmap of another size is copied whole.
  const auto larger = util::Bitmap::createZeroed(80, 60, 1, util::Bitmap::DataType::UINT16);
  const auto copy = shared.copyDepthImage(*larger);
  EXPECT_EQ(copy->getWidth(), 80);
  EXPECT_EQ(copy->getHeight(), 60);

  held.clear();
  std::vector<std::shared_ptr<util::Bitmap>> all;
  EXPECT_EQ(errorOf([&] {
              // Nothing is released while the list grows, so 101 requests cannot fit under the
              // limit of 100.
              for (int i = 0; i < 101; ++i) all.push_back(shared.copyDepthImage(*depth));
            }),
            "Quorvex error: Allocator `depth image` reached max capacity: 100.");
}

TEST(DepthReprojection, FollowsDepthIntoTheSecondView) {
  const odometry::Parameters parameters;
  const DepthImageSharedData shared(parameters, stereoExtrinsics());
  FakeDepthFrame depth;
  depth.camera = tracker_test::makePinhole(400.0);
  depth.points[{100, 120}] = Eigen::Vector3d(-0.8, -0.5, 3.0);
  depth.points[{330, 250}] = Eigen::Vector3d(0.05, 0.04, 1.5);
  // Behind the second camera.
  depth.points[{50, 60}] = Eigen::Vector3d(0.1, 0.1, -2.0);

  // In order: a fractional pixel with depth, a pixel without depth, a whole pixel with depth, and
  // one whose point cannot be projected.
  const std::vector<Feature::Point> points = {
      {100.4f, 120.9f}, {200.0f, 200.0f}, {330.0f, 250.0f}, {50.0f, 60.0f}};
  // The outputs start with stale values and wrong sizes, which the call has to replace.
  std::vector<Feature::Point> second = {{1, 1}};
  std::vector<std::int32_t> statuses = {9, 9};
  tracker::trackByDepthReprojection(depth, shared, points, second, statuses);
  ASSERT_EQ(second.size(), points.size());
  ASSERT_EQ(statuses.size(), points.size());

  // The second camera sees R * p + t through the pinhole of focal length 400
  // centred at (320, 240).
  const Eigen::Matrix3d r = Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()).toRotationMatrix();
  const Eigen::Vector3d t(-0.1, 0.0, 0.0);
  for (int i : {0, 2}) {
    // For pixel (330, 250), the point (0.05, 0.04, 1.5) becomes about (-0.0200, 0.04, 1.4987),
    // which projects to about (314.66, 250.68).
    const Eigen::Vector3d p =
        r * depth.points[{static_cast<int>(points[i].x), static_cast<int>(points[i].y)}] + t;
    EXPECT_EQ(statuses[i], 1);
    EXPECT_NEAR(second[i].x, 400.0 * p.x() / p.z() + 320.0, 1e-3);
    EXPECT_NEAR(second[i].y, 400.0 * p.y() / p.z() + 240.0, 1e-3);
  }
  for (int i : {1, 3}) {
    // Missing depth and a failed projection share status 3, and the output falls back to the input
    // pixel.
    EXPECT_EQ(statuses[i], 3);
    EXPECT_EQ(second[i].x, points[i].x);
    EXPECT_EQ(second[i].y, points[i].y);
  }

  // Both outputs still hold four entries here, so empty input has to clear them.
  tracker::trackByDepthReprojection(depth, shared, {}, second, statuses);
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(statuses.empty());
}

}  // namespace
