// The tracker image interface and its depth forwarding, with minimal image
// kinds of the test's own.
#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/image.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace {

using quorvex_test::errorOf;
using tracker::Feature;
using tracker::ImageWithDepthMap;
using tracker_test::makePinhole;
using tracker_test::makeTransform;

// Only what Image itself provides.
class BareImage : public tracker::Image {
 public:
  // The third constructor argument is the camera index, which BaseBehaviour reads back as 1.
  BareImage() : Image(64, 48, 1) {}
  void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
                      tracker::TrackerVisualization *) override {}
  void trackFrom(const Image &, const std::vector<Feature::Point> &, std::vector<Feature::Point> &,
                 std::vector<int> &, bool, int) override {}
  float getDepth(const Feature::Point &) const override { return -1.0f; }
  bool hasBitmap() const override { return false; }
  bool isPreTracked() const override { return false; }
  bool isPlainCameraImage() const override { return false; }
  bool differsFrom(const Image &) const override { return true; }
  const util::Bitmap &getBitmap() const override { return *bitmap; }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat &, int) const override {}
  // Created empty rather than left null, because getBitmap() dereferences it to return a reference
  // even though hasBitmap() says false.
  std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
};

// Only what ImageWithDepthMap provides.
class DepthImage : public ImageWithDepthMap {
 public:
  using ImageWithDepthMap::ImageWithDepthMap;
  // getDepth, getCamera and getDepthFrame are deliberately not overridden in this class, so the
  // tests below reach the versions of ImageWithDepthMap.
  void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
                      tracker::TrackerVisualization *) override {}
  void trackFrom(const Image &, const std::vector<Feature::Point> &, std::vector<Feature::Point> &,
                 std::vector<int> &, bool, int) override {}
  bool hasBitmap() const override { return false; }
  bool isPreTracked() const override { return false; }
  bool isPlainCameraImage() const override { return false; }
  bool differsFrom(const Image &) const override { return true; }
  const util::Bitmap &getBitmap() const override { return *bitmap; }
  void visualize(cv::Mat &, int) const override {}
  const cv::Mat &getMat() const override { return mat; }
  std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
  cv::Mat mat;
};

// A single-channel 16-bit depth image with one raw value everywhere. Metres are the raw value
// times the image's depth scale, so 1500 at scale 0.001 is a wall at z = 1.5.
std::shared_ptr<util::Bitmap> wall(int width, int height, std::uint16_t value) {
  std::shared_ptr<util::Bitmap> bitmap =
      util::Bitmap::create(width, height, 1, util::Bitmap::DataType::UINT16);
  // The cv::Mat refers to the bitmap's own pixels, so writing through it fills the bitmap.
  bitmap->asOpenCvMat().setTo(value);
  return bitmap;
}

// Takes a point into the second camera's frame: (0, 0, 2) becomes (-0.1, 0, 2), so that camera
// sits 0.1 m to the right.
const Eigen::Matrix4d SECOND_FROM_IMU =
    makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0));

TEST(Image, BaseBehaviour) {
  BareImage image;
  EXPECT_EQ(image.width, 64u);
  EXPECT_EQ(image.height, 48u);
  EXPECT_EQ(image.cameraIndex, 1);
  EXPECT_FALSE(image.hasDepth());
  EXPECT_EQ(image.getSharedDepthBitmap(), nullptr);
  EXPECT_EQ(image.getDepthCamera(), nullptr);
  EXPECT_EQ(errorOf([&] { image.getSharedBitmap(); }),
            "Quorvex error: This image type doesn't support bitmap!");
  EXPECT_EQ(errorOf([&] { image.getDepthScale(); }),
            "Quorvex error: Depth image not supported. Check that getSharedDepthBitmap() exists "
            "first");
  EXPECT_THAT(errorOf([&] { image.getPointCloud(); }), testing::StartsWith("Quorvex error: x:"));
  // The base version accepts any image, here even itself, and leaves the image without depth.
  image.computeStereoDepth(image);
  EXPECT_FALSE(image.hasDepth());
  EXPECT_EQ(image.getColorBitmap(), nullptr);
  const std::shared_ptr<const util::Bitmap> colour =
      util::Bitmap::create(4, 4, 3, util::Bitmap::DataType::UINT8);
  image.setColorBitmap(colour);
  // Pointer equality: the very bitmap that was set is handed back, not a copy.
  EXPECT_EQ(image.getColorBitmap(), colour);
}

