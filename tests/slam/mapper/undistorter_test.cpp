// Undistortion of mapping frames into a pinhole camera, on a synthetic pinhole
// and on the real EuRoC camera and image.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "slam/mapper/mapping_test_rig.hpp"
#include "slam/mapper/undistorter.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_stereo.hpp"
#include "tracker/euroc_images.hpp"

namespace undistorter_test {
namespace {

using quorvex::mapping::Frame;
using quorvex_test::errorOf;

// Searching backwards from position 0 can only match at the very start, so this tests a prefix and
// ignores the rest of the message, which differs from check to check.
bool isInternalError(const std::string &error) { return error.rfind("Quorvex error: x:", 0) == 0; }

TEST(MappingUndistorter, APinholeWithoutCoefficientsReturnsTheFrameItself) {
  const auto camera = mapping_test::publicPinhole(400.0, 640, 480);
  const slam::Undistorter undistorter(camera, 640, 480, true);
  // With nothing to undistort there is no second camera either, so callers must keep using the
  // original one when undistortedCamera() is null.
  EXPECT_FALSE(undistorter.needsUndistortion());
  EXPECT_EQ(undistorter.undistortedCamera(), nullptr);
  auto frame = std::make_shared<Frame>();
  frame->cameraPose.camera = camera;
  frame->image = mapping_test::grayBitmap(640, 480, 7);
  // The same shared pointer comes back, not an equal copy, so changes to the result also reach the
  // input frame.
  EXPECT_EQ(undistorter.undistort(frame), frame);
}

TEST(MappingUndistorter, AnEmptySizeFailsAnInternalCheck) {
  const auto camera = mapping_test::publicPinhole(400.0, 640, 480);
  // Width and height are each set to zero in turn, since a check of only one would let the other
  // through.
  EXPECT_TRUE(isInternalError(errorOf([&] { slam::Undistorter(camera, 0, 480, true); })));
  EXPECT_TRUE(isInternalError(errorOf([&] { slam::Undistorter(camera, 640, 0, true); })));
}

class EurocUndistorter : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
    const euroc_test::EurocCamera euroc = euroc_test::readCamera(dir, 0);
    // The tests below use 752 x 480 and its centre (376, 240) as literals, so other data has to
    // stop here rather than fail them with misleading numbers.
    ASSERT_EQ(euroc.width, 752);
    definition = euroc.definition;
    camera = slam::createPublicCamera(
        tracker::Camera::create(euroc.definition, euroc.width, euroc.height));
    image = tracker_test::loadEurocFrame(dir, "cam0", 0);
    ASSERT_EQ(image.cols, 752);
  }

  // The position is arbitrary but not zero, so a test can tell a pose that was carried over from a
  // default one.
  std::shared_ptr<Frame> frameOf(std::shared_ptr<quorvex::Bitmap> bitmap) const {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = camera;
    frame->cameraPose.pose.position = {1, 2, 3};
    frame->image = std::move(bitmap);
    return frame;
  }

  tracker::Camera::Definition definition;
  std::shared_ptr<const quorvex::Camera> camera;
  cv::Mat image;
};

TEST_F(EurocUndistorter, MakesACentredPinholeWithTheMeanFocalLengthScaled) {
  const slam::Undistorter undistorter(camera, 752, 480, true);
  ASSERT_TRUE(undistorter.needsUndistortion());
  // Barrel distortion: the border lands outside the scale-1 pinhole image,
  // so the pinhole widens its view to keep it.
  EXPECT_LT(undistorter.scale(), 1.0);
  EXPECT_GT(undistorter.scale(), 0.8);
  const quorvex::Matrix3d k = undistorter.undistortedCamera()->getIntrinsicMatrix();
  // Both axes get the same focal length, the mean of the two calibrated ones times the scale.
  const double f = 0.5 * (definition.focalLengthX + definition.focalLengthY) * undistorter.scale();
  EXPECT_NEAR(k[0][0], f, 1e-9);
  EXPECT_NEAR(k[1][1], f, 1e-9);
  // The principal point is half the image size, 752 / 2 and 480 / 2, and not the calibrated one.
  EXPECT_EQ(k[0][2], 376.0);
  EXPECT_EQ(k[1][2], 240.0);
}

