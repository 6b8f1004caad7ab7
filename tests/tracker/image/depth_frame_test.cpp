#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/camera/stereo_disparity.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;
using tracker::DepthFrame;
using tracker_test::makePinhole;
using tracker_test::makeTransform;

std::shared_ptr<const Camera> pinhole(int width, int height, double focal) {
  Camera::Definition d;
  d.focalLengthX = d.focalLengthY = focal;
  d.principalPointX = width / 2.0;
  d.principalPointY = height / 2.0;
  return Camera::create(d, width, height);
}

std::shared_ptr<util::Bitmap> depthBitmap(int width, int height, std::uint16_t fill) {
  std::shared_ptr<util::Bitmap> bitmap =
      util::Bitmap::create(width, height, 1, util::Bitmap::DataType::UINT16);
  bitmap->asOpenCvMat().setTo(fill);
  return bitmap;
}

void setDepth(util::Bitmap &bitmap, int x, int y, std::uint16_t value) {
  bitmap.asOpenCvMat().at<std::uint16_t>(y, x) = value;
}

// The point of a pinhole camera (focal f, centre c) at pixel p and depth z.
Eigen::Vector3d pinholePoint(const Eigen::Vector2d &p, double f, const Eigen::Vector2d &c,
                             double z) {
  return Eigen::Vector3d((p.x() - c.x()) / f * z, (p.y() - c.y()) / f * z, z);
}

// Aligned lookups: 640 x 480 images, the depth bitmap in the camera's pixels
// or half their size (with a half-size depth camera).
TEST(DepthFrame, AlignedLookups) {
  const odometry::Parameters parameters;
  const auto camera = makePinhole();
  const auto halfCamera = pinhole(320, 240, 200.0);
  const auto frame = DepthFrame::create(parameters);
  Eigen::Vector3d point;
  Eigen::Vector3f pointF;

  // Half size: image pixel (100, 60) reads depth pixel (50, 30).
  frame->configure(640, 480, 0.001, true, camera, halfCamera, Eigen::Matrix4d::Identity(), nullptr);
  EXPECT_FALSE(frame->hasDepth());
  EXPECT_EQ(frame->getDepth({100, 60}), -1.0f);
  auto half = depthBitmap(320, 240, 0);
  setDepth(*half, 50, 30, 2000);
  frame->setDepthBitmap(half, nullptr);
  EXPECT_TRUE(frame->hasDepth());
  EXPECT_EQ(frame->getSharedDepthBitmap(), half);
  EXPECT_EQ(frame->getDepthScale(), 0.001);
  EXPECT_EQ(frame->getCamera(), camera);
  EXPECT_EQ(frame->getDepthCamera(), halfCamera);
  const Eigen::Vector3d expected = pinholePoint({50, 30}, 200.0, {160, 120}, 2.0);
  for (const Eigen::Vector2f &pixel : {Eigen::Vector2f(100, 60), Eigen::Vector2f(101.9f, 61.9f)}) {
    EXPECT_NEAR(frame->getPoint(pixel, point), expected.squaredNorm(), 1e-4);
    EXPECT_LT((point - expected).norm(), 1e-6);
    EXPECT_NEAR(frame->getDepth(pixel), expected.norm(), 1e-5);
  }
  EXPECT_NEAR(frame->getPointAtPixel(100, 60, pointF), expected.squaredNorm(), 1e-4);
  EXPECT_LT((pointF.cast<double>() - expected).norm(), 1e-5);
  EXPECT_NEAR(frame->getDepthPixelPoint(50, 30, pointF), expected.squaredNorm(), 1e-4);
  // Stored 0, and everything outside the bitmap, is no depth.
  const Eigen::Vector2f none[] = {{98, 60}, {-5, 10}, {640, 10}, {10, 1e9f}, {NAN, 3}};
  for (const Eigen::Vector2f &pixel : none) {
    EXPECT_EQ(frame->getPoint(pixel, point), -1.0f) << pixel.transpose();
    EXPECT_EQ(frame->getDepth(pixel), -1.0f) << pixel.transpose();
  }
  EXPECT_EQ(frame->getPointAtPixel(700, 10, pointF), -1.0f);
  EXPECT_EQ(frame->getDepthPixelPoint(320, 0, pointF), -1.0f);

  // Scale 0.001 and 1500 at the principal point: 1.5 m.
  frame->configure(640, 480, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
  EXPECT_FALSE(frame->hasDepth());
  auto full = depthBitmap(640, 480, 0);
  setDepth(*full, 320, 240, 1500);
  frame->setDepthBitmap(full, nullptr);
  EXPECT_FLOAT_EQ(frame->getDepth({320, 240}), 1.5f);
  EXPECT_EQ(frame->getDepth({321, 240}), -1.0f);
}

// The camera sees a wall at z = 2 through a depth sensor 0.1 m to its right
// (both pinholes of focal 400, 640 x 480), so the depth bitmap is searched
// along the epipolar line of each query.
class UnalignedDepth : public ::testing::Test {
 protected:
  UnalignedDepth() {
    // The depth camera's centre sits at x = +0.1 in the camera's frame.
    const Eigen::Matrix4d imuToDepth =
        makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0));
    frame->configure(640, 480, 0.001, false, camera, camera, Eigen::Matrix4d::Identity(),
                     &imuToDepth);
  }

  const odometry::Parameters parameters;
  const std::shared_ptr<const Camera> camera = makePinhole();
  const std::unique_ptr<DepthFrame> frame = DepthFrame::create(parameters);
};