TEST(ImageWithDepthMap, ForwardsDepthQueriesToItsDepthFrame) {
  const odometry::Parameters parameters;
  // The image keeps a pointer to this object, so it is declared before the image and destroyed
  // after it.
  ImageWithDepthMap::SharedDataBase shared(parameters, {Eigen::Matrix4d::Identity()});
  const auto camera = makePinhole();
  DepthImage image(640, 480, 0, camera, nullptr, 0.001, true, shared);
  EXPECT_EQ(image.sharedData, &shared);
  EXPECT_EQ(shared.depthFramePool.size(), 5u);
  EXPECT_EQ(image.getCamera(), camera);
  // The depth camera was passed as null, and the image's own camera takes its place.
  EXPECT_EQ(image.getDepthCamera(), camera);
  EXPECT_EQ(image.getDepthScale(), 0.001);
  // No depth bitmap yet.
  EXPECT_FALSE(image.hasDepth());
  // The depthFrame member already exists at this point, but getDepthFrame() returns null until
  // that frame has a depth bitmap.
  EXPECT_EQ(image.getDepthFrame(), nullptr);
  EXPECT_EQ(image.getSharedDepthBitmap(), nullptr);
  EXPECT_EQ(image.getDepth({320, 240}), -1.0f);
  EXPECT_TRUE(image.getPointCloud().points.empty());

  // Half the image size: image pixel (100, 60) is depth pixel (50, 30).
  const auto depth = wall(320, 240, 1500);
  image.depthFrame->setDepthBitmap(depth, nullptr);
  EXPECT_TRUE(image.hasDepth());
  EXPECT_EQ(image.getDepthFrame(), image.depthFrame);
  EXPECT_EQ(image.getSharedDepthBitmap(), depth);
  // Off centre the result exceeds the wall's z of 1.5, as a distance along the ray does: with
  // focal 400 and centre (320, 240) the ray is (-0.55, -0.45, 1), about 1.227 long, which gives
  // about 1.84.
  EXPECT_GT(image.getDepth({100, 60}), 1.5f);
  Eigen::Vector3f a, b;
  // A positive return value means the point was written to the last argument. Both calls address
  // the same depth pixel, so the points must match exactly.
  EXPECT_GT(image.getPoint(100, 60, a), 0.0f);
  EXPECT_GT(image.getPointAtDepthPixel(50, 30, b), 0.0f);
  EXPECT_EQ(a, b);
  EXPECT_FLOAT_EQ(a.z(), 1.5f);
  // The cloud is thinner than the depth image: 320x240 pixels give 64x48 points, one for every 5x5
  // block.
  EXPECT_EQ(image.getPointCloud().points.size(), 64u * 48u);
}

// The second extrinsic matrix, when the shared data has one, places the
// depth camera of an unaligned depth frame.
TEST(ImageWithDepthMap, DepthCameraPlacedByTheSecondExtrinsic) {
  const odometry::Parameters parameters;
  const auto camera = makePinhole();
  const auto depth = wall(640, 480, 2000);
  Eigen::Vector3f point;

  // With a single matrix the unaligned depth camera shares the first camera's pose, so the centre
  // pixel at raw depth 2000 lifts to (0, 0, 2).
  ImageWithDepthMap::SharedDataBase mono(parameters, {Eigen::Matrix4d::Identity()});
  DepthImage single(640, 480, 0, camera, camera, 0.001, false, mono);
  single.depthFrame->setDepthBitmap(depth, nullptr);
  ASSERT_GT(single.getPointAtDepthPixel(320, 240, point), 0.0f);
  EXPECT_LT((point - Eigen::Vector3f(0, 0, 2)).norm(), 1e-6);

  ImageWithDepthMap::SharedDataBase stereo(parameters,
                                           {Eigen::Matrix4d::Identity(), SECOND_FROM_IMU});
  DepthImage pair(640, 480, 0, camera, camera, 0.001, false, stereo);
  pair.depthFrame->setDepthBitmap(depth, nullptr);
  ASSERT_GT(pair.getPointAtDepthPixel(320, 240, point), 0.0f);
  // The point comes back through the inverse of the second matrix, which turns the -0.1 offset
  // into +0.1.
  EXPECT_LT((point - Eigen::Vector3f(0.1f, 0, 2)).norm(), 1e-6);

  ImageWithDepthMap::SharedDataBase none(parameters, {});
  // A first matrix is required even for aligned depth, and its absence already fails in the
  // constructor.
  EXPECT_THROW(DepthImage(640, 480, 0, camera, camera, 0.001, true, none), std::out_of_range);
}

