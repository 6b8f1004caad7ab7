// Colour-plus-depth images: the colour image tracks through its inner camera
// image, the depth-camera image follows it by depth reprojection.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/image.hpp"
#include "tracker/test_frames.hpp"
#include "tracker/tracking_scene.hpp"
#include "util/bitmap.hpp"

namespace image_rgbd_test {
namespace {

using quorvex_test::errorOf;
using tracker::Camera;
using tracker::Feature;
using tracker::Image;
using tracker_test::makePinhole;
using tracker_test::makeTransform;

constexpr double DEPTH_SCALE = 0.001;

// A fronto-parallel plane `metres` in front of the camera, in depth units.
std::unique_ptr<util::Bitmap> planeDepth(double metres, int width = 640, int height = 480) {
  std::unique_ptr<util::Bitmap> depth =
      util::Bitmap::create(width, height, 1, util::Bitmap::DataType::UINT16);
  depth->asOpenCvMat().setTo(static_cast<std::uint16_t>(std::lround(metres / DEPTH_SCALE)));
  return depth;
}

std::unique_ptr<util::Bitmap> grey(const cv::Mat &mat) {
  std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(mat);
  mat.copyTo(bitmap->asOpenCvMat());
  return bitmap;
}

// The pixel of `camera` at which a point of the colour camera's frame appears.
Feature::Point project(const Camera &camera, const Eigen::Matrix4d &targetFromColour,
                       const Eigen::Vector3d &point) {
  Eigen::Vector2d pixel;
  EXPECT_TRUE(camera.rayToPixel((targetFromColour * point.homogeneous()).head<3>(), pixel));
  return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

// The point of a plane at depth z seen at an integer pixel of a pinhole camera.
Eigen::Vector3d onPlane(const Camera &camera, const Feature::Point &pixel, double z) {
  Eigen::Vector3d ray;
  EXPECT_TRUE(camera.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray));
  return ray * (z / ray.z());
}

const Eigen::Matrix4d DEPTH_FROM_IMU =
    makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.05, 0, 0));

class RgbdImages : public ::testing::Test {
 protected:
  odometry::Parameters parameters;
  std::shared_ptr<const Camera> colourCamera = makePinhole(400.0);
  cv::Mat texture = tracker_test::makeTexture(700, 520, 3);
};

TEST_F(RgbdImages, AlignedFrameUsesTheColourCameraForBothImages) {
  const std::vector<Eigen::Matrix4d> extrinsics = {Eigen::Matrix4d::Identity()};
  auto factory = Image::RGBDFactory::create(parameters, extrinsics);
  const auto colour = grey(tracker_test::window(texture, 0, 0));
  const auto depth = planeDepth(2.0);
  auto [primary, secondary] =
      factory->createImages(colourCamera, *colour, nullptr, *depth, DEPTH_SCALE, extrinsics);

  for (const Image *image : {primary.get(), secondary.get()}) {
    EXPECT_EQ(image->getCamera(), colourCamera);
    EXPECT_EQ(image->getDepthCamera(), colourCamera);
    EXPECT_EQ(image->width, 640u);
    EXPECT_EQ(image->height, 480u);
    EXPECT_FALSE(image->isPreTracked());
    EXPECT_FALSE(image->isPlainCameraImage());
  }
  EXPECT_EQ(primary->cameraIndex, 0);
  EXPECT_EQ(secondary->cameraIndex, 1);

  // Aligned: the depth is read at the pixel itself.
  EXPECT_NEAR(primary->getDepth({320.0f, 240.0f}), 2.0f, 1e-6f);
  EXPECT_DOUBLE_EQ(primary->getDepthScale(), DEPTH_SCALE);
  EXPECT_NE(primary->getDepthFrame(), nullptr);
  EXPECT_NE(primary->getSharedDepthBitmap(), nullptr);

  // The secondary has no depth map and no pixels of its own, yet shows the
  // primary's grey pixels.
  EXPECT_EQ(secondary->getDepthFrame(), nullptr);
  EXPECT_FALSE(secondary->hasDepth());
  EXPECT_DOUBLE_EQ(secondary->getDepthScale(), 1.0);
  EXPECT_TRUE(primary->hasBitmap());
  EXPECT_FALSE(secondary->hasBitmap());
  EXPECT_EQ(secondary->getBitmap().getData(), primary->getBitmap().getData());
  EXPECT_EQ(secondary->getSharedBitmap(), primary->getSharedBitmap());
  const auto &secondaryCpu = dynamic_cast<const tracker::CpuImage &>(*secondary);
  const auto &primaryCpu = dynamic_cast<const tracker::CpuImage &>(*primary);
  EXPECT_EQ(secondaryCpu.getMat().data, primaryCpu.getMat().data);
  EXPECT_EQ(cv::norm(primaryCpu.getMat(), tracker_test::window(texture, 0, 0), cv::NORM_INF), 0.0);
}

