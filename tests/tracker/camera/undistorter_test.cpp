/*
 * Exercises undistortion through its two creators, the output camera they set up and the
 * resampling call itself. Test cameras come from the shared makeDefinition helper, images are
 * OpenCV matrices wrapped as bitmaps, and results are held against an independent reference: a ray
 * traced per pixel, the input itself, a packed copy or OpenCV's own remap. An undistorter carries
 * state, since the first image it accepts fixes the size, channel count and camera it works with,
 * so the order of undistort calls matters within a test. Failures are read as text through
 * errorOf, where an empty string means that no error was raised.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/camera_test_cameras.hpp"
#include "tracker/euroc_stereo.hpp"
#include "util/bitmap.hpp"

namespace {

using camera_test::makeDefinition;
using quorvex_test::errorOf;
using tracker::Camera;
using tracker::CameraModel;
using tracker::Undistorter;

// Switches undistortion on and leaves the other fields at their defaults, so a test sets only what
// it is about.
odometry::ParametersTracker undistortParameters() {
  odometry::ParametersTracker p;
  p.undistortImages = true;
  return p;
}

// The principal point stays at (320, 240) whatever size is passed: the centre of the default
// 640x480, but the corner of a 320x240 camera.
std::shared_ptr<const Camera> pinhole(double fx, double fy, int width = 640, int height = 480) {
  return Camera::create(makeDefinition(CameraModel::PINHOLE, fx, fy, 320, 240), width, height);
}

// A checker of 64 and 192 with 24-pixel squares, blurred so that bilinear
// sampling with 8-bit weights stays within a grey level of the exact value.
cv::Mat smoothChecker(int width, int height) {
  cv::Mat image(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Integer division numbers the squares: (24, 0) gives 1 + 0, which is odd and becomes 192,
      // while (24, 24) gives 1 + 1, which is even and becomes 64.
      image.at<std::uint8_t>(y, x) = ((x / 24 + y / 24) % 2) ? 192 : 64;
    }
  }
  // A zero kernel size makes OpenCV derive it from the sigma of 2.0.
  cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
  return image;
}

TEST(Undistorter, CreatorsReturnNoneWhenUndistortionIsOff) {
  odometry::ParametersTracker p;
  p.undistortImages = false;
  // Output settings are filled in as well, to show that they don't turn undistortion on by
  // themselves.
  p.cylindricalUndistortion = true;
  p.undistortWidth = 320;
  for (bool skip : {false, true}) {
    p.skipTrackerUndistortion = skip;
    EXPECT_EQ(Undistorter::create(640, 480, 400.0f, p, false), nullptr);
    EXPECT_EQ(Undistorter::create(640, 480, 400.0f, p, true), nullptr);
    EXPECT_EQ(Undistorter::createForCamera(640, 480, pinhole(400, 400), p), nullptr);
  }
}

TEST(Undistorter, SkipTrackerUndistortion) {
  odometry::ParametersTracker p = undistortParameters();
  p.skipTrackerUndistortion = true;
  // With the skip flag on, the last argument decides: false raises an error, true still builds an
  // undistorter. createForCamera takes no such argument and returns null without an error.
  EXPECT_THAT(errorOf([&] { Undistorter::create(640, 480, 400.0f, p, false); }),
              testing::StartsWith("Quorvex error: x:"));
  EXPECT_NE(Undistorter::create(640, 480, 400.0f, p, true), nullptr);
  EXPECT_EQ(Undistorter::createForCamera(640, 480, pinhole(400, 400), p), nullptr);

  p.skipTrackerUndistortion = false;
  const std::shared_ptr<const Camera> target = pinhole(300, 300, 320, 240);
  // The 1x1 input size shares nothing with the 320x240 target, so the output camera can only come
  // from the target.
  const auto undistorter = Undistorter::createForCamera(1, 1, target, p);
  ASSERT_NE(undistorter, nullptr);
  // Compares shared pointers, so the very same camera object must come back, not an equal copy.
  EXPECT_EQ(undistorter->outputCamera(), target);
}

TEST(Undistorter, OutputCameraGeometry) {
  // One input set-up and the output camera expected from it. A positive targetWidth scales the
  // image by targetWidth / width, and the focal length by that factor times focalScale. The
  // principal point is half the output size.
  struct Case {
    int width, height;
    float focal;
    int targetWidth;
    float focalScale;
    bool cylindrical;
    int outWidth, outHeight;
    double outFocal, outCx, outCy;
  };
  // In the first row 640 / 1280 halves everything: 800 becomes 400 and 700 becomes 350. A target
  // width of 0 or below keeps the input size, so in the row with -5 only the focal scale acts, and
  // 700 * 0.5 gives 350. In the last row 376 / 752 turns 458.5 into 229.25.
  const Case cases[] = {
      {1280, 800, 700, 640, 1.0f, false, 640, 400, 350, 320, 200},
      // 400.5 rounds up.
      {1280, 801, 700, 640, 1.0f, false, 640, 401, 350, 320, 200.5},
      {1280, 800, 700, 0, 1.0f, false, 1280, 800, 700, 640, 400},
      {1280, 800, 700, -5, 0.5f, false, 1280, 800, 350, 640, 400},
      {752, 480, 458.5f, 376, 1.0f, true, 376, 240, 229.25, 188, 120},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " -> " << c.targetWidth);
    odometry::ParametersTracker p = undistortParameters();
    p.undistortWidth = c.targetWidth;
    p.undistortFocalScale = c.focalScale;
    p.cylindricalUndistortion = c.cylindrical;
    const auto undistorter = Undistorter::create(c.width, c.height, c.focal, p, false);
    ASSERT_NE(undistorter, nullptr);
    const auto camera = undistorter->outputCamera();
    int w = 0, h = 0;
    camera->imageSize(w, h);
    EXPECT_EQ(w, c.outWidth);
    EXPECT_EQ(h, c.outHeight);
    const Camera::Definition d = camera->definition();
    // The expected numbers are exactly representable as floats, so the tight double comparison
    // holds even though the inputs are floats.
    EXPECT_DOUBLE_EQ(d.focalLengthX, c.outFocal);
    EXPECT_DOUBLE_EQ(d.focalLengthY, c.outFocal);
    EXPECT_DOUBLE_EQ(d.principalPointX, c.outCx);
    EXPECT_DOUBLE_EQ(d.principalPointY, c.outCy);
    EXPECT_EQ(d.model, c.cylindrical ? CameraModel::CYLINDRICAL : CameraModel::PINHOLE);
    EXPECT_TRUE(d.distortionCoefficients.empty());
    EXPECT_EQ(d.fieldOfView, 180.0f);
  }
}

// A Kannala-Brandt camera with a 120-degree field of view, undistorted into a
// pinhole camera of half its focal length, whose corners look beyond it.
TEST(Undistorter, FisheyeCheckerMatchesBilinearReference) {
  const int width = 640, height = 480;
  const std::shared_ptr<const Camera> fisheye =
      Camera::create(makeDefinition(CameraModel::KANNALA_BRANDT, 200, 205, 320, 240,
                                    {0.02, -0.01, 0.003, -0.0005}, 120.0f),
                     width, height);
  odometry::ParametersTracker p = undistortParameters();
  // The output focal length is about 101 pixels, so a corner 400 pixels from the centre looks
  // about 76 degrees off axis, past the fisheye's 60-degree half angle. That gives the black
  // region checked below.
  p.undistortFocalScale = 0.5f;
  const auto undistorter =
      Undistorter::create(width, height, static_cast<float>(fisheye->meanFocalLength()), p, false);
  ASSERT_NE(undistorter, nullptr);
  const Camera &output = *undistorter->outputCamera();

  cv::Mat checker = smoothChecker(width, height);
  const auto input = util::Bitmap::createReference(checker);
  // The second call runs on what the first one built, so building and reuse meet the same
  // reference.
  for (int call = 0; call < 2; ++call) {
    const Undistorter::Result result = undistorter->undistort(*input, fisheye);
    EXPECT_EQ(result.camera, undistorter->outputCamera());
    const cv::Mat &out = result.image->asOpenCvMat();
    ASSERT_EQ(out.cols, width);
    ASSERT_EQ(out.rows, height);
    ASSERT_EQ(out.type(), CV_8UC1);

    int outsideView = 0, compared = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int value = out.at<std::uint8_t>(y, x);
        Eigen::Vector3d ray;
        Eigen::Vector2d pixel;
        // An output pixel may have no ray, or its ray may miss the fisheye's view. The short
        // circuit keeps rayToPixel from using a ray that was not produced. Both cases must come
        // out black.
        if (!output.pixelToRay(Eigen::Vector2d(x, y), ray) || !fisheye->rayToPixel(ray, pixel)) {
          ++outsideView;
          ASSERT_EQ(value, 0) << x << ", " << y;
          continue;
        }
        // Narrowing comes before the border test, so the border is judged at float precision:
        // 639.99999999 becomes 640 and counts as outside.
        const float u = static_cast<float>(pixel.x()), v = static_cast<float>(pixel.y());
        // The negated form also sends NaN coordinates to the outside branch.
        if (!(u >= 0 && v >= 0 && u < width && v < height)) {
          ASSERT_EQ(value, 0) << x << ", " << y;
          continue;
        }
        // Between the last pixel centre and the image edge, say at u = 639.5, a neighbour is
        // missing, so no value is demanded there.
        if (u >= width - 1 || v >= height - 1) continue;
        // Truncation equals floor here because negative positions were ruled out above.
        const int x0 = static_cast<int>(u), y0 = static_cast<int>(v);
        const double fx = u - x0, fy = v - y0;
        // Takes column then row, the reverse of cv::Mat::at.
        auto at = [&](int c, int r) { return double(checker.at<std::uint8_t>(r, c)); };
        // Blends the two columns by fx, then the two rows by fy. With fy = 0, fx = 0.25 and
        // neighbours 64 and 192 the result is 0.75 * 64 + 0.25 * 192 = 96.
        const double reference = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                                 fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
        // The reference is floored before the one-level tolerance applies, so 96.7 accepts 95 to
        // 97.
        ASSERT_LE(std::abs(value - std::floor(reference)), 1.0) << x << ", " << y;
        ++compared;
      }
    }
    // Without these minimum counts the loop could pass by skipping nearly every pixel. At least
    // 76800 of the 307200 must be exceeded by the blended comparisons.
    EXPECT_GT(outsideView, 1000);
    EXPECT_GT(compared, width * height / 4);
  }
}

TEST(Undistorter, ImagesMustMatchTheFirstImage) {
  const auto undistorter = Undistorter::create(640, 480, 400.0f, undistortParameters(), false);
  const auto camera = pinhole(400, 400);
  const auto gray = util::Bitmap::createZeroed(640, 480, 1, util::Bitmap::DataType::UINT8);
  // This call fixes 640x480 with one channel as what later images are checked against.
  undistorter->undistort(*gray, camera);

  const auto smaller = util::Bitmap::createZeroed(320, 240, 1, util::Bitmap::DataType::UINT8);
  EXPECT_EQ(errorOf([&] { undistorter->undistort(*smaller, camera); }),
            "Quorvex error: Undistorter expects 640x480 images with 1 channel(s), got 320x240 "
            "with 1 channel(s).");
  const auto rgb = util::Bitmap::createZeroed(640, 480, 3, util::Bitmap::DataType::UINT8);
  EXPECT_EQ(errorOf([&] { undistorter->undistort(*rgb, camera); }),
            "Quorvex error: Undistorter expects 640x480 images with 1 channel(s), got 640x480 "
            "with 3 channel(s).");
  // Only 8-bit channels are resampled.
  const auto deep = util::Bitmap::createZeroed(640, 480, 1, util::Bitmap::DataType::UINT16);
  // Size and channel count match here, so it is the data type that gets rejected.
  EXPECT_THAT(errorOf([&] { undistorter->undistort(*deep, camera); }),
              testing::StartsWith("Quorvex error: x:"));
  // The rejected images must leave the undistorter usable for a matching one.
  EXPECT_EQ(errorOf([&] { undistorter->undistort(*gray, camera); }), "");
}

TEST(Undistorter, SixteenBitFirstImageFails) {
  const auto undistorter = Undistorter::create(640, 480, 400.0f, undistortParameters(), false);
  const auto deep = util::Bitmap::createZeroed(640, 480, 1, util::Bitmap::DataType::UINT16);
  // Here nothing has been built yet, so the type check must also cover the very first image.
  EXPECT_THAT(errorOf([&] { undistorter->undistort(*deep, pinhole(400, 400)); }),
              testing::StartsWith("Quorvex error: x:"));
}

TEST(Undistorter, FailedFirstImageLeavesItUnbuilt) {
  const auto undistorter = Undistorter::create(640, 480, 400.0f, undistortParameters(), false);
  const auto camera = pinhole(400, 400);
  // One column past the limit of 65535. The error names that limit and not a mismatch with the
  // 640x480 given to create, since the expected size comes from the first accepted image.
  const auto tooWide = util::Bitmap::createZeroed(65536, 1, 1, util::Bitmap::DataType::UINT8);
  EXPECT_EQ(errorOf([&] { undistorter->undistort(*tooWide, camera); }),
            "Quorvex error: Source image is too large (65536x1). Maximum=65535");
  cv::Mat image = smoothChecker(640, 480);
  const auto input = util::Bitmap::createReference(image);
  // Had the failed image fixed the expected size, this call would raise the mismatch error.
  const Undistorter::Result result = undistorter->undistort(*input, camera);
  // Same camera and centred principal point: the image comes back (the
  // outermost rows and columns may map just outside).
  const cv::Rect inner(1, 1, 638, 478);
  EXPECT_LE(cv::norm(result.image->asOpenCvMat()(inner), image(inner), cv::NORM_INF), 1.0);
}

TEST(Undistorter, ChangedFocalLengthWarnsAndKeepsTable) {
  const auto undistorter = Undistorter::create(640, 480, 400.0f, undistortParameters(), false);
  cv::Mat image = smoothChecker(640, 480);
  const auto input = util::Bitmap::createReference(image);
  const auto first = undistorter->undistort(*input, pinhole(400, 400));

  testing::internal::CaptureStderr();
  // Off by 2e-6 from the first camera, which is enough for a warning.
  const auto second = undistorter->undistort(*input, pinhole(400.000002, 400.000002));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Per-frame camera parameters ignored in undistortion (diff 2e-06)\n");
  testing::internal::CaptureStderr();
  // A camera of a very different focal length: the first camera's table still holds.
  const auto third = undistorter->undistort(*input, pinhole(300.0000001, 300.0000001));
  // Only the third call may warn in this capture: its difference of 99.9999999 prints as 100,
  // while 1e-7 here stays silent. Differences are taken from the first camera; measured from the
  // previous one, this call would be about 100 off and warn too.
  const auto fourth = undistorter->undistort(*input, pinhole(400.0000001, 400.0000001));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: Per-frame camera parameters ignored in undistortion (diff 100)\n");
  // Each call must hand out its own image, so earlier results aren't overwritten, yet the pixels
  // must be identical because the table is the same.
  for (const auto *later : {&second, &third, &fourth}) {
    EXPECT_NE(later->image, first.image);
    EXPECT_EQ(cv::norm(later->image->asOpenCvMat(), first.image->asOpenCvMat(), cv::NORM_INF), 0.0);
  }
}

TEST(Undistorter, StridedImagesAreReadRowByRow) {
  const std::shared_ptr<const Camera> distorted =
      Camera::create(makeDefinition(CameraModel::BROWN_CONRADY, 400, 400, 320, 240,
                                    {-0.2, 0.05, 0.001, -0.0005, 0, 0, 0, 0}),
                     640, 480);
  const auto undistorter = Undistorter::create(640, 480, 400.0f, undistortParameters(), false);
  cv::Mat wide = smoothChecker(700, 480);
  // A 640-pixel window into rows of 700 bytes. Reading it as packed data would slip by 60 pixels
  // with each row.
  cv::Mat view = wide.colRange(30, 670);
  ASSERT_FALSE(view.isContinuous());
  const auto strided = util::Bitmap::createReference(view);
  const auto fromStrided = undistorter->undistort(*strided, distorted);
  // The clone has 640-byte rows but the same pixels. It goes through the table built during the
  // strided call, so that table must not depend on the row stride.
  cv::Mat packed = view.clone();
  const auto packedBitmap = util::Bitmap::createReference(packed);
  const auto fromPacked = undistorter->undistort(*packedBitmap, distorted);
  EXPECT_EQ(
      cv::norm(fromStrided.image->asOpenCvMat(), fromPacked.image->asOpenCvMat(), cv::NORM_INF),
      0.0);
}

// The real EuRoC image and calibration: the same result as OpenCV's own
// undistortion onto the undistorter's output camera.
TEST(Undistorter, EurocImageMatchesOpenCvUndistortion) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const euroc_test::EurocCamera euroc = euroc_test::readCamera(dir, 0);
  const std::shared_ptr<const Camera> camera =
      Camera::create(euroc.definition, euroc.width, euroc.height);
  cv::Mat image = euroc_test::readImage(dir, 0, 0);
  ASSERT_EQ(image.cols, euroc.width);

  const auto undistorter =
      Undistorter::create(euroc.width, euroc.height, static_cast<float>(camera->meanFocalLength()),
                          undistortParameters(), false);
  const auto input = util::Bitmap::createReference(image);
  const cv::Mat ours = undistorter->undistort(*input, camera).image->asOpenCvMat();

  const Camera::Definition out = undistorter->outputCamera()->definition();
  // OpenCV gets the undistorter's own output intrinsics, otherwise the two images would differ in
  // geometry and not just in rounding.
  const cv::Matx33d newK(out.focalLengthX, 0, out.principalPointX, 0, out.focalLengthY,
                         out.principalPointY, 0, 0, 1);
  cv::Mat mapX, mapY, theirs;
  // Fills in, for each output pixel, the source position to sample. Passing only the first four
  // coefficients loses nothing, as readCamera sets the others to zero.
  cv::initUndistortRectifyMap(euroc_test::cameraMatrix(euroc.definition),
                              euroc_test::distortionVector(euroc.definition), cv::noArray(), newK,
                              image.size(), CV_32FC1, mapX, mapY);
  cv::remap(image, theirs, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);

  // Compared where OpenCV's source position has all four neighbours inside.
  int compared = 0, differ = 0;
  double sum = 0;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      const float u = mapX.at<float>(y, x), v = mapY.at<float>(y, x);
      if (!(u >= 0 && v >= 0 && u < image.cols - 1 && v < image.rows - 1)) continue;
      const int diff = std::abs(int(ours.at<std::uint8_t>(y, x)) - theirs.at<std::uint8_t>(y, x));
      sum += diff;
      differ += diff > 2;
      ++compared;
    }
  }
  // At 752x480 this asks for more than 324864 of the 360960 pixels.
  EXPECT_GT(compared, image.cols * image.rows * 9 / 10);
  // The mean catches a small error spread over the image, and the count below catches a few large
  // ones. With 324865 pixels compared, fewer than 324 may differ by more than 2 levels.
  EXPECT_LT(sum / compared, 0.6);
  EXPECT_LT(differ, compared / 1000);
}

}  // namespace