TEST(ImageWithDepthMap, DepthFramePoolIsBounded) {
  const odometry::Parameters parameters;
  ImageWithDepthMap::SharedDataBase shared(parameters, {Eigen::Matrix4d::Identity()});
  const auto camera = makePinhole();
  std::vector<std::unique_ptr<DepthImage>> alive;
  for (int i = 0; i < 100; ++i) {
    // Each living image holds one depth frame, so keeping all 100 in the vector uses up the pool.
    alive.push_back(std::make_unique<DepthImage>(64, 48, 0, camera, nullptr, 1.0, true, shared));
  }
  EXPECT_EQ(errorOf([&] { DepthImage(64, 48, 0, camera, nullptr, 1.0, true, shared); }),
            "Quorvex error: Allocator `depth frame` reached max capacity: 100.");
  // A released image's depth frame is handed out again, reconfigured.
  alive.front().reset();
  // This construction succeeds only because the reset above gave one of the 100 frames back.
  DepthImage again(32, 24, 0, camera, nullptr, 1.0, true, shared);
  EXPECT_FALSE(again.hasDepth());
}

// Each point is lifted to 3D with its depth, moved into the second camera and projected there.
// Status 1 marks success; status 3 marks a point without usable depth.
TEST(ImageWithDepthMap, DepthReprojectionIntoTheSecondView) {
  const odometry::Parameters parameters;
  ImageWithDepthMap::SharedDataBase shared(parameters,
                                           {Eigen::Matrix4d::Identity(), SECOND_FROM_IMU});
  const auto camera = makePinhole();
  DepthImage image(640, 480, 0, camera, nullptr, 0.001, true, shared);
  auto depth = wall(640, 480, 2000);
  // OpenCV indexes by row, then column, so this punches a hole at x = 50, y = 100, the third point
  // below. Zero means no depth.
  depth->asOpenCvMat().at<std::uint16_t>(100, 50) = 0;
  image.depthFrame->setDepthBitmap(depth, nullptr);

  const std::vector<Feature::Point> points = {{320, 240}, {400.5f, 300}, {50, 100}, {-20, 10}};
  std::vector<Feature::Point> out;
  std::vector<std::int32_t> statuses;
  tracker::trackByDepthReprojection(image, points, out, statuses);
  ASSERT_EQ(out.size(), points.size());
  // The third point falls in the hole and the fourth lies outside the image.
  ASSERT_EQ(statuses, (std::vector<std::int32_t>{1, 1, 3, 3}));
  // 0.1 m to the right at 2 m with focal 400: 20 pixels to the left.
  EXPECT_NEAR(out[0].x, 300.0f, 1e-3);
  EXPECT_NEAR(out[0].y, 240.0f, 1e-3);
  // Column 400 at 2 m is x = 0.4; less 0.1 that is 0.3, which projects to 320 + 400 * 0.3 / 2 =
  // 380. Keeping the half pixel would give 380.5.
  EXPECT_NEAR(out[1].x, 380.0f, 1e-3);  // the pixel's integer part is looked up
  EXPECT_NEAR(out[1].y, 300.0f, 1e-3);
  // Points that fail keep their input position, so the output stays parallel to the input.
  EXPECT_EQ(out[2].x, 50.0f);
  EXPECT_EQ(out[3].x, -20.0f);
}

}  // namespace