// Depth reprojection of a plane lands where the point projects into the
// depth camera; the aligned case is exact at integer pixels, the unaligned
// one searches the depth map along the pixel's ray.
TEST_F(RgbdImages, PlaneReprojectsToTheProjectedPixel) {
  const std::vector<Eigen::Matrix4d> extrinsics = {Eigen::Matrix4d::Identity(), DEPTH_FROM_IMU};
  const std::vector<Feature::Point> points = {{320, 240}, {100, 50}, {600, 400}, {17, 463}};
  const double z = 2.0;
  const auto colour = grey(tracker_test::window(texture, 0, 0));

  struct Case {
    const char *name;
    std::shared_ptr<const Camera> depthCamera;
    float tolerance;
  };
  const Case cases[] = {{"aligned", nullptr, 1e-3f}, {"unaligned", makePinhole(300.0), 1.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto factory = Image::RGBDFactory::create(parameters, extrinsics);
    auto depth = planeDepth(z);
    auto [primary, secondary] = factory->createImages(colourCamera, *colour, c.depthCamera, *depth,
                                                      DEPTH_SCALE, extrinsics);
    // The depth map was copied: the caller may reuse its buffer at once.
    depth->asOpenCvMat().setTo(0);

    const Camera &target = c.depthCamera ? *c.depthCamera : *colourCamera;
    std::vector<Feature::Point> out = {{-5, -5}};
    std::vector<int> status = {7, 7, 7, 7, 7, 7};
    secondary->trackFrom(*primary, points, out, status, false, -1);
    ASSERT_EQ(out.size(), points.size());
    ASSERT_EQ(status.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Feature::Point expected =
          project(target, DEPTH_FROM_IMU, onPlane(*colourCamera, points[i], z));
      EXPECT_EQ(status[i], 1) << i;
      EXPECT_NEAR(out[i].x, expected.x, c.tolerance) << i;
      EXPECT_NEAR(out[i].y, expected.y, c.tolerance) << i;
    }
  }
}

// A hole in the depth map (or a point outside it) keeps the point with
// status 3.
TEST_F(RgbdImages, DepthHoleGivesStatusThree) {
  const std::vector<Eigen::Matrix4d> extrinsics = {Eigen::Matrix4d::Identity(), DEPTH_FROM_IMU};
  auto factory = Image::RGBDFactory::create(parameters, extrinsics);
  const auto colour = grey(tracker_test::window(texture, 0, 0));
  auto depth = planeDepth(1.5);
  depth->asOpenCvMat()(cv::Rect(200, 100, 40, 40)).setTo(0);
  auto [primary, secondary] =
      factory->createImages(colourCamera, *colour, nullptr, *depth, DEPTH_SCALE, extrinsics);

  const std::vector<Feature::Point> points = {{210, 110}, {300, 300}, {-20, 10}, {700, 10}};
  std::vector<Feature::Point> out;
  std::vector<int> status;
  secondary->trackFrom(*primary, points, out, status, false, -1);
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[0], 3);
  EXPECT_EQ(out[0].x, 210.0f);
  EXPECT_EQ(out[0].y, 110.0f);
  EXPECT_EQ(status[1], 1);
  EXPECT_EQ(status[2], 3);
  EXPECT_EQ(status[3], 3);
  EXPECT_LE(primary->getDepth({210.0f, 110.0f}), 0.0f);
}