TEST_F(UnalignedDepth, SearchFindsTheWall) {
  frame->setDepthBitmap(depthBitmap(640, 480, 2000), nullptr);
  Eigen::Vector3d point;
  for (const Eigen::Vector2f &pixel :
       {Eigen::Vector2f(400, 250), Eigen::Vector2f(100.5f, 400), Eigen::Vector2f(600, 30)}) {
    const Eigen::Vector3d truth = pinholePoint(pixel.cast<double>(), 400, {320, 240}, 2.0);
    const float r = frame->getPoint(pixel, point);
    EXPECT_NEAR(r, point.squaredNorm(), 1e-4);
    EXPECT_LT((point - truth).norm(), 0.01) << pixel.transpose();
    EXPECT_NEAR(frame->getDepth(pixel), truth.norm(), 0.01);
  }
  // Depth-pixel points move into the camera's frame.
  Eigen::Vector3f p;
  ASSERT_GT(frame->getDepthPixelPoint(320, 240, p), 0.0f);
  EXPECT_LT((p - Eigen::Vector3f(0.1f, 0, 2)).norm(), 1e-5);
}

TEST_F(UnalignedDepth, NoCrossingGivesNoDepth) {
  Eigen::Vector3d point(7, 7, 7);
  // No depth at all; then the wall only right of where the ray meets it
  // (column 380 for the query), so every sample lies on one side of the ray.
  frame->setDepthBitmap(depthBitmap(640, 480, 0), nullptr);
  EXPECT_EQ(frame->getPoint({400, 250}, point), -1.0f);
  auto partial = depthBitmap(640, 480, 0);
  partial->asOpenCvMat().colRange(390, 640).setTo(2000);
  frame->setDepthBitmap(partial, nullptr);
  EXPECT_EQ(frame->getPoint({400, 250}, point), -1.0f);
  EXPECT_EQ(frame->getDepth({400, 250}), -1.0f);
  EXPECT_EQ(point, Eigen::Vector3d(7, 7, 7));
}

TEST(DepthFrame, UnalignedSearchThatCannotStartGivesZero) {
  const odometry::Parameters parameters;
  const auto camera = makePinhole();
  const auto frame = DepthFrame::create(parameters);
  // A depth camera looking backwards cannot project the viewing ray.
  const Eigen::Matrix4d imuToDepth = makeTransform(
      Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix(), {0, 0, 0});
  frame->configure(640, 480, 0.001, false, camera, camera, Eigen::Matrix4d::Identity(),
                   &imuToDepth);
  frame->setDepthBitmap(depthBitmap(640, 480, 2000), nullptr);
  Eigen::Vector3d point;
  EXPECT_EQ(frame->getPoint({320, 240}, point), 0.0f);
  EXPECT_EQ(frame->getDepth({320, 240}), 0.0f);
}

