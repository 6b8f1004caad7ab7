/*
 * Tests the step that prepares camera frames for tracking by undistorting them, or by rectifying a
 * stereo pair, and appending the results to the same frame set. A rectifier is created from a
 * first set with its calibration indices and extrinsics, then applied to that set and to later
 * ones of the same layout. Appended frames carry a grey image for tracking, a pinhole camera and a
 * hint back to their source. The tests cover single cameras, a pair without undistortion, refused
 * input and a real stereo recording whose matching features must share rows.
 */
#include <algorithm>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera_test_cameras.hpp"
#include "tracker/euroc_stereo.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_rectifier.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace {

using quorvex_test::errorOf;
using tracker::Camera;
using tracker::FrameRectifier;
using tracker::FrameSet;
using tracker_test::makePinhole;
using tracker_test::makeTransform;

// Equal seeds give equal pixels. The blur turns noise into smooth texture.
std::shared_ptr<util::Bitmap> textureBitmap(int width, int height, int type, unsigned seed = 5) {
  cv::Mat image(height, width, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
  return util::Bitmap::createReference(image);
}

// Nonzero distortion makes the change to a pinhole model visible in the output camera.
std::shared_ptr<const Camera> distortedCamera() {
  return Camera::create(
      camera_test::makeDefinition(tracker::CameraModel::BROWN_CONRADY, 400, 400, 320, 240,
                                  {-0.2, 0.05, 0.001, -0.0005, 0, 0, 0, 0}),
      640, 480);
}

// Extrinsics map IMU coordinates into the camera, so a translation of -0.1 puts the second
// camera's centre at x = +0.1.
const Eigen::Matrix4d IMU_TO_SECOND =
    makeTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0));

void fillFrame(tracker::Frame &frame, std::shared_ptr<util::Bitmap> bitmap,
               std::shared_ptr<const Camera> camera) {
  // The reset comes first so that it cannot wipe the fields set below. Callers that need hasDepth
  // set it after this call for the same reason.
  frame.reset();
  frame.present = true;
  frame.bitmap = std::move(bitmap);
  frame.camera = std::move(camera);
}

TEST(FrameRectifier, SingleCameraFrames) {
  odometry::Parameters parameters;
  parameters.tracker.undistortImages = true;
  const auto camera = distortedCamera();
  const Eigen::Matrix4d imuToCamera = makeTransform(Eigen::Matrix3d::Identity(), {0.01, 0.02, 0});
  // Frame 0 is a depth frame and stays out.
  FrameSet set;
  set.resize(2);
  fillFrame(*set.frames[0], textureBitmap(640, 480, CV_16UC1), camera);
  set.frames[0]->hasDepth = true;
  fillFrame(*set.frames[1], textureBitmap(640, 480, CV_8UC3), camera);
  // The index list assigns an extrinsic to each frame by position, so frame 1 uses imuToCamera.
  const auto rectifier =
      FrameRectifier::create(set, {0, 1}, {Eigen::Matrix4d::Identity(), imuToCamera}, parameters);

  // The second round passes in a set that already holds the appended frame. The size must stay 3,
  // so the output slot is reused and not appended again.
  for (int round = 0; round < 2; ++round) {
    rectifier->rectify(set);
    ASSERT_EQ(set.frames.size(), 3u);
    const tracker::Frame &out = *set.frames[2];
    EXPECT_TRUE(out.present);
    EXPECT_TRUE(out.preferredForTracking);
    // The hint is 1, not 0, because the depth frame in front still counts as a position.
    EXPECT_EQ(out.cameraIndexHint, 1);
    ASSERT_TRUE(out.bitmap);
    ASSERT_TRUE(out.rectifiedBitmap);
    EXPECT_EQ(out.bitmap->getChannelCount(), 1);
    EXPECT_EQ(out.rectifiedBitmap->getChannelCount(), 3);
    cv::Mat grey;
    cv::cvtColor(out.rectifiedBitmap->asOpenCvMat(), grey, cv::COLOR_RGB2GRAY);
    // An exact match means the grey tracking image is made from the undistorted colour image, not
    // undistorted on its own, which would round differently.
    EXPECT_EQ(cv::norm(out.bitmap->asOpenCvMat(), grey, cv::NORM_INF), 0.0);
    ASSERT_TRUE(out.camera);
    EXPECT_EQ(out.camera->definition().model, tracker::CameraModel::PINHOLE);
    EXPECT_EQ(out.imuToCameraOverride, imuToCamera);
    // A tolerance of 0.0 demands exact zeros, the mark of a frame without a stereo partner.
    EXPECT_TRUE(out.stereoTransform.isZero(0.0));
    // The camera frames are untouched.
    EXPECT_EQ(set.frames[1]->bitmap->getChannelCount(), 3);
    EXPECT_TRUE(set.frames[1]->stereoTransform.isZero(0.0));
    // New pixels for the next set.
    fillFrame(*set.frames[1], textureBitmap(640, 480, CV_8UC3, 9), camera);
  }

  // A grey source is tracked as it comes out of the undistorter.
  FrameSet grey;
  grey.resize(1);
  fillFrame(*grey.frames[0], textureBitmap(640, 480, CV_8UC1), camera);
  const auto greyRectifier = FrameRectifier::create(grey, {0}, {imuToCamera}, parameters);
  greyRectifier->rectify(grey);
  ASSERT_EQ(grey.frames.size(), 2u);
  EXPECT_EQ(grey.frames[1]->bitmap->getChannelCount(), 1);
  // With a grey source the tracking bitmap is itself the undistorted image, so no separate colour
  // version is kept.
  EXPECT_FALSE(grey.frames[1]->rectifiedBitmap);
  EXPECT_EQ(grey.frames[1]->imuToCameraOverride, imuToCamera);
  EXPECT_EQ(grey.frames[1]->cameraIndexHint, 0);
  // A later set must bring what the first one had.
  grey.frames[0]->bitmap.reset();
  EXPECT_EQ(errorOf([&] { greyRectifier->rectify(grey); }),
            "Quorvex error: Frame rectifier: frame 0 has no image.");
}