// The primary detects and follows corners through its inner camera image.
TEST_F(RgbdImages, PrimaryTracksThroughItsCameraImage) {
  const std::vector<Eigen::Matrix4d> extrinsics = {Eigen::Matrix4d::Identity()};
  auto factory = Image::RGBDFactory::create(parameters, extrinsics);
  const auto depth = planeDepth(2.0);
  const auto first = grey(tracker_test::window(texture, 20, 20));
  const auto second = grey(tracker_test::window(texture, 23, 18));
  auto images0 =
      factory->createImages(colourCamera, *first, nullptr, *depth, DEPTH_SCALE, extrinsics);
  auto images1 =
      factory->createImages(colourCamera, *second, nullptr, *depth, DEPTH_SCALE, extrinsics);
  auto repeat =
      factory->createImages(colourCamera, *second, nullptr, *depth, DEPTH_SCALE, extrinsics);

  std::vector<Feature::Point> corners;
  images0.first->detectFeatures({}, 10, corners, nullptr);
  ASSERT_GT(corners.size(), 20u);
  EXPECT_THAT(errorOf([&] { images0.second->detectFeatures({}, 10, corners, nullptr); }),
              testing::StartsWith("Quorvex error: x:"));

  std::vector<Feature::Point> followed;
  std::vector<int> status;
  images1.first->trackFrom(*images0.first, corners, followed, status, false, -1);
  ASSERT_EQ(followed.size(), corners.size());
  int tracked = 0;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    if (status[i] != 1) continue;
    ++tracked;
    // Points that leave or touch the border are not expected to be exact.
    if (corners[i].x < 20 || corners[i].x > 620 || corners[i].y < 20 || corners[i].y > 460)
      continue;
    EXPECT_NEAR(followed[i].x, corners[i].x - 3.0f, 0.1f);
    EXPECT_NEAR(followed[i].y, corners[i].y + 2.0f, 0.1f);
  }
  EXPECT_GT(tracked, static_cast<int>(corners.size()) * 3 / 4);

  EXPECT_TRUE(images1.first->differsFrom(*images0.first));
  EXPECT_FALSE(repeat.first->differsFrom(*images1.first));
  EXPECT_TRUE(repeat.second->differsFrom(*images1.second));
}

TEST_F(RgbdImages, RefusesImagesOfAnotherKind) {
  const std::vector<Eigen::Matrix4d> extrinsics = {Eigen::Matrix4d::Identity()};
  auto factory = Image::RGBDFactory::create(parameters, extrinsics);
  auto cameraImages = Image::Factory::create(parameters);
  const auto colour = grey(tracker_test::window(texture, 0, 0));
  const auto depth = planeDepth(2.0);
  auto images =
      factory->createImages(colourCamera, *colour, nullptr, *depth, DEPTH_SCALE, extrinsics);
  auto &primary = images.first;
  auto &secondary = images.second;
  auto plain = cameraImages->createImage(*colour, colourCamera, 0, extrinsics);

  std::vector<Feature::Point> points = {{100, 100}}, out;
  std::vector<int> status;
  EXPECT_EQ(errorOf([&] { primary->trackFrom(*plain, points, out, status, false, -1); }),
            "Quorvex error: A colour-plus-depth image cannot track from an image of another kind.");
  EXPECT_EQ(errorOf([&] { primary->differsFrom(*plain); }),
            "Quorvex error: A colour-plus-depth image cannot compare with an image of another "
            "kind.");
  EXPECT_EQ(errorOf([&] { secondary->trackFrom(*secondary, points, out, status, false, -1); }),
            "Quorvex error: A depth-camera image follows only the colour image of its own kind.");
}

// The depth-camera image shares the colour image's pixels, so it stays
// usable when the colour image goes first.
TEST_F(RgbdImages, SecondaryKeepsThePixelsAlive) {
  const std::vector<Eigen::Matrix4d> extrinsics = {Eigen::Matrix4d::Identity()};
  auto factory = Image::RGBDFactory::create(parameters, extrinsics);
  const auto colour = grey(tracker_test::window(texture, 0, 0));
  const auto depth = planeDepth(2.0);
  auto images =
      factory->createImages(colourCamera, *colour, nullptr, *depth, DEPTH_SCALE, extrinsics);
  images.first.reset();
  const auto &cpu = dynamic_cast<const tracker::CpuImage &>(*images.second);
  EXPECT_EQ(cv::norm(cpu.getMat(), tracker_test::window(texture, 0, 0), cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace image_rgbd_test