TEST(DepthFrame, PointCloudOfAWall) {
  odometry::Parameters parameters;
  const auto camera = makePinhole();
  const auto frame = DepthFrame::create(parameters);
  frame->configure(640, 480, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
  auto wall = depthBitmap(640, 480, 2000);
  setDepth(*wall, 5, 5, 25000);  // beyond maxPointDepth
  setDepth(*wall, 10, 5, 100);   // nearer than minPointDepth
  frame->setDepthBitmap(wall, nullptr);

  // Every 5th pixel of both axes, without the two out-of-range ones.
  const util::PointCloud &cloud = frame->getPointCloud();
  EXPECT_EQ(cloud.points.size(), 128u * 96u - 2u);
  EXPECT_TRUE(cloud.normals.empty());
  EXPECT_TRUE(cloud.colors.empty());
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3f &p : cloud.points) {
    EXPECT_NEAR(p.z(), 2.0f, 1e-6);
    sum += p.cast<double>();
  }
  EXPECT_LT((cloud.centroid.cast<double>() - sum / cloud.points.size()).norm(), 1e-5);
  // Cached until the next cycle, even when the bitmap changes under it.
  wall->asOpenCvMat().setTo(0);
  EXPECT_EQ(&frame->getPointCloud(), &cloud);
  EXPECT_EQ(cloud.points.size(), 128u * 96u - 2u);
  frame->configure(640, 480, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
  frame->setDepthBitmap(wall, nullptr);
  EXPECT_TRUE(frame->getPointCloud().points.empty());
  EXPECT_EQ(frame->getPointCloud().centroid, Eigen::Vector3f::Zero());

  // Normals face the camera. Pixels on the first row or column lack a
  // neighbour, and (100, 100) has one too far away: all are left out.
  parameters.tracker.pointCloudNormals = true;
  wall->asOpenCvMat().setTo(2000);
  setDepth(*wall, 101, 100, 2500);
  frame->configure(640, 480, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
  frame->setDepthBitmap(wall, nullptr);
  const util::PointCloud &withNormals = frame->getPointCloud();
  ASSERT_EQ(withNormals.points.size(), 127u * 95u - 1u);
  ASSERT_EQ(withNormals.normals.size(), withNormals.points.size());
  const Eigen::Vector3d excluded = pinholePoint({100, 100}, 400, {320, 240}, 2.0);
  for (std::size_t i = 0; i < withNormals.points.size(); ++i) {
    EXPECT_LT((withNormals.normals[i] - Eigen::Vector3f(0, 0, -1)).norm(), 1e-4);
    EXPECT_GT((withNormals.points[i].cast<double>() - excluded).norm(), 1e-3);
  }
}

// Normals of a tilted plane, against its known orientation.
TEST(DepthFrame, NormalsOfATiltedPlane) {
  odometry::Parameters parameters;
  parameters.tracker.pointCloudNormals = true;
  parameters.tracker.normalRadius = 2;
  const auto camera = makePinhole();
  // Plane n . X = d with the normal turned 30 degrees about y from the axis.
  const Eigen::Vector3d n =
      Eigen::AngleAxisd(0.5236, Eigen::Vector3d::UnitY()) * Eigen::Vector3d(0, 0, -1);
  const double d = -2.0;
  auto bitmap = depthBitmap(640, 480, 0);
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      const Eigen::Vector3d ray((x - 320) / 400.0, (y - 240) / 400.0, 1.0);
      setDepth(*bitmap, x, y, static_cast<std::uint16_t>(std::lround(d / n.dot(ray) * 10000)));
    }
  }
  const auto frame = DepthFrame::create(parameters);
  frame->configure(640, 480, 0.0001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
  frame->setDepthBitmap(bitmap, nullptr);
  const util::PointCloud &cloud = frame->getPointCloud();
  ASSERT_GT(cloud.normals.size(), 12000u);
  for (const Eigen::Vector3f &normal : cloud.normals) {
    EXPECT_NEAR(normal.norm(), 1.0f, 1e-5);
    EXPECT_GT(normal.cast<double>().dot(n), 0.999);
  }
}

TEST(DepthFrame, ConverterLookups) {
  const odometry::Parameters parameters;
  const auto camera = makePinhole();
  Eigen::Matrix4d q = Eigen::Matrix4d::Zero();
  q(0, 0) = q(1, 1) = 1.0;
  q(0, 3) = -320;
  q(1, 3) = -240;
  q(2, 3) = 400;
  q(3, 2) = 10.0;  // baseline 0.1
  const auto stereo = tracker::StereoDisparity::create(640, 480, q);
  const auto frame = DepthFrame::create(parameters);
  frame->configure(640, 480, 1.0, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
  frame->setDepthBitmap(nullptr, stereo.get());
  EXPECT_EQ(frame->getDepth({320, 240}), -1.0f);

  auto disparity = util::Bitmap::create(640, 480, 1, util::Bitmap::DataType::INT16);
  disparity->asOpenCvMat().setTo(8 * 16);  // 8 pixels: z = 5
  frame->setDepthBitmap(std::move(disparity), stereo.get());
  Eigen::Vector3d point;
  Eigen::Vector3f pointF;
  EXPECT_NEAR(frame->getDepth({320.7f, 240.2f}), 5.0f, 1e-5);
  const float r = frame->getPoint({400, 300}, point);
  EXPECT_NEAR(r, point.squaredNorm(), 1e-4);
  EXPECT_LT((point - Eigen::Vector3d(1.0, 0.75, 5.0)).norm(), 1e-5);
  EXPECT_GT(frame->getPointAtPixel(400, 300, pointF), 0.0f);
  EXPECT_LT((pointF - Eigen::Vector3f(1.0f, 0.75f, 5.0f)).norm(), 1e-5);
  EXPECT_EQ(frame->getDepthPixelPoint(640, 0, pointF), -1.0f);
  EXPECT_EQ(frame->getPointCloud().points.size(), 128u * 96u);
}

// A textured scene and the same scene 9 pixels further left, as a rectified
// pair with the ideal disparity-to-depth matrix of focal 400, baseline 0.1.
struct StereoPair {
  StereoPair() {
    cv::Mat texture(480, 649, CV_8UC1);
    cv::randu(texture, 0, 256);
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 1.5);
    left = texture.colRange(0, 640).clone();
    right = texture.colRange(9, 649).clone();
    q = Eigen::Matrix4d::Zero();
    q(0, 0) = q(1, 1) = 1.0;
    q(0, 3) = -320;
    q(1, 3) = -240;
    q(2, 3) = 400;
    q(3, 2) = 10.0;
  }
  cv::Mat left, right;
  Eigen::Matrix4d q;
};

TEST(DepthFrameFactory, StereoDepthOfARectifiedPair) {
  const odometry::Parameters parameters;
  const auto factory = tracker::DepthFrameFactory::create(parameters);
  const StereoPair pair;
  const auto camera = makePinhole();
  tracker_test::TestFrame first(camera, Eigen::Matrix4d::Identity(), 0);
  tracker_test::TestFrame second(
      camera, makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0)), 1);
  cv::Mat leftMat = pair.left, rightMat = pair.right;
  first.frame().bitmap = util::Bitmap::createReference(leftMat);
  second.frame().bitmap = util::Bitmap::createReference(rightMat);

  // Each of these leaves the first frame without depth.
  const std::function<void()> spoilers[] = {
      [&] { first.frame().stereoTransform.setZero(); },
      [&] { second.frame().bitmap.reset(); },
      [&] { first.frame().hasDepth = true; },
      [&] { second.frame().hasDepth = true; },
  };
  for (const auto &spoil : spoilers) {
    first.frame().stereoTransform = pair.q;
    first.frame().hasDepth = second.frame().hasDepth = false;
    second.frame().bitmap = util::Bitmap::createReference(rightMat);
    spoil();
    factory->computeStereoDepth({&first.frame(), &second.frame()});
    EXPECT_FALSE(first.frame().depthFrame);
  }
  first.frame().stereoTransform = pair.q;
  first.frame().hasDepth = second.frame().hasDepth = false;
  second.frame().bitmap = util::Bitmap::createReference(rightMat);
  factory->computeStereoDepth({&first.frame()});
  EXPECT_FALSE(first.frame().depthFrame);

  const std::vector<const tracker::Frame *> frames = {&first.frame(), &second.frame()};
  factory->computeStereoDepth(frames);
  const std::shared_ptr<DepthFrame> depth = first.frame().depthFrame;
  ASSERT_TRUE(depth);
  EXPECT_TRUE(depth->hasDepth());
  EXPECT_EQ(depth->getCamera(), camera);
  EXPECT_EQ(depth->getDepthCamera(), camera);
  EXPECT_EQ(depth->getDepthScale(), 1.0);
  int good = 0, valid = 0;
  for (int y = 40; y < 440; y += 20) {
    for (int x = 100; x < 600; x += 20) {
      Eigen::Vector3d point;
      if (depth->getPoint(Eigen::Vector2f(x, y), point) <= 0.0f) continue;
      ++valid;
      good += std::abs(point.z() - 400 * 0.1 / 9) < 0.05;
    }
  }
  EXPECT_GT(valid, 400);
  EXPECT_GT(good, valid * 95 / 100);
  // A frame that has a depth frame keeps it.
  factory->computeStereoDepth(frames);
  EXPECT_EQ(first.frame().depthFrame, depth);
}

}  // namespace