TEST(FrameRectifier, StereoPairWithoutUndistortionOnlyGetsItsTransform) {
  const odometry::Parameters parameters;
  const auto camera = makePinhole();
  FrameSet set;
  set.resize(2);
  fillFrame(*set.frames[0], textureBitmap(640, 480, CV_8UC1), camera);
  fillFrame(*set.frames[1], textureBitmap(640, 480, CV_8UC1), camera);
  const std::vector<Eigen::Matrix4d> extrinsics = {Eigen::Matrix4d::Identity(), IMU_TO_SECOND};
  const auto rectifier = FrameRectifier::create(set, {0, 1}, extrinsics, parameters);
  rectifier->rectify(set);
  // Without undistortion nothing is appended, and the left source frame itself receives the
  // transform.
  ASSERT_EQ(set.frames.size(), 2u);
  // A rectifier built separately from the same inputs gives the expected matrix; with equal inputs
  // the comparison can be exact.
  const auto reference = tracker::StereoRectifier::create(
      640, 480, camera->definition(), camera->definition(), extrinsics, parameters);
  EXPECT_EQ(set.frames[0]->stereoTransform, reference->disparityToDepth());
  EXPECT_FALSE(set.frames[0]->stereoTransform.isZero(0.0));
  EXPECT_TRUE(set.frames[1]->stereoTransform.isZero(0.0));
}

TEST(FrameRectifier, RefusesWhatItCannotRectify) {
  odometry::Parameters parameters;
  parameters.tracker.undistortImages = true;
  FrameSet set;
  set.resize(2);
  fillFrame(*set.frames[0], textureBitmap(640, 480, CV_8UC1), distortedCamera());
  fillFrame(*set.frames[1], textureBitmap(640, 480, CV_8UC1), distortedCamera());
  const std::vector<Eigen::Matrix4d> extrinsics = {Eigen::Matrix4d::Identity(), IMU_TO_SECOND};
  // Calibration indices beyond the lists.
  EXPECT_THROW(FrameRectifier::create(set, {0}, extrinsics, parameters), std::out_of_range);
  EXPECT_THROW(FrameRectifier::create(set, {0, 2}, extrinsics, parameters), std::out_of_range);
  set.frames[1]->camera.reset();
  EXPECT_EQ(errorOf([&] {
              FrameRectifier::create(set, {0, 1}, extrinsics, parameters);
            }),
            "Quorvex error: Frame rectifier: frame 1 has no camera.");

  // Grey copies: 1, 3 or 4 channels of one size.
  set.frames.resize(1);
  const auto rectifier = FrameRectifier::create(set, {0}, extrinsics, parameters);
  const auto rgba = textureBitmap(64, 48, CV_8UC4);
  // This first copy fixes the size at 64x48 for later ones, regardless of the 640x480 frame used
  // at creation. The 32x48 image below is refused for that reason.
  const auto grey = rectifier->copyAsGrayFrame(*rgba);
  cv::Mat expected;
  cv::cvtColor(rgba->asOpenCvMat(), expected, cv::COLOR_RGBA2GRAY);
  ASSERT_EQ(grey->getChannelCount(), 1);
  EXPECT_EQ(cv::norm(grey->asOpenCvMat(), expected, cv::NORM_INF), 0.0);
  // The earlier copy is still held, so its bitmap must not be handed out again.
  EXPECT_NE(rectifier->copyAsGrayFrame(*rgba), grey);
  EXPECT_EQ(errorOf([&] { rectifier->copyAsGrayFrame(*textureBitmap(64, 48, CV_8UC2)); }),
            "Quorvex error: unsuppored number of channels 2");
  EXPECT_EQ(errorOf([&] { rectifier->copyAsGrayFrame(*textureBitmap(32, 48, CV_8UC1)); }),
            "Quorvex error: Frame rectifier: grey copies are 64x48, got a 32x48 image.");
  // The 2 in the message is OpenCV's depth code for CV_16U, not a number of bytes or channels.
  EXPECT_EQ(errorOf([&] { rectifier->copyAsGrayFrame(*textureBitmap(64, 48, CV_16UC1)); }),
            "Quorvex error: Frame rectifier: grey copies need 8-bit images, got depth 2.");
}