TEST_F(EurocUndistorter, ResamplesTheImageAndMovesFeaturesAndMarkers) {
  const slam::Undistorter undistorter(camera, 752, 480, true);
  // The bitmap refers to the pixels of this copy instead of owning them, so the copy has to
  // outlive the frame.
  cv::Mat copy = image.clone();
  std::shared_ptr<Frame> frame = frameOf(util::Bitmap::createReference(copy));
  // The distorted principal point sees along the optical axis.
  quorvex::FeaturePoint feature;
  feature.id = 4;
  // A ray along the optical axis is not bent by the lens, so this feature must land on the new
  // principal point (376, 240) whatever the scale. That gives an expected value without repeating
  // the distortion model.
  feature.pixelCoordinates = {static_cast<float>(definition.principalPointX),
                              static_cast<float>(definition.principalPointY)};
  frame->sparseFeatures.push_back(feature);
  quorvex::mapping::VisualMarker marker;
  marker.id = 3;
  marker.center = feature.pixelCoordinates;
  marker.corners = {{{300, 200}, {400, 200}, {400, 300}, {300, 300}}};
  frame->visualMarkers.push_back(marker);
  frame->depthScale = -1.0;

  const std::shared_ptr<Frame> out = undistorter.undistort(frame);
  // Unlike the plain pinhole case, a new frame is returned, with the new camera but the old pose.
  ASSERT_NE(out, frame);
  EXPECT_EQ(out->cameraPose.camera, undistorter.undistortedCamera());
  EXPECT_EQ(out->cameraPose.pose.position.y, 2.0);
  ASSERT_EQ(out->image->getWidth(), 752);
  ASSERT_EQ(out->image->getColorFormat(), quorvex::ColorFormat::GRAY);
  ASSERT_EQ(out->sparseFeatures.size(), 1u);
  EXPECT_NEAR(out->sparseFeatures[0].pixelCoordinates.x, 376.0, 1e-3);
  EXPECT_NEAR(out->sparseFeatures[0].pixelCoordinates.y, 240.0, 1e-3);
  ASSERT_EQ(out->visualMarkers.size(), 1u);
  EXPECT_NEAR(out->visualMarkers[0].center.x, 376.0, 1e-3);
  // Corner 1 started to the right of corner 0 and must stay there, so the corners keep their
  // order.
  EXPECT_GT(out->visualMarkers[0].corners[1].x, out->visualMarkers[0].corners[0].x);

  // The undistorted centre shows what the distorted principal point shows.
  const cv::Mat &pixels = dynamic_cast<const util::Bitmap &>(*out->image).asOpenCvMat();
  // A 4 x 4 patch around the distorted principal point. A resampled pixel is a blend of its
  // neighbours and so lies between the patch's extremes, with one grey level allowed for rounding.
  const cv::Mat around = image(cv::Rect(366, 247, 4, 4));
  double low = 0, high = 0;
  cv::minMaxLoc(around, &low, &high);
  EXPECT_GE(pixels.at<std::uint8_t>(240, 376), low - 1);
  EXPECT_LE(pixels.at<std::uint8_t>(240, 376), high + 1);
  // Only the corners beyond the distorted image's edge stay empty.
  EXPECT_GT(cv::countNonZero(pixels), 752 * 480 * 95 / 100);
}

TEST_F(EurocUndistorter, RefusesImagesItWasNotBuiltFor) {
  const slam::Undistorter eightBit(camera, 752, 480, true);
  // First the right size with the wrong pixel format, then the right format with half the size.
  // Each call breaks only one condition.
  EXPECT_TRUE(isInternalError(errorOf(
      [&] { eightBit.undistort(frameOf(util::Bitmap::create(752, 480, quorvex::ColorFormat::GRAY16))); })));
  EXPECT_TRUE(isInternalError(errorOf(
      [&] { eightBit.undistort(frameOf(mapping_test::grayBitmap(376, 240, 1))); })));
  // Sixteen-bit images take the nearest source pixel.
  const slam::Undistorter sixteenBit(camera, 752, 480, false);
  std::shared_ptr<util::Bitmap> depth = mapping_test::depthBitmap(752, 480);
  depth->asOpenCvMat().setTo(1234);
  // Depth values must not be blended across edges, and a constant image has to come through with
  // its exact value.
  const std::shared_ptr<Frame> out = sixteenBit.undistort(frameOf(depth));
  const cv::Mat &pixels = dynamic_cast<const util::Bitmap &>(*out->image).asOpenCvMat();
  EXPECT_EQ(pixels.at<std::uint16_t>(240, 376), 1234);
}

}  // namespace
}  // namespace undistorter_test