// The real EuRoC pair: the appended grey frames are row-aligned, and the
// frame-set configuration takes them as its tracking cameras.
TEST(FrameRectifier, EurocPairRowsAlign) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const euroc_test::EurocCamera cams[2] = {euroc_test::readCamera(dir, 0),
                                           euroc_test::readCamera(dir, 1)};
  odometry::Parameters parameters;
  parameters.tracker.undistortImages = true;
  const std::vector<Eigen::Matrix4d> extrinsics = {cams[0].imuToCamera, cams[1].imuToCamera};
  FrameSet set;
  set.resize(2);
  for (int i = 0; i < 2; ++i) {
    cv::Mat image = euroc_test::readImage(dir, i, 3);
    fillFrame(*set.frames[static_cast<std::size_t>(i)], util::Bitmap::createReference(image),
              Camera::create(cams[i].definition, cams[i].width, cams[i].height));
  }
  const auto rectifier = FrameRectifier::create(set, {0, 1}, extrinsics, parameters);
  rectifier->rectify(set);
  // The two sources keep positions 0 and 1; the rectified left and right views follow at 2 and 3.
  ASSERT_EQ(set.frames.size(), 4u);
  const tracker::Frame &left = *set.frames[2];
  const tracker::Frame &right = *set.frames[3];
  EXPECT_EQ(left.cameraIndexHint, 0);
  EXPECT_EQ(right.cameraIndexHint, 1);
  EXPECT_EQ(left.imuToCameraOverride, cams[0].imuToCamera);
  EXPECT_EQ(right.imuToCameraOverride, cams[1].imuToCamera);
  // Disparity is measured between the rectified images, so the transform belongs to the appended
  // left frame and the source frame 0 stays without one.
  EXPECT_FALSE(left.stereoTransform.isZero(0.0));
  EXPECT_TRUE(right.stereoTransform.isZero(0.0));
  EXPECT_TRUE(set.frames[0]->stereoTransform.isZero(0.0));

  // Corners of the left view followed into the right one and back.
  const cv::Mat &l = left.bitmap->asOpenCvMat();
  const cv::Mat &r = right.bitmap->asOpenCvMat();
  ASSERT_EQ(l.type(), CV_8UC1);
  std::vector<cv::Point2f> corners, forward, backward;
  cv::goodFeaturesToTrack(l, corners, 400, 0.01, 8);
  std::vector<std::uint8_t> okForward, okBackward;
  std::vector<float> error;
  // Tracking back from the found positions gives each corner a round trip that exposes wrong
  // matches. Points lost on the way forward are still passed on, so both status lists must be
  // consulted afterwards.
  cv::calcOpticalFlowPyrLK(l, r, corners, forward, okForward, error, cv::Size(21, 21), 3);
  cv::calcOpticalFlowPyrLK(r, l, forward, backward, okBackward, error, cv::Size(21, 21), 3);
  std::vector<double> rowErrors;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    // A corner at x = 100 that returns at 100.7 missed by more than 0.5 pixels and is dropped, so
    // mismatches do not count as row errors.
    if (!okForward[i] || !okBackward[i] || cv::norm(backward[i] - corners[i]) > 0.5) continue;
    rowErrors.push_back(std::abs(forward[i].y - corners[i].y));
  }
  // The size check must stop the test before the list is indexed. With 200 entries the checks read
  // sorted positions 100 and 180, the median and the 90th percentile, so a few bad matches cannot
  // fail the test.
  ASSERT_GT(rowErrors.size(), 100u);
  std::sort(rowErrors.begin(), rowErrors.end());
  EXPECT_LT(rowErrors[rowErrors.size() / 2], 0.5);
  EXPECT_LT(rowErrors[rowErrors.size() * 9 / 10], 1.5);

  const auto config = tracker::FrameSetConfig::create();
  // Positions 2 and 3 map to their source cameras through their hints.
  config->buildFrameSet(set, {0, 1, 0, 1}, extrinsics, {}, parameters);
  // The rectified frames are chosen for tracking in place of the sources at 0 and 1.
  EXPECT_EQ(config->trackingCameras, (std::vector<std::uint64_t>{2, 3}));
}

}  // namespace
